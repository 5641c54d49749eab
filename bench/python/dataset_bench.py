"""iq.dataset on a Dask LocalCluster: 1 versus 2 worker processes on generated PNG pairs, the
per-pair overhead of the Dask path, and the per-pair costs (decode, metrics) a cluster estimate
is built from.

  PYTHONPATH=python IQ_LIBRARY_PATH=build/release/cpu build/venv/bin/python bench/python/dataset_bench.py \
      [--pairs 400] [--size 512] [--folder DIR]

The comparison is one core against two: each worker process runs one Dask thread and a one-thread
library pool (IQ_NUM_THREADS=1, set before the workers start), so neither configuration gains from
the library's own threads. The client and scheduler run in this process, on the same cores as the
workers. Workers keep Dask's default environment (MALLOC_TRIM_THRESHOLD_ and the rest); the
minor page faults of the workers per measured pair are printed as a check that they reuse their
memory. Each configuration runs three times after a warm-up; the best run is kept (the machine is
shared). All six metrics (PSNR, MSE, MAE, SSIM, MS-SSIM, GMSD) are measured per pair.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

os.environ["IQ_NUM_THREADS"] = "1"  # before iq loads the library, here and in the spawned workers


def generate(folder, count, size, seed=0):
    from PIL import Image
    from skimage import data, transform
    base = (transform.resize(data.astronaut(), (size * 2, size * 2), preserve_range=True)).astype(np.uint8)
    rng = np.random.default_rng(seed)
    for sub in ("ref", "dist"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for i in range(count):
        r0, c0 = rng.integers(0, size, 2)
        ref = base[r0:r0 + size, c0:c0 + size]
        dist = np.clip(ref + rng.normal(0, 2 + i % 9, ref.shape), 0, 255).astype(np.uint8)
        Image.fromarray(ref).save(os.path.join(folder, "ref", f"{i:05d}.png"))
        Image.fromarray(dist).save(os.path.join(folder, "dist", f"{i:05d}.png"))
    return os.path.join(folder, "ref"), os.path.join(folder, "dist")


def per_pair_costs(ref, dist, sample=40):
    """Mean seconds per pair of decoding both files and of the six metrics, in this process."""
    import iq.dataset
    from iq.dataset import _measure
    pairs, _ = iq.dataset.plan(ref, dist)
    pairs = pairs[:sample]
    t0 = time.perf_counter()
    images = [(_measure.read_image(a, a), _measure.read_image(b, b)) for a, b in pairs]
    decode = (time.perf_counter() - t0) / len(pairs)
    t0 = time.perf_counter()
    for a, b in images:
        _measure.metric_values(a, b, _measure.METRICS)
    metrics = (time.perf_counter() - t0) / len(pairs)
    return decode, metrics


def rows_without_work(items, metrics, pair_delay):
    """What a batch sends back (one full row per pair), without reading or measuring anything."""
    row = {"reference": "", "distorted": "", "width": 512, "height": 512, "channels": 3, "error": ""}
    row.update({m: 0.5 for m in metrics})
    return [(item[0], dict(row, reference=item[1], distorted=item[2])) for item in items]


def dask_overhead(client, ref, dist, batch_size):
    """Seconds per pair that the Dask path costs by itself: the same batches, submission window and
    result rows as a real run, with the work of each pair taken out."""
    import iq.dataset
    from iq.dataset import _measure
    pairs, _ = iq.dataset.plan(ref, dist)
    items = [(i, a, b) for i, (a, b) in enumerate(pairs)]
    batches = iq.dataset._batches(items, batch_size, sum(client.nthreads().values()))
    run = lambda: iq.dataset._run_dask(batches, list(_measure.METRICS), client, lambda rows: None, 0.0,
                                       work=rows_without_work)
    return timed(run, runs=3) / len(items)


def minor_faults():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def worker_faults(client):
    return sum(client.run(minor_faults).values())


def timed(fn, runs=3):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=400)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--folder", help="keep the generated pairs here (default: a temporary folder)")
    args = parser.parse_args()
    import distributed

    import iq.dataset
    folder = args.folder or tempfile.mkdtemp(prefix="iq-dataset-bench-")
    try:
        t0 = time.perf_counter()
        if os.path.isdir(os.path.join(folder, "ref")) and len(os.listdir(os.path.join(folder, "ref"))) == args.pairs:
            ref, dist = os.path.join(folder, "ref"), os.path.join(folder, "dist")  # generated before
        else:
            ref, dist = generate(folder, args.pairs, args.size)
        print(f"{args.pairs} pairs of {args.size}x{args.size} RGB PNG generated in {time.perf_counter() - t0:.1f} s "
              f"({folder})")
        decode, metrics = per_pair_costs(ref, dist)
        print(f"per pair, one core, in process: decode both files {decode * 1e3:.2f} ms, six metrics "
              f"{metrics * 1e3:.2f} ms (library {iq.library_info()['build']}, 1 thread)")
        serial = timed(lambda: iq.dataset.compare(ref, dist, threads=1, batch_size=args.batch_size))
        print(f"serial, this process, 1 thread: {serial:.2f} s = {args.pairs / serial:.1f} pairs/s")
        results = {}
        for workers in (1, 2):
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None, silence_logs=50) as cluster:
                with distributed.Client(cluster) as client:
                    iq.dataset.compare(ref, dist, client=client, batch_size=args.batch_size)  # warm-up
                    faults = worker_faults(client)
                    results[workers] = timed(lambda: iq.dataset.compare(ref, dist, client=client,
                                                                          batch_size=args.batch_size))
                    faults = (worker_faults(client) - faults) / (3 * args.pairs)
                    if workers == 1:
                        overhead = dask_overhead(client, ref, dist, args.batch_size)
            print(f"Dask, {workers} worker process(es): {results[workers]:.2f} s = "
                  f"{args.pairs / results[workers]:.1f} pairs/s ({faults:.0f} minor page faults per pair)")
        print(f"2 workers over 1: {results[1] / results[2]:.2f}x")
        print(f"Dask overhead per pair (same batches of {args.batch_size} and result rows, no work): "
              f"{overhead * 1e3:.3f} ms; 1 worker minus the serial run: "
              f"{(results[1] - serial) / args.pairs * 1e3:.2f} ms")
        per_pair = decode + metrics + overhead
        total = 10_000_000 * per_pair / 100
        print(f"estimate, 100 such workers, 10 million pairs at {per_pair * 1e3:.1f} ms each (decode + metrics + "
              f"Dask): {total / 3600:.1f} h; {10_000_000 // args.batch_size} tasks for the scheduler")
    finally:
        if not args.folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
