# Pairings of bench/series: segment walks against memcpy of the segment, key
# encoding and index builds against XXH64 of the keys, index lookups against
# std::unordered_map::find of the same keys.
rules += [
    (r"^BM_SeriesSegmentWalk", "BM_SeriesSegmentMemcpy", "bytes_per_second", "memcpy of the segment"),
    (r"^BM_SeriesKeyAppendParse/", "BM_SeriesKeyXXH64/10000", "bytes_per_second", "XXH64 of the keys"),
    (r"^BM_SeriesIndexBuild", "BM_SeriesIndexKeysXXH64", "items_per_second", "XXH64 of the keys"),
    (r"^BM_SeriesIndexFind(File|Memory)", "BM_SeriesIndexUnorderedMapFind", "items_per_second",
     "std::unordered_map::find"),
]
