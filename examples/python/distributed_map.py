#!/usr/bin/env python3
"""One beamforming map of one long recording, or of several files in a row, on a Dask cluster.

    distributed_map.py --geometry array_64.xml --grid -0.2,0.2,-0.2,0.2,-0.3,0.01 \\
        --freq 4000 -o map.npy take-0001.h5 take-0002.h5
    distributed_map.py --scheduler tcp://10.0.0.5:8786 ...     # a running cluster

The recording's blocks are split into ranges; each worker reads its range from the files (which
must be at the same path on every machine) into partial cross spectra, the partial ones are
merged pairwise on the workers, and the sum gives the map here: the same map as one process
reading the whole recording. Without --scheduler, a LocalCluster of --workers processes runs on
this machine. Prints `peak X Y Z LEVEL dB`; exit status 0, 1 on failure, 2 on bad arguments.
"""
import argparse
import logging
import operator
import os
import sys
import time

import numpy as np

import zel.beam as beam


def partial_cross_spectra(paths, geometry, settings, start_block, stop_block):
    """Runs on a worker: the cross spectra of one block range."""
    return beam.CrossSpectra.from_file(paths, geometry, start_block=start_block,
                                       stop_block=stop_block, **settings)


def block_ranges(blocks, per_task):
    return [(first, min(first + per_task, blocks)) for first in range(0, blocks, per_task)]


def merged(client, futures):
    """The sum of the partial cross spectra, added pairwise on the workers."""
    while len(futures) > 1:
        pairs = [client.submit(operator.add, a, b) for a, b in zip(futures[::2], futures[1::2])]
        futures = pairs + futures[len(pairs) * 2:]
    return futures[0].result()


def grid_of(text):
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 6:
        raise argparse.ArgumentTypeError(f"invalid grid {text!r}: expected "
                                         "XMIN,XMAX,YMIN,YMAX,Z,INC")
    return values


def attached_grid(argv):
    """`--grid -0.2,...` as `--grid=-0.2,...`: argparse takes a value that starts with a minus
    sign and is not a number for an option."""
    out = list(argv)
    for i, word in enumerate(out[:-1]):
        if word == "--grid":
            out[i:i + 2] = [f"--grid={out[i + 1]}"]
            break
    return out


def arguments(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("recordings", nargs="+", help="one recording, or several files in a row")
    p.add_argument("--geometry", required=True, help="microphone positions (XML)")
    p.add_argument("--grid", required=True, type=grid_of, help="XMIN,XMAX,YMIN,YMAX,Z,INC")
    p.add_argument("--freq", required=True, type=float, help="centre frequency in Hz")
    p.add_argument("--band", default="third", choices=["third", "octave", "bin"])
    p.add_argument("--block", type=int, default=1024)
    p.add_argument("--overlap", type=int, default=50, choices=[0, 50, 75])
    p.add_argument("--steer", default="true-level",
                   choices=["classic", "inverse", "true-level", "true-location"])
    p.add_argument("--diagonal", default="remove", choices=["remove", "keep"])
    p.add_argument("--rate", type=float, help="the rate of raw recordings (default 44100)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler")
    p.add_argument("--workers", type=int, default=2,
                   help="worker processes of the LocalCluster (default 2)")
    p.add_argument("--tasks-per-worker", type=int, default=4,
                   help="block ranges per worker (default 4)")
    p.add_argument("-o", "--output", help="the map as .npy (float64 dB, shape (nx, ny))")
    args = p.parse_args(attached_grid(sys.argv[1:] if argv is None else argv))
    if args.workers < 1 or args.tasks_per_worker < 1:
        p.error("--workers and --tasks-per-worker must be at least 1")
    return args


def client_for(args):
    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return Client(cluster), cluster


def run(args):
    # Workers have working folders of their own.
    args.recordings = [os.path.abspath(path) for path in args.recordings]
    geometry = beam.read_geometry(args.geometry)
    rate = beam.recording_info(args.recordings, args.rate).rate
    # Only maps of cross spectra are asked of it: a live window of one block keeps it small.
    beamformer = beam.Beamformer(geometry, beam.RectGrid(*args.grid), block=args.block,
                                 overlap=args.overlap, steer=args.steer,
                                 diagonal_removal=args.diagonal == "remove", rate=rate,
                                 window=args.block / rate, max_window=args.block / rate)
    settings = dict(block=args.block, overlap=args.overlap, freqs=[args.freq], band=args.band,
                    rate=args.rate)
    blocks = beam.count_blocks(args.recordings, args.block, args.overlap, args.rate)
    if blocks == 0:
        raise ValueError("the recording is shorter than one block")
    started = time.monotonic()
    client, cluster = client_for(args)
    try:
        workers = max(1, len(client.scheduler_info()["workers"]))
        # Ranges on the step sum exactly what one pass sums: the map is the one-process map.
        step = beam.range_step(args.block, args.overlap)
        per_task = -(-blocks // (workers * args.tasks_per_worker * step)) * step
        futures = [client.submit(partial_cross_spectra, args.recordings, geometry, settings,
                                 first, stop, pure=False)
                   for first, stop in block_ranges(blocks, per_task)]
        total = merged(client, futures)
    finally:
        # A worker slow to exit on a busy machine is killed, with a page of log: the work is
        # done by then, so only failures that stop the program are worth a line.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        client.close()
        if cluster is not None:
            cluster.close()
    levels = beamformer.map_cross_spectra(total, args.freq, args.band)
    if args.output:
        np.save(args.output, levels)
    p = beamformer.peak
    print(f"peak {p.x:.3f} {p.y:.3f} {p.z:.3f} {p.level_db:.3f} dB")
    print(f"{total.blocks} blocks in {len(futures)} tasks on {workers} workers, "
          f"{time.monotonic() - started:.2f} s", file=sys.stderr)


def main(argv=None):
    args = arguments(argv)
    try:
        run(args)
    except (ValueError, OSError) as e:
        print(f"distributed_map: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
