"""Recordings read in pieces, so that memory stays the same however long they are: HDF5
(time_data), WAV and RF64 (PCM or float), and raw 192-byte sample frames. Several files in a
row read as one signal."""
import os

import numpy as np

from ._ffi import CHANNELS, FRAME_BYTES, ffi
from ._files import decode_into

# Sample frames per piece: 4 MiB of 64-channel float32, small against any recording, large
# enough that the per-call overhead of the readers vanishes.
PIECE_FRAMES = 16384
RAW_RATE = 44100.0


def _suffix(path):
    return os.path.splitext(os.fsdecode(path))[1].lower()


class _File:
    """One recording: its frames, channels, rate and, where it says so, its first frame's index
    in the session it belongs to."""

    path = ""
    frames = channels = 0
    rate = 0.0
    start_frame = None

    def read(self, first, count):
        """Frames [first, first + count) as a C-contiguous (count, channels) float32 array."""
        raise NotImplementedError

    def close(self):
        pass


class _Hdf5(_File):
    def __init__(self, path):
        import h5py  # only HDF5 recordings need it

        self.path = path
        try:
            self._file = h5py.File(path, "r")
        except OSError as e:
            raise ValueError(f"{path}: cannot read as HDF5 ({e})") from None
        data = self._file.get("time_data")
        if data is None or not hasattr(data, "shape"):
            self.close()
            raise ValueError(f"{path}: has no dataset time_data")
        if data.ndim != 2 or 0 in data.shape:
            self.close()
            raise ValueError(f"{path}: time_data is not a non-empty array of frames x channels")
        rate = data.attrs.get("sample_freq")
        try:
            rate = float(np.asarray(rate).reshape(-1)[0])
        except (TypeError, ValueError, IndexError):
            rate = float("nan")
        if not np.isfinite(rate) or rate <= 0:
            self.close()
            raise ValueError(f"{path}: time_data has no valid sample_freq attribute")
        self._data = data
        self.frames, self.channels = (int(n) for n in data.shape)
        self.rate = rate
        start = data.attrs.get("start_frame", self._file.attrs.get("start_frame"))
        self.start_frame = None if start is None else int(np.asarray(start).reshape(-1)[0])

    def read(self, first, count):
        return np.ascontiguousarray(self._data[first:first + count], dtype=np.float32)

    def close(self):
        self._file.close()


# WAVE format tags: integer PCM and IEEE float; the extensible form names one of them in its
# sub-format's first two bytes.
_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


def _riff_chunks(handle, size):
    """(id, body offset, body size) of each chunk after the 12-byte RIFF/RF64 header."""
    position = 12
    while position + 8 <= size:
        handle.seek(position)
        head = handle.read(8)
        body = int.from_bytes(head[4:], "little")
        yield head[:4], position + 8, body
        position += 8 + body + (body & 1)


