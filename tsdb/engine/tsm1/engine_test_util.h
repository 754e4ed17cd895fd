// Helpers of the engine tests: a mock shard index, engine options over a
// temporary shard, a capturing logger, a clock whose time, tickers and
// pauses the test drives, and a check of the TSM files an engine wrote.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "pkg/file/file.h"
#include "tsdb/engine.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_clock.h"
#include "tsdb/engine/tsm1/engine_crash_util.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/wal_test_util.h"
#include "tsdb/index.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsm1 {

using tsdb::testutil::CaptureOutput;

class MockIndex : public tsdb::Index {
 public:
  MOCK_METHOD(int64_t, Bytes, (), (override));
  MOCK_METHOD(Error, Close, (), (override));
  MOCK_METHOD(Error, CreateSeriesIfNotExists, (std::string_view, std::string_view, const models::Tags&), (override));
  MOCK_METHOD(Error, CreateSeriesListIfNotExists,
              (std::span<const std::string_view>, std::span<const std::string_view>, std::span<const models::Tags>),
              (override));
  MOCK_METHOD(std::string, Database, (), (override));
  MOCK_METHOD(int64_t, DiskSizeBytes, (), (override));
  MOCK_METHOD(Error, DropMeasurement, (std::string_view), (override));
  MOCK_METHOD(Result<bool>, DropMeasurementIfSeriesNotExist, (std::string_view), (override));
  MOCK_METHOD(Error, DropSeries, (uint64_t, std::string_view, bool), (override));
  MOCK_METHOD(Error, DropSeriesGlobal, (std::string_view), (override));
  MOCK_METHOD(Error, DropSeriesList, (std::span<const uint64_t>, std::span<const std::string_view>, bool),
              (override));
  MOCK_METHOD(std::shared_ptr<tsdb::MeasurementFieldSet>, FieldSet, (), (override));
  MOCK_METHOD(Error, ForEachMeasurementName, (const std::function<Error(std::string_view)>&), (override));
  MOCK_METHOD(Result<bool>, HasTagKey, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<bool>, HasTagValue, (std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(Error, InitializeSeries,
              (std::span<const std::string_view>, std::span<const std::string_view>, std::span<const models::Tags>),
              (override));
  MOCK_METHOD(Result<bool>, MeasurementExists, (std::string_view), (override));
  MOCK_METHOD(Result<std::unique_ptr<tsdb::MeasurementIterator>>, MeasurementIterator, (), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, MeasurementNamesByRegex, (const vornql::Regex&), (override));
  MOCK_METHOD(Result<tsdb::SeriesIDIteratorPtr>, MeasurementSeriesIDIterator, (std::string_view), (override));
  MOCK_METHOD(Result<std::set<std::string>>, MeasurementTagKeysByExpr, (std::string_view, const vornql::ExprPtr&),
              (override));
  MOCK_METHOD(Result<tsdb::SketchPair>, MeasurementsSketches, (), (override));
  MOCK_METHOD(Error, Open, (), (override));
  MOCK_METHOD(void, Rebuild, (), (override));
  MOCK_METHOD(std::shared_ptr<tsdb::SeriesIDSet>, SeriesIDSet, (), (override));
  MOCK_METHOD(int64_t, SeriesN, (), (override));
  MOCK_METHOD(Result<tsdb::SketchPair>, SeriesSketches, (), (override));
  MOCK_METHOD(void, SetFieldName, (std::string_view, std::string_view), (override));
  MOCK_METHOD(void, SetFieldSet, (std::shared_ptr<tsdb::MeasurementFieldSet>), (override));
  MOCK_METHOD(int, TagKeyCardinality, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<std::unique_ptr<tsdb::TagKeyIterator>>, TagKeyIterator, (std::string_view), (override));
  MOCK_METHOD(Result<tsdb::SeriesIDIteratorPtr>, TagKeySeriesIDIterator, (std::string_view, std::string_view),
              (override));
  MOCK_METHOD(Result<std::unique_ptr<tsdb::TagValueIterator>>, TagValueIterator,
              (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<tsdb::SeriesIDIteratorPtr>, TagValueSeriesIDIterator,
              (std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(std::string, Type, (), (override));
  MOCK_METHOD(uintptr_t, UniqueReferenceID, (), (override));
  MOCK_METHOD(void, WithLogger, (const logger::Logger&), (override));
};

// A planner that hands out the groups the test sets, once each, and
// records what it is asked.
class FakePlanner : public CompactionPlanner {
 public:
  void ForceFull() override {
    std::lock_guard<std::mutex> lock(mu);
    forced++;
  }
  bool FullyCompacted() override {
    std::lock_guard<std::mutex> lock(mu);
    return fullyCompacted;
  }
  std::vector<CompactionGroup> Plan(int64_t) override { return take(full); }
  std::vector<CompactionGroup> PlanLevel(int level) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      planned++;
    }
    return take(levels[size_t(level - 1)]);
  }
  std::vector<CompactionGroup> PlanOptimize() override { return take(optimize); }
  void Release(const std::vector<CompactionGroup>& groups) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& g : groups) released.push_back(g);
    releasedCV.notify_all();
  }
  void SetFileStore(std::shared_ptr<fileStore> fs) override {
    std::lock_guard<std::mutex> lock(mu);
    store = std::move(fs);
  }

  // Sets what the next plan of a level (1 to 3; 4 for the full plan, 5 for
  // the optimize plan) hands out.
  void Offer(int level, std::vector<CompactionGroup> groups) {
    std::lock_guard<std::mutex> lock(mu);
    if (level <= 3) levels[size_t(level - 1)] = std::move(groups);
    else if (level == 4) full = std::move(groups);
    else optimize = std::move(groups);
  }
  std::vector<CompactionGroup> Released() {
    std::lock_guard<std::mutex> lock(mu);
    return released;
  }
  // Waits until n groups in all were released.
  void WaitReleased(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    releasedCV.wait(lock, [&] { return released.size() >= n; });
  }
  int Planned() {
    std::lock_guard<std::mutex> lock(mu);
    return planned;
  }

  std::mutex mu;
  std::condition_variable releasedCV;
  bool fullyCompacted = true;
  int forced = 0;
  int planned = 0;  // calls of PlanLevel
  std::shared_ptr<fileStore> store;

 private:
  std::vector<CompactionGroup> take(std::vector<CompactionGroup>& from) {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(from, {});
  }

  std::array<std::vector<CompactionGroup>, 3> levels;
  std::vector<CompactionGroup> full, optimize;
  std::vector<CompactionGroup> released;
};

// A clock that stands still until the test advances it. Its tickers tick
// only in Advance, which waits until each ticked task has handled its tick
// (is waiting again or has ended); pauses return at once and are recorded.
class FakeClock : public EngineClock {
 public:
  explicit FakeClock(time_point start = std::chrono::system_clock::now()) : now_(start) {}

