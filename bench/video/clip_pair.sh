# Sourced by the clip benchmarks (run.sh, threads.sh, vmaf.sh): their common options and the 1080p
# 4:2:0 8-bit pair they all measure, a moving test pattern and a blurred copy with temporal noise.

# parse_clip_options SCRIPT "$@": sets frames (300), dir, keep and repeat (the caller's default
# unless --repeat is given) from [--frames N] [--repeat N] [--dir DIR] [--keep].
parse_clip_options() {
  local script=$1; shift
  frames=300 dir="" keep=0
  while (($#)); do
    case "$1" in
      --frames) frames=$2; shift 2 ;;
      --repeat) repeat=$2; shift 2 ;;
      --dir) dir=$2; shift 2 ;;
      --keep) keep=1; shift ;;
      *) echo "usage: $script [--frames N] [--repeat N] [--dir DIR] [--keep]" >&2; exit 2 ;;
    esac
  done
}

# make_clip_pair FFMPEG PREFIX: sets ref and dist to the pair in DIR (a new folder PREFIX.XXXXXX under
# ${TMPDIR:-/tmp} when --dir is not given), generating it unless a pair of the right length is there,
# and deletes it on exit unless --keep. Both clips are then read once, so that every timed run
# reads them from the page cache, not the disk.
make_clip_pair() {
  local ffmpeg=$1 prefix=$2
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  else
    mkdir -p "$dir"
  fi
  trap 'if ((keep == 0)); then rm -f "$dir/reference.y4m" "$dir/distorted.y4m"; rmdir "$dir" 2>/dev/null || true; fi' EXIT
  ref=$dir/reference.y4m
  dist=$dir/distorted.y4m
  local expected=$((frames * (1920 * 1080 * 3 / 2 + 6)))
  have() { [ -f "$1" ] && (( $(stat -c %s "$1") > expected )) && (( $(stat -c %s "$1") < expected + 1000 )); }
  if ! have "$ref" || ! have "$dist"; then
    echo "generating $frames frames of 1920x1080 4:2:0 8-bit in $dir"
    "$ffmpeg" -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
      -pix_fmt yuv420p "$ref"
    "$ffmpeg" -nostdin -loglevel error -y -i "$ref" -vf "gblur=sigma=0.8,noise=alls=6:allf=t" -pix_fmt yuv420p "$dist"
  fi
  cat "$ref" "$dist" >/dev/null
}
