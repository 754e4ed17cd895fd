#!/usr/bin/env python3
"""Times whole vorn_inspect commands over generated data next to the
programs that do the plain part of their work, in the same run:

  verify -dir over 256 TSM files         next to  cat of the same files
  export -lponly of one shard to a file  next to  cp of its text
  export -lponly -compress of the same   next to  one core's zlib deflate
                                                  (level 6) of the text
  buildtsi -concurrency 15 of 15 M keys  next to  verify -dir of the same
    in one shard per policy                       files, and buildtsi
                                                  -concurrency 1; its peak
                                                  memory next to the size
                                                  of the TSM data
  buildtsi of a data directory with its  next to  the same without the WAL,
    WAL                                           in time and peak memory

and over a database of one million series (vorn_sampledata -hosts 1000000
-points 2 -files 1 -series, indexed by buildtsi), with peak memory:

  reporttsi of the database                next to  cat of its index and
                                                  series files
  dumptsi summaries, -series and           next to  cat of the shard's index
  -tag-value-series of one shard's index            and the series files
  buildtsi -compact-series-file            next to  cp of the series file

  bench/commands/commands.py BUILD_DIR RESULTS_DIR

The data directory (about 1.6 GiB, see benchdata_main.cc) is generated once
into $VORN_COMMANDS_DIR (default BUILD_DIR/bench-commands) and kept, and so
is the indexed database (about 1.5 GiB, a few minutes to make) in
$VORN_INDEX_DIR (default BUILD_DIR/bench-index); the compaction rewrites a
copy of the series file made before each of its runs. Every
command runs COMMAND_RUNS times (default 5) in turn with its baseline, after
one warm-up run of each, with the files in the page cache; the median wall
time counts. The figures are written to RESULTS_DIR/commands.json in the
form of Google Benchmark's JSON, so that bench/report.py prints each next to
its baseline as bytes per second and their ratio (higher is faster).
"""
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(argv, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(argv, stdout=stdout, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def run_rss(argv, stdin_text="", before=None):
    """Wall seconds and peak resident memory (bytes) of one run of argv,
    after before() (untimed) when given."""
    if before:
        before()
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(stdin_text.encode())
    p.stdin.close()
    _, status, usage = os.wait4(p.pid, 0)
    secs = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, argv)
    return secs, usage.ru_maxrss * 1024


def timed_pair(a, b, runs):
    """Median wall seconds of a and b, run in turn so that drift in the
    machine's speed touches both alike."""
    (ta, _), (tb, _) = timed_measured_pair(a, b, runs)
    return ta, tb


def run_measured(argv, stdin_path=None):
    """Wall seconds and peak resident bytes of one run of argv."""
    stdin = open(stdin_path) if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        secs = time.perf_counter() - start
    finally:
        if stdin_path:
            stdin.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, argv)
    return secs, usage.ru_maxrss * 1024


def timed_measured_pair(a, b, runs, prepare=None, stdin_path=None):
    """Median wall seconds of a and b run in turn, and the largest peak
    resident bytes of each; prepare, when given, runs untimed before every
    run of either."""
    def once(argv):
        if prepare:
            prepare()
        return run_measured(argv, stdin_path)
    once(a)
    once(b)
    ra, rb = [], []
    for _ in range(runs):
        ra.append(once(a))
        rb.append(once(b))
    return [(statistics.median(t for t, _ in r), max(m for _, m in r)) for r in (ra, rb)]


def tree_files(*roots):
    return sorted(f for root in roots for f in glob.glob(os.path.join(root, "**", "*"), recursive=True)
                  if os.path.isfile(f))


