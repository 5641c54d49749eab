#!/usr/bin/env bash
# Builds everything and runs every test: the release build (both CPU libraries, the CUDA library
# when nvcc is present, the CUDA execution layer), then the tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== release build and tests"
build build/release -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIQ_SANITIZE=address,undefined -DIQ_CUDA=OFF \
  -DIQ_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIQ_SANITIZE=thread -DIQ_CUDA=OFF \
  -DIQ_BUILD_BENCH=OFF -DIQ_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs"
