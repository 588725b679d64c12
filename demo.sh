#!/usr/bin/env bash
# Installs what is missing, builds qar, and runs the main job: encode and decode a
# synthesised test piece with the default variant (44.1 kHz stereo, 48 kbit/s per channel).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQAR_BUILD_BENCH=OFF >/dev/null
# The tool and the shared library: everything 'cmake --install build' installs.
cmake --build build -j"${QAR_JOBS:-$(nproc)}" --target qar qar_cli
exec build/cli/qar demo qar-demo "$@"
