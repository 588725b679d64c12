#!/bin/sh
# Serves the listening page (web/) on 127.0.0.1 and prints its address. Builds the
# WebAssembly codec first when web/build holds none.
#   scripts/serve-web.sh [PORT]      (default 8017)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-8017}
[ -f "$root/web/build/qar.wasm" ] || "$root/scripts/build-wasm.sh"
echo "qar listening page: http://127.0.0.1:$port/"
exec python3 -m http.server --bind 127.0.0.1 --directory "$root/web" "$port"
