"""zel.beam.CrossSpectra: recordings read in pieces, block ranges, merging, pickling, several
files as one signal, and the refusals."""
import pathlib
import pickle
import re
import struct

import h5py
import numpy as np
import pytest

import zel.beam as beam
from zel import _recordings

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "beam-reference"
GRID = (-0.2, 0.2, -0.2, 0.2, -0.3, 0.02)
RATE = 44100


@pytest.fixture(scope="module")
def signal():
    """The reference recording, 8192 frames of 64 channels, as float32 full scale."""
    return zel_raw(DATA / "two_sources.raw")


def zel_raw(path):
    raw = np.fromfile(path, dtype=np.uint8).reshape(-1, 64, 3).astype(np.int32)
    ints = (raw[..., 0] << 16) | (raw[..., 1] << 8) | raw[..., 2]
    return (np.where(ints >= 1 << 23, ints - (1 << 24), ints) / 2.0**23).astype(np.float32)


@pytest.fixture(scope="module")
def geometry():
    return beam.read_geometry(DATA / "array_64.xml")


def write_h5(path, samples, rate=RATE, start_frame=None):
    with h5py.File(path, "w") as f:
        data = f.create_dataset("time_data", data=samples.astype(np.float32))
        data.attrs["sample_freq"] = float(rate)
        if start_frame is not None:
            data.attrs["start_frame"] = np.int64(start_frame)
    return path


_SUBFORMAT_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def write_wav(path, samples, bits=24, tag=1, extensible=False, rf64=False, rate=RATE):
    """A WAV or RF64 file as libsndfile lays them out: PCM (tag 1) or float (tag 3), plain or
    extensible format chunk, RF64 with its ds64 chunk."""
    frames, channels = samples.shape
    if tag == 3:
        body = samples.astype("<f4" if bits == 32 else "<f8").tobytes()
    else:
        ints = np.clip(np.round(samples.astype(np.float64) * 2.0**(bits - 1)),
                       -2**(bits - 1), 2**(bits - 1) - 1).astype("<i4")
        body = (ints.view(np.uint8).reshape(-1, 4)[:, :3].tobytes() if bits == 24 else
                ints.astype("<i2" if bits == 16 else "<i4").tobytes())
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * align,
                      align, bits)
    if extensible:
        fmt += struct.pack("<HHIH", 22, bits, 0, tag) + _SUBFORMAT_TAIL
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if rf64:
        ds64 = struct.pack("<QQQI", 0, len(body), frames, 0)
        head = b"RF64\xff\xff\xff\xffWAVEds64" + struct.pack("<I", len(ds64)) + ds64
        data = b"data\xff\xff\xff\xff"
    else:
        head = b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(body)) + b"WAVE"
        data = b"data" + struct.pack("<I", len(body))
    path.write_bytes(head + chunks + data + body)
    return path


def write_raw(path, samples):
    ints = np.round(samples.astype(np.float64) * 2.0**23).astype(np.int64) & 0xFFFFFF
    path.write_bytes(np.stack([ints >> 16, ints >> 8, ints], axis=-1).astype(np.uint8).tobytes())
    return path


def read_all(paths, first, stop, frames, rate=None):
    with _recordings.Signal(paths, rate) as joined:
        pieces = list(joined.pieces(first, stop, frames))
    assert all(len(p) <= frames for p in pieces)
    return np.concatenate(pieces) if pieces else np.empty((0, 64), np.float32)


# -- reading in pieces -----------------------------------------------------------------------

FORMATS = [
    ("h5", lambda p, s: write_h5(p.with_suffix(".h5"), s), 0),
    ("raw", lambda p, s: write_raw(p.with_suffix(".raw"), s), 0),
    ("wav pcm24", lambda p, s: write_wav(p.with_suffix(".wav"), s), 0),
    ("wav pcm24 extensible", lambda p, s: write_wav(p.with_suffix(".wav"), s, extensible=True), 0),
    ("rf64 pcm24", lambda p, s: write_wav(p.with_suffix(".rf64"), s, extensible=True, rf64=True),
     0),
    ("wav float32", lambda p, s: write_wav(p.with_suffix(".wav"), s, 32, 3), 0),
    ("wav pcm16", lambda p, s: write_wav(p.with_suffix(".wav"), s, 16), 2.0**-15),
    ("wav pcm32", lambda p, s: write_wav(p.with_suffix(".wav"), s, 32), 2.0**-23),
]


@pytest.mark.parametrize("name,write,tolerance", FORMATS, ids=[f[0] for f in FORMATS])
def test_every_format_reads_in_pieces_as_a_whole(tmp_path, signal, name, write, tolerance):
    part = signal[:3000]
    path = write(tmp_path / "take", part)
    # Pieces that divide the range, that do not, of one frame, and larger than the range.
    for first, stop, frames in [(0, 3000, 1000), (17, 2999, 333), (1500, 1503, 1),
                                (0, 3000, 16384), (5, 5, 100)]:
        got = read_all(path, first, stop, frames)
        assert got.shape == (stop - first, 64)
        assert np.abs(got - part[first:stop]).max(initial=0) <= tolerance, (first, stop, frames)


