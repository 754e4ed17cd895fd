#!/usr/bin/env bash
# Times `vorn_inspect verify` over a generated data directory of about 1 GiB
# next to `cat` of the same TSM files to /dev/null, so that the ratio of
# verify's speed to the plain read speed reads off one run. Both run on a
# warm page cache (one cat before the timings).
#
#   bench/verify/verify_vs_cat.sh [build dir] [scratch dir]
#
# The data directory is generated once into the scratch directory (default
# $build/bench-verify) and kept for later runs; remove it to regenerate.
set -euo pipefail
build=${1:-build}
scratch=${2:-$build/bench-verify}
bin="$build/cmd/vorn_inspect/vorn_inspect"
gen="$build/cmd/vorn_inspect/sampledata/vorn_sampledata"

if [ ! -d "$scratch/data" ]; then
  echo "generating about 1 GiB of TSM files in $scratch ..." >&2
  # 3 shards x 2 files x 145 hosts x 5 fields x 100000 points, with float
  # values that compress poorly.
  "$gen" -noisy -hosts 145 -points 100000 "$scratch"
fi

mapfile -t files < <(find "$scratch/data" -name '*.tsm' | sort)
bytes=$(cat "${files[@]}" | wc -c)
echo "files: ${#files[@]}, bytes: $bytes" >&2

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

cat "${files[@]}" >/dev/null  # warm the page cache
for i in 1 2 3; do
  c=$(seconds cat "${files[@]}")
  v=$(seconds "$bin" verify -dir "$scratch")
  printf 'run %d: cat %.3fs (%.0f MiB/s)  verify %.3fs (%.0f MiB/s)  verify/cat %.2f\n' \
    "$i" "$c" "$(echo "$bytes / 1048576 / $c" | bc -l)" "$v" "$(echo "$bytes / 1048576 / $v" | bc -l)" \
    "$(echo "$v / $c" | bc -l)"
done
