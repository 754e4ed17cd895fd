# Pairings of bench/tsi_index: merging index files and writing the output
# against writing the same number of bytes; one value's series merged over
# several files against CRoaring's many-way union of the same bitmaps;
# opening a large index file against reading its bytes; a file set's
# tombstone-masked value series against CRoaring's andnot and or of the
# same bitmaps; the index's runs, batch creation and tag-value answers.
rules += [
    (r"^BM_IndexFilesCompactTo$", "BM_IndexFilesWriteSameBytes", "bytes_per_second", "writing the same bytes"),
    (r"^BM_IndexFilesValueSeries/(\d+)$", r"BM_CRoaringOrMany/\1", "items_per_second", "roaring_bitmap_or_many"),
    (r"^BM_IndexFileOpen$", "BM_IndexFileRead", "bytes_per_second", "reading the file"),
    (r"^BM_FileSetTagValueSeries/(\d+)$", r"BM_CRoaringAndNotOr/\1", "items_per_second",
     "roaring_bitmap_andnot and _or"),
    # The index: one run over its partitions against asking them in a loop;
    # batch creation against the series file's; a tag value's series, cached
    # and merged, against CRoaring's or of the partitions' bitmaps.
    (r"^BM_IndexFanOut$", "BM_IndexPartitionsLoop", "items_per_second", "the partitions asked in a loop"),
    (r"^BM_IndexCreateSeriesList/(\d+)/iterations:1/real_time$", r"BM_SeriesFileCreateSeriesList/\1/iterations:1/real_time",
     "items_per_second", "the series file's batch creation"),
    (r"^BM_IndexTagValueSeries(CacheHit|Merged)$", "BM_CRoaringOrOfPartitions", "items_per_second",
     "roaring_bitmap_or_many of the partitions' sets"),
]
