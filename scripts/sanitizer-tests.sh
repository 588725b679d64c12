#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer, UndefinedBehaviorSanitizer
# (float-to-integer overflow included) and LeakSanitizer in a build folder of its
# own, and runs it through ctest. Any report fails the run: every sanitizer
# aborts on its first finding. See docs/robustness.md.
#
#   scripts/sanitizer-tests.sh [ctest arguments]
#
# Environment:
#   QAR_SANITIZE_BUILD_DIR  build folder (default: build-sanitize in the tree)
#   QAR_JOBS                parallel jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${QAR_JOBS:-$(nproc)}
started=$(date +%s)
say() { printf '[sanitizer-tests %3ds] %s\n' "$(($(date +%s) - started))" "$*"; }

scripts/install-deps.sh
# QAR_SANITIZE adds -fsanitize=address,undefined; GCC's "undefined" leaves out the
# float-to-integer conversion check, which catches NaN and huge values reaching PCM.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAR_SANITIZE=ON -DQAR_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=float-cast-overflow -fno-sanitize-recover=all" \
  -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow -fno-sanitize-recover=all" >/dev/null
say "building in $build"
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=report_objects=1
say "running the tests"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 "$@"
say "done"
