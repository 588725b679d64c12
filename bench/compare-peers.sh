#!/usr/bin/env bash
# Side-by-side whole-process timings for every catalogue variant, on the same
# input at the same bit rate and channel count: `qar encode` with the default
# (tuned) profile, with --profile reference and with --best, and `qar decode`,
# against opusenc --hard-cbr / opusdec (and lame, oggenc/oggdec with
# EXTRA_PEERS=1, where they offer the sampling rate and bit rate).
#
# The runs alternate: each round runs every command once, in turn, so a change
# of machine load during the measurement touches all of them alike; the
# figure is the median wall time of the rounds. The ratio columns are
# opus time / qar time (above 1: qar is faster).
#
# Usage: bench/compare-peers.sh [INPUT] [ROUNDS]
#   INPUT    any audio file sox reads (default: 60 s generated with sox)
#   ROUNDS   rounds of alternating runs, median taken (default 5)
# Environment: QAR=path of the qar tool (default: build/cli/qar),
#              BENCH_CPU=core to pin every run to (default 2),
#              VARIANTS="0 4 14" to measure only some variants,
#              NO_BEST=1 to leave out --best (the slowest column),
#              EXTRA_PEERS=1 to add lame and oggenc/oggdec.
# Needs sox, opus-tools; lame and vorbis-tools only with EXTRA_PEERS
# (apt-get install sox opus-tools lame vorbis-tools).
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

read_comparison_settings "$@"
require_tools sox opusenc opusdec taskset
HAVE_LAME=0; HAVE_VORBIS=0
if [ "${EXTRA_PEERS:-0}" = 1 ]; then
    command -v lame >/dev/null && HAVE_LAME=1
    command -v oggenc >/dev/null && command -v oggdec >/dev/null && HAVE_VORBIS=1
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

[ -n "$INPUT" ] || INPUT=$(generate_default_input "$WORK")
SECONDS_LONG=$(soxi -D "$INPUT")

# Wall time in seconds of one run of "$@" on the pinned core, or "fail".
one_time() {
    local start end
    start=$(date +%s.%N)
    taskset -c "$CPU" "$@" >/dev/null 2>&1 || { echo "fail"; return; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median() { # values...
    local v
    for v in "$@"; do [ "$v" = "fail" ] && { echo "fail"; return; }; done
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m}'
}

ratio() { # peer qar
    if [ "$1" = "fail" ] || [ "$1" = "-" ] || [ "$2" = "fail" ] || [ "$2" = "-" ]; then echo "-"; else echo "$1 / $2" | bc -l | xargs printf '%.2f'; fi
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

printf 'input: %s (%.1f s), %d rounds of alternating runs, median wall time (s), pinned to core %s\n' \
    "$(basename "$INPUT")" "$SECONDS_LONG" "$ROUNDS" "$CPU"
printf 'x-opus = opus time / qar time (above 1: qar faster); tuned is the default profile of qar encode\n\n'
header='%-3s %-6s %5s %2s %7s | %6s %6s %6s %7s %6s %6s | %6s %7s %6s'
extra_header=''
[ "$HAVE_LAME" = 1 ] && extra_header+=' | lame-e lame-d'
[ "$HAVE_VORBIS" = 1 ] && extra_header+=' | ogg-e  ogg-d '
printf "$header%s\n" "v" "code" "rate" "ch" "kbit/s" "tuned" "ref" "best" "opusenc" "x-tun" "x-ref" \
    "qdec" "opusdec" "x-dec" "$extra_header"

VARIANTS=${VARIANTS:-$(seq 0 15)}
"$QAR" list | awk 'NR > 1 {print $1, $2, $4, $5, $6}' > "$WORK/variants.txt"
for v in $VARIANTS; do
    read -r index code ch rate kbps < <(awk -v v="$v" '$1 == v' "$WORK/variants.txt")
    in=$(input_in_format "$INPUT" "$WORK" "$rate" "$ch")
    kb=$(printf '%.0f' "$kbps")
    lb=$(lame_rate "$rate" "$kbps")
    # One run of each first, so the decoders have their inputs.
    "$QAR" encode "$in" "$WORK/out.qar" --variant "$index" --force >/dev/null 2>&1
    opusenc --quiet --hard-cbr --bitrate "$kbps" "$in" "$WORK/out.opus" >/dev/null 2>&1
    T=(); R=(); B=(); O=(); D=(); OD=(); LE=(); LD=(); VE=(); VD=()
    for ((r = 0; r < ROUNDS; ++r)); do
        T+=("$(one_time "$QAR" encode "$in" "$WORK/t.qar" --variant "$index" --force)")
        O+=("$(one_time opusenc --quiet --hard-cbr --bitrate "$kbps" "$in" "$WORK/o.opus")")
        R+=("$(one_time "$QAR" encode "$in" "$WORK/r.qar" --variant "$index" --force --profile reference)")
        [ "${NO_BEST:-0}" = 1 ] || B+=("$(one_time "$QAR" encode "$in" "$WORK/b.qar" --variant "$index" --force --best)")
        D+=("$(one_time "$QAR" decode "$WORK/out.qar" "$WORK/out_qar.wav" --force)")
        OD+=("$(one_time opusdec --quiet "$WORK/out.opus" "$WORK/out_opus.wav")")
        if [ "$HAVE_LAME" = 1 ]; then
            LE+=("$(one_time lame --quiet --cbr -b "$lb" "$in" "$WORK/out.mp3")")
            LD+=("$(one_time lame --quiet --decode "$WORK/out.mp3" "$WORK/out_mp3.wav")")
        fi
        if [ "$HAVE_VORBIS" = 1 ]; then
            VE+=("$(one_time oggenc --quiet --managed -b "$kb" -m "$kb" -M "$kb" "$in" -o "$WORK/out.ogg")")
            VD+=("$(one_time oggdec --quiet "$WORK/out.ogg" -o "$WORK/out_ogg.wav")")
        fi
    done
    tuned=$(median "${T[@]}"); ref=$(median "${R[@]}"); opus=$(median "${O[@]}")
    best="-"; [ ${#B[@]} -gt 0 ] && best=$(median "${B[@]}")
    qdec=$(median "${D[@]}"); odec=$(median "${OD[@]}")
    extra=''
    [ "$HAVE_LAME" = 1 ] && extra+=" | $(median "${LE[@]}") $(median "${LD[@]}")"
    [ "$HAVE_VORBIS" = 1 ] && extra+=" | $(median "${VE[@]}") $(median "${VD[@]}")"
    printf "$header%s\n" "$index" "$code" "$rate" "$ch" "$kbps" "$tuned" "$ref" "$best" "$opus" \
        "$(ratio "$opus" "$tuned")" "$(ratio "$opus" "$ref")" "$qdec" "$odec" "$(ratio "$odec" "$qdec")" "$extra"
done
