// Cursors that read no storage: a fixed value at every timestamp, and a
// list of texts that answers the system names of a series ("_name",
// "_tagKey", "_tagValue", "_seriesKey", "_fieldKey"); with the tag values
// that a condition selects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/error.h"
#include "tsdb/cursor.h"
#include "tsdb/engine/tsm1/cursor.h"
#include "vornql/ast.h"
#include "vornql/value.h"

namespace vorn::tsm1 {

// Supplies value at every timestamp and never proposes a timestamp of its
// own: peek and next give (EOF_, value). It holds nothing and never
// changes, so one cursor may serve any number of readers at once; close
// does nothing.
class literalValueCursor final : public cursorAt {
 public:
  explicit literalValueCursor(vornql::Value value) : value_(std::move(value)) {}

  Error close() override { return Error(); }
  vornql::Value nextAt(int64_t) override { return value_; }
  std::pair<int64_t, vornql::Value> peek() override { return {tsdb::EOF_, value_}; }
  std::pair<int64_t, vornql::Value> next() { return peek(); }
  Error err() const override { return Error(); }

 private:
  const vornql::Value value_;
};

// The literal cursors of the typed nulls, shared by every iterator that
// reads a field the series does not have.
extern const std::shared_ptr<literalValueCursor> nilFloatLiteralValueCursor;
extern const std::shared_ptr<literalValueCursor> nilIntegerLiteralValueCursor;
extern const std::shared_ptr<literalValueCursor> nilUnsignedLiteralValueCursor;
extern const std::shared_ptr<literalValueCursor> nilStringLiteralValueCursor;
extern const std::shared_ptr<literalValueCursor> nilBooleanLiteralValueCursor;

// A string cursor over a list of texts, read from the front, each at the
// timestamp 0; at the end (EOF_, ""). close does nothing.
class stringSliceCursor final : public stringCursor {
 public:
  explicit stringSliceCursor(std::vector<std::string> values) : values_(std::move(values)) {}

  std::pair<int64_t, std::string> nextTyped() override {
    if (pos_ >= values_.size()) return {tsdb::EOF_, std::string()};
    return {0, std::move(values_[pos_++])};
  }
  std::pair<int64_t, vornql::Value> next() override {
    auto [t, v] = nextTyped();
    return {t, vornql::Value::String(std::move(v))};
  }
  Error close() override { return Error(); }
  Error err() const override { return Error(); }

 private:
  std::vector<std::string> values_;
  size_t pos_ = 0;
};

// The values of tags, in tag order, whose tag satisfies condition: it is
// evaluated over the tags as a map from key to value, with "_tagKey" bound
// to the key of the tag in question (hiding a tag of that name); a result
// other than the boolean true rejects the tag. Without a condition every
// value.
std::vector<std::string> matchTagValues(const models::Tags& tags, const vornql::Expr* condition);

}  // namespace vorn::tsm1
