#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each one for a bounded time starting from
# its committed seeds (fuzz/<subfolder>/seeds/<name>/). A finding fails the run and prints the
# path of its reproducer; replay it with `build/fuzz/fuzz/<subfolder>/<name>_fuzz <reproducer>`.
#   IQ_FUZZ_SECONDS  seconds per target (default 10)
#   IQ_FUZZ_ONLY     run only the targets whose name contains this text
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${IQ_FUZZ_SECONDS:-10}
only=${IQ_FUZZ_ONLY:-}
build=build/fuzz
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIQ_BUILD_FUZZ=ON -DIQ_SANITIZE=address,undefined \
  -DIQ_CUDA=OFF -DIQ_BUILD_TESTS=OFF -DIQ_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j "$jobs" fuzz/all

mapfile -t targets < <(find "$build/fuzz" -type f -executable -name '*_fuzz' | sort)
if ((${#targets[@]} == 0)); then
  echo "run_fuzz: no fuzz targets were built" >&2
  exit 1
fi

findings=$build/findings
mkdir -p "$findings"
failed=()
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  [[ -n "$only" && "$name" != *"$only"* ]] && continue
  seeds=$(find fuzz -type d -path "*/seeds/${name%_fuzz}" | head -n 1)
  if [[ -z "$seeds" ]]; then
    echo "run_fuzz: $name has no seeds folder (fuzz/<subfolder>/seeds/${name%_fuzz}/)" >&2
    failed+=("$name")
    continue
  fi
  # New inputs go to a scratch corpus in the build tree; the committed seeds are only read.
  work=$build/corpus/$name
  mkdir -p "$work"
  log=$build/logs/$name.log
  mkdir -p "$(dirname "$log")"
  echo "== $name: ${seconds}s from $seeds"
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
     "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
       -artifact_prefix="$findings/$name-" -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/   /" || true
    grep -E 'nothing fuzzed' "$log" | sed "s/^/   /" || true
  else
    tail -n 40 "$log" >&2
    reproducer=$(ls -t "$findings/$name-"* 2>/dev/null | head -n 1 || true)
    echo "run_fuzz: FINDING in $name; reproducer: ${reproducer:-none written (see $log)}" >&2
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "run_fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run_fuzz: every target ran ${seconds}s without a finding"
