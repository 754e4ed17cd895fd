# Pairings of bench/dumptsi: the series listing against a bare walk of the
# series file's keys.
rules += [
    (r"^BM_DumpTSISeries", "BM_WalkSeriesKeys/real_time", "items_per_second", "series key walk"),
]
