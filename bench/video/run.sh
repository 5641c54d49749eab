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

repeat=3
source bench/video/clip_pair.sh
parse_clip_options "$0" "$@"

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 2 --target iqm >/dev/null
iqm=build/release/tools/iqm

make_clip_pair ffmpeg iqm_video_bench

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