def test_consecutive_files_read_as_the_joined_one(tmp_path, signal):
    part = signal[:2500]
    cuts = [0, 1, 700, 1024, 2500]  # a one-frame file, and cuts on and off block boundaries
    paths = [write_h5(tmp_path / f"take-{i}.h5", part[a:b], start_frame=a)
             for i, (a, b) in enumerate(zip(cuts, cuts[1:]))]
    for first, stop, frames in [(0, 2500, 512), (0, 2500, 10000), (1, 2, 7), (699, 1025, 100),
                                (1000, 2500, 1)]:
        assert np.array_equal(read_all(paths, first, stop, frames), part[first:stop])
        with _recordings.Signal(paths) as joined:
            assert np.array_equal(joined.read(first, stop), part[first:stop])


@pytest.mark.parametrize("frames,block,overlap,blocks,last_stop", [
    (8192, 1024, 50, 15, 8192),
    (8191, 1024, 50, 14, 7680),   # a tail ending mid-block is dropped
    (1023, 1024, 50, 0, None),
    (1024, 1024, 0, 1, 1024),
    (8192, 256, 75, 125, 8192),
    (1000, 128, 0, 7, 896),
])
def test_block_ranges(frames, block, overlap, blocks, last_stop):
    hop = _recordings.hop_of(block, overlap)
    assert _recordings.whole_blocks(frames, block, hop) == blocks
    assert _recordings.block_frames(3, 3, block, hop) == (3 * hop, 3 * hop)
    if blocks:
        assert _recordings.block_frames(0, blocks, block, hop) == (0, last_stop)
        assert _recordings.block_frames(blocks - 1, blocks, block, hop) == (
            (blocks - 1) * hop, last_stop)


def test_pushes_complete_whole_groups_of_blocks():
    # 1024-frame blocks every 512 frames, 32 blocks to a group: group g ends with block
    # 32 g + 31, at frame (32 g + 31) * 512 + 1024.
    assert _recordings.group_blocks(512) == 32
    assert list(_recordings.group_pushes(0, 40000, 1024, 512)) == [
        (0, 16896), (16896, 33280), (33280, 40000)]
    assert list(_recordings.group_pushes(5, 33280, 1024, 512)) == [(2560, 16896), (16896, 33280)]
    assert list(_recordings.group_pushes(32, 20000, 1024, 512)) == [(16384, 20000)]
    assert list(_recordings.group_pushes(7, 7 * 512, 1024, 512)) == []
    assert _recordings.group_blocks(1 << 20) == 1


# -- refusals ---------------------------------------------------------------------------------


@pytest.mark.parametrize("where,value", [(0, np.nan), (1, np.inf), (1, -np.inf)])
def test_a_sample_not_finite_is_named_by_file_frame_and_channel(tmp_path, signal, geometry,
                                                                where, value):
    parts = [signal[:1500].copy(), signal[1500:3000].copy()]
    parts[where][1234, 17] = value
    paths = [write_h5(tmp_path / f"take-{i}.h5", p) for i, p in enumerate(parts)]
    with pytest.raises(ValueError) as e:
        read_all(paths, 0, 3000, 1000)
    assert str(e.value) == f"{paths[where]}: frame 1234 of channel 17 is not finite"
    with pytest.raises(ValueError) as e:
        beam.CrossSpectra.from_file(paths, geometry, block=256)
    assert str(e.value) == f"{paths[where]}: frame 1234 of channel 17 is not finite"


def test_files_that_cannot_follow_one_another_are_refused(tmp_path, signal):
    part = signal[:1000]
    a = write_h5(tmp_path / "a.h5", part, start_frame=0)
    cases = [
        (write_h5(tmp_path / "slow.h5", part, rate=22050), ["different rates", "a.h5",
                                                            "slow.h5"]),
        (write_h5(tmp_path / "narrow.h5", part[:, :32]), ["different channel counts", "a.h5",
                                                          "narrow.h5"]),
        (write_h5(tmp_path / "gap.h5", part, start_frame=1001), ["gap", "a.h5", "gap.h5"]),
        (write_h5(tmp_path / "over.h5", part, start_frame=999), ["overlaps", "a.h5",
                                                                 "over.h5"]),
        (write_wav(tmp_path / "slow.wav", part, rate=48000), ["different rates", "slow.wav"]),
    ]
    for b, words in cases:
        with pytest.raises(ValueError) as e:
            _recordings.Signal([a, b])
        assert all(w in str(e.value) for w in words), str(e.value)
    # Files that say nothing of where they start are taken in the order given.
    assert _recordings.Signal([a, write_h5(tmp_path / "plain.h5", part)]).frames == 2000


