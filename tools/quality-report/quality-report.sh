#!/usr/bin/env bash
# Quality report: every catalogue variant of qar, both encoder profiles (tuned, the
# default, and reference), against the codecs a user would pick instead (Opus, Vorbis,
# MP3, Speex), on the validation part of the development corpus, speech and music
# apart, plus the hard cases as extra rows. Beside the project NMR it reports the
# standard measures of a metrics script: PESQ for speech, PEAQ for music at 22.05 and
# 44.1 kHz, ViSQOL for both.
#
#   tools/quality-report/quality-report.sh CORPUS [options]
#
#   CORPUS             corpus folder with speech/ and music/ (FLAC files)
#   --qar PATH         the qar tool (default: qar on PATH)
#   --score PATH       the metrics script (REF.wav TEST.wav --json --skip LIST); without
#                      it (or $QAR_SCORE) only the project measures are reported
#   --hard DIR         WAV files made by make-hard-cases.sh, reported one row each
#   --codecs LIST      comma-separated subset of qar,qarref,opus,vorbis,mp3,speex
#                      (default: all; qar is the tuned profile, qarref the reference)
#   --work DIR         folder for references, coded files and results (default: a new
#                      temporary folder); results.tsv there holds one line per coded file
#   --jobs N           parallel jobs (default 8)
#   --quick            only the first 10 s of each validation file
#   --seconds S        only the first S seconds of each file
#   --variants LIST    comma-separated catalogue indices (default: all)
#   --label TEXT       heading printed above the tables
#   --markdown FILE    also write the tables (Markdown) to FILE
#   --before FILE      results.tsv of an earlier run: adds a table of qar's change
#
# Time: each coded file takes about a second to code and compare, and about 13 s more
# per 10 s of audio for the standard measures; --quick --jobs 8 on all variants with the
# measures takes about half an hour, --variants and --codecs cut it further.
#
# The tables go to standard output. Needs bash, sox, opus-tools, vorbis-tools, lame,
# speex and python3 (standard library only).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() { sed -n '2,34p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

corpus=""
qar=$(command -v qar || true)
work=""
jobs=8
seconds=""
variants=""
label="qar quality report"
markdown=""
before=""
score=${QAR_SCORE:-}
hard=""
codecs="qar,qarref,opus,vorbis,mp3,speex"

while [[ $# -gt 0 ]]; do
    case "$1" in
        --qar) qar=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --jobs|-j) jobs=$2; shift 2 ;;
        --quick) seconds=10; shift ;;
        --seconds) seconds=$2; shift 2 ;;
        --variants) variants=$2; shift 2 ;;
        --label) label=$2; shift 2 ;;
        --markdown) markdown=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        --score) score=$2; shift 2 ;;
        --hard) hard=$2; shift 2 ;;
        --codecs) codecs=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "quality-report: unknown option $1" >&2; exit 1 ;;
        *) if [[ -z $corpus ]]; then corpus=$1; shift; else echo "quality-report: extra argument $1" >&2; exit 1; fi ;;
    esac
done

[[ -n $corpus ]] || { usage >&2; exit 1; }
[[ -d $corpus/speech && -d $corpus/music ]] || { echo "quality-report: $corpus has no speech/ and music/" >&2; exit 2; }
[[ -n $qar && -x $qar ]] || { echo "quality-report: qar tool not found (use --qar PATH)" >&2; exit 2; }
qar=$(cd "$(dirname "$qar")" && pwd)/$(basename "$qar")

for tool in sox soxi opusenc opusdec oggenc oggdec lame speexenc speexdec python3; do
    command -v "$tool" >/dev/null || {
        echo "quality-report: $tool missing (apt-get install sox opus-tools vorbis-tools lame speex python3)" >&2
        exit 2
    }
done

if [[ -n $score ]]; then
    [[ -x $score ]] || { echo "quality-report: metrics script $score not executable" >&2; exit 2; }
    score=$(cd "$(dirname "$score")" && pwd)/$(basename "$score")
