#!/usr/bin/env bash
# One coded file of the quality report: codes the reference with one codec, decodes it,
# compares the result with the reference (the project NMR of `qar compare` and, when
# $QR_SCORE names the metrics script, its standard measures) and writes one result line
# to $QR_WORK/jobs/<variant>_<file>_<codec>.tsv. Called by quality-report.sh with one
# tab-separated task line:
#   codec variant channels rate kbps vorbis-kbps mp3-kbps speex-quality category file ref.wav
# codec is qar (the default, tuned profile), qarref (--profile reference), opus, vorbis,
# mp3 or speex; category is speech, music or hard.
set -uo pipefail

IFS=$'\t' read -r codec idx ch rate kbps vorbis mp3 speex cat name ref <<<"$1"
qar=${QR_QAR:?}
work=${QR_WORK:?}

tag="${idx}_${name}_${codec}"
dir="$work/out/$tag"
rm -rf "$dir"
mkdir -p "$dir"
log="$dir/log.txt"
result="$work/jobs/$tag.tsv"

emit() {  # setting bytes json-or-empty note metrics-json-or-empty
    local dur
    dur=$(soxi -D "$ref")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$idx" "$cat" "$name" "$codec" "$1" "$2" "$dur" "${3:-}" "${4:-}" \
        "${5:-}" > "$result"
}

fail() {  # setting note
    emit "$1" 0 "" "$2"
    exit 0
}

decoded="$dir/decoded.wav"
case $codec in
    qar|qarref)
        profile=tuned
        [[ $codec == qarref ]] && profile=reference
        setting="qar variant $idx, $profile"
        coded="$dir/coded.qar"
        "$qar" encode "$ref" "$coded" --variant "$idx" --profile "$profile" --force >>"$log" 2>&1 \
            || fail "$setting" "encode failed"
        "$qar" decode "$coded" "$decoded" --force >>"$log" 2>&1 || fail "$setting" "decode failed"
        ;;
    opus)
        setting="opusenc --hard-cbr --bitrate $kbps"
        coded="$dir/coded.opus"
        opusenc --quiet --hard-cbr --bitrate "$kbps" "$ref" "$coded" >>"$log" 2>&1 || fail "$setting" "encode failed"
        opusdec --quiet --rate 48000 "$coded" "$dir/d48.wav" >>"$log" 2>&1 || fail "$setting" "decode failed"
        sox -R "$dir/d48.wav" -r "$rate" "$decoded" rate -v >>"$log" 2>&1 || fail "$setting" "resampling failed"
        ;;
    vorbis)
        [[ $vorbis == none ]] && fail "oggenc" "no managed bit rate accepted at $rate Hz, $ch channel(s)"
        setting="oggenc --managed -b $vorbis"
        coded="$dir/coded.ogg"
        oggenc -Q --managed -b "$vorbis" -o "$coded" "$ref" >>"$log" 2>&1 || fail "$setting" "encode failed"
        oggdec -Q -o "$decoded" "$coded" >>"$log" 2>&1 || fail "$setting" "decode failed"
        ;;
    mp3)
        [[ $mp3 == none ]] && fail "lame" "no MP3 bit rates at $rate Hz"
        setting="lame --cbr -b $mp3"
        coded="$dir/coded.mp3"
        lame --quiet --cbr -b "$mp3" --resample "$(python3 -c "print($rate/1000)")" "$ref" "$coded" >>"$log" 2>&1 \
            || fail "$setting" "encode failed"
        lame --quiet --decode "$coded" "$decoded" >>"$log" 2>&1 || fail "$setting" "decode failed"
        ;;
    speex)
        mode=--narrowband
        [[ $rate == 16000 ]] && mode=--wideband
        setting="speexenc $mode --quality $speex"
        coded="$dir/coded.spx"
        speexenc "$mode" --quality "$speex" "$ref" "$coded" >>"$log" 2>&1 || fail "$setting" "encode failed"
        speexdec "$coded" "$decoded" >>"$log" 2>&1 || fail "$setting" "decode failed"
        ;;
    *)
        fail "$codec" "unknown codec"
        ;;
esac

bytes=$(stat -c %s "$coded")
json=$("$qar" compare "$ref" "$decoded" --json 2>>"$log") || fail "$setting" "compare failed"
# The standard measures where they apply: PESQ for speech, PEAQ for music at 22.05 and
# 44.1 kHz (below, its 48 kHz model judges an empty top band), ViSQOL for both.
metrics=""
if [[ -n ${QR_SCORE:-} ]]; then
    skip=pesq
    case $cat in
        speech) skip=peaq ;;
        music|hard) [[ $rate -lt 22050 ]] && skip=pesq,peaq ;;
    esac
    [[ $cat == hard && $name == *speech* ]] && skip=peaq
    metrics=$("$QR_SCORE" "$ref" "$decoded" --json --skip "$skip" 2>>"$log" | tr -d '\n') || metrics=""
fi
emit "$setting" "$bytes" "$json" "" "$metrics"
# keep the coded file (for the bit rate) but not the decoded audio
rm -f "$decoded" "$dir/d48.wav"
