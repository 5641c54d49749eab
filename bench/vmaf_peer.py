#!/usr/bin/env python3
"""VMAF side by side: libvmaf (through imageio-ffmpeg's FFmpeg) and iq_cpu_vmaf_features on the
same 1080p 8-bit 4:2:0 frames, on 1 and 2 threads, in one run.

    python3 -m pip install imageio-ffmpeg
    python3 bench/vmaf_peer.py [--frames 300] [--build build/release] [--lib iq_cpu_avx512]

The clip is FFmpeg's testsrc2 encoded by x264 (CRF 28). libvmaf's rate is the one its JSON log
reports (features and model, reading the decoded frames FFmpeg hands it); ours is features and
model from luma planes in memory, one frame per call with its neighbouring reference frames, in a
fresh process per pool size, timed after one warm-up pass over the first frames.
"""
import argparse
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import imageio_ffmpeg

ROOT = pathlib.Path(__file__).resolve().parent.parent
FFMPEG = imageio_ffmpeg.get_ffmpeg_exe()
FEATURES = 11  # IQ_VMAF_FEATURE_COUNT


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *args], check=True)


def make_clip(tmp, frames):
    ref, dis = f"{tmp}/ref.y4m", f"{tmp}/dis.y4m"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", str(frames), "-pix_fmt",
           "yuv420p", ref)
    ffmpeg("-i", ref, "-c:v", "libx264", "-crf", "28", "-preset", "veryfast", f"{tmp}/dis.mkv")
    ffmpeg("-i", f"{tmp}/dis.mkv", "-pix_fmt", "yuv420p", dis)
    for src, raw in ((ref, f"{tmp}/ref.y"), (dis, f"{tmp}/dis.y")):
        ffmpeg("-i", src, "-vf", "extractplanes=y", "-f", "rawvideo", "-pix_fmt", "gray", raw)
    return ref, dis


def libvmaf_fps(tmp, ref, dis, threads):
    log = f"{tmp}/libvmaf_{threads}.json"
    ffmpeg("-i", dis, "-i", ref, "-lavfi", f"libvmaf=log_fmt=json:log_path={log}:n_threads={threads}",
           "-f", "null", "-")
    d = json.loads(pathlib.Path(log).read_text())
    return d["fps"], d["pooled_metrics"]["vmaf"]["mean"]


def ours(lib, ref_raw, dis_raw, threads):
    """Runs in a child process: the pool is sized once, at first use."""
    iq = ctypes.CDLL(lib)
    iq.iq_cpu_set_num_threads(threads)
    size = 1920 * 1080
    ref = pathlib.Path(ref_raw).read_bytes()
    dis = pathlib.Path(dis_raw).read_bytes()
    frames = len(ref) // size
    rbuf = ctypes.create_string_buffer(ref, len(ref))
    dbuf = ctypes.create_string_buffer(dis, len(dis))
    base_r, base_d = ctypes.addressof(rbuf), ctypes.addressof(dbuf)
    feats = (ctypes.c_double * (FEATURES * frames))()
    scores = (ctypes.c_double * frames)()
    f_ = iq.iq_cpu_vmaf_features
    f_.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                   ctypes.c_void_p, ctypes.c_void_p, ctypes.c_double, ctypes.c_double, ctypes.c_void_p]
    p_ = iq.iq_cpu_vmaf_predict
    p_.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

    def run(count):
        for f in range(count):
            prev = base_r + (f - 1) * size if f > 0 else None
            nxt = base_r + (f + 1) * size if f + 1 < frames else None
            out = ctypes.addressof(feats) + 8 * FEATURES * f
            assert f_(base_r + f * size, base_d + f * size, 8, 1, 1080, 1920, prev, nxt, 100.0, 100.0, out) == 0
            assert p_(out, 1, 0, ctypes.addressof(scores) + 8 * f) == 0

    run(min(frames, 10))
    start = time.perf_counter()
    run(frames)
    seconds = time.perf_counter() - start
    print(json.dumps({"fps": frames / seconds, "mean": sum(scores) / frames}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--lib", default="iq_cpu_avx512")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        ours(a.child[0], a.child[1], a.child[2], int(a.child[3]))
        return
    lib = f"{a.build}/cpu/lib{a.lib}.so"
    with tempfile.TemporaryDirectory() as tmp:
        ref, dis = make_clip(tmp, a.frames)
        print(f"1920x1080 8-bit 4:2:0, {a.frames} frames; {os.cpu_count()} logical processors")
        print(f"{'threads':>7}  {'libvmaf fps':>11}  {'iq fps':>7}  {'ratio':>5}  {'mean libvmaf':>12}  {'mean iq':>10}")
        for threads in (1, 2):
            lv, lv_mean = libvmaf_fps(tmp, ref, dis, threads)
            child = subprocess.run([sys.executable, __file__, "--child", lib, f"{tmp}/ref.y", f"{tmp}/dis.y",
                                    str(threads)], check=True, capture_output=True, text=True)
            r = json.loads(child.stdout)
            print(f"{threads:>7}  {lv:>11.1f}  {r['fps']:>7.1f}  {r['fps'] / lv:>5.2f}  {lv_mean:>12.6f}  {r['mean']:>10.6f}")


if __name__ == "__main__":
    main()
