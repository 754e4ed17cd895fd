// Fixtures shared by the tests of the in-memory index.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "models/points.h"
#include "models/tags.h"
#include "query/executor.h"
#include "tsdb/index/inmem/meta.h"

namespace vorn::inmem {

// A series of the text key.
inline seriesPtr newTestSeries(uint64_t id, std::string_view key) {
  auto parsed = models::ParseKey(key);
  return std::make_shared<series>(id, std::string(key), parsed.second);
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

}  // namespace vorn::inmem
