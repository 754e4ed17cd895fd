/*
 * Pins down small fixed behaviours that callers of the executor rely on: the texts and identity of
 * its error values, what counts as an open authorizer, and which settings switch on crashing after
 * a panic. No query is run, and the tests share no state.
 */
#include "query/executor.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vorn::query {
namespace {

TEST(ExecutorTest, ErrorValues) {
  const std::pair<Error, std::string_view> errs[] = {
      {ErrInvalidQuery, "invalid query"},
      {ErrNotExecuted, "not executed"},
      {ErrQueryInterrupted, "query interrupted"},
      {ErrQueryAborted, "query aborted"},
      {ErrQueryEngineShutdown, "query engine shutdown"},
      {ErrQueryTimeoutLimitExceeded, "query-timeout limit exceeded"},
      {ErrAlreadyKilled, "already killed"},
      {ErrUnknownCall, "unknown call"},
  };
  // Each value must equal itself and differ from a fresh error with the same text, so callers have
  // to compare against the named constants.
  for (const auto& [e, text] : errs) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e, e);
    EXPECT_FALSE(e == NewError(std::string(text)));  // identity, not text
  }
}

class ClosedAuthorizer final : public FineAuthorizer {
 public:
  bool AuthorizeSeriesRead(std::string_view, std::string_view, const models::Tags&) const override { return false; }
  bool AuthorizeSeriesWrite(std::string_view, std::string_view, const models::Tags&) const override { return false; }
  bool IsOpen() const override { return false; }
};

TEST(ExecutorTest, Authorizers) {
  // A null authorizer counts as open, so leaving it unset means no restriction.
  EXPECT_TRUE(AuthorizerIsOpen(nullptr));
  EXPECT_TRUE(AuthorizerIsOpen(&OpenAuthorizer));
  const ClosedAuthorizer closed;
  EXPECT_FALSE(AuthorizerIsOpen(&closed));
  const models::Tags tags;
  EXPECT_TRUE(OpenAuthorizer.AuthorizeSeriesRead("db", "cpu", tags));
  EXPECT_TRUE(OpenAuthorizer.AuthorizeSeriesWrite("db", "cpu", tags));
  EXPECT_FALSE(OpenAuthorizer.AuthorizeQuery("SELECT 1", vornql::Query()));
}

TEST(ExecutorTest, PanicCrashSetting) {
  // Only exact spellings turn the setting on: mixed case such as "tRUE", a leading space, an empty
  // text and an unset variable (null) all give false.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {"t", true},      {"T", true},      {"TRUE", true},   {"true", true},  {"True", true},
      {"0", false},     {"f", false},     {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", false},   {"", false},      {nullptr, false}, {"tRUE", false},  {" 1", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(parseWillCrash(v), want) << (v ? v : "(unset)");
  // The tests run without the variable.
  EXPECT_FALSE(willCrash);
  // Together these two show that the pattern needs at least one character.
  EXPECT_TRUE(vornql::Regex::FullMatch("x", *matchAllRegex));
  EXPECT_FALSE(vornql::Regex::FullMatch("", *matchAllRegex));
}

}  // namespace
}  // namespace vorn::query
