// The random shards of the key cursor and value cursor tests: one to four
// TSM files written through the project's writer with random blocks of one
// key, random deletes per file, and an independent model of what a reader
// of the key must see.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/digest_test_util.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/key_cursor.h"

namespace vorn::tsm1::testutil {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kKey = "cpu,host=a#!~#v";

inline std::string FileName(int i) { return fmt::format("{:09d}-{:09d}.tsm", i + 1, 1); }

// Per value type: how a file's value at a time is made, and the cursor's two
// reads of that type.
template <typename T>
struct typeCase;
template <>
struct typeCase<double> {
  using List = FloatValues;
  static double make(int file, int64_t t) { return double(file) * 1000 + double(t) * 0.5; }
  static constexpr auto list = &KeyCursor::ReadFloatBlock;
  static constexpr auto array = &KeyCursor::ReadFloatArrayBlock;
};
template <>
struct typeCase<int64_t> {
  using List = IntegerValues;
  static int64_t make(int file, int64_t t) { return int64_t(file) * 1000000 - t; }
  static constexpr auto list = &KeyCursor::ReadIntegerBlock;
  static constexpr auto array = &KeyCursor::ReadIntegerArrayBlock;
};
template <>
struct typeCase<uint64_t> {
  using List = UnsignedValues;
  static uint64_t make(int file, int64_t t) { return uint64_t(file) << 40 | uint64_t(t); }
  static constexpr auto list = &KeyCursor::ReadUnsignedBlock;
  static constexpr auto array = &KeyCursor::ReadUnsignedArrayBlock;
};
template <>
struct typeCase<std::string> {
  using List = StringValues;
  static std::string make(int file, int64_t t) { return fmt::format("f{}@{}", file, t); }
  static constexpr auto list = &KeyCursor::ReadStringBlock;
  static constexpr auto array = &KeyCursor::ReadStringArrayBlock;
};
template <>
struct typeCase<bool> {
  using List = BooleanValues;
  static bool make(int file, int64_t t) { return (t / 3 + file) % 2 == 0; }
  static constexpr auto list = &KeyCursor::ReadBooleanBlock;
  static constexpr auto array = &KeyCursor::ReadBooleanArrayBlock;
};

using ValueTypes = ::testing::Types<double, int64_t, uint64_t, std::string, bool>;

template <typename T>
using Points = std::vector<std::pair<int64_t, T>>;

// The plain value of type T at t of file 0 and of the cache.
template <typename T>
T fileValue(int64_t t) {
  return typeCase<T>::make(0, t);
}
template <typename T>
T cacheValue(int64_t t) {
  return typeCase<T>::make(9, t);
}

// The value of type T at t as written by file `file` (9 for the cache).
template <typename T>
Value ValueAt(int file, int64_t t) {
  return typename typeCase<T>::List::value_type{t, typeCase<T>::make(file, t)};
}

// A scratch shard whose files hold blocks of kKey.
class KeyShard {
 public:
  ~KeyShard() {
    if (fs_) {
      EXPECT_TRUE(fs_->Close().ok());
    }
  }
  // File i (numbered from 0, in path order) holds the blocks, each a
  // time-sorted list of one type.
  void Write(int file, const std::vector<Values>& blocks) { WriteValuesFile(dir_.Join(FileName(file)), {{kKey, blocks}}); }
  // File i holds the given blocks as they stand, readable or not.
  void WriteRaw(int file, const std::vector<FixtureBlock>& blocks) { WriteTSMFile(dir_.Join(FileName(file)), blocks); }
  FileStore& Open() {
    fs_ = NewFileStore(dir_.path());
    EXPECT_TRUE(fs_->Open().ok());
    return *fs_;
  }
  // A key cursor over kKey from seek; the store must be open.
  std::unique_ptr<KeyCursor> Cursor(int64_t seek, bool ascending) {
    return fs_->KeyCursor(context::Context::Background(), kKey, seek, ascending);
  }
  FileStore& store() { return *fs_; }

