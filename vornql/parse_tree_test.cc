/*
 * Checks the keyword tree and the parser's statement loop against a small table of its own, so the
 * results do not depend on the real statement parsers. testTree registers handlers that build
 * testStatement objects, and these print as word(arg), which lets a test compare plain strings.
 * parseOne turns success and failure alike into such a string. expectParses holds the shared cases
 * and runs on a fresh tree, on a clone, and on the clone's source after the clone has changed.
 */
#include "vornql/parse_tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// A statement of the tests' own: a word and the identifier after it.
class testStatement final : public Statement {
 public:
  // The base class needs some node kind, so one is borrowed; the tests look at the printed text
  // instead.
  testStatement(std::string word, std::string arg)
      : Statement(NodeKind::ShowDatabasesStatement), word(std::move(word)), arg(std::move(arg)) {}
  void AppendString(std::string* out) const override { *out += word + "(" + arg + ")"; }
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return ExecutionPrivileges{}; }

  std::string word;
  std::string arg;
};

// A handler that reads an identifier into a statement named `word`.
StatementParser withIdent(std::string word) {
  // word is captured by value because the handler outlives this call inside the tree.
  return [word](Parser& p) -> Result<StatementPtr> {
    auto id = p.ParseIdent();
    // The identifier error passes through as it is, which gives "SELECT 1" its "found 1, expected
    // identifier" text.
    if (!id) return Fail(id.error());
    return std::make_shared<testStatement>(word, *id);
  };
}

// A handler that reads nothing more.
StatementParser bare(std::string word) {
  return [word](Parser&) -> Result<StatementPtr> { return std::make_shared<testStatement>(word, ""); };
}

// Shared by the DELETE handler and the tests, so that a returned error can be compared with the
// very one the handler gave.
const Error errHandler = NewError("handler failed");

// A part of the language's own table, registered the same way.
ParseTree testTree() {
  ParseTree t;
  t.Handle(Token::SELECT, withIdent("select"));
  t.Handle(Token::DELETE, [](Parser&) -> Result<StatementPtr> { return Fail(errHandler); });
  t.Group({Token::SHOW}).With([](ParseTree& show) {
    show.Group({Token::CONTINUOUS}).Handle(Token::QUERIES, bare("show-cq"));
    show.Handle(Token::DATABASES, bare("show-databases"));
    // MEASUREMENT is grouped twice on purpose: the second call must find the existing child, so
    // that EXACT and CARDINALITY end up under one node and MEASUREMENT appears once in the Keys of
    // SHOW.
    show.Group({Token::MEASUREMENT}).Handle(Token::EXACT, bare("exact"));
    show.Group({Token::MEASUREMENT}).Handle(Token::CARDINALITY, bare("cardinality"));
    show.Handle(Token::MEASUREMENTS, withIdent("show-measurements"));
  });
  // A path of two tokens in one call creates both nodes, SET and then PASSWORD below it.
  t.Group({Token::SET, Token::PASSWORD}).Handle(Token::FOR, withIdent("set-password"));
  return t;
}

std::string parseOne(const ParseTree& tree, std::string_view text) {
  Parser p = NewParser(text);
  auto stmt = tree.Parse(p);
  if (!stmt) return "error: " + stmt.error().message();
  return (*stmt)->String();
}

TEST(ParseTree, KeysInRegistrationOrder) {
  ParseTree t = testTree();
  using V = std::vector<std::string>;
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  // SHOW comes third although it is a child and not a handler, since both kinds share one list.
  EXPECT_EQ(t.Keys, (V{"SELECT", "DELETE", "SHOW", "SET"}));
  const ParseTree& show = *t.Tokens.at(Token::SHOW);
  EXPECT_EQ(show.Keys, (V{"CONTINUOUS", "DATABASES", "MEASUREMENT", "MEASUREMENTS"}));
  EXPECT_EQ(show.Tokens.at(Token::MEASUREMENT)->Keys, (V{"EXACT", "CARDINALITY"}));
  EXPECT_EQ(t.Tokens.at(Token::SET)->Keys, (V{"PASSWORD"}));
  EXPECT_EQ(t.Tokens.at(Token::SET)->Tokens.at(Token::PASSWORD)->Keys, (V{"FOR"}));
}

