#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tests -j"${QAR_JOBS:-$(nproc)}"
ctest --test-dir build-tests --output-on-failure -j"${QAR_JOBS:-$(nproc)}" "$@"
