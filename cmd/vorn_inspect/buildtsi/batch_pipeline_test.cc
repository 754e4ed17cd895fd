// The pipeline that hands batches over, against the plain loop it stands
// for: with many workers every share takes the same batches in the same
// order as with one, failures stop where the loop stops, and what is logged
// comes in key order.
#include "cmd/vorn_inspect/buildtsi/batch_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tsdb/series_test_util.h"

namespace vorn::buildtsi {
namespace {

using tsdb::testutil::CaptureOutput;

// Keys "m,k=<n>" in order, each twice in a row (two fields of a series).
std::vector<std::string> Keys(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    const std::string k = fmt::format("m,k={:05d}", i);
    out.push_back(k);
    out.push_back(k);
  }
  return out;
}

class listSource final : public keySource {
 public:
  listSource(std::vector<std::string> keys, std::vector<std::string>* closed, std::string name)
      : keys_(std::move(keys)), closed_(closed), name_(std::move(name)) {}
  int count() const override { return int(keys_.size()); }
  void seriesKeys(int begin, int end, std::vector<std::string_view>* out) const override {
    for (int i = begin; i < end; ++i) out->push_back(keys_[size_t(i)]);
  }
  Error close() override {
    closed_->push_back(name_);
    return Error();
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string>* closed_;
  std::string name_;
};

// Eight shares by the key's number; records what each share is handed, and
// fails or refuses where told. Hand-overs take a little time at random, so
// that shares run side by side in many orders.
class fakeSink final : public seriesSink {
 public:
  size_t shares() const override { return 8; }
  size_t shareOf(std::string_view key) const override { return std::stoul(std::string(key.substr(4))) * 7 % 8; }
  bool skipsRepeats() const override { return true; }
  lookup find(std::string_view, const models::Tags& tags, std::string*) const override {
    return {refuse != "" && tags[0].Value.view() == refuse, 0};
  }
  Error handOver(size_t share, std::span<const std::string_view> keys, std::span<const std::string_view>,
                 std::span<const models::Tags> tags, std::span<const uint64_t>) const override {
    thread_local std::mt19937 rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    std::lock_guard lock(mu);
    std::vector<std::string>& got = handed[share];
    got.push_back("|");  // where each hand-over starts
    bool fails = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      got.emplace_back(keys[i]);
      if (tags[i][0].Value.view() == failAt || tags[i][0].Value.view() == refuse) fails = true;
    }
    if (fails) return Errorf("share {} fails", share);
    return Error();
  }

  std::string failAt, refuse;
  mutable std::mutex mu;
  mutable std::map<size_t, std::vector<std::string>> handed;
};

struct Handed {
  Error err;
  std::map<size_t, std::vector<std::string>> handed;
  std::vector<std::string> closed;
  std::vector<std::string> lines;

