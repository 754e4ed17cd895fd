# Pairings of the index-side commands of bench/commands/commands.py: each
# figure next to the cat or cp of the files it reads, measured beside it.
rules += [
    (r"^CMD_reporttsi$", "CMD_reporttsi_cat", "bytes_per_second", "cat of the index and series files"),
    (r"^CMD_dumptsi_summaries$", "CMD_dumptsi_summaries_cat", "bytes_per_second", "cat of the shard's index and series files"),
    (r"^CMD_dumptsi_series$", "CMD_dumptsi_series_cat", "bytes_per_second", "cat of the shard's index and series files"),
    (r"^CMD_dumptsi_tag_value_series$", "CMD_dumptsi_tag_value_series_cat", "bytes_per_second",
     "cat of the shard's index and series files"),
    (r"^CMD_compact_series_file$", "CMD_compact_series_file_cp", "bytes_per_second", "cp of the series file"),
]
