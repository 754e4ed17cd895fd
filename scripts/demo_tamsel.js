'use strict';
// The tamsel part of the demonstration: this program keeps a few thousand
// objects of its own class alive, writes a heap snapshot of itself with
// v8.writeHeapSnapshot, gzips it, asks the add-on's aggregate() for the
// per-constructor totals of both files and prints the largest rows.
//
//   node scripts/demo_tamsel.js DIR [ADDON]
//
// DIR receives demo.heapsnapshot and demo.heapsnapshot.gz; ADDON is the built
// tamsel.node (default: build/tamsel/tamsel.node).
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const zlib = require('node:zlib');

const [dir, addon = path.join(__dirname, '..', 'build', 'tamsel', 'tamsel.node')] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node scripts/demo_tamsel.js DIR [ADDON]');
  process.exit(2);
}
const tamsel = require(path.resolve(addon));

// What the snapshot holds beside node's own objects: 5,000 readings, each
// with a tag object and an array of values.
const readings = 5000;
class SensorReading {
  constructor(i) {
    this.host = `host-${i % 50}`;
    this.tags = { region: i % 2 ? 'east' : 'west' };
    this.values = [i, i * 0.5, i * 0.25];
  }
}
globalThis.demoReadings = Array.from({ length: readings }, (_, i) => new SensorReading(i));

fs.mkdirSync(dir, { recursive: true });
const plain = v8.writeHeapSnapshot(path.join(dir, 'demo.heapsnapshot'));
const gzipped = `${plain}.gz`;
fs.writeFileSync(gzipped, zlib.gzipSync(fs.readFileSync(plain)));
console.log(`wrote ${plain} (${fs.statSync(plain).size} bytes) and ${gzipped} (${fs.statSync(gzipped).size} bytes)`);

// aggregate(path, maxStringLength, format, verbose): format 0 reads the file
// as plain JSON, 2 as one gzip member. The answer is JSON text, or an error
// message.
function aggregate(file, format) {
  console.log();
  console.log(`> tamsel.aggregate(${JSON.stringify(file)}, 0, ${format}, false)`);
  const answer = tamsel.aggregate(file, 0, format, false);
  if (!answer.startsWith('{')) {
    console.error(answer);
    process.exit(1);
  }
  return JSON.parse(answer).aggregate;
}

function table(rows, shown) {
  const sorted = [...rows].sort((a, b) => b.retainedSize - a.retainedSize ||
    (a.constructor < b.constructor ? -1 : a.constructor > b.constructor ? 1 : 0));
  const lines = [['constructor', 'count', 'self size', 'retained size']];
  for (const r of sorted.slice(0, shown)) {
    lines.push([r.constructor, String(r.count), String(r.shallowSize), String(r.retainedSize)]);
  }
  const widths = lines[0].map((_, c) => Math.max(...lines.map((l) => l[c].length)));
  for (const l of lines) {
    console.log(l.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  '));
  }
  console.log(`(${shown} of ${rows.length} constructors, largest retained size first)`);
}

const fromPlain = aggregate(plain, 0);
table(fromPlain, 12);
const own = fromPlain.find((r) => r.constructor === 'SensorReading');
console.log(`SensorReading: ${own ? own.count : 0} objects (the program made ${readings})`);

const fromGzip = aggregate(gzipped, 2);
const same = JSON.stringify(fromGzip) === JSON.stringify(fromPlain);
console.log(`${fromGzip.length} rows, ${same ? 'the same as' : 'DIFFERENT FROM'} the plain file's`);
if (!same) process.exit(1);