class _Riff(_File):
    def __init__(self, path):
        self.path = path
        try:
            self._handle = open(path, "rb")
        except OSError as e:
            raise ValueError(f"{path}: cannot read ({e.strerror})") from None
        try:
            self._parse(os.fstat(self._handle.fileno()).st_size)
        except BaseException:
            self.close()
            raise

    def _parse(self, size):
        head = self._handle.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:] != b"WAVE":
            raise ValueError(f"{self.path}: not a WAV or RF64 file")
        long_data, fmt = None, None
        for name, offset, length in _riff_chunks(self._handle, size):
            if name == b"ds64":
                body = self._handle.read(min(length, 16))
                long_data = int.from_bytes(body[8:16], "little") if len(body) == 16 else None
            elif name == b"fmt ":
                fmt = self._handle.read(min(length, 40))
            elif name == b"data":
                if length == 0xFFFFFFFF and long_data is not None:
                    length = long_data
                self._offset = offset
                # A recorder killed mid-write leaves fewer bytes than the header says.
                available = min(length, size - offset)
                break
        else:
            raise ValueError(f"{self.path}: WAV file without a data chunk")
        if fmt is None or len(fmt) < 16:
            raise ValueError(f"{self.path}: WAV file without a format chunk")
        tag = int.from_bytes(fmt[0:2], "little")
        if tag == _EXTENSIBLE and len(fmt) >= 26:
            tag = int.from_bytes(fmt[24:26], "little")
        self.channels = int.from_bytes(fmt[2:4], "little")
        self.rate = float(int.from_bytes(fmt[4:8], "little"))
        align = int.from_bytes(fmt[12:14], "little")
        bits = int.from_bytes(fmt[14:16], "little")
        self._kind = (tag, bits)
        if self._kind not in ((_PCM, 16), (_PCM, 24), (_PCM, 32), (_FLOAT, 32), (_FLOAT, 64)):
            raise ValueError(f"{self.path}: WAV sample format {tag} of {bits} bits is not read "
                             "(PCM of 16, 24 or 32 bits, float of 32 or 64 bits are)")
        if self.channels == 0 or self.rate <= 0 or align != self.channels * bits // 8:
            raise ValueError(f"{self.path}: WAV format chunk is inconsistent")
        self._align = align
        self.frames = available // align

    def read(self, first, count):
        self._handle.seek(self._offset + first * self._align)
        raw = np.fromfile(self._handle, np.uint8, count * self._align)
        if len(raw) != count * self._align:
            raise ValueError(f"{self.path}: the file ended early")
        tag, bits = self._kind
        if tag == _FLOAT:
            values = raw.view("<f4" if bits == 32 else "<f8")
        elif bits == 24:
            b = raw.reshape(-1, 3).astype(np.int32)
            ints = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
            values = ((ints ^ 0x800000) - 0x800000) * np.float32(2.0**-23)
        else:
            values = raw.view("<i2" if bits == 16 else "<i4") * np.float32(2.0**(1 - bits))
        return np.ascontiguousarray(values, dtype=np.float32).reshape(count, self.channels)

    def close(self):
        self._handle.close()


class _Raw(_File):
    def __init__(self, path, rate):
        self.path = path
        try:
            self._handle = open(path, "rb")
            size = os.fstat(self._handle.fileno()).st_size
        except OSError as e:
            raise ValueError(f"{path}: cannot read ({e.strerror})") from None
        if size == 0 or size % FRAME_BYTES:
            self.close()
            raise ValueError(f"{path}: not a raw recording: its size is not a whole number of "
                             f"{FRAME_BYTES}-byte sample frames")
        self.frames, self.channels, self.rate = size // FRAME_BYTES, CHANNELS, rate

    def read(self, first, count):
        self._handle.seek(first * FRAME_BYTES)
        raw = np.fromfile(self._handle, np.uint8, count * FRAME_BYTES)
        if len(raw) != count * FRAME_BYTES:
            raise ValueError(f"{self.path}: the file ended early")
        out = np.empty((count, CHANNELS), np.float32)
        decode_into(ffi.from_buffer(raw), count, out)
        return out

    def close(self):
        self._handle.close()


def open_file(path, rate=None):
    """One recording by its extension, as zelbeam reads it: .h5/.hdf5, .wav/.rf64, anything
    else raw (at `rate`, 44100 Hz by default). A `rate` that differs from a file's own is
    refused."""
    path = os.fspath(path)
    suffix = _suffix(path)
    if suffix in (".h5", ".hdf5"):
        recording = _Hdf5(path)
    elif suffix in (".wav", ".rf64"):
        recording = _Riff(path)
    else:
        return _Raw(path, RAW_RATE if rate is None else float(rate))
    if rate is not None and float(rate) != recording.rate:
        recording.close()
        raise ValueError(f"{path}: rate {rate:g} differs from the recording's own "
                         f"{recording.rate:g} Hz")
    return recording


