#!/usr/bin/env bash
# iqm against FFmpeg on a video pair: generates a 1080p 4:2:0 8-bit reference and a distorted copy
# (300 frames each by default, about 0.9 GB per clip), then times
#   iqm -m psnr,ssim with 2 threads, and
#   FFmpeg computing its psnr and ssim filters in one run (threads left at its default),
# each reading the same two Y4M files from the page cache, and prints frames per second.
#
#   bench/video/run.sh [--frames N] [--repeat N] [--dir DIR] [--keep]
#
# The clips go to DIR (default: a new folder under ${TMPDIR:-/tmp}) and are deleted afterwards
# unless --keep is given; an existing pair in DIR of the right length is reused.
set -euo pipefail
cd "$(dirname "$0")/../.."

frames=300
repeat=3
dir=""
keep=0
while (($#)); do
  case "$1" in
    --frames) frames=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--frames N] [--repeat N] [--dir DIR] [--keep]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 2 --target iqm >/dev/null
iqm=build/release/tools/iqm

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/iqm_video_bench.XXXXXX")
else
  mkdir -p "$dir"
fi
cleanup() { if ((keep == 0)); then rm -f "$dir/reference.y4m" "$dir/distorted.y4m"; rmdir "$dir" 2>/dev/null || true; fi; }
trap cleanup EXIT

ref=$dir/reference.y4m
dist=$dir/distorted.y4m
frame_bytes=$((1920 * 1080 * 3 / 2 + 6))
expected=$((frames * frame_bytes))
have() { [ -f "$1" ] && (( $(stat -c %s "$1") > expected )) && (( $(stat -c %s "$1") < expected + 1000 )); }
if ! have "$ref" || ! have "$dist"; then
  echo "generating $frames frames of 1920x1080 4:2:0 8-bit in $dir"
  # A moving test pattern; the distorted copy is blurred and carries temporal noise.
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
    -pix_fmt yuv420p "$ref"
  ffmpeg -nostdin -loglevel error -y -i "$ref" -vf "gblur=sigma=0.8,noise=alls=6:allf=t" -pix_fmt yuv420p "$dist"
fi

# Both tools read from the page cache, not the disk.
cat "$ref" "$dist" >/dev/null

seconds() {  # seconds COMMAND...: "wall user+sys" of one run, output discarded
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.3f %.3f", a[1], a[2] + a[3] }'
}

best() {  # best COMMAND...: the run with the shortest wall time of $repeat runs
  local b="" t
  for ((i = 0; i < repeat; i++)); do
    t=$(seconds "$@")
    if [ -z "$b" ] || awk -v t="${t%% *}" -v b="${b%% *}" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

iqm_cmd=("$iqm" -t 2 -m psnr,ssim --no-progress "$ref" "$dist")
ffmpeg_cmd=(ffmpeg -nostdin -hide_banner -i "$dist" -i "$ref" -lavfi
            "[0:v]split[d0][d1];[1:v]split[r0][r1];[d0][r0]psnr;[d1][r1]ssim" -f null -)

# One run each first: the numbers both report, so the runs are known to have measured the clips.
echo "iqm:    $("${iqm_cmd[@]}" | grep -E '^(PSNR Y dB|SSIM Y) ' | tr -s ' ' | paste -sd ';')"
echo "FFmpeg: $("${ffmpeg_cmd[@]}" 2>&1 | grep -oE '(PSNR|SSIM) [^[]*' | paste -sd ';')"

t_iqm=$(best "${iqm_cmd[@]}")
t_ffmpeg=$(best "${ffmpeg_cmd[@]}")
row() {  # row LABEL "WALL CPU"
  awk -v label="$1" -v t="$2" -v n="$frames" 'BEGIN {
    split(t, a, " "); printf "%-52s %8.2f %8.1f %14.2f\n", label, a[1], n / a[1], 1000 * a[2] / n }'
}
echo
echo "1080p 4:2:0 8-bit, $frames frames, best of $repeat runs, $(nproc) logical processors, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-52s %8s %8s %14s\n' "run" "seconds" "fps" "CPU ms/frame"
row "iqm -t 2 -m psnr,ssim (SSIM of Y, Gaussian 11x11)" "$t_iqm"
row "ffmpeg psnr + ssim filters (8x8 blocks, Y, U, V)" "$t_ffmpeg"
