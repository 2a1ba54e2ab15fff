#!/usr/bin/python3
"""Writes each map of maps.npz and of the high-resolution methods' methods.npz as raw
little-endian float64 (41 x 41, x slowest) into maps/ and methods/, one file per case, so that
the C++ tests read them without a zip reader. Run once; the output is committed beside the
archives."""
import pathlib

import numpy as np

here = pathlib.Path(__file__).resolve().parent.parent / "data" / "beam-reference"
for name, folder in (("maps.npz", "maps"), ("methods.npz", "methods")):
    if not (here / name).exists():
        continue
    archive = np.load(here / name)
    out = here / folder
    out.mkdir(exist_ok=True)
    for key in archive.files:
        if key in ("x", "y", "z") or key.startswith(("peak__", "bins__", "das_")):
            continue
        archive[key].astype("<f8").tofile(out / f"{key}.f64")