def index_data(build, inspect):
    """The indexed database of one million series, made once and kept: the
    database directory and the shard whose index dumptsi reads."""
    scratch = os.environ.get("VORN_INDEX_DIR", os.path.join(build, "bench-index"))
    gen = os.path.join(scratch, "gen")
    done = os.path.join(scratch, "built")
    if not os.path.exists(done):
        shutil.rmtree(gen, ignore_errors=True)
        subprocess.run([os.path.join(build, "cmd/vorn_inspect/sampledata/vorn_sampledata"), "-hosts", "1000000",
                        "-points", "2", "-files", "1", "-series", gen], check=True, stdout=subprocess.DEVNULL)
        # buildtsi asks root to confirm.
        subprocess.run([inspect, "buildtsi", "-datadir", os.path.join(gen, "data"), "-waldir",
                        os.path.join(gen, "wal")], input=b"y\n", check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        open(done, "w").close()
    db = os.path.join(gen, "data", "sensors")
    return scratch, db, os.path.join(db, "default", "1", "index")


def index_pairs(build, inspect, runs):
    """reporttsi, dumptsi and the series-file compaction over the indexed
    database, each next to the cat or cp of the files it reads."""
    scratch, db, shard_index = index_data(build, inspect)
    series = os.path.join(db, "_series")
    db_files = tree_files(series, *glob.glob(os.path.join(db, "*", "*", "index")))
    shard_files = tree_files(series, shard_index)
    run(["cat"] + db_files)  # into the page cache
    pairs = [
        ("CMD_reporttsi", [inspect, "reporttsi", "-db-path", db], db_files),
        ("CMD_dumptsi_summaries", [inspect, "dumptsi", "-series-file", series, shard_index], shard_files),
        ("CMD_dumptsi_series", [inspect, "dumptsi", "-series-file", series, "-series", shard_index], shard_files),
        ("CMD_dumptsi_tag_value_series",
         [inspect, "dumptsi", "-series-file", series, "-tag-value-series", shard_index], shard_files),
    ]
    out = []
    for name, argv, files in pairs:
        print(f"== {name} next to cat", file=sys.stderr)
        nbytes = sum(os.path.getsize(f) for f in files)
        out.append((name, name + "_cat", nbytes, timed_measured_pair(argv, ["cat"] + files, runs)))

    # The compaction rewrites the series file of a database copied from the
    # kept one before every run; the baseline copies it.
    work = os.path.join(scratch, "compact")
    copy = os.path.join(scratch, "compact-cp")
    answer = os.path.join(scratch, "yes")
    with open(answer, "w") as f:
        f.write("y\n")

    def fresh():
        for d in (work, copy):
            shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(series, os.path.join(work, "data", "sensors", "_series"))
        os.makedirs(os.path.join(work, "wal"), exist_ok=True)

    print("== CMD_compact_series_file next to cp", file=sys.stderr)
    nbytes = sum(os.path.getsize(f) for f in tree_files(series))
    compact = [inspect, "buildtsi", "-datadir", os.path.join(work, "data"), "-waldir", os.path.join(work, "wal"),
               "-compact-series-file"]
    out.append(("CMD_compact_series_file", "CMD_compact_series_file_cp", nbytes,
                timed_measured_pair(compact, ["cp", "-r", series, copy], runs, prepare=fresh, stdin_path=answer)))
    for d in (work, copy):
        shutil.rmtree(d, ignore_errors=True)
    return out


def remove_indexes(data):
    """Removes the shard indexes (and half-built ones) below data."""
    for d in glob.glob(os.path.join(data, "*", "*", "*", "index")) + glob.glob(os.path.join(data, "*", "*", "*", ".index")):
        shutil.rmtree(d)


def buildtsi_rows(build, scratch, runs):
    """buildtsi over one large shard per retention policy and over a data
    directory with a WAL, each run with its indexes removed first; the
    series files hold every series after the first (warm-up) run."""
    inspect = os.path.join(build, "cmd/vorn_inspect/vorn_inspect")
    sampledata = os.path.join(build, "cmd/vorn_inspect/sampledata/vorn_sampledata")
    # The same data as -hosts 1000000 -points 2 -files 1 -series: 15 M keys,
    # 1 M series, 1.4 GB of TSM files in three shards.
    big = os.path.join(scratch, "buildtsi-big")
    wal = os.path.join(scratch, "buildtsi-wal")
    for d, flags in ((big, ["-hosts", "1000000", "-points", "2", "-files", "1", "-series"]),
                     (wal, ["-hosts", "200000", "-points", "20", "-series", "-wal"])):
        if not os.path.exists(os.path.join(d, "data")):
            subprocess.run([sampledata] + flags + [d], check=True, stdout=subprocess.DEVNULL)
    files = sorted(glob.glob(os.path.join(big, "data", "**", "*.tsm"), recursive=True))
    tsm_bytes = sum(os.path.getsize(f) for f in files)
    keys = 15_000_000
    run(["cat"] + files)

    def buildtsi(d, c, waldir):
        argv = [inspect, "buildtsi", "-datadir", os.path.join(d, "data"), "-waldir", waldir, "-concurrency", str(c)]
        # Run as root, the command asks whether to go on.
        return run_rss(argv, "y\n", lambda: remove_indexes(os.path.join(d, "data")))

    verify = [inspect, "verify", "-dir", big]
    samples = {"c15": [], "c1": [], "verify": [], "wal": [], "nowal": []}
    nowal_dir = os.path.join(wal, "nowal")
    buildtsi(big, 15, os.path.join(big, "nowal"))
    buildtsi(wal, 15, os.path.join(wal, "wal"))
    run(verify)
    for _ in range(runs):
        samples["c15"].append(buildtsi(big, 15, os.path.join(big, "nowal")))
        samples["verify"].append((run(verify), 0))
        samples["c1"].append(buildtsi(big, 1, os.path.join(big, "nowal")))
        samples["wal"].append(buildtsi(wal, 15, os.path.join(wal, "wal")))
        samples["nowal"].append(buildtsi(wal, 15, nowal_dir))
    med = {k: (statistics.median(t for t, _ in v), max(r for _, r in v)) for k, v in samples.items()}
    mib = float(1 << 20)
    out = []
    for name, key, items in (("CMD_buildtsi/concurrency:15", "c15", keys), ("CMD_buildtsi/concurrency:1", "c1", keys),
                             ("CMD_verify_dir_buildtsi_data", "verify", keys)):
        secs, rss = med[key]
        e = {"name": name, "run_type": "iteration", "iterations": runs, "real_time": secs, "cpu_time": secs,
             "time_unit": "s", "items_per_second": items / secs, "seconds": secs}
        if rss:
            e["peak_rss_MiB"] = rss / mib
            e["MiB"] = rss / mib
        out.append(e)
    out.append({"name": "CMD_buildtsi_tsm_data", "run_type": "iteration", "iterations": 1, "real_time": 0,
                "cpu_time": 0, "time_unit": "s", "MiB": tsm_bytes / mib})
    for name, key in (("CMD_buildtsi_wal", "wal"), ("CMD_buildtsi_nowal", "nowal")):
        secs, rss = med[key]
        out.append({"name": name, "run_type": "iteration", "iterations": runs, "real_time": secs, "cpu_time": secs,
                    "time_unit": "s", "seconds": secs, "peak_rss_MiB": rss / mib, "MiB": rss / mib})
    remove_indexes(os.path.join(big, "data"))
    remove_indexes(os.path.join(wal, "data"))
    return out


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
    for name, base, nbytes, measured in index_pairs(build, inspect, runs):
        for n, (secs, rss) in zip((name, base), measured):
            benchmarks.append({"name": n, "run_type": "iteration", "iterations": runs, "real_time": secs,
                               "cpu_time": secs, "time_unit": "s", "bytes_per_second": nbytes / secs,
                               "peak_rss_MiB": rss / (1 << 20)})
    print("== buildtsi next to verify -dir, -concurrency 1 and without the WAL", file=sys.stderr)
    benchmarks += buildtsi_rows(build, scratch, runs)
    with open(os.path.join(results, "commands.json"), "w") as f:
        json.dump({"context": {"tsm_files": len(files), "tsm_bytes": tsm_bytes, "text_bytes": text_bytes},
                   "benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main()
