#!/usr/bin/env bash
# Runs vorn_inspect on a small generated example: a sample storage directory
# (three shards of TSM files with tombstones, and each database's series
# file) written by vorn_sampledata into the build directory, then verify,
# verify-tombstone, dumptsm, verify-seriesfile, buildtsi, dumptsi and
# reporttsi on it. Then the tamsel add-on aggregates a heap snapshot that a
# small node program writes of itself (scripts/demo_tamsel.js).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/cmd/vorn_inspect/vorn_inspect"
sample="$build/demo-sample"
rm -rf "$sample"
"$build/cmd/vorn_inspect/sampledata/vorn_sampledata" -series -wal "$sample"
run() {
  echo
  echo "\$ vorn_inspect $*"
  "$bin" "$@"
}
"$bin" help
run verify -dir "$sample"
run verify -dir "$sample" -check-utf8
run verify-tombstone -path "$sample/data" -vv
run dumptsm -blocks "$sample/data/sensors/default/1/000000001-000000001.tsm"
run verify-seriesfile -dir "$sample/data" -v
# buildtsi asks root to confirm; the demonstration answers yes.
echo
echo "\$ vorn_inspect buildtsi -datadir $sample/data -waldir $sample/wal -concurrency 2"
echo y | "$bin" buildtsi -datadir "$sample/data" -waldir "$sample/wal" -concurrency 2
echo
echo "\$ vorn_inspect buildtsi -datadir $sample/data -waldir $sample/wal -compact-series-file -concurrency 1"
echo y | "$bin" buildtsi -datadir "$sample/data" -waldir "$sample/wal" -compact-series-file -concurrency 1
# dumptsi reads the TSI index that buildtsi writes for each shard: the
# summary of every file, partition by partition, then the tag values.
index="$sample/data/sensors/default/1/index"
run dumptsi -series-file "$sample/data/sensors/_series" "$index"
run dumptsi -series-file "$sample/data/sensors/_series" -tag-values "$index"
run reporttsi -db-path "$sample/data/sensors"

addon="$build/tamsel/tamsel.node"
if [ -f "$addon" ]; then
  echo
  echo "\$ node scripts/demo_tamsel.js $sample/heap"
  node "$here/demo_tamsel.js" "$sample/heap" "$addon"
else
  echo
  echo "(no $addon: the add-on was not built, so its part of the demonstration is left out)"
fi