 private:
  TempDir dir_;
  std::unique_ptr<FileStore> fs_;
};

// The store of one to four files with random blocks of the key (not
// overlapping within a file, overlapping freely across files), random
// deletes per file, and an independent model of what a reader must see.
template <typename T>
class Scenario {
 public:
  explicit Scenario(uint32_t seed) : rng_(seed) {
    const int files = 1 + int(rng_() % 4);
    for (int f = 0; f < files; ++f) {
      KeyBlocks kb{kKey, {}};
      int64_t t = int64_t(rng_() % 120);
      const int blocks = 1 + int(rng_() % 4);
      for (int b = 0; b < blocks; ++b) {
        Values block;
        const int n = 1 + int(rng_() % 25);
        for (int i = 0; i < n; ++i) {
          block.push_back(ValueAt<T>(f, t));
          written_[f][t] = typeCase<T>::make(f, t);
          t += 1 + int64_t(rng_() % 3);
        }
        kb.blocks.push_back(std::move(block));
        t += int64_t(rng_() % 8);
      }
      testutil::WriteValuesFile(dir_.Join(FileName(f)), {kb});
    }
    fs_ = NewFileStore(dir_.path());
    EXPECT_TRUE(fs_->Open().ok());
    auto list = fs_->Files();
    for (int f = 0; f < files; ++f) {
      const int deletes = int(rng_() % 3);
      for (int d = 0; d < deletes; ++d) {
        int64_t a = int64_t(rng_() % 200) - 5, b = a + int64_t(rng_() % 30);
        EXPECT_TRUE((*list)[size_t(f)]->DeleteRange({kKey}, a, b).ok());
        for (auto it = written_[f].lower_bound(a); it != written_[f].end() && it->first <= b;) {
          it = written_[f].erase(it);
        }
      }
    }
  }

  // The points at t and later (ascending) or at t and earlier, ascending in
  // time, the file whose path sorts last winning a shared time, and a cache
  // value, when given, winning over the files.
  Points<T> Want(int64_t t, bool ascending, const Values& cache = {}) const {
    std::map<int64_t, T> merged;
    for (const auto& [f, pts] : written_) {
      for (const auto& [ts, v] : pts) merged[ts] = v;  // later files overwrite
    }
    for (const Value& v : cache) {
      const auto* typed = v.As<typename typeCase<T>::List::value_type>();
      merged[typed->unixnano] = typed->value;
    }
    Points<T> out;
    for (const auto& [ts, v] : merged) {
      if (ascending ? ts >= t : ts <= t) out.emplace_back(ts, v);
    }
    return out;
  }

  std::vector<int64_t> SeekTimes() {
    std::vector<int64_t> ts = {kMin, kMax, -1, 0};
    for (int i = 0; i < 4; ++i) ts.push_back(int64_t(rng_() % 230) - 10);
    for (const auto& [f, pts] : written_) {
      if (!pts.empty()) ts.push_back(pts.begin()->first);
    }
    return ts;
  }

  // A cache list of the key as the cache hands it out (sorted, one value
  // per time) over and around the files' times, or empty; its values are
  // made as those of a file numbered 9.
  Values RandomCache() {
    Values cache;
    if (rng_() % 5 == 0) return cache;
    int64_t t = int64_t(rng_() % 100) - 10;
    const int n = 1 + int(rng_() % 40);
    for (int i = 0; i < n; ++i) {
      cache.push_back(ValueAt<T>(9, t));
      t += 1 + int64_t(rng_() % 8);
    }
    return cache;
  }

  FileStore& store() { return *fs_; }

 private:
  std::mt19937 rng_;
  TempDir dir_;
  std::map<int, std::map<int64_t, T>> written_;
  std::unique_ptr<FileStore> fs_;
};

// Opens a shard of one file with two float blocks of kKey: times 0 to 9,
// valued as the times, and a block over 20 to 29 that cannot be decoded.
inline void WriteReadableThenDamagedBlock(KeyShard& shard) {
  FloatValues good;
  for (int64_t t = 0; t < 10; ++t) good.push_back(FloatValue{t, double(t)});
  auto block = Encode(good);
  ASSERT_TRUE(block.has_value());
  shard.WriteRaw(0, {{kKey, 0, 9, BlockFloat64, *block}, {kKey, 20, 29, BlockFloat64, MakeBlock(BlockFloat64, 16)}});
  shard.Open();
}

}  // namespace vorn::tsm1::testutil
