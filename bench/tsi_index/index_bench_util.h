// Index files for the benchmarks: n files of one measurement "cpu" with one
// key "host" and the same values in each, every value listing its own
// series in each file, written once per process into a scratch directory.
// With tombstones, each file records as deleted its own series of the first
// 100 values.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <roaring/roaring.h>

#include "pkg/bufio/bufio.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/file_set.h"
#include "tsdb/index/tsi1/index_files.h"
#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"

namespace vorn::bench {

class IndexFileFixture {
 public:
  IndexFileFixture(int files, int values, int seriesPerValue, const std::string& tag, bool tombstones = false)
      : values_(values), seriesPerValue_(seriesPerValue), files_(files), tombstones_(tombstones) {
    dir_ = std::filesystem::temp_directory_path() / ("vorn_tsi_index_bench_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < files; ++i) {
      const std::string path = Path(i);
      Write(i, path);
      auto f = tsi1::NewIndexFile(nullptr);
      f->SetPath(path);
      if (f->Open()) std::abort();
      opened_.push_back(f);
    }
  }
  ~IndexFileFixture() {
    for (auto& f : opened_) (void)f->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(int i) const { return (dir_ / ("L1-" + std::to_string(i + 1) + ".tsi")).string(); }
  static std::string Value(int v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "value-%07d", v);
    return buf;
  }
  // The first n files, newest first.
  tsi1::IndexFiles List(int n) const {
    tsi1::IndexFiles out;
    for (int i = n; i-- > 0;) out.push_back(opened_[size_t(i)]);
    return out;
  }
  // The series of value v in each of the first n files, as CRoaring bitmaps.
  std::vector<roaring_bitmap_t*> ValueBitmaps(int v, int n) const {
    std::vector<roaring_bitmap_t*> out;
    for (int i = 0; i < n; ++i) {
      roaring_bitmap_t* b = roaring_bitmap_create();
      for (uint64_t id : IDs(i, v)) roaring_bitmap_add(b, uint32_t(id));
      out.push_back(b);
    }
    return out;
  }
  // The tombstones of file i.
  std::vector<uint64_t> Tombstones(int file) const {
    std::vector<uint64_t> ids;
    if (!tombstones_) return ids;
    for (int v = 0; v < 100 && v < values_; ++v) {
      auto more = IDs(file, v);
      ids.insert(ids.end(), more.begin(), more.end());
    }
    return ids;
  }
  roaring_bitmap_t* TombstoneBitmap(int file) const {
    roaring_bitmap_t* b = roaring_bitmap_create();
    for (uint64_t id : Tombstones(file)) roaring_bitmap_add(b, uint32_t(id));
    return b;
  }
  // A file set of the first n files, newest first.
  std::shared_ptr<tsi1::FileSet> Set(int n) const {
    tsi1::Files files;
    for (int i = n; i-- > 0;) files.push_back(opened_[size_t(i)]);
    return tsi1::NewFileSet(nullptr, nullptr, std::move(files));
  }
  // The series of value v in file i: spread over the ID space, distinct per
  // file.
  std::vector<uint64_t> IDs(int file, int v) const {
    std::vector<uint64_t> ids;
    for (int s = 0; s < seriesPerValue_; ++s) {
      ids.push_back(1 + uint64_t(v) * uint64_t(seriesPerValue_) * uint64_t(files_) + uint64_t(s) * uint64_t(files_) +
                    uint64_t(file));
    }
    return ids;
  }

 private:
  void Write(int file, const std::string& path) const {
    auto sink = bufio::FileSink::Create(path);
    if (!sink) std::abort();
    bufio::BufferedWriter w(sink->get(), 1 << 20);
    int64_t n = 0;
    (void)tsi1::writeTo(w, tsi1::FileSignature, &n);
    tsi1::TagBlockEncoder enc(&w);
    (void)enc.EncodeKey("host", false);
    auto all = tsdb::NewSeriesIDSet();
    std::vector<std::string> values;
    for (int v = 0; v < values_; ++v) values.push_back(Value(v));
    for (int v = 0; v < values_; ++v) {
      auto ids = IDs(file, v);
      auto ss = tsdb::NewSeriesIDSet(ids);
      all->AddMany(ids);
      (void)enc.EncodeValue(values[size_t(v)], false, *ss);
    }
    (void)enc.Close();
    const int64_t blockOffset = n;
    n += enc.N();
    tsi1::IndexFileTrailer t;
    t.MeasurementBlock.Offset = n;
    tsi1::MeasurementBlockWriter mw;
    auto ids = all->Slice();
    mw.Add("cpu", false, blockOffset, n - blockOffset, ids);
    (void)mw.WriteTo(w, &n);
    t.MeasurementBlock.Size = n - t.MeasurementBlock.Offset;
    tsi1::countingSink counted(&w, &n);
    auto empty = tsdb::NewSeriesIDSet(Tombstones(file));
    t.SeriesIDSet.Offset = n;
    (void)all->WriteTo(counted);
    t.SeriesIDSet.Size = n - t.SeriesIDSet.Offset;
    t.TombstoneSeriesIDSet.Offset = n;
    (void)empty->WriteTo(counted);
    t.TombstoneSeriesIDSet.Size = n - t.TombstoneSeriesIDSet.Offset;
    for (tsi1::TagBlockSection* s : {&t.SeriesSketch, &t.TombstoneSeriesSketch}) {
      s->Offset = n;
      auto b = tsi1::NewSketch()->MarshalBinary();
      (void)tsi1::writeTo(w, std::string_view(*b), &n);
      s->Size = n - s->Offset;
    }
    (void)t.WriteTo(w, &n);
    (void)w.Flush();
    (void)(*sink)->Close();
  }

  int values_, seriesPerValue_, files_;
  bool tombstones_;
  std::filesystem::path dir_;
  std::vector<std::shared_ptr<tsi1::IndexFile>> opened_;
};

}  // namespace vorn::bench
