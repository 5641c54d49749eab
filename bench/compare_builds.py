#!/usr/bin/env python3
"""Runs the benchmark executables of the CPU builds one after another in one session, rounds
interleaved, and prints the best (and median) rate of every benchmark per build, beside the
ratios the builds are judged by. On a shared machine the best of several short runs is the figure
least disturbed by other work; the median is printed too.

    bench/compare_builds.py build/release/bench --threads 1 --rounds 5 --filter 'ssim/1080p|Gmsd1080p'
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

BUILDS = ["iq_cpu", "iq_cpu_avx2", "iq_cpu_avx512"]


def run_once(exe, threads, bench_filter, min_time, counter):
    env = dict(os.environ, IQ_BENCH_THREADS=str(threads))
    out = subprocess.run([exe, "--benchmark_filter=" + bench_filter, "--benchmark_format=json",
                          "--benchmark_min_time=%g" % min_time],
                         env=env, check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    rates = {}
    for b in data["benchmarks"]:
        rate = b.get(counter)
        if rate is not None and counter == "bytes_per_second":
            rate /= 1e9
        if rate is not None:
            rates[b["run_name"]] = rate
    return rates, data["context"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench_dir")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--filter", default="ssim/1080p/(u8|f32)/ssim/|Gmsd1080p|fma_ceiling")
    ap.add_argument("--min-time", type=float, default=0.3)
    ap.add_argument("--counter", default="Mpix/s", help="Mpix/s, or bytes_per_second (printed in GB/s)")
    ap.add_argument("--json", help="write every figure here")
    args = ap.parse_args()

    samples = {b: {} for b in BUILDS}
    context = {}
    for _ in range(args.rounds):
        for b in BUILDS:
            exe = os.path.join(args.bench_dir, "iq_bench_" + b)
            rates, ctx = run_once(exe, args.threads, args.filter, args.min_time, args.counter)
            context[b] = ctx
            for name, rate in rates.items():
                samples[b].setdefault(name, []).append(rate)

    best = {b: {n: max(v) for n, v in samples[b].items()} for b in BUILDS}
    median = {b: {n: statistics.median(v) for n, v in samples[b].items()} for b in BUILDS}
    names = sorted(set().union(*[set(best[b]) for b in BUILDS]))
    unit = "GB/s" if args.counter == "bytes_per_second" else args.counter
    print("threads %d, %d rounds; best (median) %s" % (args.threads, args.rounds, unit))
    print("%-60s %18s %18s %18s %9s %9s" % ("benchmark", *BUILDS, "512/avx2", "avx2/base"))
    for n in names:
        cells = []
        for b in BUILDS:
            cells.append("%8.1f (%7.1f)" % (best[b][n], median[b][n]) if n in best[b] else "-")
        r1 = best["iq_cpu_avx512"].get(n, 0) / best["iq_cpu_avx2"][n] if best["iq_cpu_avx2"].get(n) else 0
        r2 = best["iq_cpu_avx2"].get(n, 0) / best["iq_cpu"][n] if best["iq_cpu"].get(n) else 0
        if "GFMA_per_s" in n:
            r1 = r2 = 0
        print("%-60s %18s %18s %18s %9.2f %9.2f" % (n, *cells, r1, r2))
    ctx = context["iq_cpu_avx2"]
    for bits in (256, 512):
        key = "fma%d_ceiling_gmadd_per_s_per_thread" % bits
        if key in ctx:
            print("FMA ceiling %d-bit: %.1f G multiply-adds/s per thread" % (bits, float(ctx[key])))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"best": best, "median": median, "samples": samples, "context": context,
                       "threads": args.threads, "rounds": args.rounds}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
