# Pairings of bench/tsi: log entry encoding and decoding against the CRC-32
# of the same bytes (zlib and ISA-L), cache hits against
# std::unordered_map::find of the same triples.
rules += [
    (r"^BM_LogEntry(Encode|Decode)$", "BM_LogEntryZlibCrc32", "bytes_per_second", "zlib crc32 of the bytes"),
    (r"^BM_LogEntry(Encode|Decode)$", "BM_LogEntryIsalCrc32", "bytes_per_second", "ISA-L crc32 of the bytes"),
    (r"^BM_TagValueCacheGet$", "BM_TagValueUnorderedMapFind", "items_per_second", "std::unordered_map::find"),
]
