#!/usr/bin/env bash
# Runs the phases of `make test` one after another and prints, at the end,
# how long each took (its build included), so that the time of a full test
# run stays visible as the code grows. The first phase that fails ends the
# run with its status; the times of the phases run so far are still printed.
#
#   scripts/phases.sh MAKE "NAME=TARGET" ...
set -u
make=$1
shift
names=()
times=()
results=()
status=0
for phase in "$@"; do
  name=${phase%%=*}
  target=${phase#*=}
  start=$(date +%s)
  $make --no-print-directory "$target"
  rc=$?
  names+=("$name")
  times+=($(($(date +%s) - start)))
  if [ "$rc" -ne 0 ]; then
    results+=("failed ($rc)")
    status=$rc
    break
  fi
  results+=("passed")
done
total=0
echo
echo "time of each phase (build and run):"
for i in "${!names[@]}"; do
  printf '  %-12s %5d s  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}"
  total=$((total + times[i]))
done
printf '  %-12s %5d s\n' "total" "$total"
exit "$status"
