/*
 * Builds sample storage directories from an Options value: TSM files with tombstones, WAL segments
 * and series files, for the shards that Shards() lists. Generate seeds one random generator and
 * passes it by reference through WriteFile, WriteSeries and MakeBlock, so a change in the order of
 * shards, files, keys or blocks changes the data. Generate and WriteTSMFile both write through
 * WithWriter, which removes a file that fails. GenerateWAL and GenerateSeriesFiles draw no random
 * numbers and can run on their own; they fit the TSM files only when given the same options.
 */
#include "cmd/vorn_inspect/sampledata/sampledata.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/wal.h"
#include "tsdb/engine/tsm1/writer.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"

namespace vorn::sampledata {

namespace {

// 2020-01-01T00:00:00Z; points are 10 s apart, each shard a week later.
constexpr int64_t kStart = 1577836800LL * 1000000000LL;
constexpr int64_t kInterval = 10LL * 1000000000LL;
// By default a shard holds 2 files of 2500 points, 50000 s in all, well inside the 604800 s of
// this span. Shards begin to overlap in time once files times points exceeds 60480.
constexpr int64_t kShardSpan = 7LL * 24 * 3600 * 1000000000LL;

// The fields of the "cpu" measurement, in key order.
enum class Kind { kUnsigned, kInteger, kString, kBoolean, kFloat };
struct Field {
  const char* name;
  Kind kind;
};
// SortedKeys keeps pointers into this array. A new Kind also needs its case in MakeBlock, which
// otherwise fails for it.
constexpr Field kFields[] = {
    {"bytes", Kind::kUnsigned}, {"count", Kind::kInteger}, {"status", Kind::kString},
    {"up", Kind::kBoolean},     {"usage", Kind::kFloat},
};

// Picked by index, so the repeated "ok" comes up about three times in five.
const char* const kStatuses[] = {"ok", "ok", "ok", "degraded", "restarting"};

// Pads to at least four digits: 7 gives server0007, 10000 gives server10000. GenerateWAL and
// SampleSeriesKeys repeat this format and must change with it.
std::string SeriesKey(int host) { return fmt::format("cpu,host=server{:04d}", host); }

std::string ShardPath(const std::string& dir, const ShardDir& s) {
  return (std::filesystem::path(dir) / "data" / s.db / s.rp / s.id).string();
}

// The zero padding makes byte order equal to generation order, which TSMFiles relies on.
std::string FileName(int generation) { return fmt::format("{:09d}-{:09d}.tsm", generation, 1); }

// Values of one series in one file, drawn from the shared generator.
Result<std::vector<uint8_t>> MakeBlock(Kind kind, std::span<const int64_t> times, std::mt19937_64& rng,
                                       bool noisy, double* walk, int64_t* counter) {
  // walk and counter belong to the caller and carry on from one block of a series to the next.
  // Only smooth floats use walk, and only unsigned values use counter.
  size_t n = times.size();
  switch (kind) {
    case Kind::kFloat: {
      std::vector<double> v(n);
      for (double& x : v) {
        if (noisy) {
          // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them to the
          // range from 0 up to but not including 100.
          x = double(rng() >> 11) / double(uint64_t(1) << 53) * 100.0;
        } else {
          *walk += double(int64_t(rng() % 201) - 100) / 100.0;
          // The step just added lies between -1.00 and +1.00. The remainder, 0 to 200, is made
          // signed before 100 is taken off, since an unsigned subtraction would wrap for
          // remainders below 100.
          x = *walk;
        }
      }
      return FloatBlock(times, v);
    }
    case Kind::kInteger: {
      std::vector<int64_t> v(n);
      for (int64_t& x : v) x = int64_t(rng() % 64);
      return IntegerBlock(times, v);
    }
    case Kind::kUnsigned: {
      std::vector<uint64_t> v(n);
      // Each point adds 0 to 4095, so the series may stay level but does not fall.
      for (uint64_t& x : v) {
        *counter += int64_t(rng() % 4096);
        x = uint64_t(*counter);
      }
      return UnsignedBlock(times, v);
    }
    case Kind::kBoolean: {
      std::vector<bool> v(n);
      // False only for remainder 0, about one point in ten. The loop goes by index because
      // std::vector<bool> has no bool& to its elements.
      for (size_t i = 0; i < n; ++i) v[i] = (rng() % 10) != 0;
      return BooleanBlock(times, v);
    }
    case Kind::kString: {
      std::vector<std::string> v(n);
      for (std::string& x : v) x = kStatuses[rng() % std::size(kStatuses)];
      return StringBlock(times, v);
    }
  }
  return Failf("unknown field kind");
}

// Writes one TSM file: open, the blocks that writeBlocks hands to the
// writer, the index, close. A file that could not be written whole is
// removed.
template <typename F>
Error WithWriter(const std::string& path, F writeBlocks) {
  auto sink = tsm1::FileSink::Create(path);
  if (!sink) return sink.error();
  // The lambda turns each early return into err, so the one cleanup below serves a failed writer,
  // block, index or close. The writer also goes out of scope before the sink is closed.
  Error err = [&] {
    auto w = tsm1::NewTSMWriter(sink->get());
    if (!w) return w.error();
    VORN_RETURN_IF_ERROR(writeBlocks(**w));
    if (Error e = (*w)->WriteIndex()) return Wrapf(e, "write index of {}", path);
    return (*w)->Close();
  }();
  // Errors from closing and removing are dropped so that the caller sees the one that stopped the
  // writing. The error_code form of remove reports a failure without throwing.
  if (err) {
    (void)(*sink)->Close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return err;
}

// The TSM keys of one file in the order the writer takes them (bytewise),
// with the field each belongs to: host numbers of different widths
// (server9999, server10000) do not sort as numbers.
std::vector<std::pair<std::string, const Field*>> SortedKeys(int hosts) {
  std::vector<std::pair<std::string, const Field*>> keys;
  keys.reserve(size_t(hosts) * std::size(kFields));
  for (int h = 0; h < hosts; ++h) {
    for (const Field& f : kFields) keys.emplace_back(SeriesKey(h) + std::string(tsm1::keyFieldSeparator) + f.name, &f);
  }
  // The keys are all distinct, so the pointers in the pairs never decide the order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Splits the points of each key into blocks of at most block_points: 2500 points at 1000 per block
// give 1000, 1000 and 500. block_points must be positive or the loop would not move forward;
// Generate checks this.
Error WriteSeries(tsm1::TSMWriter& w, const std::string& path, const Options& opts, int64_t start,
                  std::mt19937_64& rng) {
  std::vector<int64_t> times;
  for (const auto& [key, field] : SortedKeys(opts.hosts)) {
    // Set anew for each key, so a series starts again from 50 and 0 in every file, while rng runs
    // on.
    double walk = 50.0;
    int64_t counter = 0;
    for (int p = 0; p < opts.points; p += opts.block_points) {
      int n = std::min(opts.block_points, opts.points - p);
      times.resize(size_t(n));
      // p + i is the index within the file, which keeps the 10 s spacing across block edges: the
      // second block's first point has index 1000, 10000 s after start.
      for (int i = 0; i < n; ++i) times[size_t(i)] = start + int64_t(p + i) * kInterval;
      auto block = MakeBlock(field->kind, times, rng, opts.noisy, &walk, &counter);
      if (!block) return Wrapf(block.error(), "sample block for {}", key);
      // n is at least 1 and the times ascend, so front and back exist and are the block's bounds.
      if (Error err = w.WriteBlock(key, times.front(), times.back(), *block)) return Wrapf(err, "write {}", path);
    }
  }
  return Error();
}

Error WriteFile(const std::string& path, const Options& opts, int64_t start, std::mt19937_64& rng) {
  return WithWriter(path, [&](tsm1::TSMWriter& w) { return WriteSeries(w, path, opts, start, rng); });
}

}  // namespace

// A shard's position here, not its id, sets its start time: position 2 starts two weeks after
// kStart. Reordering the list moves shards in time and changes their random values.
std::vector<ShardDir> Shards() {
  return {{"sensors", "default", "1"}, {"sensors", "default", "2"}, {"plant", "year", "3"}};
}

// Works the names out without looking at the disk. Of the options only files_per_shard counts, and
// it must be the value Generate was given.
std::vector<std::string> TSMFiles(const std::string& dir, const Options& opts) {
  // Walk order is byte order of names: "plant" before "sensors".
  std::vector<ShardDir> shards = Shards();
  std::sort(shards.begin(), shards.end(), [](const ShardDir& a, const ShardDir& b) {
    // The ids compare as text, so "10" would come before "2", as it does among directory names.
    return std::tie(a.db, a.rp, a.id) < std::tie(b.db, b.rp, b.id);
  });
  std::vector<std::string> out;
  for (const ShardDir& s : shards) {
    for (int g = 1; g <= opts.files_per_shard; ++g) out.push_back(ShardPath(dir, s) + "/" + FileName(g));
  }
  return out;
}

// Stops at the first error. Files finished before it stay on disk.
Error Generate(const std::string& dir, const Options& opts) {
  if (opts.hosts < 1 || opts.points < 1 || opts.files_per_shard < 1 || opts.block_points < 1) {
    return NewError("sample data: hosts, points, files and block points must be positive");
  }
  std::mt19937_64 rng(opts.seed);
  std::vector<ShardDir> shards = Shards();
  for (size_t s = 0; s < shards.size(); ++s) {
    std::string shard = ShardPath(dir, shards[s]);
    std::error_code ec;
    std::filesystem::create_directories(shard, ec);
    if (ec) return Errorf("mkdir {}: {}", shard, ec.message());
    int64_t shardStart = kStart + int64_t(s) * kShardSpan;
    for (int g = 1; g <= opts.files_per_shard; ++g) {
      std::string path = shard + "/" + FileName(g);
      // Each file goes on where the one before it ended: by default generation 2 starts 25000 s
      // into the shard.
      int64_t start = shardStart + int64_t(g - 1) * opts.points * kInterval;
      if (Error err = WriteFile(path, opts, start, rng)) return err;
      if (g != 1) continue;
      // Delete a stretch of the first host's float series.
      tsm1::Tombstoner ts(path);
      std::string key = SeriesKey(0) + std::string(tsm1::keyFieldSeparator) + "usage";
      // lo is the time of point 100 and hi that of point 199, 990 s later. With 100 points per
      // file or fewer, the range meets none of this file's points.
      int64_t lo = start + 100 * kInterval;
      int64_t hi = start + 199 * kInterval;
      if (Error err = ts.AddRange(std::span<const std::string>(&key, 1), lo, hi)) return err;
      if (Error err = ts.Flush()) return err;
    }
  }
  return Error();
}

// block_points is not checked because nothing here uses it.
Error GenerateWAL(const std::string& dir, const Options& opts) {
  if (opts.hosts < 1 || opts.points < 1 || opts.files_per_shard < 1) {
    return NewError("sample data: hosts, points and files must be positive");
  }
  std::vector<ShardDir> shards = Shards();
  for (size_t s = 0; s < shards.size(); ++s) {
    const ShardDir& sh = shards[s];
    const std::string walDir = (std::filesystem::path(dir) / "wal" / sh.db / sh.rp / sh.id).string();
    // One interval after the last TSM point. By default that point has index 4999, at 49990 s into
    // the shard, and the WAL starts at 50000 s.
    const int64_t start = kStart + int64_t(s) * kShardSpan + int64_t(opts.files_per_shard) * opts.points * kInterval;
    std::map<std::string, tsm1::Values> values;
    tsm1::Values usage;
    for (int i = 0; i < 10; ++i) usage.push_back(tsm1::NewFloatValue(start + i * kInterval, 50.0 + i));
    values[SeriesKey(0) + std::string(tsm1::keyFieldSeparator) + "usage"] = usage;
    for (int h = 0; h < opts.hosts; ++h) {
      tsm1::Values free;
      // Host h counts up from 1000 + h, so host 2 holds 1002 to 1011.
      for (int i = 0; i < 10; ++i) free.push_back(tsm1::NewIntegerValue(start + i * kInterval, 1000 + h + i));
      values[fmt::format("mem,host=server{:04d}", h) + std::string(tsm1::keyFieldSeparator) + "free"] = free;
    }
    tsm1::WAL wal(walDir);
    VORN_RETURN_IF_ERROR(wal.Open());
    if (auto id = wal.WriteMulti(std::move(values)); !id) return id.error();
    VORN_RETURN_IF_ERROR(wal.Close());
  }
  return Error();
}

// One key per host, since a field is part of a TSM key but not of a series key. The "mem" series
// of GenerateWAL are not among them.
std::vector<std::string> SampleSeriesKeys(const Options& opts) {
  std::vector<std::string> keys;
  for (int h = 0; h < opts.hosts; ++h) {
    const std::string host = fmt::format("server{:04d}", h);
    keys.push_back(tsdb::AppendSeriesKey("", "cpu", models::Tags{models::Tag{"host", std::string_view(host)}}));
  }
  return keys;
}

Error WriteSeriesFile(const std::string& path, std::span<const std::string> keys) {
  constexpr size_t kBatch = 8192;
  // The views point into keys, which must stay unchanged until the function returns.
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<int> partitions;
  partitions.reserve(keys.size());
  for (std::string_view k : views) partitions.push_back(tsdb::SeriesKeyPartitionID(k));
  // One slot per key, used again for each partition. The IDs are not handed back to the caller.
  std::vector<uint64_t> ids(keys.size(), 0);
  for (int i = 0; i < tsdb::SeriesFilePartitionN; ++i) {
    tsdb::SeriesPartition p(i, fmt::format("{}/{:02x}", path, i), nullptr);
    if (Error err = p.Open()) return err;
    // 20000 keys go in as 8192, 8192 and 3616. With no keys, the partitions are still opened and
    // closed.
    for (size_t at = 0; at < views.size(); at += kBatch) {
      const size_t n = std::min(kBatch, views.size() - at);
      // Every partition is handed all the keys along with their partition numbers. The three
      // subspans must cover the same range, because entry i of each belongs to the same key.
      Error err = p.CreateSeriesListIfNotExists(std::span(views).subspan(at, n), std::span(partitions).subspan(at, n),
                                                std::span(ids).subspan(at, n));
      if (err) return err;
    }
    if (Error err = p.Close()) return err;
  }
  return Error();
}

Error GenerateSeriesFiles(const std::string& dir, const Options& opts) {
  const std::vector<std::string> keys = SampleSeriesKeys(opts);
  std::vector<std::string> dbs;
  for (const ShardDir& s : Shards()) {
    // Two shards share "sensors", so three shards give two databases, and each series file is
    // written once.
    if (std::find(dbs.begin(), dbs.end(), s.db) == dbs.end()) dbs.push_back(s.db);
  }
  for (const std::string& db : dbs) {
    VORN_RETURN_IF_ERROR(WriteSeriesFile((std::filesystem::path(dir) / "data" / db / "_series").string(), keys));
  }
  return Error();
}

// Does not compare key order, time ranges and data with one another. An error from the writer
// comes back with the path added.
Error WriteTSMFile(const std::string& path, const std::vector<Block>& blocks) {
  return WithWriter(path, [&](tsm1::TSMWriter& w) {
    for (const Block& b : blocks) {
      if (Error err = w.WriteBlock(b.key, b.min, b.max, b.data)) return Wrapf(err, "write {}", path);
    }
    return Error();
  });
}

namespace {

// The values of times and values zipped, encoded as one block.
template <typename V, typename R>
Result<std::vector<uint8_t>> EncodeBlock(std::span<const int64_t> times, const R& values) {
  // Checked first because the loop below indexes values by the length of times.
  if (times.size() != values.size()) return Failf("sample block: {} times but {} values", times.size(), values.size());
  std::vector<V> v(times.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = V{times[i], values[i]};
  return tsm1::Encode(v);
}

}  // namespace

Result<std::vector<uint8_t>> FloatBlock(std::span<const int64_t> times, std::span<const double> values) {
  return EncodeBlock<tsm1::FloatValue>(times, values);
}

Result<std::vector<uint8_t>> IntegerBlock(std::span<const int64_t> times, std::span<const int64_t> values) {
  return EncodeBlock<tsm1::IntegerValue>(times, values);
}

Result<std::vector<uint8_t>> UnsignedBlock(std::span<const int64_t> times, std::span<const uint64_t> values) {
  return EncodeBlock<tsm1::UnsignedValue>(times, values);
}

// Takes the vector itself because std::vector<bool> packs its elements and cannot be viewed as a
// span of bool.
Result<std::vector<uint8_t>> BooleanBlock(std::span<const int64_t> times, const std::vector<bool>& values) {
  return EncodeBlock<tsm1::BooleanValue>(times, values);
}

Result<std::vector<uint8_t>> StringBlock(std::span<const int64_t> times, const std::vector<std::string>& values) {
  return EncodeBlock<tsm1::StringValue>(times, values);
}

}  // namespace vorn::sampledata
