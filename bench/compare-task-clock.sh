#!/usr/bin/env bash
# Whole-process encode and decode time of qar (the default, tuned profile)
# against opusenc --hard-cbr / opusdec at the same rate and channels, by the
# kernel's task clock (perf stat): it resolves well under a millisecond, where
# the user + system times of compare-cpu-time.sh resolve 10 ms, and counts only
# the time on the core, so waits for a loaded core do not count. The four runs
# of a round go in turn, pinned to one core; each figure is the best of ROUNDS.
#
# Usage: bench/compare-task-clock.sh [INPUT] [ROUNDS]
#   INPUT   any audio file sox reads (default: the 60 s of compare-peers.sh)
#   ROUNDS  rounds of alternating runs (default 5)
# Environment: QAR=path of the qar tool (default build/cli/qar), BENCH_CPU=core
# (default 2), VARIANTS="4 14" (default all).
# Needs sox, bc, opus-tools and perf (apt-get install linux-perf).
set -euo pipefail
. "$(dirname "$0")/bench-common.sh"

read_comparison_settings "$@"
require_tools sox opusenc opusdec taskset bc perf

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
[ -n "$INPUT" ] || INPUT=$(generate_default_input "$WORK")

# Task clock in milliseconds of one pinned run of "$@".
task_ms() {
    perf stat -e task-clock -x, -o "$WORK/perf.txt" taskset -c "$CPU" "$@" >/dev/null 2>&1 || { echo 1e9; return; }
    awk -F, '$3 == "task-clock" {print $1}' "$WORK/perf.txt"
}
smallest() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }

printf 'input: %s, best task clock (ms) of %d alternating rounds, pinned to core %s; x = peer / qar\n\n' \
    "$(basename "$INPUT")" "$ROUNDS" "$CPU"
printf '| v | rate | ch | kbit/s | qar encode | opusenc | x opusenc | qar decode | opusdec | x opusdec |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
"$QAR" list | awk 'NR > 1 {print $1, $4, $5, $6}' > "$WORK/variants.txt"
for v in ${VARIANTS:-$(seq 0 15)}; do
    read -r _ ch rate kbps < <(awk -v v="$v" '$1 == v' "$WORK/variants.txt")
    in=$(input_in_format "$INPUT" "$WORK" "$rate" "$ch")
    "$QAR" encode "$in" "$WORK/x.qar" --variant "$v" --force >/dev/null 2>&1
    opusenc --quiet --hard-cbr --bitrate "$kbps" "$in" "$WORK/x.opus"
    qe=(); oe=(); qd=(); od=()
    for _ in $(seq "$ROUNDS"); do
        qe+=("$(task_ms "$QAR" encode "$in" "$WORK/x.qar" --variant "$v" --force)")
        oe+=("$(task_ms opusenc --quiet --hard-cbr --bitrate "$kbps" "$in" "$WORK/x.opus")")
        qd+=("$(task_ms "$QAR" decode "$WORK/x.qar" "$WORK/q.wav" --force)")
        od+=("$(task_ms opusdec --quiet "$WORK/x.opus" "$WORK/o.wav")")
    done
    a=$(smallest "${qe[@]}") b=$(smallest "${oe[@]}") c=$(smallest "${qd[@]}") d=$(smallest "${od[@]}")
    printf '| %s | %s | %s | %s | %.0f | %.0f | %s | %.0f | %.0f | %s |\n' "$v" "$rate" "$ch" "$kbps" \
        "$a" "$b" "$(ratio "$b" "$a")" "$c" "$d" "$(ratio "$d" "$c")"
done
