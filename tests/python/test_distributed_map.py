"""examples/python/distributed_map.py on a LocalCluster of two workers: the map of two HDF5
files in a row equals the map one process makes of them."""
import os
import pathlib
import subprocess
import sys

import numpy as np

import zel.beam as beam
from test_cross_spectra import DATA, write_h5, zel_raw

EXAMPLE = pathlib.Path(os.environ.get(
    "ZEL_EXAMPLES", pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"),
    "distributed_map.py")
GRID = "-0.2,0.2,-0.2,0.2,-0.3,0.02"


def test_distributed_map_equals_the_single_process_map(tmp_path):
    samples = np.tile(zel_raw(DATA / "two_sources.raw"), (8, 1))  # 1.5 s, 127 blocks
    cut = 33001  # inside a block, off the hop
    paths = [write_h5(tmp_path / "take-0001.h5", samples[:cut], start_frame=0),
             write_h5(tmp_path / "take-0002.h5", samples[cut:], start_frame=cut)]
    out = tmp_path / "map.npy"
    run = subprocess.run([sys.executable, str(EXAMPLE), "--geometry", str(DATA / "array_64.xml"),
                          "--grid", GRID, "--freq", "4000", "--workers", "2", "-o", str(out),
                          *map(str, paths)], capture_output=True, text=True, timeout=100)
    assert run.returncode == 0, run.stderr
    assert "127 blocks in 4 tasks on 2 workers" in run.stderr

    geometry = beam.read_geometry(DATA / "array_64.xml")
    beamformer = beam.Beamformer(geometry, beam.RectGrid(*map(float, GRID.split(","))))
    single = beam.CrossSpectra.from_file(paths, geometry, freqs=[4000])
    want = beamformer.map_cross_spectra(single, 4000)
    assert np.abs(np.load(out) - want).max() < 1e-6
    p = beamformer.peak
    assert run.stdout == f"peak {p.x:.3f} {p.y:.3f} {p.z:.3f} {p.level_db:.3f} dB\n"


def test_bad_arguments_and_recordings(tmp_path):
    common = [sys.executable, str(EXAMPLE), "--geometry", str(DATA / "array_64.xml"),
              "--grid", GRID, "--freq", "4000"]
    short = write_h5(tmp_path / "short.h5", zel_raw(DATA / "two_sources.raw")[:500])
    for extra, status, words in [(["--grid", "1,2", str(short)], 2, "invalid grid"),
                                 ([str(short)], 1, "shorter than one block"),
                                 ([str(tmp_path / "none.h5")], 1, "none.h5")]:
        run = subprocess.run(common + extra, capture_output=True, text=True, timeout=60)
        assert run.returncode == status and words in run.stderr, run.stderr
