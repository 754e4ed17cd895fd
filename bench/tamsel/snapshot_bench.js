'use strict';
// Benchmarks of the add-on on heap snapshots that node writes here:
//
//   node bench/tamsel/snapshot_bench.js [nodeCount ...]   (default: 1000000 5000000)
//
// For each size it writes a snapshot of about that many nodes (plain and
// gzip), then reports MB/s of: the snapshot reader alone (the C++ benchmark
// binary tamsel_reader_bench, when built), `aggregate` plain and gzip with
// the peak RSS of the process that ran it, JSON.parse of the same file in
// node, and `gzip -dc` to /dev/null. Run by hand, on an otherwise idle machine.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const buildDir = process.env.VORN_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const binary = process.env.TAMSEL_BINARY || path.join(buildDir, 'tamsel', 'tamsel.node');
const readerBench = path.join(buildDir, 'bench', 'tamsel', 'tamsel_reader_bench');
const sizes = process.argv.slice(2).map(Number);
if (sizes.length === 0) sizes.push(1000000, 5000000);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-bench-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// A chain of objects, each with a string: about two heap nodes per item.
const writer = `
  class Item { constructor(i) { this.i = i; this.s = 'item-' + i; this.next = null; } }
  const n = +process.argv[1];
  globalThis.items = Array.from({ length: n }, (_, i) => new Item(i));
  for (let i = 1; i < n; i++) items[i - 1].next = items[i];
  require('v8').writeHeapSnapshot(process.argv[2]);`;

function seconds(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function row(what, bytes, secs, extra = '') {
  const mb = bytes / 1e6;
  console.log(`${what.padEnd(34)} ${secs.toFixed(2).padStart(7)} s ${(mb / secs).toFixed(1).padStart(8)} MB/s ${extra}`);
}

// Runs aggregate in a child process so that its peak RSS is its own.
function aggregateInChild(file, format) {
  const script = `const t = require(${JSON.stringify(binary)});
    const s = process.hrtime.bigint();
    const a = t.aggregate(${JSON.stringify(file)}, 0, ${format}, false);
    const secs = Number(process.hrtime.bigint() - s) / 1e9;
    if (!a.startsWith('{')) { console.error(a); process.exit(1); }
    console.log(JSON.stringify({ secs, rss: process.resourceUsage().maxRSS * 1024 }));`;
  const out = execFileSync(process.execPath, ['-e', script], { maxBuffer: 1 << 30 });
  return JSON.parse(out.toString());
}

for (const nodes of sizes) {
  const file = path.join(dir, `snap-${nodes}.heapsnapshot`);
  execFileSync(process.execPath, ['--max-old-space-size=16384', '-e', writer, String(Math.round(nodes / 2.13)), file]);
  const gz = file + '.gz';
  fs.writeFileSync(gz, zlib.gzipSync(fs.readFileSync(file)));
  const plainBytes = fs.statSync(file).size;
  const gzBytes = fs.statSync(gz).size;
  console.log(`\n${nodes} nodes requested: ${(plainBytes / 1e6).toFixed(1)} MB plain, ${(gzBytes / 1e6).toFixed(1)} MB gzip` +
    ' (MB/s are of the plain size unless marked)');

  if (fs.existsSync(readerBench)) {
    const r = spawnSync(readerBench, ['--benchmark_format=json'], {
      env: { ...process.env, TAMSEL_BENCH_SNAPSHOT: file, TAMSEL_BENCH_SNAPSHOT_GZ: gz },
      maxBuffer: 1 << 26,
    });
    for (const b of JSON.parse(r.stdout.toString()).benchmarks) {
      const secs = b.real_time / 1000;
      const gzip = b.name.includes('Gzip');
      row(`reader alone (${gzip ? 'gzip' : 'plain'})`, plainBytes, secs, gzip ? `(${(gzBytes / 1e6 / secs).toFixed(1)} MB/s compressed)` : '');
    }
  } else {
    console.log(`reader alone: ${readerBench} is not built`);
  }
  for (const [label, target, format] of [['aggregate plain', file, 0], ['aggregate gzip', gz, 2]]) {
    const { secs, rss } = aggregateInChild(target, format);
    row(label, plainBytes, secs, `peak RSS ${(rss / 1e6).toFixed(0)} MB`);
  }
  try {
    let parsed;
    const secs = seconds(() => { parsed = JSON.parse(fs.readFileSync(file, 'utf8')); });
    row('JSON.parse in node', plainBytes, secs, `${parsed.snapshot.node_count} nodes`);
  } catch (e) {
    console.log(`JSON.parse in node: ${e.message}`);
  }
  row('gzip -dc > /dev/null', plainBytes, seconds(() => spawnSync('sh', ['-c', `gzip -dc '${gz}' > /dev/null`])));
}
