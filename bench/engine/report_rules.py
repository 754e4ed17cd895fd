# Pairings of bench/engine: the cursor reads next to decoding the same blocks
# alone, and the array cursor next to memcpy of the same values.
rules.append((r"^BM_(Value|Array)Cursor/", "BM_CursorDecodeArrayBlock", "items_per_second", "DecodeArrayBlock of the blocks"))
rules.append((r"^BM_ArrayCursor/", "BM_CursorMemcpy", "items_per_second", "memcpy of the values"))
# A series iterator with its auxiliary and condition cursors next to the bare
# value cursor over the same key.
rules.append((r"^BM_SeriesIterator/", "BM_ValueCursor/asc:1", "items_per_second", "the bare value cursor"))
# Backup next to reading the same files whole.
rules.append((r"^BM_Backup$", "BM_BackupReadFiles", "bytes_per_second", "read speed of the same files"))
# Point writes next to the cache's and the WAL's WriteMulti of the same values.
rules.append((r"^BM_WritePoints/real_time$", "BM_WritePointsCacheWriteMulti/real_time", "items_per_second",
              "cache WriteMulti of the values"))
rules.append((r"^BM_WritePoints/real_time$", "BM_WritePointsWALWriteMulti/real_time", "items_per_second",
              "WAL WriteMulti of the values"))
# 200 batches into a fresh engine, WAL synced per write, next to write(2) and
# fsync of the WAL frames those batches make.
rules.append((r"^BM_WriteFreshEngine/sync:1/real_time$", "BM_WriteFreshEngineFrames/real_time", "items_per_second",
              "write(2) + fsync of the same WAL frames"))
# CreateIterator over 100,000 series with P workers next to one worker.
rules.append((r"^BM_CreateIterator/workers:0/real_time$", "BM_CreateIterator/workers:1/real_time", "items_per_second",
              "the same build on one thread"))
# A delete of 10,000 series over 1M index keys next to a plain walk of the keys.
rules.append((r"^BM_DeleteSeriesRange/real_time$", "BM_WalkIndexKeys/real_time", "items_per_second",
              "a plain walk of the same index keys"))
