#!/usr/bin/python3
"""zelbeam beside acoular 25.10 on the same HDF5 recordings, in one run: acoular's spectra and
third-octave map (PowerSpectra + BeamformerBase.synthetic) against the whole zelbeam process, 8 kHz,
41 x 41 at z = -0.3 m, 1024-point blocks, 50 % overlap, true level, diagonal removed. Outside the
tests and CI: acoular is not a dependency, only a yardstick (see ../shared/acoular/README.md).

    PYTHONPATH=../shared/acoular bench/beam/acoular_side_by_side.py ZELBEAM GEOMETRY.xml REC.h5...
"""
import acoular  # first, as its README asks

import subprocess
import sys
import time

import numpy as np

GRID = dict(x_min=-0.2, x_max=0.2, y_min=-0.2, y_max=0.2, z=-0.3, increment=0.01)


def acoular_map(path, geometry, freq):
    source = acoular.TimeSamples(file=path)
    spectra = acoular.PowerSpectra(source=source, block_size=1024, overlap='50%', window='Hanning')
    steer = acoular.SteeringVector(grid=acoular.RectGrid(**GRID), mics=acoular.MicGeom(file=geometry),
                                   steer_type='true level', env=acoular.Environment(c=343.0))
    beam = acoular.BeamformerBase(freq_data=spectra, steer=steer, r_diag=True)
    return acoular.L_p(beam.synthetic(freq, 3))


def zelbeam_map(program, path, geometry, freq):
    grid = ','.join(str(GRID[k]) for k in ('x_min', 'x_max', 'y_min', 'y_max', 'z', 'increment'))
    subprocess.run([program, '--geometry', geometry, '--grid', grid, '--freq', str(freq),
                    '--block', '1024', '--overlap', '50', '-o', '/tmp/zelbeam_side_by_side.npy',
                    path], check=True, stdout=subprocess.DEVNULL)
    return np.load('/tmp/zelbeam_side_by_side.npy')


def seconds(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    program, geometry, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    acoular.config.global_caching = 'none'
    # The first call compiles acoular's numba kernels: a warm-up on the shortest file.
    acoular_map(files[0], geometry, 8000)
    print('%-40s %12s %12s %8s %14s' % ('recording', 'acoular s', 'zelbeam s', 'ratio', 'max |dL| dB'))
    for path in files:
        theirs_s, theirs = seconds(lambda: acoular_map(path, geometry, 8000))
        ours_s, ours = seconds(lambda: zelbeam_map(program, path, geometry, 8000))
        near = theirs >= theirs.max() - 20
        print('%-40s %12.3f %12.3f %7.1fx %14.1e' % (path, theirs_s, ours_s, theirs_s / ours_s,
                                                     np.abs(theirs - ours)[near].max()))


if __name__ == '__main__':
    main()
