'use strict';
// Differential check of the add-on's answers: every answer text and every
// line it prints on standard error, for many snapshots, plain and gzip,
// whole and damaged (cut short, bytes flipped, digits changed), compared
// byte for byte between two builds.
//
//   node bench/tamsel/answers.js prepare DIR          writes the source snapshots into DIR
//   TAMSEL_BINARY=old.node node bench/tamsel/answers.js record DIR OUT
//   TAMSEL_BINARY=new.node node bench/tamsel/answers.js compare DIR OUT
//
// `prepare` writes real snapshots of node processes (they differ from run to
// run, so they are kept) and random hand-made graphs with unreachable parts,
// weak-only retainers, document trees and cycles. The cases are derived from
// them by a seeded generator, so record and compare see the same inputs.
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const repo = path.join(__dirname, '..', '..');
const binary = process.env.TAMSEL_BINARY || path.join(repo, 'build', 'tamsel', 'tamsel.node');

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s;
  };
}

// ---- hand-made graphs ----

const nodeTypes = ['hidden', 'array', 'string', 'object', 'code', 'closure', 'regexp', 'number', 'native',
  'synthetic', 'concatenated string', 'sliced string', 'symbol', 'bigint', 'object shape'];
const edgeTypes = ['context', 'element', 'property', 'internal', 'hidden', 'shortcut', 'weak'];

function synthetic(seed, count) {
  const r = rng(seed);
  const strings = [''];
  const str = (t) => { let i = strings.indexOf(t); if (i < 0) { strings.push(t); i = strings.length - 1; } return i; };
  const names = ['Foo', 'Bar', 'system / Map', 'system / NativeContext', '(map descriptors)', 'Array', 'a "quoted"\nname',
    'Détaché', 'Detached DOM tree 1', 'elements', 'sloppy_function_map', 'x y', '12', 'C'];
  const nodes = [];
  const edges = [];
  const add = (type, name, size) => { nodes.push({ type: nodeTypes.indexOf(type), name: str(name), size, id: 2 * nodes.length + 1 + (r() % 5 === 0 ? 1 : 0) }); return nodes.length - 1; };
  const edge = (from, type, name, to) => {
    const numbered = type === 'element' || type === 'hidden';
    edges.push({ from, type: edgeTypes.indexOf(type), name: numbered ? Number(name) : str(String(name)), to });
  };
  add('synthetic', '', 0);
  const gc = add('synthetic', '(GC roots)', 0);
  edge(0, 'element', 1, gc);
  const special = [];
  if (r() % 2) special.push(add('synthetic', '(Document DOM trees)', 0));
  if (r() % 2) special.push(add('synthetic', '(Detached DOM trees)', 0));
  for (const s of special) edge(0, 'element', edges.length, s);
  while (nodes.length < count) {
    const type = nodeTypes[r() % 4 === 0 ? r() % nodeTypes.length : (r() % 2 ? 3 : 0)];
    add(type, names[r() % names.length] + (r() % 3 === 0 ? '' : String(r() % 4)), r() % 7 === 0 ? 0 : r() % 200);
  }
  const n = nodes.length;
  // A tree from the root and the GC roots, then extra edges of every kind.
  for (let i = 2 + special.length; i < n; i++) {
    if (r() % 10 === 0) continue;  // left unreachable, or reached by the extra edges only
    const parent = r() % i;
    const kind = parent === 0 ? (r() % 3 ? 'shortcut' : 'element') : edgeTypes[r() % 5];
    edge(parent, kind, kind === 'element' || kind === 'hidden' ? r() % 20 : names[r() % names.length], i);
  }
  const extra = r() % (3 * n);
  for (let k = 0; k < extra; k++) {
    const from = r() % n;
    const to = r() % n;
    const kind = edgeTypes[r() % edgeTypes.length];
    edge(from, kind, kind === 'element' || kind === 'hidden' ? r() % 20 : names[r() % names.length], to);
  }
  edges.sort((a, b) => a.from - b.from);
  const nf = 7;
  const nodeWords = [];
  for (let o = 0; o < n; o++) {
    const c = edges.filter((e) => e.from === o).length;
    const x = nodes[o];
    nodeWords.push(x.type, x.name, x.id, x.size, c, 0, 0);
  }
  const edgeWords = [];
  for (const e of edges) edgeWords.push(e.type, e.name, e.to * nf);
  const samples = [];
  for (let i = 0, last = 0; i < r() % 4; i++) { last += 1 + r() % (2 * n); samples.push(1000 * i + r() % 999, last); }
  return {
    snapshot: {
      meta: {
        node_fields: ['type', 'name', 'id', 'self_size', 'edge_count', 'trace_node_id', 'detachedness'],
        node_types: [nodeTypes, 'string', 'number', 'number', 'number', 'number', 'number'],
        edge_fields: ['type', 'name_or_index', 'to_node'],
        edge_types: [edgeTypes, 'string_or_number', 'node'],
        trace_function_info_fields: ['function_id', 'name', 'script_name', 'script_id', 'line', 'column'],
        trace_node_fields: ['id', 'function_info_index', 'count', 'size', 'children'],
        sample_fields: ['timestamp_us', 'last_assigned_id'],
        location_fields: ['object_index', 'script_id', 'line', 'column'],
      },
      node_count: n, edge_count: edges.length, trace_function_count: 0,
    },
    nodes: nodeWords, edges: edgeWords, trace_function_infos: [], trace_tree: [], samples, locations: [1, 2, 3, 4],
    strings,
  };
}

