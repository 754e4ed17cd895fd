# Pairings of bench/shard's figures for bench/report.py.
# Batch creation, of new and of existing keys, next to XXH64 plus
# std::unordered_map insertion of the same keys, in wall time (the batch runs
# on the worker pool).
for n in ("10000", "1000000"):
    for kind in ("New", "Existing"):
        rules.append((rf"^BM_CreateSeries{kind}/{n}/real_time$", f"BM_HashMapInsert/{n}/real_time", "items_per_second",
                      "XXH64 + std::unordered_map insert"))
# Set-backed stream combinations next to CRoaring's on the same IDs.
for op, theirs in (("Intersect", "And"), ("Union", "Or"), ("Difference", "AndNot")):
    rules.append((rf"^BM_SeriesIDSet{op}$", f"BM_CRoaring{theirs}", "items_per_second", "CRoaring"))
# Series by a tag condition over 1M series next to CRoaring's andnot and and
# of the same sets, without and with a walk of the result.
rules.append((r"^BM_SeriesByExprBuild$", "BM_CRoaringAndAndNot", "items_per_second", "CRoaring andnot + and"))
rules.append((r"^BM_SeriesByExprWalk$", "BM_CRoaringAndAndNotIterate", "items_per_second",
              "CRoaring andnot + and + iterate"))
# Tag sets of a 1M-series measurement next to parsing the same keys.
rules.append((r"^BM_TagSets$", "BM_ParseSeriesKeyLoop", "items_per_second", "ParseSeriesKeyInto loop"))
