#!/usr/bin/env bash
# iqm's VMAF against libvmaf (through the FFmpeg that PyPI's imageio-ffmpeg ships, which carries
# libvmaf and its built-in models) on the same 1080p 8-bit 4:2:0 Y4M pair: frames per second and
# peak memory (maximum resident set) of
#   iqm -m vmaf -t 1   and   libvmaf n_threads=1,
#   iqm -m vmaf -t 2   and   libvmaf n_threads=2,
# the four commands run one after another in each round, so that both sides see the same load.
# Both report the mean VMAF of the pair first, so the runs are known to measure the same thing.
#
#   bench/video/vmaf.sh [--frames N] [--repeat N] [--dir DIR] [--keep]
#
# The clips (about 0.9 GB each for 300 frames) go to DIR (default: a new folder under
# ${TMPDIR:-/tmp}) and are deleted afterwards unless --keep is given; a pair of the right length
# already in DIR is reused. imageio-ffmpeg is installed into build/bench-venv when missing (a
# benchmark peer only: the tests read libvmaf's numbers stored in tests/data/vmaf).
set -euo pipefail
cd "$(dirname "$0")/../.."

repeat=3
source bench/video/clip_pair.sh
parse_clip_options "$0" "$@"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 2 --target iqm iq_cpu iq_cpu_avx2 iq_cpu_avx512 >/dev/null
iqm=build/release/tools/iqm

venv=build/bench-venv
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c "import imageio_ffmpeg" 2>/dev/null; then
  /usr/bin/python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check imageio-ffmpeg
fi
ffmpeg=$("$venv/bin/python" -c "import imageio_ffmpeg; print(imageio_ffmpeg.get_ffmpeg_exe())")

make_clip_pair "$ffmpeg" iqm_vmaf_bench

iqm_cmd() { "$iqm" -t "$1" -m vmaf --no-progress "$ref" "$dist"; }
# libvmaf takes the distorted clip first and the reference second.
libvmaf_cmd() {
  "$ffmpeg" -nostdin -hide_banner -loglevel info -i "$dist" -i "$ref" \
    -lavfi "[0:v][1:v]libvmaf=n_threads=$1" -f null -
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "$("$iqm" --version), $(nproc) processors, load average $load_before"
echo "iqm mean VMAF:     $(iqm_cmd 2 | awk '$1 == "VMAF" { print $2 }')"
echo "libvmaf mean VMAF: $(libvmaf_cmd 2 2>&1 | grep -oE 'VMAF score: [0-9.]+' | cut -d' ' -f3)"

results=$(mktemp)
timing=$(mktemp)
run() {  # run NAME COMMAND...: "NAME wall_seconds peak_kib"
  /usr/bin/time -o "$timing" -f '%e %M' "${@:2}" >/dev/null 2>&1
  echo "$1 $(tail -1 "$timing")"
}

for ((r = 0; r < repeat; r++)); do
  for t in 1 2; do
    run "iqm_t$t" "$iqm" -t "$t" -m vmaf --no-progress "$ref" "$dist" >>"$results"
    run "libvmaf_t$t" "$ffmpeg" -nostdin -hide_banner -i "$dist" -i "$ref" -lavfi "[0:v][1:v]libvmaf=n_threads=$t" \
      -f null - >>"$results"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "best of $repeat interleaved rounds, $frames frames of 1920x1080 4:2:0 8-bit (load average before: $load_before, after: $load_after):"
awk -v frames="$frames" '
  { if (!($1 in best) || $2 < best[$1]) best[$1] = $2; if ($3 > peak[$1]) peak[$1] = $3 }
  END {
    printf "  %-9s %12s %10s %14s %10s %12s %14s\n", "threads", "iqm fps", "iqm MiB", "libvmaf fps", "libvmaf MiB", "fps ratio", "memory ratio"
    for (t = 1; t <= 2; t++) { i = "iqm_t" t; l = "libvmaf_t" t
      printf "  %-9d %12.1f %10.0f %14.1f %10.0f %11.2fx %13.2fx\n", t, frames / best[i], peak[i] / 1024,
        frames / best[l], peak[l] / 1024, best[l] / best[i], peak[i] / peak[l] }
    print "  (fps: frames over the best wall time; MiB: the largest maximum resident set of any round)"
  }' "$results"
rm -f "$results" "$timing"
