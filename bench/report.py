#!/usr/bin/env python3
# Prints the table of bench/run from the JSON results in a directory: each
# figure, the baseline it is compared with and the ratio figure / baseline.
#   bench/report.py BUILD_DIR/bench-results
import glob, json, os, re, sys

out = sys.argv[1]
results = {}
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    try:
        data = json.load(open(path))
    except ValueError:
        continue
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        results[b["name"]] = b

def rate(b, unit):
    return b.get(unit)

# figure pattern, baseline, unit, what the baseline is
rules = [
    (r"^Decode(Typed|Array)?Block/", "BM_MemcpyPoints/1000", "items_per_second", "memcpy of the decoded points"),
    (r"^Encode(Typed|Array)?Block/", "BM_MemcpyPoints/1000", "items_per_second", "memcpy of the points"),
    (r"^BM_(TimeArrayDecodeAll|TimeDecoder|IntegerArrayDecodeAll|IntegerDecoder)/", "BM_MemcpyDecodedColumn",
     "bytes_per_second", "memcpy of the decoded column"),
    (r"^BM_Float(ArrayDecodeAll|DecoderStreaming)/", "BM_FloatMemcpy", "items_per_second", "memcpy of the floats"),
    (r"^BM_BooleanArrayDecodeAll", "BM_BooleanCopy", "items_per_second", "copy of the booleans"),
    (r"^BM_SegmentRead", "BM_SnappyUncompress", "bytes_per_second", "snappy uncompress"),
    (r"^BM_SegmentRead", "BM_ReadFile", "bytes_per_second", "read speed"),
    (r"^BM_OpenIndex", "BM_ReadFile", "bytes_per_second", "read speed"),
    (r"^BM_(BlockIterator|ReadAll)", "BM_ReadFile", "bytes_per_second", "read speed"),
    (r"^BM_(WalkVersion4|CommitMember)", "BM_ZlibInflate", "bytes_per_second", "zlib inflate"),
    (r"^BM_StringSnappy|^BM_SnappyRaw", "BM_SnappyUncompress", "bytes_per_second", "snappy uncompress"),
    # Whole commands over generated data (bench/commands/commands.py).
    (r"^CMD_verify$", "CMD_cat", "bytes_per_second", "cat of the same files"),
    (r"^CMD_export$", "CMD_cp", "bytes_per_second", "cp of the same text"),
    (r"^CMD_export_compress$", "CMD_zlib_deflate", "bytes_per_second", "zlib deflate of the text, one core"),
]
# The string codec's figures go against the memcpy of the same strings.
for size in ("8", "64"):
    rules.append((rf"^BM_String(ArrayDecodeAll|DecoderStreaming)/{size}$", f"BM_StringMemcpy/{size}",
                  "bytes_per_second", "memcpy of the strings"))
baselines = {r[1] for r in rules}

def fmt(v, unit):
    suffix = "B/s" if unit == "bytes_per_second" else "/s"
    for scale, p in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= scale:
            return f"{v / scale:.1f} {p}{suffix}"
    return f"{v:.1f} {suffix}"

rows = []
for name, b in results.items():
    matched = False
    for pattern, base, unit, what in rules:
        if re.search(pattern, name) and base in results and rate(b, unit) and rate(results[base], unit):
            r = rate(b, unit) / rate(results[base], unit)
            rows.append((name, fmt(rate(b, unit), unit), what, fmt(rate(results[base], unit), unit), f"{r:.3f}"))
            matched = True
    if matched or name in baselines:
        continue
    # No baseline of its own: the figure alone.
    unit = "bytes_per_second" if b.get("bytes_per_second") else "items_per_second" if b.get("items_per_second") else None
    if unit:
        rows.append((name, fmt(b[unit], unit), "-", "-", "-"))
    else:
        rows.append((name, f"{b['real_time']:.3g} {b['time_unit']}", "-", "-", "-"))

# The baselines themselves.
for base in sorted(baselines):
    if base in results:
        b = results[base]
        unit = "bytes_per_second" if b.get("bytes_per_second") else "items_per_second"
        rows.append((base, fmt(b[unit], unit), "(baseline)", "", ""))

tamsel = os.path.join(out, "tamsel.txt")
if os.path.exists(tamsel):
    figures = {}
    for line in open(tamsel):
        m = re.match(r"^(.*?)\s+([\d.]+) s\s+([\d.]+) MB/s", line)
        if m:
            figures[m.group(1).strip()] = float(m.group(3)) * 1e6
    base = figures.get("JSON.parse in node")
    for label in ("aggregate plain", "aggregate gzip", "reader alone (plain)", "reader alone (gzip)"):
        if label in figures and base:
            rows.append((f"tamsel {label}", fmt(figures[label], "bytes_per_second"), "JSON.parse in node",
                         fmt(base, "bytes_per_second"), f"{figures[label] / base:.3f}"))

head = ("benchmark", "figure", "baseline", "baseline figure", "ratio")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
for r in [head] + rows:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
