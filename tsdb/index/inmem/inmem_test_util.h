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
#include "tsdb/index/inmem/meta.h"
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

}  // namespace vorn::inmem