  // The distinct keys handed over.
  size_t keys() const {
    std::set<std::string> all;
    for (const auto& [share, got] : handed) {
      for (const std::string& k : got) {
        if (k != "|") all.insert(k);
      }
    }
    return all.size();
  }
  std::vector<std::string> sortedClosed() const {
    std::vector<std::string> c = closed;
    std::sort(c.begin(), c.end());
    return c;
  }
};

// Two sources of 230 and 170 series in batches of 41 keys, a marker logged
// before each source, and a failure of the run after the first when asked.
Handed Hand(size_t workers, const std::string& failAt = "", const std::string& refuse = "", bool failBetween = false,
         bool verbose = false) {
  fakeSink sink;
  sink.failAt = failAt;
  sink.refuse = refuse;
  CaptureOutput out;
  logger::Logger log(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  limiter::Fixed tokens(workers);
  Handed r;
  {
    batchPipeline pipe(sink, 41, workers, &tokens, log, verbose);
    pipe.defer([&log] { log.Info("first"); });
    pipe.add(std::make_unique<listSource>(Keys(0, 230), &r.closed, "first"));
    if (failBetween) pipe.fail(NewError("between"));
    pipe.defer([&log] { log.Info("second"); });
    pipe.add(std::make_unique<listSource>(Keys(230, 170), &r.closed, "second"));
    r.err = pipe.finish();
  }
  r.handed = sink.handed;
  for (const auto& line : out.Lines()) {
    const size_t msg = line.find("msg=");
    const size_t tags = line.find("tags=");
    r.lines.push_back(line.substr(msg, tags == std::string::npos ? std::string::npos : tags + 20 - msg));
  }
  return r;
}

TEST(BatchPipeline, ManyWorkersHandOverWhatOneDoes) {
  const Handed one = Hand(1);
  ASSERT_FALSE(one.err);
  // Every series reached its share (a series whose two keys fall in two
  // batches twice, repeats within a batch once).
  EXPECT_EQ(one.keys(), 400u);
  size_t total = 0;
  for (const auto& [share, got] : one.handed) {
    for (const std::string& k : got) total += k != "|";
  }
  EXPECT_EQ(total, 400u + 10u);
  EXPECT_EQ(one.closed, (std::vector<std::string>{"first", "second"}));
  for (size_t workers : {2, 4, 8, 15}) {
    for (int round = 0; round < 3; ++round) {
      const Handed many = Hand(workers);
      ASSERT_FALSE(many.err);
      EXPECT_EQ(many.handed, one.handed) << workers;
      EXPECT_EQ(many.closed, one.closed) << workers;
    }
  }
}

// A failing share: the rest of its batch and every earlier batch are handed
// over as in the loop, and its error is the result; so is the earliest of
// two failures.
TEST(BatchPipeline, AFailureStopsWhereTheLoopStops) {
  const Handed one = Hand(1, "00100");
  EXPECT_EQ(one.err.message(), fmt::format("share {} fails", 100 * 7 % 8));
  for (size_t workers : {1, 4, 15}) {
    const Handed many = Hand(workers, "00100");
    EXPECT_EQ(many.err.message(), one.err.message());
    for (const auto& [share, want] : one.handed) {
      const std::vector<std::string>& got = many.handed.at(share);
      ASSERT_GE(got.size(), want.size()) << share;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << share;
    }
    EXPECT_EQ(many.sortedClosed(), (std::vector<std::string>{"first", "second"}));
  }
}

// A key the series file refuses: its batch is handed over (its share fails
// as in the loop) and no share takes anything after it, however many
// workers run ahead; the marker of the second source is not logged.
TEST(BatchPipeline, ARefusedKeyEndsTheRunAfterItsBatch) {
  const Handed one = Hand(1, "", "00150");
  ASSERT_TRUE(one.err);
  for (size_t workers : {4, 15}) {
    const Handed many = Hand(workers, "", "00150");
    EXPECT_EQ(many.err.message(), one.err.message());
    EXPECT_EQ(many.handed, one.handed) << workers;
    EXPECT_EQ(many.lines, (std::vector<std::string>{"msg=first"}));
  }
}

// A failure between the sources: the first is handed over whole, the second
// not at all, and only the marker queued before the failure is logged.
TEST(BatchPipeline, AFailureBetweenSourcesKeepsWhatCameBefore) {
  const Handed one = Hand(1);
  for (size_t workers : {1, 8}) {
    const Handed r = Hand(workers, "", "", true);
    EXPECT_EQ(r.err.message(), "between");
    EXPECT_EQ(r.sortedClosed(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"msg=first"}));
    EXPECT_EQ(r.keys(), 230u);
    for (const auto& [share, want] : one.handed) {
      // The first source's part of the loop's hand-overs, no more.
      const std::vector<std::string>& got = r.handed.at(share);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << share;
    }
  }
}

// Verbose: a line per key, repeats included, in key order, with each source's
// marker before its keys.
TEST(BatchPipeline, VerboseLinesComeInKeyOrder) {
  const Handed one = Hand(1, "", "", false, true);
  ASSERT_EQ(one.lines.size(), 2u + 800u);
  EXPECT_EQ(one.lines[0], "msg=first");
  EXPECT_EQ(one.lines[1], "msg=Series name=m tags=\"[{k 00000}]\"");
  EXPECT_EQ(one.lines[2], one.lines[1]);
  EXPECT_EQ(one.lines[461], "msg=second");
  for (size_t workers : {4, 15}) EXPECT_EQ(Hand(workers, "", "", false, true).lines, one.lines) << workers;
}

}  // namespace
}  // namespace vorn::buildtsi
