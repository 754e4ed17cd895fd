'use strict';
const assert = require('node:assert');
const { test } = require('node:test');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const zlib = require('node:zlib');

const tamsel = require('..');

const emptyDocument = 'A parser error occurred, this could be due to incomplete JSON or an invalid archive.\n' +
  'Error: [ The document is empty. ]\nThe error occured at file offset: 0';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

class TamselProbe {
  constructor(i) { this.index = i; }
}
globalThis.tamselProbes = Array.from({ length: 1000 }, (_, i) => new TamselProbe(i));

// One snapshot of this process, plain, through zlib.gzipSync and through gzip -c.
const plain = v8.writeHeapSnapshot(path.join(dir, 'probe.heapsnapshot'));
const gzipped = path.join(dir, 'probe.heapsnapshot.gz');
fs.writeFileSync(gzipped, zlib.gzipSync(fs.readFileSync(plain)));
const gzipCli = path.join(dir, 'probe-cli.gz');
fs.writeFileSync(gzipCli, execFileSync('gzip', ['-c', plain]));

function rows(answer) {
  assert.ok(answer.startsWith('{'), answer);
  const map = new Map();
  for (const row of JSON.parse(answer).aggregate) map.set(row.constructor, row);
  return map;
}

test('a missing file answers the empty-document text', () => {
  assert.strictEqual(tamsel.aggregate(path.join(dir, 'missing'), 0, 0, false), emptyDocument);
  assert.strictEqual(tamsel.aggregate(path.join(dir, 'missing'), 0, 2, false), emptyDocument);
});

test('wrong argument types answer a message, not a row set', () => {
  const calls = [[], [1, 0, 0, false], [plain, '0', 0, false], [plain, 0, null, false], [plain, 0, 0, 1]];
  for (const args of calls) {
    const answer = tamsel.aggregate(...args);
    assert.strictEqual(typeof answer, 'string');
    assert.match(answer, /^tamsel: aggregate: argument \d \(\w+\) should be /);
  }
});

test('a class held in a global has its count and the shallow size of the file', () => {
  const snapshot = JSON.parse(fs.readFileSync(plain, 'utf8'));
  const fields = snapshot.snapshot.meta.node_fields;
  const objectType = snapshot.snapshot.meta.node_types[0].indexOf('object');
  const [typeAt, nameAt, sizeAt] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  let count = 0;
  let size = 0;
  for (let i = 0; i < snapshot.nodes.length; i += fields.length) {
    if (snapshot.nodes[i + typeAt] === objectType && snapshot.strings[snapshot.nodes[i + nameAt]] === 'TamselProbe') {
      count++;
      size += snapshot.nodes[i + sizeAt];
    }
  }
  const row = rows(tamsel.aggregate(plain, 0, 0, false)).get('TamselProbe');
  assert.ok(row);
  assert.strictEqual(count, 1000);
  assert.strictEqual(row.count, 1000);
  assert.strictEqual(row.shallowSize, size);
  assert.ok(row.retainedSize >= row.shallowSize);
});

test('plain and gzip answers are equal, and retained sizes cover shallow sizes', () => {
  const fromPlain = rows(tamsel.aggregate(plain, 0, 0, false));
  assert.deepStrictEqual(rows(tamsel.aggregate(gzipped, 0, 2, false)), fromPlain);
  assert.deepStrictEqual(rows(tamsel.aggregate(gzipCli, 0, 2, false)), fromPlain);
  for (const row of fromPlain.values()) assert.ok(row.retainedSize >= row.shallowSize, row.constructor);
});

test('the format decides how the file is read', () => {
  assert.strictEqual(tamsel.aggregate(gzipped, 0, 0, false), emptyDocument);
  assert.strictEqual(tamsel.aggregate(gzipped, 0, 3, false), emptyDocument);
  assert.strictEqual(tamsel.aggregate(plain, 0, 2, false), emptyDocument);
});

test('a path with non-ASCII characters reaches the file system as UTF-8', () => {
  const named = path.join(dir, 'schnappschuß-😀.heapsnapshot');
  fs.copyFileSync(plain, named);
  assert.ok(tamsel.aggregate(named, 0, 0, false).startsWith('{"aggregate":['));
});

test('a damaged gzip member is refused', () => {
  const bytes = zlib.gzipSync(fs.readFileSync(plain));
  bytes[bytes.length - 6] ^= 0xff;  // inside the trailer's CRC-32
  const damaged = path.join(dir, 'damaged.gz');
  fs.writeFileSync(damaged, bytes);
  assert.match(tamsel.aggregate(damaged, 0, 2, false), /damaged\.gz: gzip member trailer at file offset \d+ does not match/);
});

test('error answers of the reader and the model are texts, not rows', () => {
  const cases = [
    ['{}', 'Supplied snapshot is missing snapshot node'],
    ['[]', 'Unknown array'],
    ['{"snapshot":{"meta":{"node_fields":["type"],"node_types":[[]],"edge_fields":[],"edge_types":[[]],' +
      '"trace_function_info_fields":[],"trace_node_fields":[],"sample_fields":[]}},"nodes":[],"edges":[],' +
      '"samples":[],"strings":[],"trace_function_infos":[]}',
    'tamsel: "should have at least 6 node_fields" at initialize src/worker/heap_snapshot:108'],
  ];
  for (const [text, message] of cases) {
    const file = path.join(dir, 'case.json');
    fs.writeFileSync(file, text);
    assert.strictEqual(tamsel.aggregate(file, 0, 0, false), message);
  }
});
