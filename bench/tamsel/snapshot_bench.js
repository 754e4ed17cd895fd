'use strict';
// Benchmark of the add-on against node's own JSON.parse of the same heap
// snapshot:
//
//   node bench/tamsel/snapshot_bench.js [items] [rounds]    (default: 130000 items, 7 rounds)
//
// It writes a heap snapshot of a node process holding `items` chained
// objects with maps, arrays and closures beside them (130000 items make a
// file of about 55 MB), and its gzip form. Then, in one node process, it
// times in turn, `rounds` times, `aggregate` of the plain file (format 1),
// `aggregate` of the gzip file (format 2) and JSON.parse of the plain file
// read as UTF-8, and prints the median of each with the ratio to the median
// of JSON.parse. Peak resident memory comes from fresh processes, each doing
// one of the three (or nothing: node alone with the add-on loaded), and is
// printed above node alone and as a share of the plain file's size. The peak
// is the process's own high-water mark (VmHWM in /proc/self/status): the
// figure of process.resourceUsage().maxRSS also counts the pages of the
// parent that the child shared before it started node.
// Last come the steps of one aggregate call (tamsel_reader_bench and
// tamsel_graph_bench, when built). Run by hand; the figures of one run are
// compared with each other only.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const buildDir = process.env.VORN_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const binary = process.env.TAMSEL_BINARY || path.join(buildDir, 'tamsel', 'tamsel.node');
const benchDir = path.join(buildDir, 'bench', 'tamsel');
const items = Number(process.argv[2] || 130000);
const rounds = Number(process.argv[3] || 7);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// Chains of objects with a shared string each, maps of small records and
// arrays, closures over objects, and a weak map.
const writer = `
  class Item { constructor(i, prev) { this.i = i; this.name = 'item-' + (i % 1000); this.prev = prev; } }
  class Holder { constructor(f) { this.f = f; } }
  const n = +process.argv[1];
  const keep = [];
  let prev = null;
  for (let i = 0; i < n; i++) {
    prev = new Item(i, prev);
    if (i % 1000 === 999) { keep.push(prev); prev = null; }
  }
  const maps = [];
  for (let i = 0; i < n / 10; i++) {
    const m = new Map();
    for (let j = 0; j < 5; j++) m.set('k' + j, { j, arr: [i, j, 'v' + (j % 7)] });
    maps.push(m);
  }
  const closures = [];
  for (let i = 0; i < n / 5; i++) { const x = { i }; closures.push(new Holder(() => x.i + i)); }
  const weak = new WeakMap();
  for (let i = 0; i < n / 20; i++) weak.set(keep[i % keep.length] || {}, { w: i });
  globalThis.data = { keep, maps, closures, weak };
  require('v8').writeHeapSnapshot(process.argv[2]);`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (bytes) => (bytes / 1e6).toFixed(1);

