#!/bin/sh
# Builds the library, the tool's container and stream code and the quality measure into
# web/build/qar.mjs + qar.wasm with Emscripten (Debian's emscripten package, offline).
# Plain kernels only: nothing is compiled for x86 vector units.
#   scripts/build-wasm.sh            optimised build
#   QAR_WASM_JOBS=8 scripts/build-wasm.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/web/build"
obj="$out/obj"
jobs=${QAR_WASM_JOBS:-4}
# Debian's emscripten optimiser needs acorn from the system's node modules.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
command -v emcc >/dev/null || { echo "build-wasm: emcc not found (apt-get install emscripten)" >&2; exit 2; }
mkdir -p "$obj"

# The tool's sources name libsndfile's types and channel-map constants (never its functions:
# the page reads audio through the browser), so they see the system's header alone.
sndfile_header=/usr/include/sndfile.h
[ -f "$sndfile_header" ] || { echo "build-wasm: $sndfile_header not found (apt-get install libsndfile1-dev)" >&2; exit 2; }
mkdir -p "$out/sndfile-include"
ln -sf "$sndfile_header" "$out/sndfile-include/sndfile.h"

# -ffp-contract=off as in the native build: the same rounding, so the same streams.
common="-O3 -std=c++17 -ffp-contract=off -I$root/include -I$root"
library_flags="$common -fno-exceptions -fno-rtti -DQAR_BUILDING_LIBRARY"
host_flags="$common -fexceptions -I$root/cli -I$root/tools/quality -I$root/web/wasm -isystem $out/sndfile-include"

library=$(ls "$root"/api/*.cpp "$root"/dsp/*.cpp "$root"/encoder/*.cpp "$root"/bitstream/*.cpp \
               "$root"/decoder/*.cpp "$root"/tables/*.cpp)
host="$root/cli/catalogue.cpp $root/cli/channel_mix.cpp $root/cli/codec_session.cpp
      $root/cli/container_common.cpp $root/cli/container_reader.cpp $root/cli/container_writer.cpp
      $root/cli/demo_signal.cpp $root/cli/frame_stream.cpp $root/cli/variant_select.cpp
      $root/tools/quality/alignment.cpp $root/tools/quality/auditory_model.cpp
      $root/tools/quality/channels.cpp $root/tools/quality/compare_command.cpp
      $root/tools/quality/fft.cpp $root/tools/quality/frame_power.cpp
      $root/tools/quality/frame_window.cpp $root/tools/quality/nmr_analysis.cpp
      $root/tools/quality/quality_measure.cpp $root/tools/quality/signal_source.cpp
      $root/tools/quality/waveform_snr.cpp
      $root/web/wasm/quality_stubs.cpp $root/web/wasm/web_resample.cpp $root/web/wasm/qar_web.cpp"

# One object per source, named by its path; rebuilt when the source or a header is newer.
rules="$obj/rules.mk"
: > "$rules"
objects=""
for src in $library $host; do
  rel=${src#"$root"/}
  o="$obj/$(echo "$rel" | tr '/' '_' | sed 's/\.cpp$/.o/')"
  case " $library " in *" $src "*) flags=$library_flags ;; *) flags=$host_flags ;; esac
  printf '%s: %s\n\t@echo "  emcc %s"\n\t@emcc %s -MMD -MP -c %s -o %s\n-include %s\n' \
    "$o" "$src" "$rel" "$flags" "$src" "$o" "${o%.o}.d" >> "$rules"
  objects="$objects $o"
done
link_flags="-O3 -fexceptions -s ENVIRONMENT=web,worker -s MODULARIZE=1 -s EXPORT_ES6=1 -s EXPORT_NAME=createQar
  -s ALLOW_MEMORY_GROWTH=1 -s INITIAL_MEMORY=33554432 -s FILESYSTEM=1
  -s EXPORTED_RUNTIME_METHODS=FS,UTF8ToString,getValue -s EXPORTED_FUNCTIONS=_malloc,_free"
# Linked again only when an object or this script is newer than the module.
printf '%s: %s %s\n\t@echo "  link qar.mjs"\n\t@emcc %s %s -o %s\n' \
  "$out/qar.mjs" "$objects" "$root/scripts/build-wasm.sh" "$objects" "$(echo $link_flags)" "$out/qar.mjs" >> "$rules"
printf 'all: %s\n' "$out/qar.mjs" >> "$rules"
make -s -f "$rules" -j"$jobs" all
echo "build-wasm: $out/qar.mjs, $out/qar.wasm"
