#!/usr/bin/env python3
"""Times whole vorn_inspect commands over generated data next to the
programs that do the plain part of their work, in the same run:

  verify -dir over 256 TSM files         next to  cat of the same files
  export -lponly of one shard to a file  next to  cp of its text
  export -lponly -compress of the same   next to  one core's zlib deflate
                                                  (level 6) of the text

  bench/commands/commands.py BUILD_DIR RESULTS_DIR

The data directory (about 1.6 GiB, see benchdata_main.cc) is generated once
into $VORN_COMMANDS_DIR (default BUILD_DIR/bench-commands) and kept. Every
command runs COMMAND_RUNS times (default 5) in turn with its baseline, after
one warm-up run of each, with the files in the page cache; the median wall
time counts. The figures are written to RESULTS_DIR/commands.json in the
form of Google Benchmark's JSON, so that bench/report.py prints each next to
its baseline as bytes per second and their ratio (higher is faster).
"""
import glob
import json
import os
import statistics
import subprocess
import sys
import time


def run(argv, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(argv, stdout=stdout, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def timed_pair(a, b, runs):
    """Median wall seconds of a and b, run in turn so that drift in the
    machine's speed touches both alike."""
    run(a)
    run(b)
    ta, tb = [], []
    for _ in range(runs):
        ta.append(run(a))
        tb.append(run(b))
    return statistics.median(ta), statistics.median(tb)


def main():
    build, results = sys.argv[1], sys.argv[2]
    runs = int(os.environ.get("COMMAND_RUNS", "5"))
    scratch = os.environ.get("VORN_COMMANDS_DIR", os.path.join(build, "bench-commands"))
    inspect = os.path.join(build, "cmd/vorn_inspect/vorn_inspect")
    subprocess.run([os.path.join(build, "bench/commands/vorn_benchdata"), scratch], check=True)
    data, wal = os.path.join(scratch, "data"), os.path.join(scratch, "wal")
    files = sorted(glob.glob(os.path.join(data, "**", "*.tsm"), recursive=True))
    tsm_bytes = sum(os.path.getsize(f) for f in files)
    text = os.path.join(scratch, "shard.lp")
    out = os.path.join(scratch, "out")
    shard = ["-database", "db0", "-retention", "rp00", "-lponly"]
    export = [inspect, "export", "-datadir", data, "-waldir", wal] + shard
    run(export + ["-out", text])
    text_bytes = os.path.getsize(text)
    run(["cat"] + files)  # into the page cache

    pairs = [
        ("CMD_verify", [inspect, "verify", "-dir", scratch], "CMD_cat", ["cat"] + files, tsm_bytes),
        ("CMD_export", export + ["-out", out + ".lp"], "CMD_cp", ["cp", text, out + ".copy"], text_bytes),
        ("CMD_export_compress", export + ["-compress", "-out", out + ".gz"], "CMD_zlib_deflate",
         [os.path.join(build, "bench/commands/vorn_zlib_gzip"), text, out + ".zlib.gz"], text_bytes),
    ]
    benchmarks = []
    for name, argv, base, base_argv, nbytes in pairs:
        print(f"== {name} next to {base}", file=sys.stderr)
        t, tb = timed_pair(argv, base_argv, runs)
        for n, secs in ((name, t), (base, tb)):
            benchmarks.append({"name": n, "run_type": "iteration", "iterations": runs, "real_time": secs,
                               "cpu_time": secs, "time_unit": "s", "bytes_per_second": nbytes / secs})
    for f in glob.glob(out + ".*"):
        os.remove(f)
    with open(os.path.join(results, "commands.json"), "w") as f:
        json.dump({"context": {"tsm_files": len(files), "tsm_bytes": tsm_bytes, "text_bytes": text_bytes},
                   "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
