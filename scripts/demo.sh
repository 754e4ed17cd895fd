#!/usr/bin/env bash
# Runs vorn_inspect on a small generated example: a sample storage directory
# (three shards of TSM files with tombstones, and each database's series
# file) written by vorn_sampledata into the build directory, then verify,
# verify-tombstone, dumptsm, verify-seriesfile and reporttsi on it (reporttsi
# reads the TSI indexes that buildtsi writes).
set -euo pipefail
build=${1:-build}
bin="$build/cmd/vorn_inspect/vorn_inspect"
sample="$build/demo-sample"
rm -rf "$sample"
"$build/cmd/vorn_inspect/sampledata/vorn_sampledata" -series "$sample"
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
run reporttsi -db-path "$sample/data/sensors"