def _check_sequence(files):
    """Refuses neighbours that cannot be one signal: other rates or channel counts, or HDF5
    session indices that leave a gap or overlap."""
    first = files[0]
    for other in files[1:]:
        if other.rate != first.rate:
            raise ValueError(f"{first.path} ({first.rate:g} Hz) and {other.path} "
                             f"({other.rate:g} Hz) have different rates")
        if other.channels != first.channels:
            raise ValueError(f"{first.path} ({first.channels} channels) and {other.path} "
                             f"({other.channels} channels) have different channel counts")
    for before, after in zip(files, files[1:]):
        if before.start_frame is None or after.start_frame is None:
            continue
        shift = after.start_frame - (before.start_frame + before.frames)
        if shift > 0:
            raise ValueError(f"{after.path} starts {shift} frames after the end of "
                             f"{before.path}: a gap in the recording")
        if shift < 0:
            raise ValueError(f"{after.path} overlaps the end of {before.path} by {-shift} "
                             "frames")


class Signal:
    """Consecutive recordings read as one signal: frame numbers run on across the files."""

    def __init__(self, paths, rate=None):
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        paths = list(paths)
        if not paths:
            raise ValueError("no recording given")
        self._files = []
        try:
            for path in paths:
                if not isinstance(path, (str, bytes, os.PathLike)):
                    raise TypeError(f"a recording must be a path, not {type(path).__name__}")
                self._files.append(open_file(path, rate))
            _check_sequence(self._files)
        except BaseException:
            self.close()
            raise
        self.rate = self._files[0].rate
        self.channels = self._files[0].channels
        self.frames = sum(f.frames for f in self._files)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for f in self._files:
            f.close()

    def pieces(self, first, stop, frames=PIECE_FRAMES):
        """Frames [first, stop) of the joined signal in order, as (n, channels) float32 arrays
        of at most `frames` frames, none across a file boundary. A sample that is not a
        finite number raises ValueError naming its file, frame and channel."""
        offset = 0
        for f in self._files:
            begin, end = max(first, offset), min(stop, offset + f.frames)
            for at in range(begin, end, frames):
                count = min(frames, end - at)
                piece = f.read(at - offset, count)
                _check_finite(f.path, at - offset, piece)
                yield piece
            offset += f.frames

    def read(self, first, stop):
        """Frames [first, stop) as one (n, channels) float32 array, across file boundaries."""
        parts = list(self.pieces(first, stop, max(stop - first, 1)))
        if len(parts) == 1:
            return parts[0]
        return np.concatenate(parts) if parts else np.empty((0, self.channels), np.float32)


def _check_finite(path, first, piece):
    finite = np.isfinite(piece)
    if not finite.all():
        frame, channel = np.unravel_index(np.argmin(finite), piece.shape)
        raise ValueError(f"{path}: frame {first + frame} of channel {channel} is not finite")


def hop_of(block, overlap_percent):
    return block * (100 - overlap_percent) // 100


def whole_blocks(frames, block, hop):
    """Blocks that fit in `frames`: the tail that ends mid-block is dropped."""
    return 0 if frames < block else (frames - block) // hop + 1


def group_blocks(hop):
    """Blocks per group: a group is summed in one update of single-precision products (a
    piece's worth of frames), so the sums depend on which blocks share a group. Groups of fixed
    block indices (g * group .. (g + 1) * group - 1) make a pass over block ranges that start on
    a group boundary sum exactly as one pass over the whole does."""
    return max(1, PIECE_FRAMES // hop)


def group_pushes(start_block, end_frame, block, hop):
    """The frame ranges [a, b) to push for the blocks from start_block on that end by
    end_frame, such that each push completes the blocks of one group (the first and the last
    possibly in part). Frames past the last block's end count in a map's average."""
    group = group_blocks(hop)
    at = start_block * hop
    last = (start_block // group + 1) * group - 1  # the last block of the first group
    while at < end_frame:
        stop = min(last * hop + block, end_frame)
        yield at, stop
        at, last = stop, last + group


def block_frames(start_block, stop_block, block, hop):
    """The frames [first, stop) that blocks start_block .. stop_block - 1 cover."""
    first = start_block * hop
    return first, (first if stop_block <= start_block else (stop_block - 1) * hop + block)
