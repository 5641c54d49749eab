#!/usr/bin/env bash
# The main job: installs what is missing, builds the libraries and tools, and shows real results.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/tools/iqm ]; then
  exec build/release/tools/iqm --demo
fi
exec build/release/examples/iq_host_example build/release/cpu
