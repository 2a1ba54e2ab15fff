#!/usr/bin/python3
"""Writes a 64-channel HDF5 recording as zelrecord does (time_data, float32 frames x channels,
attribute sample_freq) of any length, from the reference recording repeated, a piece at a time so
that a ten-minute file takes no more memory than a second.

    make_recording.py SECONDS OUT.h5 [REFERENCE.raw]
"""
import os
import sys

import h5py
import numpy as np

RATE = 44100


def reference(path):
    raw = np.fromfile(path, dtype=np.uint8).reshape(-1, 64, 3).astype(np.int32)
    ints = (raw[:, :, 0] << 16) | (raw[:, :, 1] << 8) | raw[:, :, 2]
    ints = (ints ^ 0x800000) - 0x800000
    return (ints / 8388608.0).astype(np.float32)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    seconds, out = float(sys.argv[1]), sys.argv[2]
    here = os.path.dirname(os.path.abspath(__file__))
    source = sys.argv[3] if len(sys.argv) == 4 else os.path.join(
        here, "../../tests/data/beam-reference/two_sources.raw")
    loop = reference(source)
    frames = int(round(seconds * RATE))
    # Repeats of the 8192-frame loop, each scaled a little differently, written a few at a time.
    per_write = 64 * len(loop)
    with h5py.File(out, "w") as f:
        data = f.create_dataset("time_data", (frames, 64), dtype="f4")
        data.attrs["sample_freq"] = float(RATE)
        for start in range(0, frames, per_write):
            count = min(per_write, frames - start)
            index = np.arange(start, start + count)
            gain = 1.0 + 0.01 * ((index // len(loop)) % 7)
            data[start:start + count] = loop[index % len(loop)] * gain[:, None].astype(np.float32)


if __name__ == "__main__":
    main()
