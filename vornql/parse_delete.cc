// The statements that remove stored data by measurement and condition:
// DELETE, DROP SERIES and DROP MEASUREMENT.
#include <memory>
#include <string>
#include <utility>

#include "vornql/parser.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// Records the last offence of the measurements it visits: a database
// named, then (so winning for the same measurement) a retention policy.
class sourceChecker final : public Visitor {
 public:
  Visitor* Visit(Node* n) override {
    if (const auto* m = As<Measurement>(n)) {
      if (!m->Database.empty()) err = newMessageError("database not supported");
      if (!m->RetentionPolicy.empty()) err = newMessageError("retention policy not supported");
    }
    return this;
  }
  Error err;
};

// [FROM measurements] [WHERE condition], at least one of them.
template <typename S>
Result<std::shared_ptr<S>> parseSeriesRemoval(Parser& p) {
  auto stmt = std::make_shared<S>();
  const Lexeme first = p.ScanIgnoreWhitespace();
  if (first.tok == Token::FROM) {
    auto sources = p.parseSources(false);
    if (!sources) return Fail(sources.error());
    stmt->Sources = std::move(*sources);
    sourceChecker check;
    Walk(&check, &stmt->Sources);
    if (check.err) return Fail(check.err);
  } else {
    p.Unscan();
  }
  auto cond = p.parseCondition();
  if (!cond) return Fail(cond.error());
  stmt->Condition = std::move(*cond);
  if (stmt->Sources.empty() && stmt->Condition == nullptr) return Fail(unexpected(first, {"FROM", "WHERE"}));
  return stmt;
}

}  // namespace

Result<std::shared_ptr<DeleteSeriesStatement>> Parser::parseDeleteStatement() {
  return parseSeriesRemoval<DeleteSeriesStatement>(*this);
}

Result<std::shared_ptr<DropSeriesStatement>> Parser::parseDropSeriesStatement() {
  return parseSeriesRemoval<DropSeriesStatement>(*this);
}

Result<std::shared_ptr<DropMeasurementStatement>> Parser::parseDropMeasurementStatement() {
  return parseNamedStatement<DropMeasurementStatement>();
}

}  // namespace vorn::vornql
