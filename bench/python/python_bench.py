"""What the Python package adds to a library call, and iq.ssim beside scikit-image, in one run.

  PYTHONPATH=python IQ_LIBRARY_PATH=build/release/cpu build/venv/bin/python bench/python/python_bench.py

(or with an installed package, without the two variables). For each case the best of several
repetitions is kept (the machine is shared; the best is the least disturbed). "library" is the bare
ctypes call of the export with every argument prepared beforehand: the library's own time as any
host sees it; "iq.ssim" is the whole Python function (layout checks, window, output arrays, result).
"added" is what the Python function costs beyond the call, measured with the export replaced by a
C function that returns at once (compiled here with cc), so that the noise of the library's own
time on a shared machine does not enter it. Runs once with the full worker pool and once with one
thread (IQ_NUM_THREADS=1, a child process).
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def best_time(fn, repeat, number=1):
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def photograph(height, width, seed=0):
    """A gray photograph tiled to the size, and a noisy copy (uint8)."""
    from skimage import color, data
    base = (color.rgb2gray(data.astronaut()) * 255).astype(np.uint8)
    reps = (-(-height // base.shape[0]), -(-width // base.shape[1]))
    ref = np.tile(base, reps)[:height, :width].copy()
    rng = np.random.default_rng(seed)
    dist = np.clip(ref + rng.normal(0, 8, ref.shape), 0, 255).astype(np.uint8)
    return ref, dist


def stub_function(argtypes):
    """A C function that ignores its arguments and returns 0."""
    folder = tempfile.mkdtemp()
    src, so = os.path.join(folder, "stub.c"), os.path.join(folder, "stub.so")
    with open(src, "w") as f:
        f.write("int iq_stub(void) { return 0; }\n")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", src, "-o", so], check=True)
    fn = ctypes.CDLL(so).iq_stub
    fn.argtypes, fn.restype = argtypes, ctypes.c_int
    return fn


def python_cost(lib, call, repeat, number):
    """Time of call() with the library's iq_cpu_ssim replaced by the stub."""
    real = lib.ssim
    lib.ssim = stub_function(real.argtypes)
    try:
        return best_time(call, repeat, number)
    finally:
        lib.ssim = real


def measure():
    import iq
    from iq import _defaults, _layout, _library
    lib = _library.cpu()
    window = _defaults.gaussian_window(11, 1.5)
    shift, c1, c2 = _defaults.ssim_constants(255.0, 0.01, 0.03)
    rows = []
    for (h, w), repeat, number in (((1080, 1920), 15, 1), ((64, 64), 15, 2000)):
        for dtype in (np.uint8, np.float32):
            a, b = photograph(h, w)
            a, b = a.astype(dtype), b.astype(dtype)
            out = np.empty(1)
            args = (a.ctypes.data, b.ctypes.data, _layout.DTYPE_CODES[a.dtype], 1, 1, h, w, window.ctypes.data, 11,
                    shift, c1, c2, None, out.ctypes.data)
            bare = best_time(lambda: lib.ssim(*args), repeat, number)
            full = best_time(lambda: iq.ssim(a, b, data_range=255), repeat, number)
            assert out[0] == iq.ssim(a, b, data_range=255)
            added = python_cost(lib, lambda: iq.ssim(a, b, data_range=255), repeat, 2000)
            row = {"size": f"{w}x{h}", "dtype": np.dtype(dtype).name, "library_s": bare, "iq_ssim_s": full,
                   "added_s": added}
            if h == 1080:
                from skimage.metrics import structural_similarity
                sk = lambda: structural_similarity(a, b, gaussian_weights=True, sigma=1.5,
                                                   use_sample_covariance=False, data_range=255)
                row["skimage_s"] = best_time(sk, 3)
            rows.append(row)
    return {"build": lib.build, "threads": lib.num_threads(), "rows": rows}


def report(result):
    print(f"library build {result['build']}, {result['threads']} thread(s)")
    print(f"{'pair':>14} {'library':>11} {'iq.ssim':>11} {'added':>10} {'added %':>8} {'scikit-image':>13} {'speed-up':>9}")
    for r in result["rows"]:
        added = r["added_s"]
        sk = r.get("skimage_s")
        print(f"{r['size'] + ' ' + r['dtype']:>14} {r['library_s'] * 1e3:>8.3f} ms {r['iq_ssim_s'] * 1e3:>8.3f} ms "
              f"{added * 1e6:>7.1f} us {100 * added / r['library_s']:>7.1f}% "
              + (f"{sk * 1e3:>10.1f} ms {sk / r['iq_ssim_s']:>8.1f}x" if sk else ""))


def main():
    if "--child" in sys.argv:
        print(json.dumps(measure()))
        return
    import iq
    print(f"iq {iq.__version__} from {os.path.dirname(iq.__file__)}; best of repeated calls; times per call")
    report(measure())
    env = dict(os.environ, IQ_NUM_THREADS="1")
    child = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True,
                           check=True)
    report(json.loads(child.stdout))


if __name__ == "__main__":
    main()
