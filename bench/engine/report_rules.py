# Pairings of bench/engine: the cursor reads next to decoding the same blocks
# alone, and the array cursor next to memcpy of the same values.
rules.append((r"^BM_(Value|Array)Cursor/", "BM_CursorDecodeArrayBlock", "items_per_second", "DecodeArrayBlock of the blocks"))
rules.append((r"^BM_ArrayCursor/", "BM_CursorMemcpy", "items_per_second", "memcpy of the values"))
# Point writes next to the cache's and the WAL's WriteMulti of the same values.
rules.append((r"^BM_WritePoints/real_time$", "BM_WritePointsCacheWriteMulti/real_time", "items_per_second",
              "cache WriteMulti of the values"))
rules.append((r"^BM_WritePoints/real_time$", "BM_WritePointsWALWriteMulti/real_time", "items_per_second",
              "WAL WriteMulti of the values"))
