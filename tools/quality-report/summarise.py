#!/usr/bin/env python3
"""Tables of the quality report from the result lines written by run-one.sh.

One table per variant and category (speech, music): rows are the codecs (qar in its tuned
and its reference profile, then the peers), columns the means over the validation files of
the NMR, the share of audible frames, the segmental SNR, the standard measures where they
were run (PESQ for speech, PEAQ for music at 22.05 and 44.1 kHz, ViSQOL) and the bit rate
measured from the coded file sizes (all bits over all seconds). The hard cases are rows of
their own, one per file. Then summaries: both profiles against Opus and the best peer.
Python standard library only.
"""
import argparse
import json
import sys

CODECS = ["qar", "qarref", "opus", "vorbis", "mp3", "speex"]
PEERS = ["opus", "vorbis", "mp3", "speex"]
NAMES = {"qar": "qar tuned", "qarref": "qar reference", "opus": "Opus", "vorbis": "Vorbis", "mp3": "MP3",
         "speex": "Speex"}
CATEGORIES = ["speech", "music"]
# Standard measures: JSON key, column heading.
MEASURES = [("pesq", "PESQ"), ("peaq_odg", "PEAQ ODG"), ("visqol", "ViSQOL")]


def fmt(x, digits=2):
    return "n/a" if x is None else f"{x:.{digits}f}"


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def is_speech(cat, name):
    return cat == "speech" or (cat == "hard" and "speech" in name)


def standard_measures(text, cat, name):
    """PESQ (wide band, or narrow band for 8 kHz references), PEAQ ODG and ViSQOL (speech
    mode for speech, audio mode otherwise) from the metrics script's JSON; None where absent."""
    if not text:
        return {}
    try:
        d = json.loads(text)
    except ValueError:
        return {}
    speech = is_speech(cat, name)
    # The metrics script gives both forms for 8 kHz references; narrow band is the one made for them.
    narrow = d.get("rate") == 8000 and d.get("pesq_nb") is not None
    pesq = d.get("pesq_nb") if narrow or d.get("pesq_wb") is None else d.get("pesq_wb")
    return dict(pesq=pesq if speech else None, peaq_odg=None if speech else d.get("peaq_odg"),
                visqol=d.get("visqol_speech") if speech else d.get("visqol_audio"))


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
            std = standard_measures(parts[9] if len(parts) > 9 else "", cat, name)
            rows.append(dict(idx=int(idx), cat=cat, name=name, codec=codec, setting=setting,
                             bytes=int(nbytes), dur=float(dur), fig=fig, note=note, std=std))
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
            **{key: mean(r["std"].get(key) for r in ok) for key, _ in MEASURES},
            # files a measure came out for (a tool that fails or times out gives none)
            counts={key: sum(1 for r in ok if r["std"].get(key) is not None) for key, _ in MEASURES},
        )
    return out


def fmt_measure(a, key):
    """A standard measure's mean, marked * when it covers fewer files than the NMR."""
    v = a.get(key)
    if v is None:
        return "n/a"
    return fmt(v) + ("*" if a["counts"][key] < a["n"] else "")


def measure_cells(a):
    return " | ".join(fmt_measure(a, key) for key, _ in MEASURES)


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
            heads = " | ".join(h for _, h in MEASURES)
            out.append(f"| codec | setting | mean NMR dB | audible frames % | seg. SNR dB | {heads} | measured kbit/s |")
            out.append("|---|---|---:|---:|---:|" + "---:|" * len(MEASURES) + "---:|")
            for c in present:
                a = agg[(idx, cat, c)]
                if not a["ok"]:
                    out.append(f"| {NAMES[c]} | {a['setting']} | cannot run: {a['note']} |" + " |" * (3 + len(MEASURES)))
                    continue
                partial = "" if a["n"] == a["files"] else f" ({a['n']} of {a['files']} files)"
                out.append(f"| {NAMES[c]}{partial} | {a['setting']} | {fmt(a['nmr'])} | {fmt(a['audible'], 1)} "
                           f"| {fmt(a['segsnr'])} | {measure_cells(a)} | {fmt(a['kbps'], 2)} |")
            out.append("")


