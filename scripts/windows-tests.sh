#!/usr/bin/env bash
# Cross-builds qar.dll and the test suite for 32-bit x86 Windows with mingw-w64
# and runs them under Wine: the DLL smoke test (LoadLibrary / GetProcAddress),
# the export check and the whole GoogleTest suite, through ctest. Then compares
# the packed streams of every catalogue entry with a build for this machine.
# Installs the Debian packages that are missing (as root, or through sudo).
#
#   scripts/windows-tests.sh [ctest arguments]
#
# Environment:
#   QAR_WIN32_BUILD_DIR    cross build folder (default: build-win32 in the tree)
#   QAR_NATIVE_BUILD_DIR   build for the stream comparison (default: build-win32-native)
#   QAR_REQUIRE_IDENTICAL  0: only report streams that differ from the native build (default 1: fail)
#   QAR_JOBS               parallel jobs (default: nproc)
# Fails when any build step or test fails. Needs no display: the programs are
# console programs and Wine runs them headless.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${QAR_JOBS:-$(nproc)}
build=${QAR_WIN32_BUILD_DIR:-$root/build-win32}
native=${QAR_NATIVE_BUILD_DIR:-$root/build-win32-native}
started=$(date +%s)

say() { printf '[windows-tests %3ds] %s\n' "$(($(date +%s) - started))" "$*"; }

# --- packages -----------------------------------------------------------------
# wine32:i386 runs 32-bit programs; installed without recommends, which would add
# audio and multimedia plugins that these tests have no use for.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(cmake make g++ googletest g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=(); elif command -v sudo >/dev/null; then sudo_cmd=(sudo); else
    echo "missing packages: ${missing[*]} (run as root or install them)" >&2; exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  say "packages installed"
fi

# --- a private Wine prefix, removed at the end --------------------------------
WINEPREFIX=$(mktemp -d /tmp/qar-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEARCH=win32
# No .NET or HTML engine: nothing here needs them, and Wine would offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # Ends the wineserver of this prefix only (and with it the programs it serves).
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
say "Wine prefix $WINEPREFIX"
# One server for the whole run, with Wine's own background processes started
# here by the first boot: a test program that started them would hand them its
# output pipe, and ctest would then wait for them until the last test ends.
wineserver -p
wineboot -i >/dev/null 2>&1 </dev/null

# --- cross build ----------------------------------------------------------------
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_TOOLCHAIN_FILE:.*mingw-i686.cmake" "$build/CMakeCache.txt"; then
  echo "$build holds another build; set QAR_WIN32_BUILD_DIR" >&2; exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAR_BUILD_CLI=OFF -DQAR_BUILD_BENCH=OFF -DQAR_BUILD_TESTS=ON >/dev/null
fi
say "cross-building in $build"
# Listing the tests after linking runs the test program under Wine.
cmake --build "$build" -j"$jobs"
objdump=i686-w64-mingw32-objdump
say "qar.dll needs: $($objdump -p "$build/qar.dll" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"

# --- tests under Wine -------------------------------------------------------------
say "running the tests under Wine"
# Wine itself now and then faults while a 32-bit program exits, after every test
# in it has finished (seen once in hundreds of runs, never reproduced, and never
# with Wine's heap checking on). A test that crashed is run once more, alone; a
# crash that repeats, or any failed check, fails the run.
log="$build/ctest-wine.log"
set +e
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  failed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|Not Run)' "$log" || true)
  crashed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Exception' "$log" || true)
  if [ "$failed" -ne 0 ] || [ "$crashed" -eq 0 ]; then exit "$status"; fi
  say "$crashed test(s) crashed under Wine; running them once more, one at a time"
  ctest --test-dir "$build" --output-on-failure -j1 --timeout 600 --rerun-failed
  say "the crashed tests passed on their second run"
fi

# --- packed streams against the build for this machine -----------------------------
# stream_digest hashes every entry's packed frames and decoded PCM for a fixed
# signal: through the DLL as the processor check chooses, and (stream_digest_paths,
# linked with the library's objects) for the float and the 16-bit search each.
say "comparing packed streams with a build for this machine"
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAR_BUILD_TESTS=OFF \
    -DQAR_BUILD_CLI=OFF -DQAR_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$native" -j"$jobs" --target qar qar_static >/dev/null
native_lib=$(find "$native" -maxdepth 1 -name 'libqar.so*' -type f | head -n 1)
cc -O2 -std=c99 -I include tests/windows/stream_digest.c "$native_lib" -Wl,-rpath,"$native" -o "$native/stream_digest"
cc -O2 -std=c99 -I include -DQAR_DIGEST_BOTH_PATHS -c tests/windows/stream_digest.c -o "$native/stream_digest_paths.o"
c++ -O2 -std=c++17 -I include -I . tests/windows/path_override.cpp "$native/stream_digest_paths.o" \
  "$native/libqar_static.a" -lm -o "$native/stream_digest_paths"
{ "$native/stream_digest" && "$native/stream_digest_paths"; } >"$native/streams-native.txt"
(cd "$build/tests/windows" && wine stream_digest.exe && wine stream_digest_paths.exe) | tr -d '\r' \
  >"$native/streams-windows.txt"
# Each build's "default" streams are those of the search its processor check
# chose (the 32-bit DLL is told of a 586 and takes the 16-bit search, a 64-bit
# build takes the float one): they must equal one of that build's own path
# streams; the float and 16-bit streams must agree across the builds.
default_matches_a_path() {
  awk '$4 != "default" { seen[$2 " " $6 " " $8] = 1; next }
       !(($2 " " $6 " " $8) in seen) { print "entry " $2 ": default stream is neither path"; bad = 1 }
       END { exit bad }' <(grep -v ' default ' "$1") <(grep ' default ' "$1")
}
for side in native windows; do
  if ! default_matches_a_path "$native/streams-$side.txt"; then
    say "the $side build's default streams match neither of its searches"
    if [ "${QAR_REQUIRE_IDENTICAL:-1}" != 0 ]; then exit 1; fi
  fi
done
grep -v ' default ' "$native/streams-native.txt" >"$native/paths-native.txt"
grep -v ' default ' "$native/streams-windows.txt" >"$native/paths-windows.txt"
lines=$(wc -l <"$native/paths-native.txt")
differing=$( (diff "$native/paths-native.txt" "$native/paths-windows.txt" || true) | grep -c '^<' || true)
if [ "$differing" -eq 0 ]; then
  say "all $lines streams (16 entries, float and 16-bit search) are bit-identical, packed and decoded; each build's default is one of them"
else
  say "$differing of $lines streams differ between the builds:"
  diff "$native/paths-native.txt" "$native/paths-windows.txt" || true
  if [ "${QAR_REQUIRE_IDENTICAL:-1}" != 0 ]; then exit 1; fi
fi
say "done"
