#!/usr/bin/env bash
# Builds everything and runs every test: the release build (both CPU libraries, the CUDA library
# when nvcc is present, the CUDA execution layer), then the tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer (with leak detection) and ThreadSanitizer, and
# finally every fuzz target for a bounded time (scripts/run_fuzz.sh).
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

echo "== Python package against the release build's libraries"
python=$(bash scripts/python_env.sh)
pytest_allowing_no_tests() {  # pytest's status 5 means "no tests collected", not a failure
  local rc=0
  "$python" -m pytest "$@" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]
}
IQ_TEST_REQUIRE_TORCH=1 IQ_TEST_REQUIRE_FFMPEG=1 PYTHONPATH=python IQ_LIBRARY_PATH=build/release/cpu \
  IQ_TEST_CUDA_SIM=build/release/cuda/sim/libiq_cuda_sim.so pytest_allowing_no_tests -q python/tests

echo "== iq.torch on the oldest PyTorch the package declares (a second venv; about 45 s to make, 40 s of tests)"
oldest=$(bash scripts/python_env.sh --torch-oldest)
IQ_TEST_REQUIRE_TORCH=1 PYTHONPATH=python IQ_LIBRARY_PATH=build/release/cpu \
  IQ_TEST_CUDA_SIM=build/release/cuda/sim/libiq_cuda_sim.so "$oldest" -m pytest -q python/tests/test_torch*.py

echo "== GPU cost report: the PTX walker"
"$python" -m pytest -q bench/gpu_cost/test_ptx_walk.py

echo "== the wheel (without the nvcc build), installed; then the installed package's tests"
rm -rf build/wheelhouse
"$python" -m pip wheel -q --disable-pip-version-check --no-deps -w build/wheelhouse . \
  --config-settings=cmake.define.IQ_CUDA=OFF
wheel=$(ls build/wheelhouse/iq-*.whl)
"$python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
repo=$PWD
(cd /tmp && pytest_allowing_no_tests -q "$repo/python/tests_installed")

echo "== the README's Python examples in a fresh virtual environment: the wheel, then its extras"
bash scripts/readme_examples.sh "$wheel"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIQ_SANITIZE=address,undefined -DIQ_CUDA=OFF \
  -DIQ_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIQ_SANITIZE=thread -DIQ_CUDA=OFF \
  -DIQ_BUILD_BENCH=OFF -DIQ_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs"

echo "== libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/run_fuzz.sh
