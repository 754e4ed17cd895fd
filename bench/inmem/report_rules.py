# Pairings of bench/inmem: the ID-list merges next to the standard library's
# set algorithms on the same lists, mark-plus-evict next to repeated Reject,
# a two-term AND condition next to the Intersect of its value lists, and tag
# sets next to the group keys alone.
for op, std in (("Intersect", "Intersection"), ("Union", "Union"), ("Reject", "Difference")):
    rules.append((rf"^BM_SeriesIDs{op}$", f"BM_StdSet{std}", "items_per_second", f"std::set_{std.lower()}"))
rules.append((r"^BM_MarkEvict$", "BM_RepeatedReject", "items_per_second", "repeated Reject"))
rules.append((r"^BM_WalkWhereAnd$", "BM_IntersectValueLists", "items_per_second", "Intersect of the two value lists"))
rules.append((r"^BM_TagSets$", "BM_MakeTagsKeyLoop", "items_per_second", "MakeTagsKey over the same tags"))
