# Pairings of bench/reporttsi: the cardinality records of one shard next to
# CRoaring's add_many of the same IDs, and the summary's cross-shard union
# next to CRoaring's or_many of the same bitmaps.
rules.append((r"^BM_CardinalityAdd$", "BM_CRoaringAddMany", "items_per_second", "CRoaring add_many"))
rules.append((r"^BM_SummaryUnite$", "BM_CRoaringOrMany", "items_per_second", "CRoaring or_many"))