// ---- prepare ----

const writers = {
  'tiny': '',
  'mixed': `
    class Item { constructor(i, prev) { this.i = i; this.name = 'item-' + (i % 100); this.prev = prev; } }
    class Holder { constructor(f) { this.f = f; } }
    const keep = []; let prev = null;
    for (let i = 0; i < 20000; i++) { prev = new Item(i, prev); if (i % 500 === 499) { keep.push(prev); prev = null; } }
    const maps = [];
    for (let i = 0; i < 2000; i++) { const m = new Map(); for (let j = 0; j < 4; j++) m.set('k' + j, { j, arr: [i, j] }); maps.push(m); }
    const closures = [];
    for (let i = 0; i < 3000; i++) { const x = { i }; closures.push(new Holder(() => x.i + i)); }
    const weak = new WeakMap(); const refs = [];
    for (let i = 0; i < 2000; i++) { const o = { w: i }; weak.set(keep[i % keep.length], o); refs.push(new WeakRef({ r: i })); }
    globalThis.data = { keep, maps, closures, weak, refs, text: 'quote " back \\\\ nl \\n tab \\t é 😀' };`,
};

function prepare(dir) {
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  for (const [name, body] of Object.entries(writers)) {
    const file = path.join(dir, 'src', `${name}.heapsnapshot`);
    execFileSync(process.execPath, ['-e', `${body}\nrequire('v8').writeHeapSnapshot(${JSON.stringify(file)});`]);
  }
  const r = rng(83);
  for (let i = 0; i < 160; i++) {
    const count = i < 120 ? 3 + r() % 40 : (i < 150 ? 100 + r() % 400 : 2000 + r() % 6000);
    fs.writeFileSync(path.join(dir, 'src', `synthetic-${i}.json`), JSON.stringify(synthetic(1000 + i, count)));
  }
  const fuzzCorpus = path.join(repo, 'fuzz', 'corpus', 'snapshot');
  for (const f of fs.existsSync(fuzzCorpus) ? fs.readdirSync(fuzzCorpus) : []) {
    fs.copyFileSync(path.join(fuzzCorpus, f), path.join(dir, 'src', `fuzz-${f}`));
  }
  console.log(`prepared ${fs.readdirSync(path.join(dir, 'src')).length} sources in ${dir}/src`);
}

// ---- cases ----

