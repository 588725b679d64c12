#!/usr/bin/env python3
"""One table per measure (rows: variants or hard cases, columns: codecs), as docs/quality.md
shows them, from one or more results.tsv files of quality-report.sh.

    tools/quality-report/measure-tables.py --settings RUN/settings.tsv RESULTS.tsv [MORE.tsv ...]

Later files take the place of earlier ones for the same variant, file and codec, so qar can be
re-run alone (`--codecs qar,qarref`) and its lines laid over a complete run with the peers.
Python standard library only.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarise  # noqa: E402

SPEECH_MEASURES = [("pesq", "Speech, PESQ (MOS-LQO, higher is better; wide band, narrow band at 8 kHz)")]
MUSIC_MEASURES = [("peaq_odg", "Music, PEAQ ODG (0 to -4, higher is better; 22.05 and 44.1 kHz)"),
                  ("visqol", "Music, ViSQOL audio mode (higher is better; it hardly separates codecs at 8 and 11.025 kHz)")]
NMR_MEASURES = [("speech", "Speech, mean NMR (dB, lower is better)"), ("music", "Music, mean NMR (dB, lower is better)")]


def merged_rows(paths, settings):
    """Every result line, the last file's line winning for one (variant, category, file, codec)."""
    variants, by_key = None, {}
    for path in paths:
        variants, rows = summarise.load(path, settings)
        for r in rows:
            by_key[(r["idx"], r["cat"], r["name"], r["codec"])] = r
    return variants, list(by_key.values())


def variant_label(idx, v):
    rate = v["rate"] / 1000
    rate_text = f"{rate:g} kHz"
    layout = "mono" if v["ch"] == 1 else "stereo"
    per_channel = round(v["kbps"] / v["ch"])
    kbps = f"{per_channel}" if v["ch"] == 1 else f"2x{per_channel}"
    return f"{idx}: {rate_text} {layout} {kbps}"


def measure_value(r, key):
    if r["fig"] is None:
        return None
    return r["fig"].get("nmr_db") if key == "nmr" else r["std"].get(key)


def table(title, variants, rows, cat, key, codecs, out, digits=2, only_with_values=False):
    """Means over the files every codec of the row has a value for, so that a file one
    tool failed or timed out on drops out of every codec's mean alike."""
    lines = []
    for idx in sorted(variants):
        values = {}
        for r in rows:
            if r["idx"] == idx and r["cat"] == cat and r["codec"] in codecs:
                v = measure_value(r, key)
                if v is not None:
                    values[(r["codec"], r["name"])] = v
        present = [c for c in codecs if any(k[0] == c for k in values)]
        files = None
        for c in present:
            names = {k[1] for k in values if k[0] == c}
            files = names if files is None else files & names
        cells = []
        for codec in codecs:
            if codec not in present or not files:
                cells.append("—")
            else:
                cells.append(f"{sum(values[(codec, n)] for n in files) / len(files):.{digits}f}")
        if only_with_values and all(c == "—" for c in cells[:2]):
            continue
        lines.append(f"| {variant_label(idx, variants[idx])} | " + " | ".join(cells) + " |")
    if not lines:
        return
    out.write(f"#### {title}\n\n| variant | " + " | ".join(summarise.NAMES[c] for c in codecs) + " |\n")
    out.write("|---|" + "---:|" * len(codecs) + "\n")
    out.write("\n".join(lines) + "\n\n")


def hard_table(variants, rows, codecs, out):
    cells = {}
    for r in rows:
        if r["cat"] != "hard" or r["fig"] is None:
            continue
        key = "pesq" if summarise.is_speech(r["cat"], r["name"]) else "peaq_odg"
        cells[(r["name"], r["idx"], r["codec"])] = r["std"].get(key)
    order = ["valley_speech", "onset_speech", "tilted_pad", "unequal_stereo"]
    rank = lambda name: (order.index(name) if name in order else len(order), name)
    cases = sorted({(name, idx) for name, idx, _ in cells if variants[idx]["rate"] == 44100},
                   key=lambda case: (rank(case[0]), case[1]))
    if not cases:
        return
    out.write("#### Hard cases at 44.1 kHz (PESQ for the speech cases, PEAQ ODG for the others)\n\n")
    out.write("| case | variant | " + " | ".join(summarise.NAMES[c] for c in codecs) + " |\n")
    out.write("|---|---|" + "---:|" * len(codecs) + "\n")
    for name, idx in cases:
        values = [cells.get((name, idx, c)) for c in codecs]
        out.write(f"| {name} | {idx} | " + " | ".join("—" if v is None else f"{v:.2f}" for v in values) + " |\n")
    out.write("\n")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--settings", required=True, help="settings.tsv of a run (the variants and peer settings)")
    p.add_argument("results", nargs="+", help="results.tsv files, later ones overriding earlier ones")
    args = p.parse_args()
    variants, rows = merged_rows(args.results, args.settings)
    codecs = [c for c in summarise.CODECS if any(r["codec"] == c for r in rows)]
    out = sys.stdout
    for key, title in SPEECH_MEASURES:
        table(title, variants, rows, "speech", key, codecs, out)
    for key, title in MUSIC_MEASURES:
        table(title, variants, rows, "music", key, codecs, out, only_with_values=True)
    for cat, title in NMR_MEASURES:
        table(title, variants, rows, cat, "nmr", codecs, out)
    hard_table(variants, rows, codecs, out)


if __name__ == "__main__":
    main()
