# Pairings of bench/inmem: the ID-list merges next to the standard library's
# set algorithms on the same lists, and mark-plus-evict next to repeated Reject.
for op, std in (("Intersect", "Intersection"), ("Union", "Union"), ("Reject", "Difference")):
    rules.append((rf"^BM_SeriesIDs{op}$", f"BM_StdSet{std}", "items_per_second", f"std::set_{std.lower()}"))
rules.append((r"^BM_MarkEvict$", "BM_RepeatedReject", "items_per_second", "repeated Reject"))