else
    echo "quality-report: no --score: PESQ, PEAQ and ViSQOL are left out" >&2
fi
if [[ -n $hard ]]; then
    [[ -d $hard ]] || { echo "quality-report: hard-case folder $hard missing" >&2; exit 2; }
fi

if [[ -z $work ]]; then work=$(mktemp -d -t qar-quality-report.XXXXXX); fi
mkdir -p "$work"/ref "$work"/jobs "$work"/out
work=$(cd "$work" && pwd)
rm -f "$work"/jobs/*.tsv

# Validation files of the corpus split (docs/training.md): the last part of every speaker
# with more than one part, and every fifth music excerpt. Training files are never used.
speech_ids=(ca_female1_02 cs_female1_03 cs_male1_03 nn_female1_02 uk_female1_02)
music_ids=(05 10 15 20)

files=()   # entries "category<TAB>name<TAB>path"
for id in "${speech_ids[@]}"; do
    f="$corpus/speech/$id.flac"
    [[ -f $f ]] || { echo "quality-report: validation file $f missing" >&2; exit 2; }
    files+=("speech	$id	$f")
done
for id in "${music_ids[@]}"; do
    matches=("$corpus"/music/"${id}"_*.flac)
    [[ -f ${matches[0]} ]] || { echo "quality-report: validation excerpt $id missing in $corpus/music" >&2; exit 2; }
    files+=("music	$(basename "${matches[0]}" .flac)	${matches[0]}")
done
if [[ -n $hard ]]; then
    for f in "$hard"/*.wav; do
        [[ -f $f ]] && files+=("hard	$(basename "$f" .wav)	$f")
    done
fi

# Catalogue: index, code, channels, rate, kbit/s.
catalogue=$("$qar" list | awk 'NR > 1 && $1 ~ /^[0-9]+$/ { print $1 "\t" $2 "\t" $4 "\t" $5 "\t" $6 }')
[[ -n $catalogue ]] || { echo "quality-report: 'qar list' gave no variants" >&2; exit 3; }
if [[ -n $variants ]]; then
    catalogue=$(awk -F'\t' -v want=",$variants," 'index(want, "," $1 ",") > 0' <<<"$catalogue")
fi
printf '%s\n' "$catalogue" > "$work/catalogue.tsv"

echo "quality-report: $(wc -l <<<"$catalogue") variants, ${#files[@]} validation files," \
     "${seconds:-full-length} excerpts, $jobs jobs, work folder $work" >&2

# --- References: one per file and (rate, channels) -------------------------------------
ref_tasks=$(cut -f3,4 "$work/catalogue.tsv" | sort -u | while IFS=$'\t' read -r ch rate; do
    for entry in "${files[@]}"; do
        IFS=$'\t' read -r cat name path <<<"$entry"
        printf '%s\t%s\t%s\t%s\n' "$path" "$rate" "$ch" "$work/ref/${name}_${rate}_${ch}.wav"
    done
done)
export QR_SECONDS="${seconds:-}"
# shellcheck disable=SC2016  # the single-quoted script expands its own arguments
printf '%s\n' "$ref_tasks" | tr '\t' '\n' | xargs -d '\n' -n 4 -P "$jobs" sh -c '
    if [ -n "$QR_SECONDS" ]; then
        sox -R "$1" -b 16 -r "$2" -c "$3" "$4" trim 0 "$QR_SECONDS" rate -v
    else
        sox -R "$1" -b 16 -r "$2" -c "$3" "$4" rate -v
    fi' sh

# --- Peer settings per variant ----------------------------------------------------------
# Vorbis: the managed bit rate nearest the target that oggenc accepts at this rate and
# channel count (probed on a second of tone). Speex: the quality whose measured bit rate is
# nearest the target (8 kHz narrowband, 16 kHz wideband).
probe="$work/probe"
mkdir -p "$probe"
settings="$work/settings.tsv"
: > "$settings"
while IFS=$'\t' read -r idx code ch rate kbps; do
    k=$(python3 -c "print(round($kbps))")
    # Vorbis
    sox -n -r "$rate" -c "$ch" -b 16 "$probe/tone_${rate}_${ch}.wav" synth 1 sine 440 vol 0.1
    vorbis="none"
    for d in $(seq 0 $((k * 2))); do
        for cand in $((k - d)) $((k + d)); do
            [[ $cand -ge 1 ]] || continue
            if oggenc -Q --managed -b "$cand" -o "$probe/v.ogg" "$probe/tone_${rate}_${ch}.wav" 2>/dev/null; then
                vorbis=$cand; break 2
            fi
        done
    done
    # MP3: lame's CBR rates at this sampling rate (MPEG-1 from 32 kHz up, MPEG-2 at
    # 16-24 kHz, MPEG-2.5 below); ties go to the lower rate.
    case $rate in
        32000|44100|48000) mp3_rates="32 40 48 56 64 80 96 112 128 160 192 224 256 320" ;;
        16000|22050|24000) mp3_rates="8 16 24 32 40 48 56 64 80 96 112 128 144 160" ;;
        8000|11025|12000)  mp3_rates="8 16 24 32 40 48 56 64" ;;
        *) mp3_rates="" ;;
    esac
    mp3=$(python3 -c "
r=[int(x) for x in '$mp3_rates'.split()]
print(min(r, key=lambda b: (abs(b-$kbps), b)) if r else 'none')")
    # Speex
    speex="none"
    if [[ $rate == 8000 || $rate == 16000 ]]; then
        mode=--narrowband; [[ $rate == 16000 ]] && mode=--wideband
        best=""; bestd=""
        # a longer probe of speech so the Ogg overhead is as in real files
        first_speech=$(printf '%s\n' "${files[@]}" | awk -F'\t' '$1 == "speech" { print $2; exit }')
        sref="$work/ref/${first_speech}_${rate}_${ch}.wav"
        dur=$(soxi -D "$sref")
        for q in $(seq 0 10); do
            speexenc "$mode" --quality "$q" "$sref" "$probe/s.spx" 2>/dev/null || continue
            bytes=$(stat -c %s "$probe/s.spx")
            d=$(python3 -c "print(abs($bytes*8/$dur/1000 - $kbps))")
            if [[ -z $best ]] || python3 -c "import sys; sys.exit(0 if $d < $bestd else 1)"; then
                best=$q; bestd=$d
            fi
        done
        [[ -n $best ]] && speex=$best
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$idx" "$code" "$ch" "$rate" "$kbps" "$vorbis" "$mp3" "$speex" >> "$settings"
done < "$work/catalogue.tsv"

# --- Coding jobs ------------------------------------------------------------------------
tasks="$work/tasks.txt"
: > "$tasks"
while IFS=$'\t' read -r idx code ch rate kbps vorbis mp3 speex; do
    for entry in "${files[@]}"; do
        IFS=$'\t' read -r cat name path <<<"$entry"
        for codec in ${codecs//,/ }; do
            [[ $codec == speex && $speex == none ]] && continue
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
                "$codec" "$idx" "$ch" "$rate" "$kbps" "$vorbis" "$mp3" "$speex" "$cat" "$name" \
                "$work/ref/${name}_${rate}_${ch}.wav" >> "$tasks"
        done
    done
done < "$settings"

export QR_QAR="$qar" QR_WORK="$work" QR_SCORE="$score"
start=$(date +%s)
xargs -d '\n' -n 1 -P "$jobs" "$here/run-one.sh" < "$tasks"
echo "quality-report: $(wc -l < "$tasks") coded files in $(( $(date +%s) - start )) s" >&2

cat "$work"/jobs/*.tsv > "$work/results.tsv"

python3 "$here/summarise.py" --results "$work/results.tsv" --settings "$settings" \
    --label "$label" --excerpt "${seconds:-full}" ${markdown:+--markdown "$markdown"} \
    ${before:+--before "$before"}
