#!/usr/bin/env python3
"""Times this library against the libraries users would pick instead, on the same inputs, in one
run: scikit-image, OpenCV's quality module (C++), the OpenCV-based SSIM recipe in Python and
FFmpeg's ssim/psnr filters. Prints a table of megapixels per second with our speed-up, checks our
SSIM against scikit-image's, and writes results.json, results.md and a bar chart.

Every peer runs twice: as is, and with glibc told to reuse freed memory (peers that allocate large
temporaries per call otherwise mostly measure the first touch of fresh pages on these machines)."""
import argparse
import ctypes
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

TUNABLES = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736"
CASES = {  # name: (file stem, batch, channels, height, width, dtype)
    "1080p gray u8": ("gray", 1, 1, 1080, 1920, "u8"),
    "1080p gray f32": ("gray", 1, 1, 1080, 1920, "f32"),
    "1080p RGB u8": ("rgb", 1, 3, 1080, 1920, "u8"),
    "32 x 256x256 u8": ("batch", 32, 1, 256, 256, "u8"),
}
C1, C2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2


def natural_image(rng, planes, h, w):
    """Smooth structure at several scales plus fine texture, 0..255."""
    out = np.zeros((planes, h, w))
    for scale, amp in ((64, 1.0), (16, 0.5), (4, 0.25)):
        coarse = rng.random((planes, h // scale + 2, w // scale + 2))
        rows = np.linspace(0, coarse.shape[1] - 2, h)
        cols = np.linspace(0, coarse.shape[2] - 2, w)
        r0, c0 = rows.astype(int), cols.astype(int)
        fr, fc = (rows - r0)[None, :, None], (cols - c0)[None, None, :]
        a = coarse[:, r0][:, :, c0]
        b = coarse[:, r0][:, :, c0 + 1]
        c = coarse[:, r0 + 1][:, :, c0]
        d = coarse[:, r0 + 1][:, :, c0 + 1]
        out += amp * ((a * (1 - fc) + b * fc) * (1 - fr) + (c * (1 - fc) + d * fc) * fr)
    out += 0.15 * rng.random(out.shape)
    out = (out - out.min()) / (out.max() - out.min())
    return np.clip(out * 255, 0, 255)


def make_inputs(directory):
    rng = np.random.default_rng(2026)
    for stem, planes, h, w in (("gray", 1, 1080, 1920), ("rgb", 3, 1080, 1920), ("batch", 32, 256, 256)):
        ref = natural_image(rng, planes, h, w)
        dist = np.clip(ref + rng.normal(0, 8, ref.shape), 0, 255)
        ref.round().astype(np.uint8).tofile(os.path.join(directory, f"{stem}_ref.raw"))
        dist.round().astype(np.uint8).tofile(os.path.join(directory, f"{stem}_dist.raw"))


def load_case(directory, case):
    stem, n, c, h, w, dtype = CASES[case]
    shape = (n, c, h, w)
    ref = np.fromfile(os.path.join(directory, f"{stem}_ref.raw"), np.uint8).reshape(shape)
    dist = np.fromfile(os.path.join(directory, f"{stem}_dist.raw"), np.uint8).reshape(shape)
    if dtype == "f32":
        ref, dist = ref.astype(np.float32), dist.astype(np.float32)
    return ref, dist


def time_best(f, min_seconds=1.0):
    f()
    best, spent, runs = 1e30, 0.0, 0
    while spent < min_seconds or runs < 3:
        t0 = time.perf_counter()
        f()
        s = time.perf_counter() - t0
        best, spent, runs = min(best, s), spent + s, runs + 1
    return best


def record(impl, metric, case, seconds, value=None):
    _, n, _, h, w, _ = CASES[case]
    return {"impl": impl, "metric": metric, "input": case, "mpix_per_s": n * h * w * 1e-6 / seconds, "value": value}


def peer_skimage(directory):
    from skimage.metrics import structural_similarity
    rows = []
    for case in CASES:
        ref, dist = load_case(directory, case)

        def run():
            vals = []
            for a, b in zip(ref, dist):
                a, b = np.moveaxis(a, 0, -1), np.moveaxis(b, 0, -1)
                multi = a.shape[-1] > 1
                vals.append(structural_similarity(a if multi else a[..., 0], b if multi else b[..., 0],
                                                  gaussian_weights=True, sigma=1.5, use_sample_covariance=False,
                                                  data_range=255, channel_axis=-1 if multi else None))
            return float(np.mean(vals))
        rows.append(record("scikit-image", "SSIM", case, time_best(run), run()))
    return rows


def peer_cv2_recipe(directory):
    """The widely copied OpenCV-Python SSIM recipe (Gaussian 11x11, sigma 1.5, float32)."""
    import cv2
    cv2.setNumThreads(1)
    rows = []
    for case in CASES:
        ref, dist = load_case(directory, case)

        def ssim_plane(a, b):
            a, b = a.astype(np.float32), b.astype(np.float32)
            blur = lambda m: cv2.GaussianBlur(m, (11, 11), 1.5)[5:-5, 5:-5]
            mu1, mu2 = blur(a), blur(b)
            s11, s22, s12 = blur(a * a) - mu1 * mu1, blur(b * b) - mu2 * mu2, blur(a * b) - mu1 * mu2
            m = ((2 * mu1 * mu2 + C1) * (2 * s12 + C2)) / ((mu1 * mu1 + mu2 * mu2 + C1) * (s11 + s22 + C2))
            return float(m.mean())

        def run():
            return float(np.mean([ssim_plane(a, b) for img_a, img_b in zip(ref, dist) for a, b in zip(img_a, img_b)]))
        rows.append(record("OpenCV recipe (Python)", "SSIM", case, time_best(run), run()))
    return rows


def peer_ffmpeg(directory):
    rows = []
    for case in ("1080p gray u8", "1080p RGB u8"):
        stem, _, c, h, w, _ = CASES[case]
        # FFmpeg wants interleaved frames; write them once.
        frames = {}
        for which in ("ref", "dist"):
            planar = np.fromfile(os.path.join(directory, f"{stem}_{which}.raw"), np.uint8).reshape(c, h, w)
            path = os.path.join(directory, f"ff_{stem}_{which}.raw")
            np.ascontiguousarray(np.moveaxis(planar, 0, -1)).tofile(path)
            frames[which] = path
        pix = "gray" if c == 1 else "rgb24"
        for metric, filt in (("SSIM", "ssim"), ("PSNR", "psnr")):
            def run(loops):
                cmd = ["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-filter_threads", "1"]
                for which in ("ref", "dist"):
                    cmd += ["-stream_loop", str(loops), "-f", "rawvideo", "-pix_fmt", pix, "-s", f"{w}x{h}",
                            "-i", frames[which]]
                cmd += ["-lavfi", f"[1:v][0:v]{filt}", "-f", "null", "-"]
                t0 = time.perf_counter()
                subprocess.run(cmd, check=True)
                return time.perf_counter() - t0
            short = min(run(0) for _ in range(2))
            long = min(run(20) for _ in range(2))
            rows.append(record("FFmpeg filter", metric, case, max(long - short, 1e-9) / 20))
    return rows


PEERS = {"skimage": peer_skimage, "cv2-recipe": peer_cv2_recipe, "ffmpeg": peer_ffmpeg}


def run_child(args, peer, tunables):
    env = dict(os.environ)
    if tunables:
        env["GLIBC_TUNABLES"] = TUNABLES
    out = subprocess.run([sys.executable, __file__, "--peer", peer, "--inputs", args.inputs], env=env,
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def run_cpp(args, which, tunables):
    env = dict(os.environ)
    if tunables:
        env["GLIBC_TUNABLES"] = TUNABLES
    exe = os.path.join(args.build, "bench", "iq_peer_bench")
    out = subprocess.run([exe, args.inputs, os.path.join(args.build, "cpu"), which], env=env, check=True,
                         capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def our_ssim_against_skimage(args):
    """Our SSIM of the 1080p gray pair against scikit-image's (both with the valid region)."""
    from skimage.metrics import structural_similarity
    lib = ctypes.CDLL(os.path.join(args.build, "cpu", "libiq_cpu.so"))
    ref, dist = load_case(args.inputs, "1080p gray u8")
    w = np.exp(-((np.arange(11) - 5.0) ** 2) / (2 * 1.5 ** 2))
    w = (w / w.sum()).astype(np.float32)
    out = ctypes.c_double()
    lib.iq_cpu_ssim.restype = ctypes.c_int
    lib.iq_cpu_ssim.argtypes = [ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_int] * 5 + [
        ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_void_p,
        ctypes.c_void_p]
    results = {}
    for shift in (0.0, 128.0):
        status = lib.iq_cpu_ssim(ref.ctypes.data, dist.ctypes.data, 0, 1, 1, 1080, 1920, w.ctypes.data, 11, shift,
                                 C1, C2, None, ctypes.byref(out))
        assert status == 0, status
        results[shift] = out.value
    theirs = structural_similarity(ref[0, 0], dist[0, 0], gaussian_weights=True, sigma=1.5,
                                   use_sample_covariance=False, data_range=255)
    return {"ours_shift0": results[0.0], "ours_shift128": results[128.0], "scikit_image": float(theirs),
            "difference_shift0": results[0.0] - theirs, "difference_shift128": results[128.0] - theirs}


def summarise(rows, check, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    meta = {"date": time.strftime("%Y-%m-%d"), "cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version()}
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"meta": meta, "rows": rows, "ssim_check": check}, f, indent=1)

    keys = sorted({(r["metric"], r["input"]) for r in rows}, key=lambda k: (k[0], list(CASES).index(k[1])))
    impls = []
    for r in rows:
        if r["impl"] not in impls:
            impls.append(r["impl"])
    lines = [f"Measured {meta['date']} on {meta['cpu']} ({meta['cores']} logical processors). "
             "Megapixels per second, best of repeated calls after a warm-up; peers as-is / with freed memory "
             "reused (GLIBC_TUNABLES). Speed-up: our fastest build on this processor, one thread, over the peer's "
             "better figure.", ""]
    header = "| metric | input | " + " | ".join(impls) + " |"
    lines += [header, "|" + "---|" * (2 + len(impls))]
    for metric, case in keys:
        cells = []
        ours = None
        for build in ("iq_cpu_avx512", "iq_cpu_avx2", "iq_cpu"):
            ours = next((r["mpix_per_s"] for r in rows if r["metric"] == metric and r["input"] == case
                         and r["impl"] == f"iq {build} 1t"), None)
            if ours:
                break
        for impl in impls:
            found = [r for r in rows if r["metric"] == metric and r["input"] == case and r["impl"] == impl]
            if not found:
                cells.append("")
                continue
            plain = [r["mpix_per_s"] for r in found if not r.get("tunables")]
            tuned = [r["mpix_per_s"] for r in found if r.get("tunables")]
            text = f"{plain[0]:.1f}" if plain else ""
            if tuned:
                text += f" / {tuned[0]:.1f}"
            if ours and not impl.startswith("iq "):
                text += f" ({ours / max(plain + tuned):.1f}x)"
            cells.append(text)
        lines.append(f"| {metric} | {case} | " + " | ".join(cells) + " |")
    lines += ["", f"SSIM of the 1080p gray pair: ours {check['ours_shift128']:.10f} (shift 128), "
              f"{check['ours_shift0']:.10f} (shift 0); scikit-image {check['scikit_image']:.10f}; "
              f"differences {check['difference_shift128']:.2e} and {check['difference_shift0']:.2e}."]
    table = "\n".join(lines)
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(table + "\n")
    print(table)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(13, 5.5))
    width = 0.8 / len(impls)
    for i, impl in enumerate(impls):
        vals = []
        for metric, case in keys:
            found = [r["mpix_per_s"] for r in rows if r["metric"] == metric and r["input"] == case and r["impl"] == impl]
            vals.append(max(found) if found else 0)
        ax.bar([k + i * width for k in range(len(keys))], vals, width, label=impl)
    ax.set_xticks([k + 0.4 - width / 2 for k in range(len(keys))])
    ax.set_xticklabels([f"{m}\n{c}" for m, c in keys], fontsize=7)
    ax.set_yscale("log")
    ax.set_ylabel("megapixels per second (log)")
    ax.set_title(f"Image-quality metrics on {meta['cpu']} ({meta['date']})", fontsize=10)
    ax.legend(fontsize=7, ncol=3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "peers.png"), dpi=110)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default="build/release")
    p.add_argument("--out", default="bench/peers/results")
    p.add_argument("--inputs")
    p.add_argument("--peer", choices=sorted(PEERS))
    args = p.parse_args()
    if args.peer:
        for row in PEERS[args.peer](args.inputs):
            print(json.dumps(row))
        return
    with tempfile.TemporaryDirectory() as tmp:
        args.inputs = tmp
        make_inputs(tmp)
        rows = run_cpp(args, "ours", False)
        for tunables in (False, True):
            for r in run_cpp(args, "opencv", tunables):
                rows.append(dict(r, tunables=tunables))
            for peer in PEERS:
                for r in run_child(args, peer, tunables):
                    rows.append(dict(r, tunables=tunables))
        check = our_ssim_against_skimage(args)
        summarise(rows, check, args.out)


if __name__ == "__main__":
    main()
