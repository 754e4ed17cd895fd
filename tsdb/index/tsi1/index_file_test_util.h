// Helpers of the index-file tests: an index file built from a small model
// through the block encoders, a walker of whole index files written from
// the layout tables (checking that each trailer offset is the number of
// bytes before its section and reading every set section with CRoaring),
// and a text dump of everything a File answers, to compare two files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "pkg/bufio/bufio.h"
#include "tsdb/index/tsi1/block_test_util.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"
#include "tsdb/index/tsi1/tsi1.h"

namespace vorn::tsi1::testutil {

// ---- A model of one file ----------------------------------------------------

struct ModelValue {
  bool deleted = false;
  std::vector<uint64_t> ids;
};
struct ModelKey {
  bool deleted = false;
  std::map<std::string, ModelValue> values;
};
struct ModelMeasurement {
  bool deleted = false;
  std::vector<uint64_t> ids;
  std::map<std::string, ModelKey> keys;
};
struct Model {
  std::map<std::string, ModelMeasurement> measurements;
  std::vector<uint64_t> series, tombstones;
  // Keys added to the series and tombstone sketches.
  std::vector<std::string> seriesKeys, tombstoneKeys;
};

// The bytes of an index file holding m, written with the project's block
// encoders, sections back to back.
inline std::string BuildIndexFile(const Model& m) {
  bufio::StringSink out;
  int64_t n = 0;
  EXPECT_TRUE(writeTo(out, FileSignature, &n).ok());
  std::map<std::string, TagBlockSection> blocks;
  for (const auto& [name, mm] : m.measurements) {
    TagBlockEncoder enc(&out);
    for (const auto& [key, k] : mm.keys) {
      EXPECT_TRUE(enc.EncodeKey(key, k.deleted).ok());
      for (const auto& [value, v] : k.values) {
        EXPECT_TRUE(enc.EncodeValue(value, v.deleted, *tsdb::NewSeriesIDSet(v.ids)).ok());
      }
    }
    EXPECT_TRUE(enc.Close().ok());
    blocks[name] = TagBlockSection{n, enc.N()};
    n += enc.N();
  }
  IndexFileTrailer t;
  t.MeasurementBlock.Offset = n;
  MeasurementBlockWriter mw;
  for (const auto& [name, mm] : m.measurements) {
    mw.Add(name, mm.deleted, blocks[name].Offset, blocks[name].Size, mm.ids);
  }
  EXPECT_TRUE(mw.WriteTo(out, &n).ok());
  t.MeasurementBlock.Size = n - t.MeasurementBlock.Offset;
  for (auto [ids, section] : {std::pair{&m.series, &t.SeriesIDSet}, std::pair{&m.tombstones, &t.TombstoneSeriesIDSet}}) {
    section->Offset = n;
    auto written = tsdb::NewSeriesIDSet(*ids)->WriteTo(out);
    EXPECT_TRUE(written.has_value());
    section->Size = written.value_or(0);
    n += section->Size;
  }
  for (auto [keys, section] :
       {std::pair{&m.seriesKeys, &t.SeriesSketch}, std::pair{&m.tombstoneKeys, &t.TombstoneSeriesSketch}}) {
    auto s = NewSketch();
    for (const std::string& k : *keys) s->Add(k);
    auto b = s->MarshalBinary();
    EXPECT_TRUE(b.has_value());
    section->Offset = n;
    EXPECT_TRUE(writeTo(out, std::string_view(*b), &n).ok());
    section->Size = n - section->Offset;
  }
  EXPECT_TRUE(t.WriteTo(out, &n).ok());
  EXPECT_EQ(n, int64_t(out.data.size()));
  return out.data;
}

// ---- An independent walker ----------------------------------------------------

struct WalkedIndexFile {
  DecodedMeasurementBlock mblk;
  // Tag blocks by measurement name.
  std::map<std::string, std::vector<DecodedKey>> tagBlocks;
  std::vector<uint64_t> series, tombstones;
  std::string sketch, tSketch;
};

// Walks a whole index file from the layout tables: the magic, tag blocks
// back to back from offset 4 in name order, then each section starting
// exactly where the one before it ended, the trailer last. Every set
// section is read by CRoaring.
inline WalkedIndexFile WalkIndexFile(std::string_view b) {
  WalkedIndexFile out;
  EXPECT_GE(b.size(), 4u + 82u);
  if (b.size() < 86) return out;
  EXPECT_EQ(b.substr(0, 4), "TSI1");
  Cursor t(b, b.size() - 82);
  uint64_t off[5], size[5];
  for (int i = 0; i < 5; ++i) {
    off[i] = t.U(8);
    size[i] = t.U(8);
  }
  EXPECT_EQ(t.U(2), 1u);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(off[i], off[i - 1] + size[i - 1]) << "section " << i;
  EXPECT_EQ(off[4] + size[4] + 82, b.size());
  for (int i = 0; i < 5; ++i) {
    if (off[i] + size[i] > b.size()) return out;
  }
  out.mblk = DecodeMeasurementBlock(b.substr(off[0], size[0]));
  uint64_t next = 4;
  for (const DecodedMeasurement& m : out.mblk.measurements) {
    EXPECT_EQ(m.tagBlockOffset, next) << m.name;
    next = m.tagBlockOffset + m.tagBlockSize;
    if (next > off[0]) break;
    out.tagBlocks[m.name] = DecodeTagBlock(b.substr(m.tagBlockOffset, m.tagBlockSize));
  }
  EXPECT_EQ(next, off[0]);
  out.series = CRoaringIDs(b.substr(off[1], size[1]));
  out.tombstones = CRoaringIDs(b.substr(off[2], size[2]));
  out.sketch = std::string(b.substr(off[3], size[3]));
  out.tSketch = std::string(b.substr(off[4], size[4]));
  return out;
}

// ---- A dump of a File's answers -------------------------------------------------

inline std::string IDs(const tsdb::SeriesIDSet* ss) { return ss == nullptr ? "none" : ss->String(); }

inline std::string IDs(tsdb::SeriesIDIterator* itr) {
  if (itr == nullptr) return "none";
  std::string s = "[";
  for (int i = 0;; ++i) {
    auto e = itr->Next();
    if (!e) return s + " error: " + e.error().message() + "]";
    if (e->SeriesID == 0) break;
    s += (i ? "," : "") + std::to_string(e->SeriesID);
  }
  return s + "]";
}

// Every measurement, tag key and tag value of f with flags and series, as
// its iterators, lookups and series reads give them; the series and
// tombstone sets; and the estimates of the four sketches.
inline std::string DumpFile(const File& f) {
  std::string s;
  auto series = f.SeriesIDSet();
  auto tombstones = f.TombstoneSeriesIDSet();
  const auto empty = tsdb::NewSeriesIDSet();
  const tsdb::SeriesIDSet& held = series && *series ? **series : *empty;
  auto mitr = f.MeasurementIterator();
  while (const MeasurementElem* m = mitr ? mitr->Next() : nullptr) {
    const std::string name(m->Name());
    auto look = f.Measurement(name);
    auto sitr = f.MeasurementSeriesIDIterator(name);
    std::string ids = IDs(sitr.get());
    if (sitr == nullptr) ids = "[]";  // none and empty say the same
    s += fmt::format("measurement {}{} lookup={} series={} has-held={}\n", name, m->Deleted() ? " deleted" : "",
                     look ? (look->Deleted() ? "deleted" : "live") : "none", ids,
                     f.MeasurementHasSeries(held, name));
    auto kitr = f.TagKeyIterator(name);
    while (const TagKeyElem* k = kitr ? kitr->Next() : nullptr) {
      const std::string key(k->Key());
      auto klook = f.TagKey(name, key);
      auto ks = f.TagKeySeriesIDIterator(name, key);
      s += fmt::format("  key {}{} lookup={} series={}\n", key, k->Deleted() ? " deleted" : "",
                       klook ? (klook->Deleted() ? "deleted" : "live") : "none",
                       ks ? IDs(ks->get()) : "error: " + ks.error().message());
      auto vitr = f.TagValueIterator(name, key);
      auto own = k->TagValueIterator();
      while (const TagValueElem* v = vitr ? vitr->Next() : nullptr) {
        const TagValueElem* o = own ? own->Next() : nullptr;
        const std::string value(v->Value());
        auto vlook = f.TagValue(name, key, value);
        auto vs = f.TagValueSeriesIDSet(name, key, value);
        s += fmt::format("    value {}{} lookup={} own={} series={}\n", value, v->Deleted() ? " deleted" : "",
                         vlook ? (vlook->Deleted() ? "deleted" : "live") : "none",
                         o ? std::string(o->Value()) : "none", vs ? IDs(vs->get()) : "error: " + vs.error().message());
      }
    }
  }
  s += "series " + (series ? IDs(series->get()) : series.error().message()) + "\n";
  s += "tombstones " + (tombstones ? IDs(tombstones->get()) : tombstones.error().message()) + "\n";
  auto ms = f.MeasurementsSketches();
  auto ss = f.SeriesSketches();
  if (ms) s += fmt::format("measurement sketches {} {}\n", ms->sketch->Count(), ms->tombstone->Count());
  if (ss) s += fmt::format("series sketches {} {}\n", ss->sketch->Count(), ss->tombstone->Count());
  return s;
}

}  // namespace vorn::tsi1::testutil