const file = path.join(dir, 'bench.heapsnapshot');
execFileSync(process.execPath, ['--max-old-space-size=16384', '-e', writer, String(items), file]);
const gz = file + '.gz';
fs.writeFileSync(gz, zlib.gzipSync(fs.readFileSync(file)));
const plainBytes = fs.statSync(file).size;
const gzBytes = fs.statSync(gz).size;
console.log(`snapshot: ${items} items, ${mb(plainBytes)} MB plain, ${mb(gzBytes)} MB gzip`);
console.log(`machine: ${os.cpus()[0].model}, ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

// ---- time, in this process ----

const tamsel = require(binary);
const runs = {
  'aggregate plain': () => tamsel.aggregate(file, 0, 1, false),
  'aggregate gzip': () => tamsel.aggregate(gz, 0, 2, false),
  'JSON.parse': () => JSON.parse(fs.readFileSync(file, 'utf8')),
};
// Wall seconds, and processor seconds of the whole process (node's own
// helper threads included), of each run.
const secs = Object.fromEntries(Object.keys(runs).map((k) => [k, []]));
const cpu = Object.fromEntries(Object.keys(runs).map((k) => [k, []]));
for (let r = -1; r < rounds; r++) {
  for (const [label, run] of Object.entries(runs)) {
    const start = process.hrtime.bigint();
    const used = process.cpuUsage();
    const answer = run();
    const s = Number(process.hrtime.bigint() - start) / 1e9;
    const c = process.cpuUsage(used);
    if (typeof answer === 'string' && !answer.startsWith('{')) throw new Error(`${label}: ${answer}`);
    if (r >= 0) {  // the first round warms the page cache
      secs[label].push(s);
      cpu[label].push((c.user + c.system) / 1e6);
    }
  }
}
const base = median(secs['JSON.parse']);
const cpuBase = median(cpu['JSON.parse']);
console.log(`\ntime, median of ${rounds} rounds in one process (MB/s of the plain size):`);
for (const [label, xs] of Object.entries(secs)) {
  const m = median(xs);
  const c = median(cpu[label]);
  console.log(`${label.padEnd(22)} ${m.toFixed(3).padStart(7)} s ${(plainBytes / 1e6 / m).toFixed(1).padStart(8)} MB/s` +
    `  ratio ${(m / base).toFixed(2)}  (min ${Math.min(...xs).toFixed(3)} s, max ${Math.max(...xs).toFixed(3)} s;` +
    ` processor ${c.toFixed(3)} s, ratio ${(c / cpuBase).toFixed(2)})`);
}

// ---- peak resident memory, in fresh processes ----

function peakRss(what) {
  const script = `const t = require(${JSON.stringify(binary)});
    const what = ${JSON.stringify(what)};
    if (what === 'plain') t.aggregate(${JSON.stringify(file)}, 0, 1, false);
    if (what === 'gzip') t.aggregate(${JSON.stringify(gz)}, 0, 2, false);
    if (what === 'parse') JSON.parse(require('fs').readFileSync(${JSON.stringify(file)}, 'utf8'));
    let peak = process.resourceUsage().maxRSS * 1024;
    try {
      peak = 1024 * Number(/VmHWM:\\s+(\\d+) kB/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]);
    } catch (e) {}
    console.log(peak);`;
  const values = [];
  for (let i = 0; i < 3; i++) values.push(Number(execFileSync(process.execPath, ['-e', script]).toString()));
  return median(values);
}
const alone = peakRss('none');
console.log(`\npeak resident memory, median of 3 fresh processes; node alone with the add-on: ${mb(alone)} MB`);
for (const [label, what] of [['aggregate plain', 'plain'], ['aggregate gzip', 'gzip'], ['JSON.parse', 'parse']]) {
  const peak = peakRss(what);
  console.log(`${label.padEnd(22)} peak ${mb(peak).padStart(7)} MB, above node alone ${mb(peak - alone).padStart(7)} MB` +
    ` = ${((peak - alone) / plainBytes).toFixed(2)} x the file`);
}

// ---- the steps of one call ----

for (const bench of ['tamsel_reader_bench', 'tamsel_graph_bench']) {
  const bin = path.join(benchDir, bench);
  if (!fs.existsSync(bin)) {
    console.log(`\n${bench}: not built`);
    continue;
  }
  const r = spawnSync(bin, ['--benchmark_format=json'], {
    env: { ...process.env, TAMSEL_BENCH_SNAPSHOT: file, TAMSEL_BENCH_SNAPSHOT_GZ: gz },
    maxBuffer: 1 << 26,
  });
  console.log(`\n${bench} (ms):`);
  for (const b of JSON.parse(r.stdout.toString()).benchmarks) {
    const ms = b.time_unit === 'ms' ? b.real_time : b.real_time / 1e6;
    console.log(`  ${b.name.padEnd(30)} ${ms.toFixed(1).padStart(8)} ms`);
  }
}