// Every case: a name, the bytes to write (or a source file to read as is),
// the format and the string limit, and whether to ask for verbose output.
function* cases(dir) {
  const srcDir = path.join(dir, 'src');
  const sources = fs.readdirSync(srcDir).sort();
  const r = rng(4242);
  for (const name of sources) {
    const file = path.join(srcDir, name);
    const bytes = fs.readFileSync(file);
    const isGzip = bytes[0] === 0x1f && bytes[1] === 0x8b;
    const real = name.endsWith('.heapsnapshot');
    const big = bytes.length > 200000;
    yield { name: `${name} as is`, file, format: isGzip ? 2 : 0, max: 0, verbose: false };
    yield { name: `${name} verbose limit 5`, file, format: isGzip ? 2 : 0, max: 5, verbose: true };
    yield { name: `${name} other format`, file, format: isGzip ? 0 : 2, max: 0, verbose: false };
    // Inputs the fuzzer grew are damaged already.
    if (isGzip || name.startsWith('fuzz-')) continue;
    const gz = zlib.gzipSync(bytes, { level: 1 + r() % 9 });
    yield { name: `${name} gzip`, bytes: gz, format: 2, max: 0, verbose: false };
    // Damage: fewer variants of the large files, which take longer.
    const damage = real ? 40 : (big ? 6 : 12);
    for (let k = 0; k < damage; k++) {
      const cut = r() % bytes.length;
      yield { name: `${name} cut at ${cut}`, bytes: bytes.subarray(0, cut), format: 0, max: 0, verbose: k % 4 === 0 };
    }
    for (let k = 0; k < damage; k++) {
      const b = Buffer.from(bytes);
      const at = r() % b.length;
      const x = 1 + r() % 255;
      b[at] ^= x;
      yield { name: `${name} byte ${at} xor ${x}`, bytes: b, format: 0, max: 0, verbose: k % 4 === 0 };
    }
    // A digit changed into another digit: the JSON stays whole, the graph changes.
    for (let k = 0, tries = 0; k < damage && tries < 100 * damage; tries++) {
      const at = r() % bytes.length;
      if (bytes[at] < 0x30 || bytes[at] > 0x39) continue;
      const b = Buffer.from(bytes);
      b[at] = 0x30 + r() % 10;
      if (b[at] === bytes[at]) continue;
      k++;
      yield { name: `${name} digit ${at} to ${b[at] - 0x30}`, bytes: b, format: 0, max: 0, verbose: k % 4 === 0 };
    }
    // One number token replaced by another token, whole or not.
    for (let k = 0, tries = 0; k < damage && tries < 100 * damage; tries++) {
      const at = r() % bytes.length;
      if (bytes[at] < 0x30 || bytes[at] > 0x39 || (bytes[at - 1] >= 0x30 && bytes[at - 1] <= 0x39)) continue;
      let end = at;
      while (bytes[end] >= 0x30 && bytes[end] <= 0x39) end++;
      const token = tokens[r() % tokens.length];
      k++;
      const b = Buffer.concat([bytes.subarray(0, at), Buffer.from(token, 'latin1'), bytes.subarray(end)]);
      yield { name: `${name} number at ${at} to ${JSON.stringify(token)}`, bytes: b, format: 0, max: 0, verbose: false };
    }
    if (!real && !big) {
      const text = bytes.toString('latin1');
      yield { name: `${name} indented`, bytes: Buffer.from(JSON.stringify(JSON.parse(text), null, 2), 'latin1'), format: 0, max: 0, verbose: false };
      yield { name: `${name} CRLF and tabs`, bytes: Buffer.from(text.replace(/,/g, ',\r\n\t'), 'latin1'), format: 0, max: 0, verbose: false };
    }
    for (let k = 0; k < damage / 2; k++) {
      const cut = r() % gz.length;
      yield { name: `${name} gzip cut at ${cut}`, bytes: gz.subarray(0, cut), format: 2, max: 0, verbose: false };
      const b = Buffer.from(gz);
      const at = r() % b.length;
      b[at] ^= 1 + r() % 255;
      yield { name: `${name} gzip byte ${at} flipped`, bytes: b, format: 2, max: 0, verbose: false };
    }
  }
}

// ---- running ----

