#!/usr/bin/env bash
# Peer validation of the quality measure: codes a WAV file with established codecs at falling
# bit rates and prints the measure for each, which must get worse as the rate falls.
#
#   validate-with-peers.sh [-c QAR_COMPARE] [-w WORKDIR] [-m] INPUT.wav
#
#   -c  the qar-compare program (default: $QAR_COMPARE, else qar-compare on PATH)
#   -w  keep the coded and decoded files in WORKDIR (default: a temporary folder, removed)
#   -m  print the table as Markdown
#
# Exit status: 0 when every codec degrades monotonically (NMR and audible frames never
# improve as the rate falls, beyond 0.1 dB and 0.5 points: a peer that caps its rate for the
# input repeats itself), 1 otherwise, 2 on a usage or set-up error.
set -euo pipefail

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2; }

compare=${QAR_COMPARE:-}
workdir=""
markdown=0
while getopts "c:w:mh" opt; do
  case $opt in
    c) compare=$OPTARG ;;
    w) workdir=$OPTARG ;;
    m) markdown=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
input=$1
[ -r "$input" ] || { echo "cannot read $input" >&2; exit 2; }
[ -n "$compare" ] || compare=$(command -v qar-compare || true)
[ -n "$compare" ] && [ -x "$compare" ] || { echo "qar-compare not found: give it with -c" >&2; exit 2; }

# The peers are single-purpose Debian packages; install them when missing and allowed.
need=()
for tool in opusenc:opus-tools lame:lame oggenc:vorbis-tools sox:sox; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing packages: ${need[*]} (install them as root)" >&2; exit 2
  fi
fi

if [ -z "$workdir" ]; then
  workdir=$(mktemp -d)
  trap 'rm -rf "$workdir"' EXIT
fi
mkdir -p "$workdir"

opus_rates=(128 96 64 48 32 24 16 12 8)
mp3_rates=(320 192 128 96 64 48 32 24 16 8)
vorbis_rates=(192 128 96 64 48 32 24 16)
# Vorbis has a lowest bit rate per sampling rate; below it the input is resampled to a lower
# rate, as the MP3 encoder does by itself.
input_rate=$(soxi -r "$input" 2>/dev/null)
vorbis_fallback_rates=()
for rate in 32000 22050 16000 11025 8000; do
  [ "$rate" -lt "$input_rate" ] && vorbis_fallback_rates+=("$rate")
done

field() { sed -E "s/.*\"$1\":([^,}]*).*/\1/" <<<"$2"; }

if [ $markdown -eq 1 ]; then
  echo "| codec | kbit/s | decoded rate | delay | SNR dB | seg. SNR dB | NMR dB | audible % |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
else
  printf "%-7s %6s %8s %7s %8s %9s %8s %9s\n" codec kbit/s rate delay "SNR" "segSNR" "NMR" "audible%"
fi

status=0
# Encodes with codec $1 at $2 kbit/s; leaves the decoded file in $decoded or fails.
code() {
  local codec=$1 kbps=$2 base="$workdir/$1-$2"
  decoded="$base.wav"
  case $codec in
    opus)
      opusenc --quiet --hard-cbr --bitrate "$kbps" "$input" "$base.opus" &&
        opusdec --quiet --float "$base.opus" "$decoded" ;;
    mp3)
      lame --quiet --cbr -b "$kbps" "$input" "$base.mp3" &&
        lame --quiet --decode "$base.mp3" "$decoded" ;;
    vorbis)
      local rate
      if ! oggenc --quiet --managed -b "$kbps" "$input" -o "$base.ogg" 2>/dev/null; then
        for rate in ${vorbis_fallback_rates[@]+"${vorbis_fallback_rates[@]}"}; do
          oggenc --quiet --managed -b "$kbps" --resample "$rate" "$input" -o "$base.ogg" 2>/dev/null && break
        done
      fi
      [ -s "$base.ogg" ] && oggdec --quiet "$base.ogg" -o "$decoded" ;;
  esac
}

for codec in opus mp3 vorbis; do
  declare -n rates="${codec}_rates"
  previous_nmr="" previous_audible=""
  for kbps in "${rates[@]}"; do
    if ! code "$codec" "$kbps" >/dev/null 2>&1 || [ ! -s "$decoded" ]; then
      echo "$codec at $kbps kbit/s: the peer could not code this input" >&2
      continue
    fi
    json=$("$compare" "$input" "$decoded" --json)
    rate=$(soxi -r "$decoded" 2>/dev/null)
    nmr=$(field nmr_db "$json") audible=$(field audible_frames_percent "$json")
    if [ $markdown -eq 1 ]; then
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n" "$codec" "$kbps" "$rate" "$(field delay "$json")" \
        "$(field snr_db "$json")" "$(field segmental_snr_db "$json")" "$nmr" "$audible"
    else
      printf "%-7s %6s %8s %7s %8s %9s %8s %9s\n" "$codec" "$kbps" "$rate" "$(field delay "$json")" \
        "$(field snr_db "$json")" "$(field segmental_snr_db "$json")" "$nmr" "$audible"
    fi
    if [ -n "$previous_nmr" ] && awk -v n="$nmr" -v pn="$previous_nmr" -v a="$audible" -v pa="$previous_audible" \
        'BEGIN { exit !(n < pn - 0.1 || a < pa - 0.5) }'; then
      echo "$codec: figures improved from the previous rate to $kbps kbit/s" >&2
      status=1
    fi
    previous_nmr=$nmr previous_audible=$audible
  done
  unset -n rates
done
exit $status
