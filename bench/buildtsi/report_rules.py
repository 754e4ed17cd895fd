# Pairings of bench/buildtsi: keys indexed against a bare walk over the keys.
rules += [
    (r"^BM_IndexTSMFile", "BM_KeyAtWalk/real_time", "items_per_second", "KeyAt walk"),
]
