#!/usr/bin/env python3
"""Tables of the quality report from the result lines written by run-one.sh.

One table per variant and category (speech, music): rows are the codecs, columns the
means over the validation files of the NMR, the share of audible frames and the segmental
SNR, and the bit rate measured from the coded file sizes (all bits over all seconds).
Then a summary: qar against Opus and against the best peer, per variant and category.
Python standard library only.
"""
import argparse
import json
import sys

CODECS = ["qar", "opus", "vorbis", "mp3", "speex"]
NAMES = {"qar": "qar", "opus": "Opus", "vorbis": "Vorbis", "mp3": "MP3", "speex": "Speex"}
CATEGORIES = ["speech", "music"]


def fmt(x, digits=2):
    return "n/a" if x is None else f"{x:.{digits}f}"


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def load(results_path, settings_path):
    variants = {}
    with open(settings_path) as f:
        for line in f:
            idx, code, ch, rate, kbps, vorbis, mp3, speex = line.rstrip("\n").split("\t")
            variants[int(idx)] = dict(code=code, ch=int(ch), rate=int(rate), kbps=float(kbps))
    rows = []
    with open(results_path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 9:
                continue
            idx, cat, name, codec, setting, nbytes, dur, js, note = parts[:9]
            fig = json.loads(js) if js else None
            rows.append(dict(idx=int(idx), cat=cat, name=name, codec=codec, setting=setting,
                             bytes=int(nbytes), dur=float(dur), fig=fig, note=note))
    return variants, rows


def aggregate(rows):
    """(idx, cat, codec) -> summary dict."""
    groups = {}
    for r in rows:
        groups.setdefault((r["idx"], r["cat"], r["codec"]), []).append(r)
    out = {}
    for key, rs in groups.items():
        ok = [r for r in rs if r["fig"] is not None]
        notes = sorted({r["note"] for r in rs if r["note"]})
        settings = sorted({r["setting"] for r in rs})
        if not ok:
            out[key] = dict(ok=False, n=0, files=len(rs), note="; ".join(notes), setting=", ".join(settings))
            continue
        bits = sum(r["bytes"] * 8 for r in ok)
        secs = sum(r["dur"] for r in ok)
        out[key] = dict(
            ok=True, n=len(ok), files=len(rs), setting=", ".join(settings),
            note="; ".join(notes),
            nmr=mean(r["fig"].get("nmr_db") for r in ok),
            audible=mean(r["fig"].get("audible_frames_percent") for r in ok),
            segsnr=mean(r["fig"].get("segmental_snr_db") for r in ok),
            kbps=bits / secs / 1000 if secs > 0 else None,
        )
    return out


def variant_tables(variants, agg, out):
    for idx in sorted(variants):
        v = variants[idx]
        chans = "mono" if v["ch"] == 1 else "stereo"
        out.append(f"### Variant {idx} ({v['code']}): {v['rate']} Hz {chans}, {v['kbps']:.3f} kbit/s")
        out.append("")
        for cat in CATEGORIES:
            present = [c for c in CODECS if (idx, cat, c) in agg]
            if not present:
                continue
            out.append(f"{cat.capitalize()}:")
            out.append("")
            out.append("| codec | setting | mean NMR dB | audible frames % | seg. SNR dB | measured kbit/s |")
            out.append("|---|---|---:|---:|---:|---:|")
            for c in present:
                a = agg[(idx, cat, c)]
                if not a["ok"]:
                    out.append(f"| {NAMES[c]} | {a['setting']} | cannot run: {a['note']} | | | |")
                    continue
                partial = "" if a["n"] == a["files"] else f" ({a['n']} of {a['files']} files)"
                out.append(f"| {NAMES[c]}{partial} | {a['setting']} | {fmt(a['nmr'])} | {fmt(a['audible'], 1)} "
                           f"| {fmt(a['segsnr'])} | {fmt(a['kbps'], 2)} |")
            out.append("")


def summary(variants, agg, out):
    out.append("### Summary: qar against Opus and the best peer (mean NMR dB, lower is better)")
    out.append("")
    out.append("| variant | rate / ch / kbit/s | speech qar | speech Opus | speech best peer | "
               "music qar | music Opus | music best peer |")
    out.append("|---|---|---:|---:|---|---:|---:|---|")
    gaps = []
    for idx in sorted(variants):
        v = variants[idx]
        cells = [f"{idx} ({v['code']})", f"{v['rate']} / {v['ch']} / {v['kbps']:.1f}"]
        for cat in CATEGORIES:
            q = agg.get((idx, cat, "qar"))
            o = agg.get((idx, cat, "opus"))
            peers = [(agg[(idx, cat, c)]["nmr"], c) for c in CODECS[1:]
                     if (idx, cat, c) in agg and agg[(idx, cat, c)]["ok"] and agg[(idx, cat, c)]["nmr"] is not None]
            best = min(peers) if peers else None
            qn = q["nmr"] if q and q["ok"] else None
            on = o["nmr"] if o and o["ok"] else None
            cells.append(fmt(qn))
            cells.append(fmt(on))
            cells.append(f"{NAMES[best[1]]} {best[0]:.2f}" if best else "n/a")
            if qn is not None and on is not None:
                gaps.append((qn - on, idx, cat))
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    if gaps:
        out.append("Gap to Opus (qar NMR minus Opus NMR, dB; negative means qar is better), closest first:")
        out.append("")
        out.append("| variant | category | gap dB |")
        out.append("|---|---|---:|")
        for g, idx, cat in sorted(gaps):
            out.append(f"| {idx} ({variants[idx]['code']}) | {cat} | {g:+.2f} |")
        out.append("")


def before_after(variants, agg, before, out):
    out.append("### qar before and after (mean NMR dB, lower is better)")
    out.append("")
    out.append("| variant | speech before | speech after | change | music before | music after | change |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for idx in sorted(variants):
        cells = [f"{idx} ({variants[idx]['code']})"]
        for cat in CATEGORIES:
            b = before.get((idx, cat, "qar"))
            a = agg.get((idx, cat, "qar"))
            bn = b["nmr"] if b and b["ok"] else None
            an = a["nmr"] if a and a["ok"] else None
            cells += [fmt(bn), fmt(an), f"{an - bn:+.2f}" if bn is not None and an is not None else "n/a"]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--results", required=True)
    p.add_argument("--settings", required=True)
    p.add_argument("--label", default="qar quality report")
    p.add_argument("--excerpt", default="full")
    p.add_argument("--markdown")
    p.add_argument("--before", help="results.tsv of an earlier run: adds a table of qar's change")
    args = p.parse_args()
    variants, rows = load(args.results, args.settings)
    agg = aggregate(rows)
    files = sorted({(r["cat"], r["name"]) for r in rows})
    out = [f"## {args.label}", ""]
    excerpt = "whole files" if args.excerpt == "full" else f"first {args.excerpt} s of each file"
    out.append(f"Validation part of the development corpus: "
               f"{sum(1 for c, _ in files if c == 'speech')} speech and "
               f"{sum(1 for c, _ in files if c == 'music')} music files, {excerpt}. "
               "Figures are means over the files; the bit rate is measured from the coded file sizes.")
    out.append("")
    summary(variants, agg, out)
    if args.before:
        _, before_rows = load(args.before, args.settings)
        before_after(variants, agg, aggregate(before_rows), out)
    variant_tables(variants, agg, out)
    text = "\n".join(out) + "\n"
    sys.stdout.write(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
