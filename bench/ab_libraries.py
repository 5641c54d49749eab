#!/usr/bin/env python3
"""Times one metric through two or more builds of a CPU library (say, main's and a change's
libiq_cpu_avx512.so), calls interleaved round by round so that a disturbance of the shared machine
falls on all of them alike, and prints each one's best rate and its ratio to the first. For changes
smaller than the run-to-run spread of the benchmark executables.

    cp build/release/cpu/libiq_cpu_avx512.so /tmp/before.so   # then rebuild with the change
    bench/ab_libraries.py --metric ssim --dtype u8 /tmp/before.so build/release/cpu/libiq_cpu_avx512.so

A gray pair (1080p unless --size says otherwise); an 11-tap Gaussian window for SSIM, SSIM with CS
and the SSIM gradient (both images' gradients of the batch mean, float32 only); 2 x 2 downsampling
off for GMSD unless --downsample; the pixel reductions (mse, mae, charbonnier, huber) take the parameter of the
benchmark executables, 0.01, over the same pair.
"""
import argparse
import array
import ctypes
import math
import os
import random
import time

DTYPES = {"u8": 0, "f32": 3}
PIXEL_OPS = {"mse": 0, "mae": 1, "charbonnier": 2, "huber": 3}
NO_DB = -1e300


def load(path, threads):
    lib = ctypes.CDLL(os.path.abspath(path))
    lib.iq_cpu_set_num_threads.argtypes = [ctypes.c_int]
    lib.iq_cpu_set_num_threads(threads)
    lib.iq_cpu_ssim.argtypes = [ctypes.c_void_p] * 2 + [ctypes.c_int] * 5 + [ctypes.c_void_p, ctypes.c_int] + \
        [ctypes.c_double] * 3 + [ctypes.c_void_p] * 2
    lib.iq_cpu_ssim_cs.argtypes = lib.iq_cpu_ssim.argtypes
    lib.iq_cpu_gmsd.argtypes = [ctypes.c_void_p] * 2 + [ctypes.c_int] * 5 + [ctypes.c_double] * 2 + \
        [ctypes.c_int] + [ctypes.c_void_p] * 2
    lib.iq_cpu_ssim_backward.argtypes = [ctypes.c_void_p] * 5 + [ctypes.c_int] * 5 + [ctypes.c_double] * 3 + \
        [ctypes.c_void_p] * 2
    lib.iq_cpu_pixel_reduce.argtypes = [ctypes.c_void_p] * 2 + [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_int] + \
        [ctypes.c_double] * 2 + [ctypes.c_int, ctypes.c_void_p]
    return lib


def images(dtype, rng, n):
    if dtype == "u8":
        x = bytearray(rng.getrandbits(8) for _ in range(n))
        y = bytearray(min(255, max(0, v + rng.randint(-12, 12))) for v in x)
        return (ctypes.c_uint8 * n).from_buffer(x), (ctypes.c_uint8 * n).from_buffer(y)
    x = array.array("f", (rng.random() for _ in range(n)))
    y = array.array("f", (v + 0.05 * rng.random() for v in x))
    return (ctypes.c_float * n).from_buffer(x), (ctypes.c_float * n).from_buffer(y)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("libraries", nargs="+")
    ap.add_argument("--metric", choices=["ssim", "ssim_cs", "ssim_backward", "gmsd"] + sorted(PIXEL_OPS), default="ssim")
    ap.add_argument("--dtype", choices=sorted(DTYPES), default="u8")
    ap.add_argument("--size", default="1080x1920", help="HEIGHTxWIDTH of the pair")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--downsample", action="store_true", help="GMSD with 2 x 2 downsampling")
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--calls", type=int, default=3, help="calls per round; a round's time is their mean")
    args = ap.parse_args()

    HEIGHT, WIDTH = (int(v) for v in args.size.split("x"))
    libs = [load(p, args.threads) for p in args.libraries]
    x, y = images(args.dtype, random.Random(1), HEIGHT * WIDTH)
    dtype = DTYPES[args.dtype]
    window = (ctypes.c_float * 11)(*[math.exp(-0.5 * ((k - 5) / 1.5) ** 2) for k in range(11)])
    total = sum(window)
    for k in range(11):
        window[k] /= total
    peak = 255.0 if args.dtype == "u8" else 1.0
    out = (ctypes.c_double * 1)()
    out2 = (ctypes.c_double * 1)()
    if args.metric == "ssim_backward":
        if args.dtype != "f32":
            raise SystemExit("ssim_backward takes float32 planes (--dtype f32)")
        grad_x = (ctypes.c_float * (HEIGHT * WIDTH))()
        grad_y = (ctypes.c_float * (HEIGHT * WIDTH))()
        upstream = (ctypes.c_float * 1)(-1.0)

    def call(lib):
        if args.metric == "ssim":
            status = lib.iq_cpu_ssim(x, y, dtype, 1, 1, HEIGHT, WIDTH, window, 11, 0.0, (0.01 * peak) ** 2,
                                     (0.03 * peak) ** 2, None, out)
        elif args.metric == "ssim_cs":
            status = lib.iq_cpu_ssim_cs(x, y, dtype, 1, 1, HEIGHT, WIDTH, window, 11, 0.0, (0.01 * peak) ** 2,
                                        (0.03 * peak) ** 2, out, out2)
        elif args.metric == "ssim_backward":
            status = lib.iq_cpu_ssim_backward(x, y, None, upstream, window, 11, 1, 1, HEIGHT, WIDTH, 0.0,
                                              (0.01 * peak) ** 2, (0.03 * peak) ** 2, grad_x, grad_y)
        elif args.metric in PIXEL_OPS:
            status = lib.iq_cpu_pixel_reduce(x, y, dtype, 1, HEIGHT * WIDTH, PIXEL_OPS[args.metric], 0.01, NO_DB, 0, out)
        else:
            status = lib.iq_cpu_gmsd(x, y, dtype, 1, 1, HEIGHT, WIDTH, 0.0026 * peak * peak, 0.0,
                                    int(args.downsample), out, out2)
        if status != 0:
            raise SystemExit("status %d from %s" % (status, lib._name))

    best = [math.inf] * len(libs)
    for lib in libs:
        call(lib)  # warm-up: pool start, first touch of the scratch
    for _ in range(args.rounds):
        for i, lib in enumerate(libs):
            start = time.perf_counter()
            for _ in range(args.calls):
                call(lib)
            best[i] = min(best[i], (time.perf_counter() - start) / args.calls)
    for path, seconds in zip(args.libraries, best):
        print("%-60s %8.1f Mpix/s  %.3f" % (path, HEIGHT * WIDTH / seconds / 1e6, best[0] / seconds))


if __name__ == "__main__":
    main()
