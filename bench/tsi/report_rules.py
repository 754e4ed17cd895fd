# Pairings of bench/tsi: log entry encoding and decoding against the CRC-32
# of the same bytes (zlib and ISA-L), cache hits against
# std::unordered_map::find of the same triples.
rules += [
    (r"^BM_LogEntry(Encode|Decode)$", "BM_LogEntryZlibCrc32", "bytes_per_second", "zlib crc32 of the bytes"),
    (r"^BM_LogEntry(Encode|Decode)$", "BM_LogEntryIsalCrc32", "bytes_per_second", "ISA-L crc32 of the bytes"),
    (r"^BM_TagValueCacheGet$", "BM_TagValueUnorderedMapFind", "items_per_second", "std::unordered_map::find"),
]
# Tag blocks: value lookups against std::unordered_map::find of the same
# key and value, encoding against memcpy of the block's bytes.
rules += [
    (r"^BM_TagBlockValueLookup$", "BM_TagBlockUnorderedMapFind", "items_per_second", "std::unordered_map::find"),
    (r"^BM_TagBlockEncode$", "BM_TagBlockMemcpy", "bytes_per_second", "memcpy of the block"),
]
# Log files: adding series against std::unordered_map insertion of the same
# keys, replay against the CRC-32 of the same bytes.
rules += [
    (r"^BM_LogFileAddSeriesList/", "BM_LogFileUnorderedMapInsert/1000000/iterations:1", "items_per_second",
     "std::unordered_map insertion"),
    (r"^BM_LogFileReplay$", "BM_LogFileCrc32", "bytes_per_second", "ISA-L crc32 of the bytes"),
    (r"^BM_LogFileCompactTo$", "BM_LogFileCompactToWriteBytes", "bytes_per_second",
     "writing the same bytes through a 128 KiB buffer"),
]
# Partitions: a lookup through the partition against the same lookup on a
# file set retained once.
rules += [
    (r"^BM_PartitionMeasurementExists$", "BM_PartitionFileSetMeasurement", "items_per_second",
     "Measurement on a retained file set"),
]
# Partition writes with rotations and compactions running against the log
# file's AddSeriesList alone on the same batches.
rules += [
    (r"^BM_PartitionCreateSeriesList/", "BM_PartitionLogFileAddSeriesList/200000/iterations:3/manual_time",
     "items_per_second",
     "the log file's AddSeriesList alone"),
]
