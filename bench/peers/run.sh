#!/usr/bin/env bash
# One command for the peer benchmark: installs the peers from Debian if missing, builds this
# library and the C++ peer harness, and runs every implementation on the same inputs.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup.sh
peers=(python3-numpy python3-skimage python3-opencv libopencv-dev libopencv-contrib-dev ffmpeg python3-matplotlib)
missing=()
for p in "${peers[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQ_BUILD_PEER_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target iq_cpu iq_cpu_avx2 iq_cpu_avx512 iq_peer_bench
exec /usr/bin/python3 bench/peers/peer_bench.py --build build/release --out bench/peers/results "$@"
