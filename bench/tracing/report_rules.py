# Trace encoding and decoding next to the generated classes of the same
# schema on the same trace.
rules.append((r"^BM_WireMarshal$", "BM_GeneratedSerialize", "bytes_per_second", "generated classes, serialize"))
rules.append((r"^BM_WireUnmarshal$", "BM_GeneratedParse", "bytes_per_second", "generated classes, parse"))