// Tokens put in place of one number of a snapshot.
const tokens = ['-0', '-1', '0.5', '1e2', '1E2', '01', '00', '0', '4294967295', '4294967296', '99999999999999999999',
  '\t7', ' 7 ', '7\r', '\u00007', '\x007', 'true', 'null', '"s"', '[]', '{}', '[[[1]]]', '1,', '', ',,', '7]', '7}',
  '-', '1.', '.5', '+1', '0x10', '12345678901', '1 2'];

const marker = (i) => `\n@@tamsel-case ${i}@@\n`;

// Runs in a child whose standard error goes to a file, so that what the
// add-on prints there can be split by case.
function child(dir, from, out) {
  const tamsel = require(binary);
  const work = path.join(dir, 'work.case');
  let i = 0;
  for (const c of cases(dir)) {
    if (i >= from) {
      let file = c.file;
      if (!file) {
        fs.writeFileSync(work, c.bytes);
        file = work;
      }
      fs.writeSync(2, marker(i));
      const answer = tamsel.aggregate(file, c.max, c.format, c.verbose);
      fs.appendFileSync(out, JSON.stringify({ i, answer }) + '\n');
    }
    i++;
  }
  fs.writeSync(2, marker(i));
}

function run(dir) {
  const all = [...cases(dir)].map((c) => c.name);
  const answers = new Array(all.length).fill(null);
  const stderrs = new Array(all.length).fill('');
  const out = path.join(dir, 'answers.part');
  const errFile = path.join(dir, 'stderr.part');
  let from = 0;
  while (from < all.length) {
    fs.writeFileSync(out, '');
    const err = fs.openSync(errFile, 'w');
    const r = spawnSync(process.execPath, [__filename, 'child', dir, String(from), out],
      { stdio: ['ignore', 'inherit', err], env: { ...process.env, TAMSEL_BINARY: binary } });
    fs.closeSync(err);
    let last = from - 1;
    for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
      if (!line) continue;
      const { i, answer } = JSON.parse(line);
      answers[i] = answer;
      last = i;
    }
    const text = fs.readFileSync(errFile, 'latin1');
    const parts = text.split(/\n@@tamsel-case (\d+)@@\n/);
    for (let k = 1; k + 1 < parts.length; k += 2) stderrs[Number(parts[k])] = parts[k + 1];
    if (r.status === 0) break;
    // The case after the last answered one ended the process.
    const dead = last + 1;
    answers[dead] = `process ended: status ${r.status} signal ${r.signal}`;
    from = dead + 1;
  }
  return all.map((name, i) => ({ name, answer: answers[i], stderr: stderrs[i] }));
}

function digest(results) {
  return crypto.createHash('sha256').update(JSON.stringify(results)).digest('hex').slice(0, 16);
}

function main() {
  const [cmd, dir, arg, arg2] = process.argv.slice(2);
  if (cmd === 'prepare') return prepare(dir);
  if (cmd === 'child') return child(dir, Number(arg), arg2);
  if (cmd === 'record') {
    const results = run(dir);
    fs.writeFileSync(arg, results.map((x) => JSON.stringify(x)).join('\n') + '\n');
    const failed = results.filter((x) => !x.answer.startsWith('{')).length;
    console.log(`${results.length} cases (${failed} answered a message), digest ${digest(results)}, in ${arg}`);
    return;
  }
  if (cmd === 'compare') {
    const want = fs.readFileSync(arg, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const got = run(dir);
    let bad = 0;
    for (let i = 0; i < Math.max(want.length, got.length); i++) {
      const w = want[i] || {};
      const g = got[i] || {};
      for (const field of ['name', 'answer', 'stderr']) {
        if (w[field] === g[field]) continue;
        if (bad++ < 20) {
          console.log(`case ${i} (${w.name}): ${field} differs\n  want ${JSON.stringify(String(w[field]).slice(0, 300))}\n  got  ${JSON.stringify(String(g[field]).slice(0, 300))}`);
        }
      }
    }
    console.log(`${got.length} cases, ${bad} differences, digest ${digest(got)}`);
    process.exitCode = bad ? 1 : 0;
    return;
  }
  console.error('usage: answers.js prepare DIR | record DIR OUT | compare DIR OUT');
  process.exitCode = 2;
}

main();
