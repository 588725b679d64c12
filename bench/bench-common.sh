# Helpers the comparison scripts share (sourced by them, not run on its own).

# The arguments and settings the peer comparisons share: INPUT and ROUNDS
# from the command line (defaults: none, 5), QAR (default build/cli/qar) and
# CPU (BENCH_CPU, default 2) from the environment; stops when QAR is missing.
read_comparison_settings() { # [INPUT] [ROUNDS]
    INPUT=${1:-}
    ROUNDS=${2:-5}
    QAR=${QAR:-build/cli/qar}
    CPU=${BENCH_CPU:-2}
    [ -x "$QAR" ] || { echo "qar tool not found at $QAR (set QAR=...)" >&2; exit 1; }
}

# Stops with a message when one of the named tools is missing.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
    done
}

# The default input into DIR, 60 s: a tone sweeping 220 Hz to 3.5 kHz over
# pink noise, stereo, 44.1 kHz. Prints its path.
generate_default_input() { # DIR
    sox -n -r 44100 -c 2 -b 16 "$1/noise.wav" synth 60 pinknoise vol 0.25
    sox -n -r 44100 -c 2 -b 16 "$1/tone.wav" synth 60 sine 220-3500 vol 0.25
    sox -m "$1/noise.wav" "$1/tone.wav" "$1/source.wav"
    echo "$1/source.wav"
}

# INPUT as 16-bit at RATE with CH channels, converted into DIR on first use
# and reused by later variants of the same format. Prints its path. sox -R
# dithers alike every time, so separate runs of a script code the same input.
input_in_format() { # INPUT DIR RATE CH
    local converted="$2/in_$3_$4.wav"
    [ -f "$converted" ] || sox -R "$1" -r "$3" -c "$4" -b 16 "$converted"
    echo "$converted"
}
