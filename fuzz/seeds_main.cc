// Writes the seed corpora of the fuzz targets: small valid inputs made by the
// project's own writers, one directory per target under the given root
// (fuzz/corpus). Run by hand after a format change:
//   build-fuzz/fuzz/fuzz_seeds fuzz/corpus
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/estimator/hll/hll.h"
#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"
#include "tsdb/engine/tsm1/bool.h"
#include "tsdb/engine/tsm1/digest_writer.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/float.h"
#include "tsdb/engine/tsm1/int.h"
#include "tsdb/engine/tsm1/string.h"
#include "tsdb/engine/tsm1/timestamp.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/writer.h"
#include "tsdb/shard.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"
#include "vornql/duration.h"
#include "vornql/quote.h"

#include "fuzz/seeds.h"

namespace vorn::fuzz {

namespace fs = std::filesystem;
using namespace vorn::tsm1;

namespace {
// Builds sample inputs with the encoders and file writers of the project, or by joining bytes by
// hand, and passes each one to Save, which puts it at root/target/name. main sets root before it
// calls the first writer, since Save reads it on each call. Errors go through Check, Must and Die
// and end the process at once, so a stopped run can leave part of the corpus written. Writers made
// with VORN_SEEDS register before main starts and run after the built-in ones.
fs::path root;
}  // namespace

// std::exit does not unwind the stack, so a writer that fails midway leaves its scratch directory
// behind. The writers here that use one therefore clear it before they begin.
void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// An Error that tests true is a failure; one that tests false lets the caller go on.
void Check(const Error& err, const std::string& what) {
  if (err) Die(what + ": " + err.message());
}

// An existing seed of the same name is replaced, but seeds whose names are no longer written stay
// in the directory. A failed open leaves the stream in a failed state, so the test after the write
// catches that too.
void Save(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream f(root / target / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) Die("cannot write " + (root / target / name).string());
}

void Save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  Save(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Compresses in one call: the output buffer is sized from deflateBound, so Z_FINISH has to reach
// Z_STREAM_END, and the string is then cut to the bytes produced. Window bits of 15 + 16 make zlib
// write a gzip wrapper instead of a zlib one.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::string out(deflateBound(&zs, uLong(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Writes the low `bytes` bytes of v, most significant first: BE(258, 4) gives 00 00 01 02. Higher
// bytes are dropped when v does not fit.
std::string BE(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
  return s;
}

// Timestamps: regular (run-length), irregular (packed), huge steps (raw).
void Sections() {
  // One buffer serves all the encoders, so each result must be saved before the next encode call.
  std::vector<uint8_t> b;
  std::vector<int64_t> regular, irregular, huge;
  // The steps in `regular` are all 10^10. Those in `irregular` grow, starting with 1001 and 3001.
  // `huge` has a single large step, from 0 to 2^62 + 1, and then steps of 1.
  for (int64_t i = 0; i < 100; ++i) {
    regular.push_back(1'600'000'000'000'000'000 + i * 10'000'000'000);
    irregular.push_back(1'600'000'000'000'000'000 + i * i * 1000 + (i % 7));
    huge.push_back(i == 0 ? 0 : (int64_t(1) << 62) + i);
  }
  Check(TimeArrayEncodeAll(regular, &b), "timestamps");
  Save("timestamp", "rle", b);
  Check(TimeArrayEncodeAll(irregular, &b), "timestamps");
  Save("timestamp", "packed", b);
  Check(TimeArrayEncodeAll(huge, &b), "timestamps");
  Save("timestamp", "raw", b);

  // `small` swings between signs but stays near zero (0, -3, 10, -9, 20), while `wide` alternates
  // between the two ends of the range, so the difference of neighbours does not fit in an int64_t.
  std::vector<int64_t> same(50, -7), small, wide;
  for (int64_t i = 0; i < 60; ++i) {
    small.push_back(i * (i % 2 ? -3 : 5));
    wide.push_back(i % 2 ? INT64_MAX - i : INT64_MIN + i);
  }
  Check(IntegerArrayEncodeAll(same, &b), "integers");
  Save("int", "rle", b);
  Check(IntegerArrayEncodeAll(small, &b), "integers");
  Save("int", "packed", b);
  Check(IntegerArrayEncodeAll(wide, &b), "integers");
  Save("int", "raw", b);
  // These go to the int target as well. UINT64_MAX and 2^63 have the top bit set and would be
  // negative if read as signed.
  std::vector<uint64_t> u = {0, 1, UINT64_MAX, 42, 1ull << 63};
  Check(UnsignedArrayEncodeAll(u, &b), "unsigned");
  Save("int", "unsigned", b);

  // `smooth` repeats the five values 20.0 to 22.0 in steps of 0.5. `mixed` has both zeros, very
  // large and very small magnitudes, one immediate repeat and a fraction with no exact binary
  // form.
  std::vector<double> smooth, mixed = {0.0, -0.0, 1e308, -1e-308, 3.25, 3.25, 1.0 / 3.0};
  for (int i = 0; i < 60; ++i) smooth.push_back(20.0 + (i % 5) * 0.5);
  Check(FloatArrayEncodeAll(smooth, &b), "floats");
  Save("float", "smooth", b);
  Check(FloatArrayEncodeAll(mixed, &b), "floats");
  Save("float", "mixed", b);

  std::vector<bool> bits;
  // 77 is not a multiple of 8, so at one bit per value the last byte has only 5 bits in use.
  for (int i = 0; i < 77; ++i) bits.push_back(i % 3 == 0);
  Check(BooleanArrayEncodeAll(bits, &b), "booleans");
  Save("bool", "bits", b);

  // Covers an empty string, a long repetitive one and one with a two-byte UTF-8 character.
  std::vector<std::string> words = {"", "a", "hello world", std::string(200, 'x'), "caf\xc3\xa9"};
  Check(StringArrayEncodeAll(words, &b), "strings");
  Save("string", "words", b);
}

}  // namespace

std::map<std::string, Values> ValuesByType() {
  std::map<std::string, Values> m;
  for (int64_t i = 0; i < 12; ++i) {
    // Times rise strictly but unevenly: 1000000000, 2000000001, 3000000002, 4000000000. All five
    // lists share them.
    int64_t t = 1'000'000'000 * (i + 1) + (i % 3);
    m["float"].push_back(NewFloatValue(t, 1.5 * double(i)));
    m["integer"].push_back(NewIntegerValue(t, -5 * i));
    m["unsigned"].push_back(NewUnsignedValue(t, uint64_t(i) * 1000));
    m["boolean"].push_back(NewBooleanValue(t, i % 2 == 0));
    m["string"].push_back(NewStringValue(t, "v" + std::to_string(i)));
  }
  return m;
}

namespace {

void Blocks() {
  for (const auto& kv : ValuesByType()) Save("block", kv.first, Must(Encode(kv.second), "block " + kv.first));
}

// Files of one and of several keys of every type.
void TSMFiles() {
  {
    StringSink out;
    auto w = Must(NewTSMWriter(&out), "tsm writer");
    // The map yields its names in sorted order, so the keys reach the writer ascending, from
    // boolean to unsigned.
    for (const auto& kv : ValuesByType()) Check(w->Write("cpu,host=a#!~#" + kv.first, kv.second), "tsm write");
    Check(w->WriteIndex(), "tsm index");
    Check(w->Flush(), "tsm flush");
    Save("tsm", "types", out.data);
  }
  {
    StringSink out;
    auto w = Must(NewTSMWriter(&out), "tsm writer");
    Values v = ValuesByType()["float"];
    // Splits the 12 values into two halves under one key. They do not overlap in time: the first
    // ends at 6000000002 and the second starts at 7000000000.
    Values first(v.begin(), v.begin() + 6), second(v.begin() + 6, v.end());
    Check(w->Write("m#!~#f", first), "tsm write");
    Check(w->Write("m#!~#f", second), "tsm write");
    Check(w->WriteIndex(), "tsm index");
    Check(w->Flush(), "tsm flush");
    Save("tsm", "two-blocks", out.data);
  }
}

// Lays out a record as a 4-byte key length, the key, then both times in 8 bytes each; the 8-byte
// key "mem#!~#x" makes a record of 28 bytes. The casts keep the bit pattern of negative times.
std::string TombRecord(const std::string& key, int64_t min, int64_t max) {
  return BE(key.size(), 4) + key + BE(uint64_t(min), 8) + BE(uint64_t(max), 8);
}

void Tombstones() {
  // The first three forms are put together by hand: v1 is plain text with one key per line, while
  // v2 and v3 hold the same records behind a 4-byte header. In v3 only the records are compressed,
  // not the header.
  Save("tombstone", "v1", std::string("cpu,host=a#!~#v\nmem#!~#free\n"));
  std::string records = TombRecord("cpu#!~#v", INT64_MIN, INT64_MAX) + TombRecord("mem#!~#x", 5, 10);
  Save("tombstone", "v2", BE(v2header, 4) + records);
  Save("tombstone", "v3", BE(v3header, 4) + Gzip(records));

  fs::path dir = fs::temp_directory_path() / "vorn-fuzz-seeds";
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // Takes the path of the data file; the result is read below from the same stem with the
    // extension .tombstone. The two flushes make the file carry two separate batches, and the
    // enclosing block destroys the Tombstoner before the file is read.
    Tombstoner t((dir / "000000001-000000001.tsm").string());
    const std::vector<std::string> a = {"cpu#!~#v", "mem#!~#x"};
    const std::vector<std::string> b = {"disk#!~#used"};
    Check(t.AddRange(a, 1, 100), "tombstone add");
    Check(t.Flush(), "tombstone flush");
    Check(t.AddRange(b, -50, 50), "tombstone add");
    Check(t.Flush(), "tombstone flush");
  }
  std::ifstream in(dir / "000000001-000000001.tombstone", std::ios::binary);
  std::string v4((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Save("tombstone", "v4", v4);
  fs::remove_all(dir);
}

// A digest of two files: the manifest and three keys, one with two ranges.
void Digests() {
  StringSink sink;
  DigestWriter w(&sink);
  DigestManifest m{"/data/db/rp/1", {{"/data/db/rp/1/000000001-000000001.tsm", 4096},
                                     {"/data/db/rp/1/000000002-000000001.tsm", 8192}}};
  // The manifest goes first, then the keys in ascending order, and sink.data is read only after
  // Close.
  Check(w.WriteManifest(m), "digest manifest");
  DigestTimeSpan a, b;
  a.Add(1, 100, 10, 0x12345678);
  a.Add(200, 300, 5, 0x9abcdef0);
  b.Add(-5, 5, 1, 7);
  Check(w.WriteTimeSpan("cpu,host=a#!~#value", a), "digest span");
  Check(w.WriteTimeSpan("mem#!~#free", b), "digest span");
  Check(w.WriteTimeSpan("z", b), "digest span");
  Check(w.Close(), "digest close");
  Save("digest", "two-files", sink.data);
}

void Sketches() {
  // A precision of p gives 2^p registers: 16384 of them for 20 keys here, then 16 for 2000 keys
  // below. That contrast is what separates the sparse seed from the dense one.
  auto sparse = Must(hll::NewPlus(14), "hll");
  for (int i = 0; i < 20; ++i) sparse.Add("key" + std::to_string(i));
  Save("hll", "sparse", Must(sparse.MarshalBinary(), "hll marshal"));
  auto dense = Must(hll::NewPlus(4), "hll");
  for (int i = 0; i < 2000; ++i) dense.Add("key" + std::to_string(i));
  Save("hll", "dense", Must(dense.MarshalBinary(), "hll marshal"));
}

// Series segments cut to their entries: inserts with and without tags, a
// tombstone, and a tag with an empty value.
void SeriesSegments() {
  using namespace vorn::tsdb;
  using models::Tag;
  fs::path dir = fs::temp_directory_path() / "vorn-fuzz-seeds-series";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto seg = Must(CreateSeriesSegment(0, (dir / "0000").string()), "series segment");
  Check(seg->InitForWrite(), "series segment init");
  const std::string keys[] = {
      AppendSeriesKey("", "cpu", {}),
      AppendSeriesKey("", "cpu", {Tag{"host", "a"}, Tag{"region", ""}}),
      AppendSeriesKey("", "mem", {Tag{"host", "b"}, Tag{"rack", "12"}}),
  };
  // The ids are 1, 9 and 17, so the tombstone for 9 below hits the second key, the one with the
  // empty region.
  uint64_t id = 1;
  for (const std::string& k : keys) {
    Must(seg->WriteLogEntry(AppendSeriesEntry("", SeriesEntryInsertFlag, id, k)), "series entry");
    id += 8;
  }
  Must(seg->WriteLogEntry(AppendSeriesEntry("", SeriesEntryTombstoneFlag, 9, {})), "series tombstone");
  Check(seg->Flush(), "series flush");
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The file is read back by path, hence the flush before this. Size() counts the bytes in use,
  // and the cut drops anything the file holds beyond them.
  Save("series_segment", "entries", read(dir / "0000").substr(0, size_t(seg->Size())));
  // The predicate picks out id 9, the same series that has the tombstone. This output is saved
  // whole, with no cut.
  Check(seg->CompactToPath((dir / "compacted").string(), [](uint64_t i) { return i == 9; }), "series compact");
  Save("series_segment", "compacted", read(dir / "compacted"));

  fs::remove_all(dir);
}

void Snapshots() {
  uint32_t gc = 0;
  // The builder also fills in gc, the node that the edge to window starts from below. Nodes have
  // to be added before edges can use their ids. The weak edge from fn back to obj closes a cycle,
  // obj to fn to obj.
  tamsel::testing::SnapshotBuilder b = tamsel::testing::RootedBuilder(&gc);
  uint32_t window = b.AddNode("object", "Window", 10);
  b.AddEdge(0, "shortcut", "global", window);
  uint32_t obj = b.AddNode("object", "Foo", 24);
  uint32_t str = b.AddNode("string", "hello", 16);
  uint32_t fn = b.AddNode("closure", "bar", 32);
  b.AddEdge(gc, "element", "0", window);
  b.AddEdge(window, "property", "foo", obj);
  b.AddEdge(obj, "property", "name", str);
  b.AddEdge(obj, "internal", "map", fn);
  b.AddEdge(fn, "weak", "w", obj);
  std::string json = b.Json();
  Save("snapshot", "small.json", json);
  Save("snapshot", "small.json.gz", Gzip(json));
}

// Field set files written by the set itself: one field, and several
// measurements with fields of every type, one of them of type 0.
void FieldSets() {
  fs::path dir = fs::temp_directory_path() / "vorn-fuzz-fields";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "fields.idx").string();
  // Both calls use the same path, so each seed is read back right after its set is saved, before
  // the next set writes there.
  auto save = [&](const std::string& name, const std::function<void(tsdb::MeasurementFieldSet*)>& fill) {
    tsdb::MeasurementFieldSet set(path);
    fill(&set);
    Check(set.Save(), "field set save");
    std::ifstream in(path, std::ios::binary);
    Save("fields_idx", name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  };
  save("one", [](tsdb::MeasurementFieldSet* set) {
    Check(set->CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("value", vornql::DataType::Float), "field");
  });
  save("types", [](tsdb::MeasurementFieldSet* set) {
    auto cpu = set->CreateFieldsIfNotExists("cpu");
    int i = 0;
    // The fields are named f0 to f5 in this order, so f0 is the one of type Unknown.
    for (auto t : {vornql::DataType::Unknown, vornql::DataType::Float, vornql::DataType::Integer,
                   vornql::DataType::String, vornql::DataType::Boolean, vornql::DataType::Unsigned}) {
      Check(cpu->CreateFieldIfNotExists("f" + std::to_string(i++), t), "field");
    }
    // The name contains a comma and an equals sign, and the measurement after it gets no fields at
    // all.
    Check(set->CreateFieldsIfNotExists("disk,path=/")->CreateFieldIfNotExists("used", vornql::DataType::Integer),
          "field");
    set->CreateFieldsIfNotExists("empty");
  });
  fs::remove_all(dir);
}

// Storage configurations: every key, and the keys inside a section.
void StorageConfigs() {
  // The raw string starts right at the first key, so the input has no leading newline. Sizes
  // appear both as text with a suffix and as a bare number.
  Save("storage_config", "every-key", std::string(R"(dir = "/var/lib/db/data"
index-version = "tsi1"
wal-dir = "/var/lib/db/wal"
wal-fsync-delay = "100ms"
validate-keys = true
strict-error-handling = false
query-log-enabled = true
cache-max-memory-size = "1g"
cache-snapshot-memory-size = "25m"
cache-snapshot-write-cold-duration = "10m0s"
compact-full-write-cold-duration = "4h0m0s"
compact-throughput = "48k"
compact-throughput-burst = 50331648
max-series-per-database = 1000000
max-values-per-tag = 100000
max-concurrent-compactions = 0
max-index-log-file-size = "1m"
series-id-set-cache-size = 100
series-file-max-concurrent-snapshot-compactions = 0
trace-logging-enabled = false
tsm-use-madv-willneed = false
)"));
  // Adds a comment line, indented keys, and values in single and in triple quotes.
  Save("storage_config", "section", std::string("# settings\n[data]\n  dir = 'x'\n  wal-dir = \"\"\"y\"\"\"\n"));
}

// Query texts with every kind of token, and a document of bound parameters.
void Queries() {
  using namespace vorn::vornql;
  // The text is only joined here, never parsed, so it can mix tokens that no single valid query
  // would hold. The int64_t factor makes the 90 minutes in nanoseconds, 5.4 * 10^12, a 64-bit
  // product.
  std::string q = "SELECT mean(" + QuoteIdent({"used %"}) + ") FROM " + QuoteIdent({"db", "", "cpu"}) +
                  " WHERE host = '" + qsReplacer.Replace("it's") + "' AND region =~ /us\\/[a-z]+\\d/" +
                  " AND time > now() - " + FormatDuration(90 * 60 * int64_t(1000000000)) +
                  " -- comment\nGROUP BY time(10µs), * fill(0.5) LIMIT 10;\r\n/* block */ SHOW TAG KEYS; $x <> $\"y\" != 1.";
  Save("vornql", "query", q);
  Save("vornql", "params",
       std::string(R"({"x": 5, "y": 1.5, "s": "cpu", "i": {"ident": "a b"}, "d": {"duration": 3600000000000},)"
                   R"( "r": {"regex": "^a$"}, "b": true, "n": null, "l": [1, {"a": 2}]})"));
}

}  // namespace

// The map is local to the function so that it is built on first use. Registrations run during
// static initialization, whose order across source files is not fixed, and a plain global might
// not exist yet.
std::map<std::string, SeedFunc>& Registered() {
  static std::map<std::string, SeedFunc> writers;
  return writers;
}

// A second writer of the same name ends the program before main is entered, instead of being
// silently dropped by emplace.
SeedWriter::SeedWriter(const char* name, SeedFunc fn) {
  if (!Registered().emplace(name, fn).second) Die(std::string("seed writer registered twice: ") + name);
}

}  // namespace vorn::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus directory>\n");
    return 2;
  }
  using namespace vorn::fuzz;
  root = argv[1];
  Sections();
  Blocks();
  TSMFiles();
  Tombstones();
  WALSegments();
  Digests();
  Sketches();
  Snapshots();
  FieldSets();
  StorageConfigs();
  SeriesSegments();
  Queries();
  // The map's order makes the sequence depend on the names alone, not on how the program was
  // linked.
  for (const auto& [name, fn] : Registered()) fn();
  return 0;
}
