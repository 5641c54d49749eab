#!/usr/bin/env bash
# iqm's frame threads on a 1080p 4:2:0 8-bit pair (300 frames by default, generated as run.sh
# does): wall time (best of several runs), CPU time and peak resident memory of the default
# thread count and of -t 1, 2, 4, 8 and every usable processor, for psnr,ssim, for the default
# metrics (PSNR, SSIM, MS-SSIM, GMSD) and for SSIMULACRA2. Needs GNU time (/usr/bin/time) for the peak memory.
#
#   bench/video/threads.sh [--frames N] [--repeat N] [--dir DIR] [--keep]
set -euo pipefail
cd "$(dirname "$0")/../.."

repeat=5
source bench/video/clip_pair.sh
parse_clip_options "$0" "$@"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target iqm >/dev/null
iqm=$PWD/build/release/tools/iqm

make_clip_pair ffmpeg iqm_threads_bench

all=$(nproc)  # the processors of this process's CPU affinity
threads_of() {  # threads_of ARGS...: the frame threads iqm takes (its -v library line)
  "$iqm" -v --no-progress "$@" "$ref" "$ref" 2>&1 >/dev/null | sed -n 's/.*, \([0-9]*\) threads\{0,1\},.*/\1/p'
}
echo "1080p 4:2:0 8-bit, $frames frames, best of $repeat runs; $(nproc) logical processors, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-10s %-16s %8s %8s %10s\n' "metrics" "threads" "seconds" "CPU s" "peak MB"
for metrics in psnr,ssim default ssimulacra2; do
  for t in default 1 2 4 8 "$all"; do
    args=(--no-progress)
    [ "$metrics" != default ] && args+=(-m "$metrics")
    [ "$t" != default ] && args+=(-t "$t")
    best="" cpu="" peak=0
    for ((i = 0; i < repeat; i++)); do
      read -r wall user sys kb < <( { /usr/bin/time -f "%e %U %S %M" "$iqm" "${args[@]}" "$ref" "$dist" >/dev/null; } 2>&1 | tail -1)
      if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
        best=$wall
        cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
      fi
      ((kb > peak)) && peak=$kb
    done
    label=$t
    [ "$t" = default ] && label="default ($(threads_of "${args[@]:1}"))"
    printf '%-10s %-16s %8.2f %8s %10d\n' "$metrics" "$label" "$best" "$cpu" $((peak / 1000))
  done
done
