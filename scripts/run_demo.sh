#!/usr/bin/env bash
# The main job: installs what is missing, builds what the demo needs (the CPU libraries and the
# iqm tool; tests and benchmarks are left to scripts/run_tests.sh), and shows real results.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
defined=$(ninja -C build/release -t targets all)
has_target() { grep -q "^$1: " <<<"$defined"; }
# Every CPU library this build defines: iqm loads the best one the processor runs.
targets=()
for library in iq_cpu iq_cpu_avx2 iq_cpu_avx512; do
  if has_target "$library"; then targets+=("$library"); fi
done
if has_target iqm; then
  cmake --build build/release -j "$(nproc)" --target "${targets[@]}" iqm
  exec build/release/tools/iqm --demo
fi
cmake --build build/release -j "$(nproc)" --target "${targets[@]}" iq_host_example
exec build/release/examples/iq_host_example build/release/cpu