  time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = std::make_unique<fakeTicker>(this, period, now_ + period);
    tickers_.push_back(t.get());
    cv_.notify_all();
    return t;
  }

  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
  }

  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

  // Waits until n tickers exist and all are waiting for a tick.
  void WaitForTickers(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      if (tickers_.size() != n) return false;
      for (fakeTicker* t : tickers_) {
        if (!t->waiting) return false;
      }
      return true;
    });
  }

  size_t Tickers() {
    std::lock_guard<std::mutex> lock(mu_);
    return tickers_.size();
  }

  // Moves the time on by d; every ticker whose next tick falls within it
  // ticks once (missed ticks are dropped), and the call returns when the
  // ticked tasks are done with their ticks.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    std::vector<fakeTicker*> ticked;
    for (fakeTicker* t : tickers_) {
      if (t->next > now_) continue;
      t->pending = true;
      t->next = now_ + std::chrono::duration_cast<time_point::duration>(t->period);
      ticked.push_back(t);
    }
    cv_.notify_all();
    cv_.wait(lock, [&] {
      for (fakeTicker* t : ticked) {
        if (std::find(tickers_.begin(), tickers_.end(), t) == tickers_.end()) continue;  // ended
        if (t->pending || !t->waiting) return false;
      }
      return true;
    });
  }

 private:
  struct fakeTicker final : Ticker {
    fakeTicker(FakeClock* c, std::chrono::nanoseconds p, time_point n) : clock(c), period(p), next(n) {}
    ~fakeTicker() override {
      std::lock_guard<std::mutex> lock(clock->mu_);
      clock->tickers_.erase(std::find(clock->tickers_.begin(), clock->tickers_.end(), this));
      clock->cv_.notify_all();
    }
    bool Wait(const pool::Signal& stop) override {
      std::unique_lock<std::mutex> lock(clock->mu_);
      waiting = true;
      clock->cv_.notify_all();
      // The stop signal cannot wake this wait: it is polled.
      while (!pending && !stop.Fired()) clock->cv_.wait_for(lock, std::chrono::milliseconds(1));
      waiting = false;
      if (stop.Fired()) {
        pending = false;
        return false;
      }
      pending = false;
      return true;
    }

    FakeClock* clock;
    std::chrono::nanoseconds period;
    time_point next;
    bool pending = false;
    bool waiting = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  std::vector<fakeTicker*> tickers_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// The message of one logfmt line; empty when it has none.
inline std::string MessageOf(const std::string& line) {
  size_t at = line.find(" msg=");
  if (at == std::string::npos) return "";
  at += 5;
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The messages of the captured log lines, in order.
inline std::vector<std::string> LoggedMessages(CaptureOutput& out) {
  std::vector<std::string> msgs;
  for (const std::string& line : out.Lines()) msgs.push_back(MessageOf(line));
  return msgs;
}

// The captured lines whose message is msg.
inline std::vector<std::string> LinesWith(CaptureOutput& out, const std::string& msg) {
  std::vector<std::string> lines;
  for (const std::string& line : out.Lines()) {
    if (MessageOf(line) == msg) lines.push_back(line);
  }
  return lines;
}

// The objects of these tests that hold mutexes (log captures, WALs, series
// files, file stores, traces) live on the heap, also as members of fixtures
// that are local variables. ThreadSanitizer never sees a mutex of the
// standard library destroyed, so a mutex on the stack is taken for the one
// an earlier test kept at the same address, and the orders in which the two
// tests took their locks are joined into cycles that no engine path has.

// A logger in logfmt at level debug on out.
inline logger::Logger CaptureLogger(CaptureOutput& out) {
  return logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kDebug);
}

// What the TSM reader finds in the TSM files below root: the files, in
// path order, their blocks, and a line for each file that does not open and
// each block whose bytes do not match the checksum stored before them (a
// CRC-32 computed here by zlib).
struct TSMFilesCheck {
  std::vector<std::string> files;
  int64_t blocks = 0;
  std::vector<std::string> problems;
};

inline TSMFilesCheck CheckTSMFiles(const std::string& root) {
  TSMFilesCheck c;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".tsm") c.files.push_back(e.path().string());
  }
  std::sort(c.files.begin(), c.files.end());
  for (const std::string& path : c.files) {
    auto f = OSFile::Open(path);
    if (!f) {
      c.problems.push_back(path + ": " + f.error().message());
      continue;
    }
    auto r = NewTSMReader(std::move(*f));
    if (!r) {
      c.problems.push_back(path + ": " + r.error().message());
      continue;
    }
    auto it = (*r)->BlockIterator();
    for (int64_t block = 0; it->Next(); ++block) {
      ++c.blocks;
      auto b = it->Read();
      if (!b) {
        c.problems.push_back(fmt::format("{}: block {}: {}", path, block, b.error().message()));
        continue;
      }
      const uint32_t crc = uint32_t(::crc32(0, b->block.data(), uInt(b->block.size())));
      if (crc != b->checksum) c.problems.push_back(fmt::format("{}: block {} of {}: bad checksum", path, block, b->key));
    }
    if (it->Err()) c.problems.push_back(path + ": " + it->Err().message());
    if (Error err = (*r)->Close()) c.problems.push_back(path + ": " + err.message());
  }
  return c;
}

}  // namespace vorn::tsm1
