# Pairings of bench/roaring's figures for bench/report.py: each figure next
# to CRoaring's on the same values, and next to memcpy where it copies.
# The bitmap-container combinations, also next to memcpy of their words.
for op in ("And", "Or", "AndNot", "Xor", "AndCardinality", "OrCardinality"):
    rules.append((rf"^BM_BitmapContainer{op}$", "BM_Memcpy8KiB", "bytes_per_second", "memcpy of 8 KiB"))
    rules.append((rf"^BM_BitmapContainer{op}$", f"BM_CRoaringBitmapContainer{op}", "bytes_per_second", "CRoaring"))
for op in ("Union", "Intersection"):
    rules.append((rf"^BM_Array{op}$", f"BM_CRoaringArray{op}", "items_per_second", "CRoaring"))
for op in ("Union", "Intersection", "BitmapOr", "BitmapAnd", "ArrayOr", "ArrayAnd", "Iterate", "IterateMany",
           "UnionInPlace", "BitmapOrInPlace", "ArrayOrInPlace", "FewOrInPlace"):
    rules.append((rf"^BM_Run{op}$", f"BM_CRoaringRun{op}", "items_per_second", "CRoaring"))
# Whole bitmaps (the argument picks the sparse, dense or runny sets).
rules.append((r"^BM_BitmapAddAscending$", "BM_CRoaringAddAscending", "items_per_second", "CRoaring"))
rules.append((r"^BM_BitmapAddAscending$", "BM_VectorPushBack", "items_per_second", "std::vector::push_back"))
rules.append((r"^BM_BitmapAddManyAscending$", "BM_CRoaringAddManyAscending", "items_per_second", "CRoaring"))
rules.append((r"^BM_BitmapOrInPlaceRuns$", "BM_CRoaringOrInPlaceRuns", "items_per_second", "CRoaring"))
rules.append((r"^BM_BitmapAddManyAscending$", "BM_VectorPushBack", "items_per_second", "std::vector::push_back"))
for kind in ("0", "1", "2"):
    for op in ("Contains", "And", "AndNot", "Or", "Xor", "ToArray", "Iterate"):
        rules.append((rf"^BM_Bitmap{op}/{kind}$", f"BM_CRoaring{op}/{kind}", "items_per_second", "CRoaring"))
    for op in ("ToArray", "Iterate"):
        rules.append((rf"^BM_Bitmap{op}/{kind}$", f"BM_MemcpyValues/{kind}", "items_per_second", "memcpy of the values"))
# The portable byte form.
rules.append((r"^BM_RoaringWriteTo$", "BM_RoaringMemcpy", "bytes_per_second", "memcpy of the bytes"))
rules.append((r"^BM_RoaringWriteTo$", "BM_CRoaringPortableSerialize", "bytes_per_second", "CRoaring"))
rules.append((r"^BM_RoaringReadFrom$", "BM_RoaringMemcpy", "bytes_per_second", "memcpy of the bytes"))
rules.append((r"^BM_RoaringReadFrom$", "BM_CRoaringPortableDeserialize", "bytes_per_second", "CRoaring"))
for kind in ("0", "1"):
    rules.append((rf"^BM_RoaringFromBuffer/{kind}$", f"BM_RoaringHeaderWalk/{kind}", "items_per_second",
                  "the header alone"))
# Series-ID sets.
for n in ("2", "10", "100", "1000"):
    rules.append((rf"^BM_SeriesIDSetMerge/{n}$", f"BM_CRoaringOrMany/{n}", "items_per_second", "CRoaring or_many"))
for t in ("1", "8"):
    rules.append((rf"^BM_SeriesIDSetContains/real_time/threads:{t}$", f"BM_BitmapContainsUnlocked/real_time/threads:{t}",
                  "items_per_second", "Bitmap::Contains without a lock"))
