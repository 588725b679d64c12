#!/usr/bin/env bash
# The listening page's test: installs what it needs (emscripten, chromium, node, npm, and lame
# for an MP3 test input, from Debian; puppeteer-core from the npm registry, as locked in
# web/test/package-lock.json), builds the native tool and the WebAssembly codec, and runs the headless-browser test
# against the tool with a bounded time. Exits non-zero on any failure.
#   scripts/web-tests.sh [OUTDIR]      (screenshots; default build-tests/web-test)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build-tests/web-test}

scripts/install-deps.sh
# By command, not by package: node may come from elsewhere with its own npm.
missing=()
for pair in emcc:emscripten chromium:chromium node:nodejs npm:npm make:make python3:python3 lame:lame; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=(); elif command -v sudo >/dev/null; then sudo_cmd=(sudo); else
    echo "web-tests: missing packages: ${missing[*]} (run as root or install them)" >&2; exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The native tool the page is compared with: the suite's build, as ./test.sh configures it.
cmake -S . -B build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tests -j"${QAR_JOBS:-4}" --target qar_cli

QAR_WASM_JOBS=${QAR_JOBS:-4} scripts/build-wasm.sh

(cd web/test && npm ci --no-audit --no-fund --loglevel=error)

# 10 minutes bound the browser; the test itself takes well under a minute.
timeout --kill-after=10 600 node web/test/page-test.mjs --qar "$root/build-tests/cli/qar" --out "$root/$out" \
  --browser "$(command -v chromium)"
