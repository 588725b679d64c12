#!/usr/bin/env bash
# Builds the test suite with ThreadSanitizer in a build folder of its own and
# runs the cases in which many threads open, code and close instances at once
# (tests/concurrent_instances_test.cpp) and those that count the heap calls of
# open instances. Any report of a data race fails the run.
#
#   scripts/tsan-tests.sh [ctest arguments]
#
# Environment:
#   QAR_TSAN_BUILD_DIR  build folder (default: build-tsan in the tree)
#   QAR_JOBS            parallel jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_TSAN_BUILD_DIR:-build-tsan}
jobs=${QAR_JOBS:-$(nproc)}
started=$(date +%s)
say() { printf '[tsan-tests %3ds] %s\n' "$(($(date +%s) - started))" "$*"; }

scripts/install-deps.sh
# The library, the test program and its threads are instrumented; GoogleTest
# itself is not, and the worker threads of the tests never call into it.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAR_BUILD_BENCH=OFF -DQAR_BUILD_CLI=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
say "building in $build"
cmake --build "$build" -j"$jobs" --target qar_tests

# halt_on_error: the first race ends the test program with a failure.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0"
say "running the concurrency tests"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 -R 'Concurrent|InstanceLifetime' "$@"
say "done"