void expectParses(const ParseTree& t) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The cases cover keywords in either letter case, a comment between keywords, and failures at
  // the root, at inner nodes and inside a handler. The expected list in each mismatch belongs to
  // the node where the walk stopped.
  const Case cases[] = {
      {"SELECT cpu", "select(cpu)"},
      {"show /* c */ Databases", "show-databases()"},
      {"SHOW CONTINUOUS QUERIES", "show-cq()"},
      {"show measurement exact", "exact()"},
      {"SHOW MEASUREMENTS \"m\"", "show-measurements(m)"},
      {"SET PASSWORD FOR bob", "set-password(bob)"},
      {"INSERT INTO cpu", "error: found INSERT, expected SELECT, DELETE, SHOW, SET at line 1, char 1"},
      {"", "error: found EOF, expected SELECT, DELETE, SHOW, SET at line 1, char 1"},
      {"SHOW foo",
       "error: found foo, expected CONTINUOUS, DATABASES, MEASUREMENT, MEASUREMENTS at line 1, char 6"},
      {"SHOW MEASUREMENT foo", "error: found foo, expected EXACT, CARDINALITY at line 1, char 18"},
      {"SHOW\n  CONTINUOUS", "error: found EOF, expected QUERIES at line 2, char 14"},
      {"SET PASSWORD 'x'", "error: found x, expected FOR at line 1, char 13"},
      {"SELECT 1", "error: found 1, expected identifier at line 1, char 8"},
      {"DELETE", "error: handler failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOne(t, c.text), c.want) << c.text;
}

TEST(ParseTree, DescendsToHandlers) { expectParses(testTree()); }

TEST(ParseTree, HandlerErrorsAreReturnedUnchanged) {
  ParseTree t = testTree();
  Parser p = NewParser("DELETE");
  // Parse returns the handler's result directly, without adding a position or other text.
  EXPECT_EQ(t.Parse(p).error(), errHandler);
}

TEST(ParseTree, CloneAnswersTheSame) {
  ParseTree original = testTree();
  ParseTree clone = original.Clone();
  expectParses(clone);
  // The copy is independent of its source.
  clone.Group({Token::SHOW}).Handle(Token::USERS, bare("users"));
  // The new entry goes into the clone's own SHOW node. A shared child would raise the original's
  // four keys to five and add USERS to its "SHOW foo" message.
  EXPECT_EQ(parseOne(clone, "SHOW USERS"), "users()");
  EXPECT_EQ(original.Tokens.at(Token::SHOW)->Keys.size(), 4u);
  expectParses(original);
}

TEST(ParseTreeDeathTest, Conflicts) {
  // Each tree is built inside the death statement, which runs in a child process, so the panic
  // does not end the test run. The three cases are a handler over a child, a child over a handler,
  // and a handler over a handler.
  EXPECT_DEATH(
      {
        ParseTree t = testTree();
        t.Handle(Token::SHOW, bare("x"));
      },
      "panic: conflict for token SHOW");
  EXPECT_DEATH(
      {
        ParseTree t = testTree();
        t.Group({Token::SELECT, Token::FROM});
      },
      "panic: conflict for token SELECT");
  EXPECT_DEATH(
      {
        ParseTree t = testTree();
        t.Group({Token::SHOW}).Handle(Token::DATABASES, bare("x"));
      },
      "panic: conflict for token DATABASES");
}

TEST(Parser, ParseQuery) {
  ParseTree t = testTree();
  struct Case {
    std::string text;
    std::string want;
  };
  // Empty statements and comments yield nothing, and repeated semicolons are harmless, but two
  // statements need at least one between them. The first error ends the query, so "SELECT a;
  // DELETE; SELECT b" gives only the error.
  const Case cases[] = {
      {"", ""},
      {" ;; ; -- only a comment\n", ""},
      {"SELECT a", "select(a)"},
      {";SELECT a;; show databases;", "select(a)|show-databases()"},
      {"SELECT a SELECT b", "error: found SELECT, expected ; at line 1, char 10"},
      {"SHOW DATABASES x", "error: found x, expected ; at line 1, char 16"},
      {"SELECT a; INSERT", "error: found INSERT, expected SELECT, DELETE, SHOW, SET at line 1, char 11"},
      {"SELECT a; DELETE; SELECT b", "error: handler failed"},
  };
  for (const Case& c : cases) {
    Parser p = NewParser(c.text);
    auto q = p.ParseQuery(t);
    std::string got;
    if (!q) {
      got = "error: " + q.error().message();
    } else {
      // Joins the statements with "|", so the expected text shows their number and order too.
      for (const StatementPtr& s : (*q)->Statements) got += (got.empty() ? "" : "|") + s->String();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Parser, ParseStatementReadsOneStatement) {
  ParseTree t = testTree();
  Parser p = NewParser("SELECT a; SELECT b");
  auto s = p.ParseStatement(t);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->String(), "select(a)");
  // The semicolon must still be unread: separators belong to ParseQuery, not to ParseStatement.
  EXPECT_EQ(p.ScanIgnoreWhitespace().tok, Token::SEMICOLON);

  Parser empty = NewParser("");
  // Unlike ParseQuery, which accepts empty text, a single statement must be there.
  EXPECT_EQ(empty.ParseStatement(t).error().message(),
            "found EOF, expected SELECT, DELETE, SHOW, SET at line 1, char 1");
}

}  // namespace
}  // namespace vorn::vornql