def test_cross_spectra_calls_are_declared_as_the_header_declares_them():
    # In ABI mode a declaration that drifts from the library's is a crash, not an error.
    def calls(text):
        text = re.sub(r"/\*.*?\*/|ZELBEAM_API", " ", text, flags=re.S)
        return {re.search(r"(\w+)\s*\(", d).group(1): " ".join(d.split())
                for d in re.findall(r"^[^;#{}()]*\w+\s*\([^;]*?\)\s*;", text, flags=re.M)}

    header = calls((DATA.parents[2] / "beam" / "zelbeam.h").read_text())
    declared = calls(beam.CSM_CDEF)
    assert len(declared) == 8
    assert {name: header.get(name) for name in declared} == declared
    assert "typedef struct zelbeam_csm zelbeam_csm_t;" in beam.CSM_CDEF


def test_bad_files_and_arguments_are_refused(tmp_path, signal, geometry):
    h5 = write_h5(tmp_path / "take.h5", signal[:3000])
    (tmp_path / "odd.raw").write_bytes(b"\0" * 191)
    (tmp_path / "text.wav").write_text("not a sound file")
    (tmp_path / "text.h5").write_text("not HDF5")
    with h5py.File(tmp_path / "empty.h5", "w") as f:
        f.create_dataset("other", data=[1.0])
    cut = write_wav(tmp_path / "cut.wav", signal[:100])
    cut.write_bytes(cut.read_bytes()[:-1000])  # a recorder killed mid-write
    assert _recordings.Signal(cut).frames == 100 - (1000 + 191) // 192
    for paths in [tmp_path / "odd.raw", tmp_path / "text.wav", tmp_path / "text.h5",
                  tmp_path / "empty.h5", tmp_path / "missing.wav", []]:
        with pytest.raises(ValueError):
            _recordings.Signal(paths)
    for kwargs in [{"start_block": 5, "stop_block": 4}, {"stop_block": 6}, {"start_block": -1},
                   {"freqs": []}, {"freqs": "4000"}, {"freqs": [4000, 4000]},
                   {"overlap": 30}, {"band": "fifth"}, {"rate": 48000}]:
        with pytest.raises(ValueError):
            beam.CrossSpectra.from_file(h5, geometry, **kwargs)
    for kwargs in [{"start_block": 1.5}, {"geometry": 3}]:
        with pytest.raises(TypeError):
            beam.CrossSpectra.from_file(h5, **{"geometry": geometry, **kwargs})
    with pytest.raises(ValueError, match="channels"):
        beam.CrossSpectra.from_file(write_h5(tmp_path / "narrow.h5", signal[:3000, :8]),
                                    geometry)
    with pytest.raises(TypeError):
        beam.CrossSpectra()


# -- cross spectra ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def recording(tmp_path_factory, signal):
    return write_h5(tmp_path_factory.mktemp("csm") / "take.h5", signal)


def map_of(cs, freq=4000, band="third", **settings):
    bf = beam.Beamformer(beam.read_geometry(DATA / "array_64.xml"), beam.RectGrid(*GRID),
                         **settings)
    return bf.map_cross_spectra(cs, freq, band)


