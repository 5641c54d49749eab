#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is missing.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libpng-dev libjpeg-dev python3 librsvg2-bin ffmpeg
          # libFuzzer targets (scripts/run_fuzz.sh): clang and its sanitizer and fuzzer runtimes.
          clang libclang-rt-dev
          # The Python package and its tests (scripts/python_env.sh adds what Debian lacks).
          python3-venv python3-pip python3-numpy python3-torch python3-skimage python3-pytest
          python3-pil python3-pandas python3-dask python3-distributed)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
