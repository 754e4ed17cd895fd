# Pairings of bench/seriesfile: the verifier against reading the same files.
rules += [
    (r"^BM_VerifySeriesFile", "BM_ReadSeriesFiles/real_time", "bytes_per_second", "read speed"),
]