def test_one_pass_map_is_the_signal_map(tmp_path, recording, signal, geometry):
    # 8000 frames end mid-block: the tail adds no block but counts in the average.
    shorter = write_h5(tmp_path / "shorter.h5", signal[:8000])
    for freqs, freq, band, block, overlap in [([4000], 4000, "third", 1024, 50),
                                              ([2000, 8000], 8000, "third", 256, 0),
                                              ([4000], 4000, "octave", 512, 75)]:
        cs = beam.CrossSpectra.from_file(shorter, geometry, block, overlap, freqs, band)
        assert cs.blocks == _recordings.whole_blocks(8000, block, block * (100 - overlap) // 100)
        bf = beam.Beamformer(geometry, beam.RectGrid(*GRID), block=block, overlap=overlap)
        want = bf.map(signal[:8000], freq, band)
        got = bf.map_cross_spectra(cs, freq, band)
        # The signal's map sums single-precision block powers, the cross spectra's map a
        # double-precision matrix: they part by 1e-3 dB only 60 dB below the peak.
        near = want >= want.max() - 20
        assert np.abs(got - want)[near].max() < 1e-4, (freqs, band, block, overlap)
        assert np.abs(got - want).max() < 1e-2, (freqs, band, block, overlap)


def test_merged_ranges_equal_one_pass(tmp_path, recording, signal, geometry):
    freqs = [2000, 4000]
    bf = beam.Beamformer(geometry, beam.RectGrid(*GRID))

    def maps(cs):
        return [bf.map_cross_spectra(cs, f) for f in freqs]

    # Split at every block boundary: the same map but for the single-precision rounding of the
    # products, which the split groups differently.
    whole = beam.CrossSpectra.from_file(recording, geometry, freqs=freqs)
    want = maps(whole)
    for cut in range(whole.blocks + 1):
        head = beam.CrossSpectra.from_file(recording, geometry, freqs=freqs, stop_block=cut)
        tail = beam.CrossSpectra.from_file(recording, geometry, freqs=freqs, start_block=cut)
        total = head + tail
        assert (head.blocks, tail.blocks, total.blocks) == (cut, 15 - cut, 15)
        for got, expected in zip(maps(total), want):
            near = expected >= expected.max() - 20
            assert np.abs(got - expected)[near].max() < 1e-5, cut

    # Ranges that start on the step, summed by sum() and in place, an empty one among them,
    # sum the same products as one pass: the same map to double-precision rounding.
    longer = write_h5(tmp_path / "longer.h5", np.tile(signal, (4, 1)))
    whole = beam.CrossSpectra.from_file(longer, geometry, freqs=freqs)
    assert (whole.blocks, beam.range_step()) == (63, 32)
    want = maps(whole)
    parts = [beam.CrossSpectra.from_file(longer, geometry, freqs=freqs, start_block=a,
                                         stop_block=b) for a, b in [(0, 32), (63, 63), (32, 63)]]
    assert [p.blocks for p in parts] == [32, 0, 31]
    for total in [sum(parts), parts[2] + parts[0]]:
        for got, expected in zip(maps(total), want):
            assert np.abs(got - expected).max() < 1e-9
    parts[0] += parts[2]
    assert parts[0].blocks == 63 and np.abs(maps(parts[0])[1] - want[1]).max() < 1e-9


def test_pickling_and_files_keep_the_cross_spectra(tmp_path, recording, geometry):
    cs = beam.CrossSpectra.from_file(recording, geometry, start_block=3, stop_block=9)
    want = map_of(cs)
    cs.save(tmp_path / "part.csm")
    for copy in [pickle.loads(pickle.dumps(cs)), beam.CrossSpectra.load(tmp_path / "part.csm"),
                 cs.copy()]:
        assert copy.blocks == 6
        assert np.array_equal(map_of(copy), want)
    fewer = beam.read_geometry(DATA / "array_64.xml")
    fewer.leave_out([3, 40])
    travelled = pickle.loads(pickle.dumps(fewer))
    assert travelled.left_out == [3, 40]
    assert np.array_equal(travelled.positions, fewer.positions)


def test_different_settings_are_refused(tmp_path, recording, geometry):
    cs = beam.CrossSpectra.from_file(recording, geometry, freqs=[4000])
    others = [beam.CrossSpectra.from_file(recording, geometry, block=512),
              beam.CrossSpectra.from_file(recording, geometry, overlap=0),
              beam.CrossSpectra.from_file(recording, geometry, freqs=[2000])]
    for other in others:
        with pytest.raises(ValueError):
            cs + other
    with pytest.raises(ValueError):
        map_of(cs, 8000)               # bins it does not hold
    with pytest.raises(ValueError):
        map_of(cs, block=512)          # made with another block
    with pytest.raises(ValueError):
        map_of(beam.CrossSpectra.from_file(recording, geometry, stop_block=0))  # no block
    (tmp_path / "cut.csm").write_bytes(cs.to_bytes()[:100])
    (tmp_path / "other.csm").write_bytes(b"PK\x03\x04" + bytes(200))
    for name in ["cut.csm", "other.csm", "missing.csm"]:
        with pytest.raises(beam.BeamError) as e:
            beam.CrossSpectra.load(tmp_path / name)
        assert e.value.name in ("ECSMFILE", "EFILE")
    with pytest.raises(TypeError):
        cs + 1


def test_split_files_map_as_the_joined_file(tmp_path, signal, geometry, recording):
    cuts = [0, 300, 2049, 5000, 8192]
    paths = [write_h5(tmp_path / f"take-{i}.h5", signal[a:b], start_frame=a)
             for i, (a, b) in enumerate(zip(cuts, cuts[1:]))]
    wav = [write_wav(tmp_path / f"take-{i}.wav", signal[a:b])
           for i, (a, b) in enumerate(zip(cuts, cuts[1:]))]
    want = map_of(beam.CrossSpectra.from_file(recording, geometry, start_block=2, stop_block=13))
    for files in (paths, wav):
        cs = beam.CrossSpectra.from_file(files, geometry, start_block=2, stop_block=13)
        assert cs.blocks == 11
        assert np.abs(map_of(cs) - want).max() < 1e-6
    assert beam.count_blocks(paths) == 15 and beam.recording_info(wav) == (8192, 64, 44100.0)
