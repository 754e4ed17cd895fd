// Fixtures shared by the tests of the in-memory index.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "models/points.h"
#include "models/tags.h"
#include "query/executor.h"
#include "tsdb/engine.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/inmem/meta.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::inmem {

// A series of the text key.
inline seriesPtr newTestSeries(uint64_t id, std::string_view key) {
  auto parsed = models::ParseKey(key);
  return std::make_shared<series>(id, std::string(key), parsed.second);
}

// The expression of a condition's text; a parse failure fails the test.
inline vornql::ExprPtr parse(const std::string& text) {
  auto e = vornql::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? std::string() : e.error().message());
  return e ? *e : nullptr;
}

// An authorizer that allows the series whose tags pass allow, and records
// the database and measurement of the last question.
class testAuthorizer final : public query::FineAuthorizer {
 public:
  explicit testAuthorizer(std::function<bool(const models::Tags&)> allow) : allow_(std::move(allow)) {}

  bool AuthorizeSeriesRead(std::string_view database, std::string_view measurement,
                           const models::Tags& tags) const override {
    std::lock_guard lock(mu_);
    database_ = database;
    measurement_ = measurement;
    return allow_(tags);
  }
  bool AuthorizeSeriesWrite(std::string_view, std::string_view, const models::Tags&) const override { return false; }
  bool IsOpen() const override { return false; }

  std::string lastDatabase() const {
    std::lock_guard lock(mu_);
    return database_;
  }
  std::string lastMeasurement() const {
    std::lock_guard lock(mu_);
    return measurement_;
  }

 private:
  std::function<bool(const models::Tags&)> allow_;
  mutable std::mutex mu_;
  mutable std::string database_, measurement_;
};

// Runs fn on n threads at once; a run that does not end within the timeout
// is taken for a deadlock and stops the test binary.
inline void runWithDeadlockTimeout(int n, const std::function<void(int)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      fn(i);
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == n; })) {
      std::fprintf(stderr, "deadlock: %d of %d threads ended\n", done, n);
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
}

// A batch of series given by their text keys; each name is the key's
// measurement part as written (escapes kept) unless given.
struct testBatch {
  std::vector<std::string> keyText, nameText;
  std::vector<models::Tags> tags;
  std::vector<std::string_view> keys, names;

  testBatch(std::initializer_list<std::string> ks) : testBatch(std::vector<std::string>(ks)) {}
  explicit testBatch(std::vector<std::string> ks, std::vector<std::string> ns = {}) : keyText(std::move(ks)) {
    nameText = std::move(ns);
    for (size_t i = 0; i < keyText.size(); ++i) {
      if (nameText.size() <= i) {
        // The name ends at the first comma that no backslash escapes.
        const std::string& k = keyText[i];
        size_t end = 0;
        while (end < k.size() && k[end] != ',') end += k[end] == '\\' ? 2 : 1;
        nameText.push_back(k.substr(0, std::min(end, k.size())));
      }
      tags.push_back(models::ParseKey(keyText[i]).second);
    }
    for (const std::string& k : keyText) keys.push_back(k);
    for (const std::string& n : nameText) names.push_back(n);
  }
};

// An open series file in a fresh directory with a database-wide index "db0"
// over it, and shard views of that index.
class testIndex {
 public:
  testIndex() : sfile_(dir_.Join("_series")) {
    EXPECT_FALSE(sfile_.Open());
    idx = NewIndex("db0", &sfile_);
  }
  ~testIndex() {
    shards.clear();
    idx.reset();
    sfile_.Close();
  }

  // A new shard view over a fresh set, with the limits given.
  ShardIndex& shard(int64_t maxSeriesPerDatabase = 0, int64_t maxValuesPerTag = 0) {
    tsdb::EngineOptions opt;
    opt.InmemIndex = idx;
    opt.Config.MaxSeriesPerDatabase = maxSeriesPerDatabase;
    opt.Config.MaxValuesPerTag = maxValuesPerTag;
    auto set = std::make_shared<tsdb::SeriesIDSet>();
    shards.push_back(std::static_pointer_cast<ShardIndex>(
        NewShardIndex(uint64_t(shards.size() + 1), "db0", dir_.Join("index"), set, &sfile_, opt)));
    return *shards.back();
  }

  Error create(ShardIndex& s, const testBatch& b) { return s.CreateSeriesListIfNotExists(b.keys, b.names, b.tags); }

  // The series file's ID of the key, 0 for none.
  uint64_t fileID(std::string_view key) {
    auto [name, tags] = models::ParseKey(key);
    std::string buf;
    return sfile_.SeriesID(name, tags, &buf);
  }

  tsdb::SeriesFile& sfile() { return sfile_; }

  std::shared_ptr<Index> idx;
  std::vector<std::shared_ptr<ShardIndex>> shards;

 private:
  tsdb::testutil::TempDir dir_;
  tsdb::SeriesFile sfile_;
};

}  // namespace vorn::inmem
