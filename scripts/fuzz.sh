#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, all at once.
# Fails when any target reports a finding (crash, sanitizer report, failed
# check, leak, time-out, memory blow-up). See docs/robustness.md.
#
#   scripts/fuzz.sh [seconds per target]        (default 60)
#
# Environment:
#   QAR_FUZZ_BUILD_DIR  build folder (default: build-fuzz in the tree)
#   QAR_FUZZ_TARGETS    which targets (default: "decode encode container")
#   QAR_FUZZ_CORPUS     folder of the growing corpora, kept between runs
#                       (default: <build folder>/corpus)
#   QAR_JOBS            parallel build jobs (default: nproc)
#
# Each target starts from the generated seeds (fuzz/make_seeds.cpp) and the
# kept findings in fuzz/regressions/<target>/. A finding is written to
# <build folder>/findings/<target>/ and its log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${QAR_FUZZ_SECONDS:-60}}
build=${QAR_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=${QAR_FUZZ_TARGETS:-decode encode container}
corpus=${QAR_FUZZ_CORPUS:-$build/corpus}
jobs=${QAR_JOBS:-$(nproc)}
started=$(date +%s)
say() { printf '[fuzz %3ds] %s\n' "$(($(date +%s) - started))" "$*"; }

# --- packages: the library's own, then clang with its fuzzer runtime -----------------
scripts/install-deps.sh
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "needs root to run: $*" >&2; return 1
  fi
}
if ! command -v clang++ >/dev/null; then
  say "installing clang"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang >/dev/null
fi
clang_major=$(clang++ -dumpversion | cut -d. -f1)
if ! installed "libclang-rt-$clang_major-dev"; then
  say "installing libclang-rt-$clang_major-dev (the fuzzer runtime)"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "libclang-rt-$clang_major-dev" >/dev/null
fi

# --- build ------------------------------------------------------------------------------
if ! grep -q 'add_subdirectory(fuzz)' CMakeLists.txt; then
  echo "the top-level CMakeLists.txt does not add fuzz/ (option QAR_BUILD_FUZZ)" >&2; exit 1
fi
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^QAR_BUILD_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "$build holds another build; set QAR_FUZZ_BUILD_DIR" >&2; exit 1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQAR_BUILD_FUZZ=ON -DQAR_BUILD_TESTS=OFF -DQAR_BUILD_BENCH=OFF >/dev/null
say "building the fuzz targets in $build"
build_targets=(make_seeds)
for t in $targets; do build_targets+=("${t}_fuzzer"); done
cmake --build "$build" -j"$jobs" --target "${build_targets[@]}"
fuzz_bin=$build/fuzz

rm -rf "$build/seeds"
"$fuzz_bin/make_seeds" "$build/seeds" >/dev/null

# --- run ----------------------------------------------------------------------------------
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
say "running $targets for ${seconds} s each"
pids=()
for t in $targets; do
  mkdir -p "$corpus/$t" "$build/findings/$t"
  regressions=()
  [ -d "fuzz/regressions/$t" ] && regressions=("fuzz/regressions/$t")
  # -timeout: one input running longer than 20 s is a hang; -rss_limit_mb: a memory blow-up.
  "$fuzz_bin/${t}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    "$corpus/$t" "$build/seeds/$t" "${regressions[@]}" >"$build/$t.log" 2>&1 &
  pids+=("$!")
done
failed=0
i=0
for t in $targets; do
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
    say "$t: no findings (${runs:-?} inputs)"
  else
    failed=1
    say "$t: FINDING; log $build/$t.log, input(s) in $build/findings/$t/"
    tail -n 60 "$build/$t.log"
  fi
  i=$((i + 1))
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings; keep each input in fuzz/regressions/<target>/ once fixed" >&2
  exit 1
fi
say "done"
