/*
 * Builds the shared cursors of the typed nulls and selects tag values by a condition.
 * matchTagValues fills one map with the tags and then changes only its _tagKey entry from tag to
 * tag, so each evaluation sees the whole tag set.
 */
#include "tsdb/engine/tsm1/literal_cursor.h"

#include "vornql/eval.h"
#include "vornql/valuer.h"

namespace vorn::tsm1 {

namespace {
std::shared_ptr<literalValueCursor> nilCursor(vornql::DataType type) {
  return std::make_shared<literalValueCursor>(vornql::Value::Null(type));
}
}  // namespace

const std::shared_ptr<literalValueCursor> nilFloatLiteralValueCursor = nilCursor(vornql::DataType::Float);
const std::shared_ptr<literalValueCursor> nilIntegerLiteralValueCursor = nilCursor(vornql::DataType::Integer);
const std::shared_ptr<literalValueCursor> nilUnsignedLiteralValueCursor = nilCursor(vornql::DataType::Unsigned);
const std::shared_ptr<literalValueCursor> nilStringLiteralValueCursor = nilCursor(vornql::DataType::String);
const std::shared_ptr<literalValueCursor> nilBooleanLiteralValueCursor = nilCursor(vornql::DataType::Boolean);

std::vector<std::string> matchTagValues(const models::Tags& tags, const vornql::Expr* condition) {
  std::vector<std::string> out;
  if (condition == nullptr) {
    for (const models::Tag& t : tags) out.push_back(t.Value.str());
    return out;
  }
  // The map views the tags' bytes, which outlive the evaluations.
  vornql::MapValuer m;
  for (const models::Tag& t : tags) m[t.Key.str()] = vornql::Value::StringView(t.Value);
  // Taken after the tags are filled in, so it replaces the entry of a tag that is itself named
  // _tagKey. Nothing is inserted later, so the reference stays valid through the loop.
  vornql::Value& tagKey = m["_tagKey"];
  for (const models::Tag& t : tags) {
    tagKey = vornql::Value::StringView(t.Key);
    if (vornql::EvalBool(condition, m)) out.push_back(t.Value.str());
  }
  return out;
}

}  // namespace vorn::tsm1
