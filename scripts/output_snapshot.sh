#!/usr/bin/env bash
# Writes what iqm and the Python package print and draw for a fixed set of generated inputs into
# one folder, so that two trees (before and after a refactoring) can be compared with diff -r.
#   scripts/output_snapshot.sh BUILD_DIR OUT_DIR     e.g. build/release /tmp/outputs-before
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:?usage: output_snapshot.sh BUILD_DIR OUT_DIR}")
out=${2:?usage: output_snapshot.sh BUILD_DIR OUT_DIR}
iqm=$build/tools/iqm
python=${PYTHON:-python3}
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Thread counts and the build are fixed, so that the library line of every output is the same.
run() {  # run NAME ARGS...: stdout, stderr and exit status of one iqm run
  local name=$1
  shift
  local rc=0
  (cd "$work" && "$iqm" --no-progress -t 2 "$@" >"$out/$name.out" 2>"$out/$name.err") || rc=$?
  echo "$rc" >"$out/$name.rc"
}

(cd "$work" && "$iqm" -t 2 --demo-out demo >"$out/demo.out" 2>"$out/demo.err")
run help --help

# Folders of image pairs: the demo's images under several names, colour and 16-bit gray.
mkdir -p "$work/ref" "$work/dist"
for n in blur noise jpeg-q10; do cp "$work/demo/reference.png" "$work/ref/$n.png"; done
cp "$work/demo/blur.png" "$work/demo/noise.png" "$work/dist/"
cp "$work/demo/jpeg-q10.jpg" "$work/dist/jpeg-q10.jpg"
"$python" - "$work" <<'EOF'
import sys, zlib, struct
import numpy as np
work = sys.argv[1]
def png16(path, a):
    raw = b"".join(b"\0" + row.astype(">u2").tobytes() for row in a)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    ihdr = struct.pack(">IIBBBBB", a.shape[1], a.shape[0], 16, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
rng = np.random.default_rng(7)
yy, xx = np.mgrid[0:200, 0:190]
ref = (30000 + 20000 * np.sin(xx / 9.0) * np.cos(yy / 13.0)).astype(np.uint16)
dist = np.clip(ref + rng.normal(0, 900, ref.shape), 0, 65535).astype(np.uint16)
png16(f"{work}/ref/deep.png", ref)
png16(f"{work}/dist/deep.png", dist)
png16(f"{work}/small-ref.png", ref[:20, :24])
png16(f"{work}/small-dist.png", dist[:20, :24])

# Clips: 8-bit 4:2:0 and 10-bit 4:2:2 Y4M, a distorted copy of each.
def clip(path, w, h, frames, depth, chroma, noise, seed):
    r = np.random.default_rng(seed)
    cw, ch = (w + 1) // 2, ((h + 1) // 2 if chroma == "420" else h)
    peak = (1 << depth) - 1
    dtype = np.uint8 if depth == 8 else "<u2"
    tag = {"420": "420jpeg" if depth == 8 else "420p10", "422": "422" if depth == 8 else "422p10"}[chroma]
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 C{tag}\n".encode())
        for k in range(frames):
            f.write(b"FRAME\n")
            for (pw, ph) in ((w, h), (cw, ch), (cw, ch)):
                y, x = np.mgrid[0:ph, 0:pw]
                base = peak * (0.5 + 0.4 * np.sin((x + 3 * k) / 7.0) * np.cos(y / 11.0))
                base = base + r.normal(0, noise * peak, base.shape) if noise else base
                f.write(np.clip(np.rint(base), 0, peak).astype(dtype).tobytes())
clip(f"{work}/ref8.y4m", 192, 180, 6, 8, "420", 0, 1)
clip(f"{work}/dist8.y4m", 192, 180, 6, 8, "420", 0.03, 2)
clip(f"{work}/ref10.y4m", 65, 41, 4, 10, "422", 0, 3)
clip(f"{work}/dist10.y4m", 65, 41, 4, 10, "422", 0.05, 4)
EOF

for fmt in table csv json; do
  flag=$([ $fmt = table ] && echo "" || echo "--$fmt")
  run folders-$fmt $flag ref dist
  run folders-luma-$fmt $flag --luma ref dist
  run folders-options-$fmt $flag -m ssim,gmsd,psnr --window 7 --sigma 1.2 --k1 0.02 --gmsd-c 100 \
    --no-gmsd-downsample --data-range 300 ref dist
  run files-$fmt $flag demo/reference.png demo/blur.png demo/jpeg-q10.jpg
  run clip8-$fmt $flag ref8.y4m dist8.y4m
  run clip8-all-$fmt $flag --all-planes -m psnr,mse,mae,ssim,ms-ssim,gmsd ref8.y4m dist8.y4m
  run clip10-$fmt $flag -m psnr,mse,mae,ssim,gmsd --all-planes ref10.y4m dist10.y4m
  run clip8-vmaf-$fmt $flag -m vmaf,vmaf-neg,ssimulacra2 ref8.y4m dist8.y4m
  run clip10-vmaf-$fmt $flag -m vmaf,ssimulacra2 --matrix bt709 --range full ref10.y4m dist10.y4m
done
run clip8-per-frame --per-frame ref8.y4m dist8.y4m
run files-small -m ms-ssim,gmsd ref/deep.png dist/deep.png demo/blur.png
run files-too-small small-ref.png small-dist.png
run files-too-small-gmsd -m gmsd,psnr --window 3 small-ref.png small-dist.png
run clip10-too-small -m ms-ssim ref10.y4m dist10.y4m
run folders-map --map maps ref dist
run folders-map-overlay --luma --map maps-overlay --map-overlay ref dist
run folders-plot-svg --plot folders.svg ref dist
run folders-plot-png --plot folders.png ref dist
run clip8-plot-svg --plot clip8.svg ref8.y4m dist8.y4m
run clip10-plot-png --all-planes --plot clip10.png ref10.y4m dist10.y4m

# The Python package on the same images.
PYTHONPATH=python IQ_LIBRARY_PATH=$build/cpu "$python" - "$work" >"$out/python.out" 2>&1 <<'EOF' || true
import sys
import numpy as np
import iq
rng = np.random.default_rng(5)
x = rng.integers(0, 256, (2, 3, 200, 190), dtype=np.uint8)
y = np.clip(x.astype(int) + rng.integers(-20, 21, x.shape), 0, 255).astype(np.uint8)
xf, yf = x.astype(np.float32) / 255, y.astype(np.float32) / 255
for name, f, kw in [("ssim", iq.ssim, {}), ("ssim", iq.ssim, {"win_size": 7, "gaussian_weights": False}),
                    ("ssim_cs", iq.ssim_cs, {}), ("ms_ssim", iq.ms_ssim, {}), ("gmsd", iq.gmsd, {}),
                    ("gmsd", iq.gmsd, {"downsample": False, "c": 90.0}), ("psnr", iq.psnr, {}),
                    ("mse", iq.mse, {}), ("mae", iq.mae, {}), ("charbonnier", iq.charbonnier, {}),
                    ("huber", iq.huber, {})]:
    print(name, kw, repr(f(x, y, **kw)))
    kw2 = dict(kw)
    if name not in ("mse", "mae", "charbonnier", "huber"):
        kw2["data_range"] = 1.0
    if name == "gmsd" and "c" in kw2:
        kw2["c"] = 90.0 / 255 / 255
    print(name, "float", kw2, repr(f(xf, yf, **kw2)))
print(repr(iq.ms_ssim(x, y, per_channel=True)))
print(repr(iq.ssim(x[0], y[0], channel_axis=0, full=True)[1].tobytes().hex()[:4000]))
EOF
PYTHONPATH=python IQ_LIBRARY_PATH=$build/cpu "$python" -m iq compare --no-progress --threads 2 \
  --csv "$out/python-dataset.csv" "$work/ref" "$work/dist" >"$out/python-dataset.out" 2>&1 || true
PYTHONPATH=python IQ_LIBRARY_PATH=$build/cpu "$python" -m iq compare --no-progress --threads 2 \
  -m ssim,gmsd "$work/ref" "$work/dist" >"$out/python-dataset-table.out" 2>&1 || true
PYTHONPATH=python IQ_LIBRARY_PATH=$build/cpu "$python" -m iq compare --no-progress --threads 2 \
  -m psnr,ssim,vmaf,ssimulacra2 --json "$out/python-clips.json" "$work/ref8.y4m" "$work/dist8.y4m" \
  "$work/ref10.y4m" >"$out/python-clips.out" 2>&1 || true
sed -i "s#$work#WORK#g" "$out"/python-dataset* "$out"/python-clips*

# Every file written, by content.
(cd "$work" && find demo maps maps-overlay folders.svg folders.png clip8.svg clip10.png -type f -print0 |
  sort -z | xargs -0 sha256sum) >"$out/files.sha256"
cp "$work/folders.svg" "$work/clip8.svg" "$out/"
