#!/usr/bin/env bash
# Encoder CPU time of two qar builds and opusenc --hard-cbr, for a loaded
# machine: the three run in turn, run by run, pinned to one core, and the best
# user + system time of each is kept, so a swing in load hits all three alike
# and the waits for the core do not count. Also checks that both builds write
# the same file.
#
# Usage: bench/compare-cpu-time.sh BEFORE_QAR AFTER_QAR [INPUT] [RUNS]
#   INPUT  any audio file sox reads (default: the 60 s of compare-peers.sh)
#   RUNS   runs of each tool per variant (default 9)
# Environment: BENCH_CPU=core (default 2), VARIANTS="2 6 14" (default all).
# Needs sox, bc, opus-tools and GNU time (/usr/bin/time).
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

BEFORE=${1:?before: path of a qar tool}
AFTER=${2:?after: path of a qar tool}
INPUT=${3:-}
RUNS=${4:-9}
CPU=${BENCH_CPU:-2}
require_tools sox opusenc taskset bc /usr/bin/time

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
[ -n "$INPUT" ] || INPUT=$(generate_default_input "$WORK")

# CPU seconds (user + system) of one pinned run of "$@".
cpu_time() {
    /usr/bin/time -o "$WORK/time.txt" -f "%U %S" taskset -c "$CPU" "$@" >/dev/null 2>&1 || { echo 1000; return; }
    awk '{print $1 + $2}' "$WORK/time.txt"
}
smaller() { echo "if ($1 < $2) $1 else $2" | bc -l; }

printf 'input: %s, best CPU time of %d alternating runs, pinned to core %s\n' "$(basename "$INPUT")" "$RUNS" "$CPU"
printf 'speed-up = before / after; x-opus = opusenc time / qar time\n\n'
printf '%-3s %5s %2s %7s | %7s %7s %7s | %8s %8s %8s\n' v rate ch kbit/s before after opusenc speed-up x-opus-b x-opus-a

"$AFTER" list | awk 'NR > 1 {print $1, $4, $5, $6}' > "$WORK/variants.txt"
VARIANTS=${VARIANTS:-$(seq 0 15)}
for v in $VARIANTS; do
    read -r index ch rate kbps < <(awk -v v="$v" '$1 == v' "$WORK/variants.txt")
    in=$(input_in_format "$INPUT" "$WORK" "$rate" "$ch")
    tb=1000; ta=1000; to=1000
    for ((r = 0; r < RUNS; ++r)); do
        tb=$(smaller "$(cpu_time "$BEFORE" encode "$in" "$WORK/before.qar" --variant "$index" --force)" "$tb")
        ta=$(smaller "$(cpu_time "$AFTER" encode "$in" "$WORK/after.qar" --variant "$index" --force)" "$ta")
        to=$(smaller "$(cpu_time opusenc --quiet --hard-cbr --bitrate "$kbps" "$in" "$WORK/out.opus")" "$to")
    done
    cmp -s "$WORK/before.qar" "$WORK/after.qar" || echo "variant $index: the two builds wrote different files" >&2
    printf '%-3s %5s %2s %7s | %7.3f %7.3f %7.3f | %8.2f %8.2f %8.2f\n' "$index" "$rate" "$ch" "$kbps" "$tb" "$ta" "$to" \
        "$(echo "$tb / $ta" | bc -l)" "$(echo "$to / $tb" | bc -l)" "$(echo "$to / $ta" | bc -l)"
done
