#!/usr/bin/env python3
"""Makes the VMAF test clips and libvmaf's numbers for them: tests/data/vmaf/NAME.ref, NAME.dis (raw
luma, 8-bit samples or 16-bit little-endian, frame after frame) and NAME.txt (libvmaf's per-frame
features and scores for the three built-in models, and its pooled means).

    python3 -m pip install imageio-ffmpeg   # its FFmpeg carries libvmaf and the built-in models
    python3 scripts/vmaf_reference.py [OUT_DIR]

The clips come from FFmpeg's test sources, distorted by x264 encodes and noise; libvmaf is run
through imageio-ffmpeg's FFmpeg. The tests only read what this writes.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import imageio_ffmpeg

ROOT = pathlib.Path(__file__).resolve().parent.parent
FFMPEG = imageio_ffmpeg.get_ffmpeg_exe()

# name, source, size, pixel format, frames, distortion
CLIPS = [
    ("testsrc_121x67_444_x264", "testsrc", "121x67", "yuv444p", 6, "x264:32"),
    ("mandelbrot_64x40_422p10_x264", "mandelbrot", "64x40", "yuv422p10le", 5, "x264:30"),
    ("testsrc2_36x34_420_noise", "testsrc2", "36x34", "yuv420p", 4, "noise:30"),
    ("testsrc_33x33_444_x264", "testsrc", "33x33", "yuv444p", 4, "x264:36"),
    ("mandelbrot_48x36_420p12_noise", "mandelbrot", "48x36", "yuv420p12le", 4, "noise:25"),
]
FEATURES = ["integer_adm2", "integer_adm_scale0", "integer_adm_scale1", "integer_adm_scale2",
            "integer_adm_scale3", "VMAF_integer_feature_motion_sad_score", "integer_motion2",
            "integer_vif_scale0", "integer_vif_scale1", "integer_vif_scale2", "integer_vif_scale3"]


def run(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *args], check=True)


def libvmaf(ref, dis, model, log):
    run("-i", dis, "-i", ref, "-lavfi", f"libvmaf=log_fmt=json:log_path={log}:model=version={model}",
        "-f", "null", "-")
    return json.loads(pathlib.Path(log).read_text())


def metric(frame, name, neg):
    m = frame["metrics"]
    return m[name + "_egl_1"] if neg and "motion" not in name else m[name]


def make(out, tmp, name, source, size, pix_fmt, frames, distortion):
    ref = f"{tmp}/{name}_ref.y4m"
    dis = f"{tmp}/{name}_dis.y4m"
    run("-f", "lavfi", "-i", f"{source}=size={size}:rate=25", "-frames:v", str(frames), "-pix_fmt", pix_fmt,
        "-strict", "-1", ref)
    kind, value = distortion.split(":")
    if kind == "x264":
        run("-i", ref, "-c:v", "libx264", "-crf", value, "-preset", "veryfast", "-pix_fmt", pix_fmt,
            f"{tmp}/{name}.mkv")
        run("-i", f"{tmp}/{name}.mkv", "-pix_fmt", pix_fmt, "-strict", "-1", dis)
    else:
        run("-i", ref, "-vf", f"noise=alls={value}:allf=t", "-pix_fmt", pix_fmt, "-strict", "-1", dis)
    depth = 12 if "p12" in pix_fmt else 10 if "p10" in pix_fmt else 8
    gray = {8: "gray", 10: "gray10le", 12: "gray12le"}[depth]
    for src, ext in ((ref, "ref"), (dis, "dis")):
        run("-i", src, "-vf", "extractplanes=y", "-f", "rawvideo", "-pix_fmt", gray, str(out / f"{name}.{ext}"))
    logs = {m: libvmaf(ref, dis, m, f"{tmp}/{name}_{m}.json")
            for m in ("vmaf_v0.6.1", "vmaf_v0.6.1neg", "vmaf_4k_v0.6.1")}
    w, h = size.split("x")
    lines = [f"# libvmaf {logs['vmaf_v0.6.1']['version']} through {pathlib.Path(FFMPEG).name}: {source} "
             f"{size} {pix_fmt}, {distortion}",
             "# width height bit_depth frames",
             f"{w} {h} {depth} {frames}",
             "# per frame: the 11 features with gain limits 100 (iq_cpu_vmaf_features' order), vmaf_v0.6.1,",
             "# the 11 with gain limits 1, vmaf_v0.6.1neg, vmaf_4k_v0.6.1"]
    for f in range(frames):
        row = [metric(logs["vmaf_v0.6.1"]["frames"][f], n, False) for n in FEATURES]
        row.append(logs["vmaf_v0.6.1"]["frames"][f]["metrics"]["vmaf"])
        row += [metric(logs["vmaf_v0.6.1neg"]["frames"][f], n, True) for n in FEATURES]
        row.append(logs["vmaf_v0.6.1neg"]["frames"][f]["metrics"]["vmaf"])
        row.append(logs["vmaf_4k_v0.6.1"]["frames"][f]["metrics"]["vmaf"])
        lines.append(" ".join(f"{v:.6f}" for v in row))
    lines.append("# pooled vmaf: mean and harmonic mean of vmaf_v0.6.1, vmaf_v0.6.1neg, vmaf_4k_v0.6.1")
    pooled = []
    for m in ("vmaf_v0.6.1", "vmaf_v0.6.1neg", "vmaf_4k_v0.6.1"):
        p = logs[m]["pooled_metrics"]["vmaf"]
        pooled += [p["mean"], p["harmonic_mean"]]
    lines.append(" ".join(f"{v:.6f}" for v in pooled))
    (out / f"{name}.txt").write_text("\n".join(lines) + "\n")


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tests" / "data" / "vmaf"
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for clip in CLIPS:
            make(out, tmp, *clip)


if __name__ == "__main__":
    main()
