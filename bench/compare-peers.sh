#!/usr/bin/env bash
# Side-by-side whole-process timings: `qar encode` / `qar decode` against
# opusenc --hard-cbr / opusdec (and lame, oggenc/oggdec where they offer the
# sampling rate and bit rate) for every catalogue variant, on the same input
# at the same bit rate and channel count. Prints the median wall time of each
# tool and the ratio peer / qar (above 1: qar is faster).
#
# Usage: bench/compare-peers.sh [INPUT] [REPEATS]
#   INPUT    any audio file sox reads (default: 60 s generated with sox)
#   REPEATS  runs per measurement, median taken (default 5)
# Environment: QAR=path of the qar tool (default: build/cli/qar),
#              BENCH_CPU=core to pin every run to (default 2),
#              VARIANTS="0 4 14" to measure only some variants.
# Needs sox, opus-tools; lame and vorbis-tools are optional
# (apt-get install sox opus-tools lame vorbis-tools).
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

INPUT=${1:-}
REPEATS=${2:-5}
QAR=${QAR:-build/cli/qar}
CPU=${BENCH_CPU:-2}
[ -x "$QAR" ] || { echo "qar tool not found at $QAR (set QAR=...)" >&2; exit 1; }
require_tools sox opusenc opusdec taskset
HAVE_LAME=0; command -v lame >/dev/null && HAVE_LAME=1
HAVE_VORBIS=0; command -v oggenc >/dev/null && command -v oggdec >/dev/null && HAVE_VORBIS=1

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

[ -n "$INPUT" ] || INPUT=$(generate_default_input "$WORK")
SECONDS_LONG=$(soxi -D "$INPUT")

# Median wall time in seconds of REPEATS runs of "$@" on the pinned core.
median_time() {
    local times=() start end
    for ((r = 0; r < REPEATS; ++r)); do
        start=$(date +%s.%N)
        taskset -c "$CPU" "$@" >/dev/null 2>&1 || { echo "fail"; return; }
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m}'
}

ratio() { # peer qar
    if [ "$1" = "fail" ] || [ "$1" = "-" ] || [ "$2" = "fail" ]; then echo "-"; else echo "$1 / $2" | bc -l | xargs printf '%.2f'; fi
}

# Nearest MP3 bit rate lame offers at the sampling rate.
lame_rate() { # rate kbps
    local list
    if [ "$1" -ge 32000 ]; then list="32 40 48 56 64 80 96 112 128 160 192 224 256 320"
    else list="8 16 24 32 40 48 56 64 80 96 112 128 144 160"; fi
    local best="" bestd=1000000 d
    for b in $list; do
        d=$(echo "$b - $2" | bc -l | tr -d -); d=${d#-}
        if (( $(echo "$d < $bestd" | bc -l) )); then best=$b; bestd=$d; fi
    done
    echo "$best"
}

printf 'input: %s (%.1f s), %d runs each, median wall time, pinned to core %s\n' "$(basename "$INPUT")" "$SECONDS_LONG" "$REPEATS" "$CPU"
printf 'ratio = peer time / qar time (above 1: qar faster)\n\n'
printf '%-3s %-6s %5s %2s %7s | %7s %7s %6s %6s %6s | %7s %7s %6s %6s %6s\n' \
    "v" "code" "rate" "ch" "kbit/s" "qar-enc" "opusenc" "x-opus" "x-lame" "x-ogg" "qar-dec" "opusdec" "x-opus" "x-lame" "x-ogg"

VARIANTS=${VARIANTS:-$(seq 0 15)}
"$QAR" list | awk 'NR > 1 {print $1, $2, $4, $5, $6}' > "$WORK/variants.txt"
for v in $VARIANTS; do
    read -r index code ch rate kbps < <(awk -v v="$v" '$1 == v' "$WORK/variants.txt")
    in=$(input_in_format "$INPUT" "$WORK" "$rate" "$ch")
    kb=$(printf '%.0f' "$kbps")

    qenc=$(median_time "$QAR" encode "$in" "$WORK/out.qar" --variant "$index" --force)
    qdec=$(median_time "$QAR" decode "$WORK/out.qar" "$WORK/out_qar.wav" --force)
    oenc=$(median_time opusenc --quiet --hard-cbr --bitrate "$kbps" "$in" "$WORK/out.opus")
    odec=$(median_time opusdec --quiet "$WORK/out.opus" "$WORK/out_opus.wav")

    lenc="-"; ldec="-"
    if [ "$HAVE_LAME" = 1 ]; then
        lb=$(lame_rate "$rate" "$kbps")
        lenc=$(median_time lame --quiet --cbr -b "$lb" "$in" "$WORK/out.mp3")
        [ "$lenc" != "fail" ] && ldec=$(median_time lame --quiet --decode "$WORK/out.mp3" "$WORK/out_mp3.wav")
    fi
    venc="-"; vdec="-"
    if [ "$HAVE_VORBIS" = 1 ]; then
        venc=$(median_time oggenc --quiet --managed -b "$kb" -m "$kb" -M "$kb" "$in" -o "$WORK/out.ogg")
        [ "$venc" != "fail" ] && vdec=$(median_time oggdec --quiet "$WORK/out.ogg" -o "$WORK/out_ogg.wav")
    fi

    printf '%-3s %-6s %5s %2s %7s | %7s %7s %6s %6s %6s | %7s %7s %6s %6s %6s\n' \
        "$index" "$code" "$rate" "$ch" "$kbps" "$qenc" "$oenc" "$(ratio "$oenc" "$qenc")" "$(ratio "$lenc" "$qenc")" \
        "$(ratio "$venc" "$qenc")" "$qdec" "$odec" "$(ratio "$odec" "$qdec")" "$(ratio "$ldec" "$qdec")" "$(ratio "$vdec" "$qdec")"
done
