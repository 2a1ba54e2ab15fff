#!/usr/bin/python3
"""Writes acoular's time-domain delay-and-sum outputs of methods.npz (das_truelevel_A/B/C) as raw
little-endian float64 into das/, so that the C++ tests read them without a zip reader. Run once
with the archive's path; the output is committed."""
import pathlib
import sys

import numpy as np

here = pathlib.Path(__file__).resolve().parent.parent / "data" / "beam-reference"
archive = np.load(sys.argv[1])
out = here / "das"
out.mkdir(exist_ok=True)
for key in archive.files:
    if key.startswith("das_truelevel_"):
        archive[key].astype("<f8").tofile(out / f"{key}.f64")
