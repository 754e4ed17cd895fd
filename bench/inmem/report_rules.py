# Pairings of bench/inmem: the ID-list merges next to the standard library's
# set algorithms on the same lists, mark-plus-evict next to repeated Reject,
# a two-term AND condition next to the Intersect of its value lists, and tag
# sets next to the group keys alone.
for op, std in (("Intersect", "Intersection"), ("Union", "Union"), ("Reject", "Difference")):
    rules.append((rf"^BM_SeriesIDs{op}$", f"BM_StdSet{std}", "items_per_second", f"std::set_{std.lower()}"))
rules.append((r"^BM_MarkEvict$", "BM_RepeatedReject", "items_per_second", "repeated Reject"))
rules.append((r"^BM_WalkWhereAnd$", "BM_IntersectValueLists", "items_per_second", "Intersect of the two value lists"))
rules.append((r"^BM_TagSets$", "BM_MakeTagsKeyLoop", "items_per_second", "MakeTagsKey over the same tags"))
# The database-wide index: creating series (new, then existing; 1 and 8
# threads) next to inserting the same keys into a std::unordered_map, and the
# resident memory per series next to Bytes() per series.
for kind in ("New", "Existing"):
    rules.append((rf"^BM_CreateSeries{kind}/\d+/real_time$", "BM_UnorderedMapInsertKeys", "items_per_second",
                  "std::unordered_map insert of the keys"))
rules.append((r"^BM_IndexRSSPerSeries", "BM_IndexBytesPerSeries/iterations:1", "bytes_per_series", "Bytes() per series"))
# Tag values of two keys under a condition next to a plain loop over the
# series' tags; the series-ID iterator next to std::sort of the keys; a
# measurement's rebuild next to building it afresh.
rules.append((r"^BM_TagKeyValuesByExpr$", "BM_TagKeyValuesLoop", "items_per_second", "a loop over the series' tags"))
rules.append((r"^BM_SeriesIDIteratorWalk$", "BM_StdSortKeys", "items_per_second", "std::sort of the keys"))
rules.append((r"^BM_MeasurementRebuild/iterations:3$", "BM_MeasurementAddSeriesAfresh/iterations:3", "items_per_second",
              "AddSeries afresh"))
