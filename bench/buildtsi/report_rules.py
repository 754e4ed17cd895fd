# Pairings of bench/buildtsi: keys indexed against a bare walk over the keys.
rules += [
    (r"^BM_IndexTSMFile", "BM_KeyAtWalk/real_time", "items_per_second", "KeyAt walk"),
]
# Whole buildtsi runs (bench/commands/commands.py): keys per second against
# verify -dir of the same files and against one worker, peak memory against
# the TSM data, and the run with its WAL against the same without it.
rules += [
    (r"^CMD_buildtsi/concurrency:15$", "CMD_verify_dir_buildtsi_data", "items_per_second", "verify -dir of the same files"),
    (r"^CMD_buildtsi/concurrency:15$", "CMD_buildtsi/concurrency:1", "items_per_second", "the same with -concurrency 1"),
    (r"^CMD_buildtsi/concurrency:(1|15)$", "CMD_buildtsi_tsm_data", "MiB", "peak RSS against the TSM data"),
    (r"^CMD_buildtsi_wal$", "CMD_buildtsi_nowal", "seconds", "the same without -wal, time"),
    (r"^CMD_buildtsi_wal$", "CMD_buildtsi_nowal", "MiB", "the same without -wal, peak RSS"),
]