def summary(variants, agg, out):
    for cat in CATEGORIES:
        keys = [k for k, _ in MEASURES if any(agg[x].get(k) is not None for x in agg if x[1] == cat and agg[x]["ok"])]
        out.append(f"### Summary, {cat}: qar's profiles against Opus and the best peer by NMR "
                   "(mean NMR dB, lower is better" + (f"; {', '.join(h for k, h in MEASURES if k in keys)} "
                                                      "higher is better" if keys else "") + ")")
        out.append("")
        cols = ["qar tuned", "qar reference", "Opus", "best peer"]
        head = ["variant", "rate / ch / kbit/s"] + [f"{c} NMR" for c in cols]
        for k, h in MEASURES:
            if k in keys:
                head += [f"tuned {h}", f"reference {h}", f"Opus {h}"]
        out.append("| " + " | ".join(head) + " |")
        out.append("|---|---|" + "---:|" * (len(head) - 2))
        for idx in sorted(variants):
            v = variants[idx]
            get = lambda c, key="nmr": (agg[(idx, cat, c)].get(key) if (idx, cat, c) in agg and agg[(idx, cat, c)]["ok"]
                                        else None)
            if all(get(c) is None for c in CODECS):
                continue
            peers = [(get(c), c) for c in PEERS if get(c) is not None]
            best = min(peers) if peers else None
            cells = [f"{idx} ({v['code']})", f"{v['rate']} / {v['ch']} / {v['kbps']:.1f}", fmt(get("qar")),
                     fmt(get("qarref")), fmt(get("opus")), f"{NAMES[best[1]]} {best[0]:.2f}" if best else "n/a"]
            for k, _ in MEASURES:
                if k in keys:
                    cells += [fmt_measure(agg[(idx, cat, c)], k) if get(c) is not None else "n/a"
                              for c in ("qar", "qarref", "opus")]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    out.append("A * marks a standard measure that covers fewer files than the NMR (its tool failed or "
               "timed out on the others).")
    out.append("")
    gaps = []
    for idx in sorted(variants):
        for cat in CATEGORIES:
            q, r, o = (agg.get((idx, cat, c)) for c in ("qar", "qarref", "opus"))
            if q and o and q["ok"] and o["ok"] and q["nmr"] is not None and o["nmr"] is not None:
                ref_gap = r["nmr"] - o["nmr"] if r and r["ok"] and r["nmr"] is not None else None
                gaps.append((q["nmr"] - o["nmr"], ref_gap, idx, cat))
    if gaps:
        out.append("Gap to Opus (qar NMR minus Opus NMR, dB; negative means qar is better), closest first:")
        out.append("")
        out.append("| variant | category | tuned gap dB | reference gap dB |")
        out.append("|---|---|---:|---:|")
        for g, rg, idx, cat in sorted(gaps):
            out.append(f"| {idx} ({variants[idx]['code']}) | {cat} | {g:+.2f} | "
                       f"{'n/a' if rg is None else f'{rg:+.2f}'} |")
        out.append("")


def hard_cases(variants, rows, out):
    """One row per hard-case file, variant and codec."""
    hard = [r for r in rows if r["cat"] == "hard"]
    if not hard:
        return
    out.append("### Hard cases (one file each; NMR dB lower is better, the standard measures higher)")
    out.append("")
    heads = " | ".join(h for _, h in MEASURES)
    out.append(f"| file | variant | codec | NMR dB | audible frames % | {heads} |")
    out.append("|---|---|---|---:|---:|" + "---:|" * len(MEASURES))
    order = {c: i for i, c in enumerate(CODECS)}
    for r in sorted(hard, key=lambda r: (r["name"], r["idx"], order.get(r["codec"], 99))):
        if r["fig"] is None:
            out.append(f"| {r['name']} | {r['idx']} | {NAMES.get(r['codec'], r['codec'])} | cannot run: {r['note']} |"
                       + " |" * (1 + len(MEASURES)))
            continue
        std = " | ".join(fmt(r["std"].get(k)) for k, _ in MEASURES)
        out.append(f"| {r['name']} | {r['idx']} ({variants[r['idx']]['code']}) | {NAMES.get(r['codec'], r['codec'])} "
                   f"| {fmt(r['fig'].get('nmr_db'))} | {fmt(r['fig'].get('audible_frames_percent'), 1)} | {std} |")
    out.append("")


def before_after(variants, agg, before, out):
    out.append("### qar (tuned) before and after (mean NMR dB, lower is better)")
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
    hard_cases(variants, rows, out)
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
