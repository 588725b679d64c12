#!/usr/bin/env bash
# Installs the build to a temporary prefix, moves the installed tree elsewhere,
# and builds and runs a small C host against it twice: once with the flags of
# pkg-config and once through find_package(qar). Both must find the moved tree,
# so the installed files may not remember the prefix they were installed to.
#
#   install_test.sh BUILD_DIR C_COMPILER [HOST_FLAGS]
# HOST_FLAGS go to every compile and link of the host (a sanitized build's flags).
set -euo pipefail
build=$1
cc=$2
host_flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qar-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved

pc=$(find "$prefix" -name qar.pc)
[ -n "$pc" ] || { echo "no qar.pc installed under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags qar)
libs=$(pkg-config --libs qar)
libdir=$(pkg-config --variable=libdir qar)
echo "pkg-config: $cflags $libs"
case "$libs" in *"$prefix"*) ;; *) echo "pkg-config --libs does not point into $prefix" >&2; exit 1 ;; esac
[ -f "$(pkg-config --variable=includedir qar)/qar/qar.h" ] || { echo "pkg-config's includedir holds no qar/qar.h" >&2; exit 1; }
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $host_flags "$here/host_program.c" $cflags $libs -lm -o "$work/host_pkg_config"
LD_LIBRARY_PATH=$libdir "$work/host_pkg_config"

targets=$(find "$prefix" -name qarTargets.cmake)
if [ "$(grep -c 'INTERFACE_INCLUDE_DIRECTORIES' "$targets")" -ne 1 ] ||
   [ "$(grep 'INTERFACE_INCLUDE_DIRECTORIES' "$targets" | tr ';' '\n' | grep -c include)" -ne 1 ]; then
  echo "the CMake package names its include folder other than once:" >&2
  grep 'INTERFACE_INCLUDE_DIRECTORIES' "$targets" >&2
  exit 1
fi
cmake -S "$here/find_package" -B "$work/host_cmake" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$host_flags" -DCMAKE_EXE_LINKER_FLAGS="$host_flags" \
  -DQAR_HOST_SOURCE="$here/host_program.c" >/dev/null
cmake --build "$work/host_cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/host_cmake/host_program"
