"""zel.beam's methods on the reference recording: CLEAN-SC, orthogonal and functional maps
against acoular's, from a whole signal and live, their sources and refusals."""
import pathlib
import re

import numpy as np
import pytest

import zel.beam as beam

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "beam-reference"
GRID = (-0.2, 0.2, -0.2, 0.2, -0.3, 0.01)
FRAMES = 8192


@pytest.fixture(scope="module")
def signal():
    raw = np.fromfile(DATA / "two_sources.raw", dtype=np.uint8).reshape(-1, 64, 3).astype(np.int32)
    ints = (raw[..., 0] << 16) | (raw[..., 1] << 8) | raw[..., 2]
    return (np.where(ints >= 1 << 23, ints - (1 << 24), ints) / 2.0**23).astype(np.float32)


def reference(name):
    return np.fromfile(DATA / "methods" / f"{name}.f64", dtype="<f8").reshape(41, 41)


# CLEAN-SC and orthogonal: power at acoular's points only, compared at all of them; functional:
# within 20 dB of the peak.
CASES = [
    ("cleansc_b1024_o50_truelevel_rdiag1_third_4000", {"method": "cleansc"}, 4000, "third",
     True),
    ("orth2_b1024_o50_truelevel_rdiag1_third_4000", {"method": "orth", "components": 2}, 4000,
     "third", True),
    ("functional4_b128_o50_truelevel_third_4000",
     {"method": "functional", "gamma": 4, "block": 128}, 4000, "third", False),
]


def assert_matches(levels, want, sparse):
    assert np.unravel_index(levels.argmax(), levels.shape) == np.unravel_index(
        want.argmax(), want.shape)
    if sparse:
        assert np.array_equal(levels > -349.9, want > -349.9)
        counted = want > -349.9
    else:
        counted = want >= want.max() - 20
    assert np.abs(levels - want)[counted].max() < 0.01


@pytest.mark.parametrize("name,options,freq,band,sparse", CASES, ids=[c[0] for c in CASES])
def test_whole_signal_and_live_window(signal, name, options, freq, band, sparse):
    geometry = beam.read_geometry(DATA / "array_64.xml")
    whole = beam.Beamformer(geometry, beam.RectGrid(*GRID), **options)
    assert_matches(whole.map(signal, freq, band), reference(name), sparse)
    live = beam.Beamformer(geometry, beam.RectGrid(*GRID), window=FRAMES / 44100, **options)
    live.push(signal)
    assert_matches(live.live_map(freq, band), reference(name), sparse)


def test_sources_and_method_settings(signal):
    beamformer = beam.Beamformer(beam.read_geometry(DATA / "array_64.xml"),
                                 beam.RectGrid(*GRID), method="CLEAN-SC", damping=0.6)
    assert beamformer.method == {"method": "cleansc", "gamma": 1.0, "components": 1,
                                 "damping": 0.6, "iterations": 0}
    levels = beamformer.map(signal, 2000)
    a, b = beamformer.sources(levels, 2)
    assert (a.x, a.y) == pytest.approx((0.10, -0.05), abs=1e-9)
    assert (b.x, b.y) == pytest.approx((-0.12, 0.08), abs=1e-9)
    assert a.level_db == pytest.approx(50.177, abs=0.001)
    assert b.level_db == pytest.approx(43.571, abs=0.001)
    assert beamformer.sources(levels, 0) == []


def test_bad_method_settings_are_refused():
    geometry = beam.read_geometry(DATA / "array_64.xml")
    grid = beam.RectGrid(*GRID)
    for options, name in [
        ({"method": "functional", "gamma": 0}, "EGAMMA"),
        ({"method": "functional", "gamma": float("nan")}, "EGAMMA"),
        ({"method": "cleansc", "damping": 1.5}, "EDAMPING"),
        ({"method": "cleansc", "damping": 0}, "EDAMPING"),
        ({"method": "orth", "components": 0}, "ECOMPONENTS"),
        ({"method": "orth", "components": 65}, "ECOMPONENTS"),
        ({"method": "cleansc", "iterations": -1}, "EITERATIONS"),
    ]:
        with pytest.raises(beam.BeamError) as e:
            beam.Beamformer(geometry, grid, **options)
        assert e.value.name == name, options
    for options in [{"method": "damas"}, {"components": 1.5}, {"iterations": "many"}]:
        with pytest.raises((ValueError, TypeError)):
            beam.Beamformer(geometry, grid, **options)


def test_cross_spectra_maps_use_the_method():
    geometry = beam.read_geometry(DATA / "array_64.xml")
    cs = beam.CrossSpectra.from_file(DATA / "two_sources.raw", geometry, 1024, 50, [4000], "third")
    bf = beam.Beamformer(geometry, beam.RectGrid(*GRID), method="orth", components=2)
    assert_matches(bf.map_cross_spectra(cs, 4000), reference(CASES[1][0]), True)


def test_method_calls_are_declared_as_the_header_declares_them():
    # In ABI mode a declaration that drifts from the library's is a crash, not an error.
    def calls(text):
        text = re.sub(r"/\*.*?\*/|ZELBEAM_API", " ", text, flags=re.S)
        return {re.search(r"(\w+)\s*\(", d).group(1): " ".join(d.split())
                for d in re.findall(r"^[^;#{}()]*\w+\s*\([^;]*?\)\s*;", text, flags=re.M)}

    header = calls((DATA.parents[2] / "beam" / "zelbeam.h").read_text())
    declared = calls(beam.METHOD_CDEF)
    assert len(declared) == 4
    assert {name: header.get(name) for name in declared} == declared
