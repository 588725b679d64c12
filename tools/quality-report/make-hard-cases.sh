#!/usr/bin/env bash
# Makes the hard cases the quality work tracks beside the corpus means, from the
# validation part of the development corpus (never its training part) and by synthesis:
#
#   valley_speech   male speech with 800-3200 Hz cut by about 22 dB and the pauses gated
#                   near silence, as noise-reduced recordings come out
#   tilted_pad      a quiet, slowly sweeping synthesiser pad whose level falls about 50 dB
#                   from 100 Hz to 5 kHz
#   onset_speech    isolated words after near-silent pauses (voiced onsets, pre-echo)
#   unequal_stereo  music whose right channel is 9 dB below its left
#
#   tools/quality-report/make-hard-cases.sh CORPUS OUTDIR
#
# Writes 44.1 kHz 16-bit WAV files (20 s each) to OUTDIR. Needs sox.
set -euo pipefail
corpus=${1:?corpus folder}
out=${2:?output folder}
mkdir -p "$out"
secs=20

# The cut sits where male voices carry their second formant, so the valley is deep but
# the voice stays intelligible; the gate's threshold keeps room noise out of the pauses.
sox "$corpus/speech/cs_male1_03.flac" -b 16 "$out/valley_speech.wav" trim 0 "$secs" \
    equalizer 1100 1.0o -10 equalizer 2200 1.0o -11 equalizer 3000 1.5o -5 \
    compand 0.005,0.12 -80,-90,-55,-80,-45,-45,0,0 0 -90 0.05 gain -n -3

# Three detuned sawtooth voices a fifth apart, swept a semitone over the file, through
# cascaded low-passes for the steep tilt, at about -30 dBFS.
sox -n -r 44100 -b 16 "$out/tilted_pad.wav" synth "$secs" \
    sawtooth 110-116.5 sawtooth 110.7-117.2 sawtooth 165-174.6 \
    gain -15 lowpass 1200 tremolo 0.2 30 \
    channels 1 gain -n -30

sox "$corpus/speech/uk_female1_02.flac" -b 16 "$out/onset_speech.wav" trim 0 "$secs" \
    compand 0.002,0.1 -80,-90,-50,-80,-40,-40,0,0 0 -90 0.02 gain -n -3

sox "$corpus/music/10_electronic_rock.flac" -b 16 "$out/unequal_stereo.wav" trim 0 "$secs" \
    remix 1 2v0.355

for f in valley_speech tilted_pad onset_speech unequal_stereo; do
    printf '%-16s %s\n' "$f" "$(sox "$out/$f.wav" -n stat 2>&1 | awk '/RMS     amplitude/ {print "rms " $3}')"
done
