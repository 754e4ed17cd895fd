/*
 * These tests pin down how expression and query trees are visited, rewritten, cloned and searched
 * for names. Small builders assemble each tree in memory, and most checks compare its printed
 * text, or the sequence in which a callback saw its nodes, with a literal expectation. Walking
 * reports a parent before its children, while rewriting offers the children first, so a callback
 * sees a parent with its replacements already in place. Where identity matters, the checks compare
 * pointers rather than text.
 */
#include "vornql/walk.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vornql/statement.h"

namespace vorn::vornql {
namespace {

ExprPtr ref(std::string name, DataType t = DataType::Unknown) { return std::make_shared<VarRef>(std::move(name), t); }
// The operands are moved in, not copied, so a caller that keeps its own pointer to one can later
// check that the very same node came back.
ExprPtr bin(Token op, ExprPtr l, ExprPtr r) { return std::make_shared<BinaryExpr>(op, std::move(l), std::move(r)); }
ExprPtr integer(int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr call(std::string name, std::vector<ExprPtr> args) {
  return std::make_shared<Call>(std::move(name), std::move(args));
}
ExprPtr paren(ExprPtr e) { return std::make_shared<ParenExpr>(std::move(e)); }

// One node of every expression kind: f(a + (b * 1), <every literal>, DISTINCT d, *).
ExprPtr everyKind() {
  // The sum nests a parenthesised product so that the walk has to descend several levels before it
  // moves on to the second argument. The remaining arguments are leaves.
  return call("f", {bin(Token::ADD, ref("a"), paren(bin(Token::MUL, ref("b"), integer(1)))),
                    std::make_shared<RegexLiteral>(*CompileRegex("^x")), std::make_shared<StringLiteral>("s"),
                    std::make_shared<NumberLiteral>(2.5), std::make_shared<UnsignedLiteral>(7),
                    std::make_shared<BooleanLiteral>(true), std::make_shared<DurationLiteral>(1000000000),
                    std::make_shared<TimeLiteral>(timeutil::Instant::FromUnixNano(0)),
                    std::make_shared<ListLiteral>(std::vector<std::string>{"k"}), std::make_shared<NilLiteral>(),
                    std::make_shared<Distinct>("d"), std::make_shared<Wildcard>(Token::TAG)});
}

// "Kind text" of every node reached.
std::vector<std::string> walkOrder(Node* n) {
  // The order of this vector is the visiting order, and each entry holds the node's full text, so
  // a parent's entry also contains the text of its children.
  std::vector<std::string> got;
  WalkFunc(n, [&](Node* x) { got.push_back(std::string(KindName(x->kind())) + " " + x->String()); });
  return got;
}

TEST(Walk, EveryExpressionKindParentsFirst) {
  ExprPtr e = everyKind();
  // Nothing follows the ListLiteral or Distinct entries from inside them: they hold k and d as
  // plain strings, not as VarRef nodes, so a walk finds no child there.
  EXPECT_EQ(walkOrder(e.get()),
            (std::vector<std::string>{
                "Call f(a + (b * 1), /^x/, 's', 2.500, 7, true, 1s, '1970-01-01T00:00:00Z', (k), nil, DISTINCT d, "
                "*::tag)",
                "BinaryExpr a + (b * 1)", "VarRef a", "ParenExpr (b * 1)", "BinaryExpr b * 1", "VarRef b",
                "IntegerLiteral 1", "RegexLiteral /^x/", "StringLiteral 's'", "NumberLiteral 2.500",
                "UnsignedLiteral 7", "BooleanLiteral true", "DurationLiteral 1s",
                "TimeLiteral '1970-01-01T00:00:00Z'", "ListLiteral (k)", "NilLiteral nil", "Distinct DISTINCT d",
                "Wildcard *::tag"}));
  WalkFunc(nullptr, [](Node*) { ADD_FAILURE() << "a null node is not visited"; });
}

TEST(Walk, AVisitorAnsweringNoneSkipsTheChildren) {
  // Returning null from Visit prunes only the subtree below that node. For count(x) + y the call
  // itself is recorded, x is not, and the walk still goes on to the sibling y.
  class skipCalls final : public Visitor {
   public:
    Visitor* Visit(Node* n) override {
      seen.push_back(n->String());
      return IsA<Call>(n) ? nullptr : this;
    }
    std::vector<std::string> seen;
  };
  ExprPtr e = bin(Token::ADD, call("count", {ref("x")}), ref("y"));
  skipCalls v;
  Walk(&v, e.get());
  EXPECT_EQ(v.seen, (std::vector<std::string>{"count(x) + y", "count(x)", "y"}));
  // The four are the sum, the call, x and y; the pruning visitor above saw three of them.
  EXPECT_EQ(walkOrder(e.get()).size(), 4u) << "WalkFunc never skips";
}

// A statement of the test's own, to walk and rewrite queries with.
class testStatement final : public Statement {
 public:
  // The kind is borrowed from an existing statement, so KindName gives ShowDatabasesStatement for
  // every instance, even one whose text is SHOW USERS. Tests tell instances apart by their text.
  explicit testStatement(std::string text) : Statement(NodeKind::ShowDatabasesStatement), text_(std::move(text)) {}
  void AppendString(std::string* out) const override { out->append(text_); }
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return ExecutionPrivileges{}; }

 private:
  std::string text_;
};

TEST(Walk, QueryThenItsListThenEachStatement) {
  auto q = std::make_shared<Query>(
      Statements{std::make_shared<testStatement>("SHOW DATABASES"), std::make_shared<testStatement>("SHOW USERS")});
  EXPECT_EQ(walkOrder(q.get()),
            (std::vector<std::string>{"Query SHOW DATABASES;\nSHOW USERS", "Statements SHOW DATABASES;\nSHOW USERS",
                                      "ShowDatabasesStatement SHOW DATABASES", "ShowDatabasesStatement SHOW USERS"}));
}

TEST(Rewrite, ChildrenFirstThenTheNodeItself) {
  ExprPtr e = bin(Token::AND, paren(bin(Token::EQ, ref("a"), integer(1))), call("f", {ref("b")}));
  std::vector<std::string> order;
  NodePtr got = RewriteFunc(e, [&](NodePtr n) -> NodePtr {
    order.push_back(n->String());
    // The text is recorded before the replacement is returned, so the order holds a, while the
    // parents, offered later, already print a2. Nodes other than VarRef are handed back as they
    // came.
    if (auto* r = As<VarRef>(n.get())) return std::make_shared<VarRef>(r->Val + "2");
    return n;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "1", "a2 = 1", "(a2 = 1)", "b", "f(b2)", "(a2 = 1) AND f(b2)"}))
      << "each node is offered after its children were replaced";
  EXPECT_EQ(got, e) << "children replaced in place";
  EXPECT_EQ(got->String(), "(a2 = 1) AND f(b2)");
}

TEST(Rewrite, QueriesAndStatements) {
  auto q = std::make_shared<Query>(Statements{std::make_shared<testStatement>("A"), std::make_shared<testStatement>("B")});
  std::vector<std::string> kinds;
  NodePtr got = RewriteFunc(q, [&](NodePtr n) -> NodePtr {
    kinds.push_back(std::string(KindName(n->kind())));
    // Only the second statement prints exactly B. The list is offered later as A;\nC and the query
    // prints the same, so neither matches.
    if (n->String() == "B") return std::make_shared<testStatement>("C");
    return n;
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"ShowDatabasesStatement", "ShowDatabasesStatement", "Statements",
                                             "Query"}));
  EXPECT_EQ(got->String(), "A;\nC");

  // A new list in the query's place replaces its statements.
  RewriteFunc(q, [&](NodePtr n) -> NodePtr {
    if (IsA<Statements>(n.get())) return std::make_shared<Statements>(Statements{std::make_shared<testStatement>("D")});
    return n;
  });
  EXPECT_EQ(q->String(), "D");
}

TEST(RewriteDeathTest, AnswersOfTheWrongKindStopTheProgram) {
  // EXPECT_DEATH runs its statement in a child process and matches the text as a regular
  // expression against that process's stderr. The message names the parent's field and what it
  // accepts.
  auto toList = [](NodePtr n) -> NodePtr { return IsA<VarRef>(n.get()) ? std::make_shared<Statements>() : n; };
  EXPECT_DEATH(RewriteFunc(bin(Token::ADD, ref("a"), integer(1)), toList),
               "panic: vornql: rewriter answered Statements for BinaryExpr.LHS, which needs an expression");
  auto toNull = [](NodePtr n) -> NodePtr { return IsA<VarRef>(n.get()) ? nullptr : n; };
  EXPECT_DEATH(RewriteFunc(call("f", {ref("a")}), toNull),
               "panic: vornql: rewriter answered nothing for Call.Args, which needs an expression");
  EXPECT_DEATH(RewriteFunc(paren(ref("a")), toNull), "ParenExpr.Expr");
  // One query serves both checks below, because whatever a rewrite does to it happens in the child
  // process and the parent's copy stays as built.
  auto q = std::make_shared<Query>(Statements{std::make_shared<testStatement>("A")});
  EXPECT_DEATH(RewriteFunc(q, [](NodePtr n) -> NodePtr { return IsA<Statement>(n.get()) ? ref("x") : n; }),
               "rewriter answered VarRef for Statements, which needs a statement");
  EXPECT_DEATH(RewriteFunc(q, [](NodePtr n) -> NodePtr { return IsA<Statements>(n.get()) ? ref("x") : n; }),
               "rewriter answered VarRef for Query.Statements, which needs Statements");
}

TEST(RewriteExpr, CollapsesEmptiedOperators) {
  std::vector<std::string> seen;
  auto dropB = [&](ExprPtr e) -> ExprPtr {
    seen.push_back(e ? e->String() : "<none>");
    if (auto* r = As<VarRef>(e.get()); r && r->Val == "b") return nullptr;
    return e;
  };

  ExprPtr a = ref("a");
  ExprPtr got = RewriteExpr(bin(Token::AND, a, ref("b")), dropB);
  // With b gone, the AND gives way to its left side, and the callback is then asked about that
  // survivor in the operator's place. The result is the original node, not a copy.
  EXPECT_EQ(got, a);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"})) << "the surviving side is seen twice";

  seen.clear();
  // Parentheses around nothing vanish too, without the callback being asked about them.
  EXPECT_EQ(RewriteExpr(paren(ref("b")), dropB), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));

  seen.clear();
  EXPECT_EQ(RewriteExpr(bin(Token::OR, ref("b"), ref("b")), dropB), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b"})) << "both sides gone: fn is not asked about the operator";

  // A call keeps its argument slots. The dropped argument leaves a null entry, so code reading
  // Args after a rewrite must expect nulls, although the printed form is just f().
  ExprPtr f = RewriteExpr(call("f", {ref("b")}), dropB);
  auto* c = As<Call>(f.get());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Args.size(), 1u);
  EXPECT_EQ(c->Args[0], nullptr);
  EXPECT_EQ(f->String(), "f()");

  seen.clear();
  EXPECT_EQ(RewriteExpr(nullptr, dropB), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"<none>"}));

  // Nested: (a = 1 AND b) OR b loses both b's.
  got = RewriteExpr(bin(Token::OR, paren(bin(Token::AND, bin(Token::EQ, ref("a"), integer(1)), ref("b"))), ref("b")),
                    dropB);
  // The inner AND shrinks to a = 1, its parentheses stay because they still hold something, and
  // the OR then gives way to them.
  EXPECT_EQ(got->String(), "(a = 1)");
}

TEST(CloneExpr, EveryKindCopiedSharingOnlyThePattern) {
  ExprPtr src = everyKind();
  ExprPtr dst = CloneExpr(src);
  EXPECT_EQ(dst->String(), src->String());

  std::vector<Node*> a, b;
  WalkFunc(src.get(), [&](Node* n) { a.push_back(n); });
  WalkFunc(dst.get(), [&](Node* n) { b.push_back(n); });
  // Both walks follow the same order, so equal sizes let index i pair a source node with its copy.
  // The assertion stops the test before the loop could index past the shorter vector.
  ASSERT_EQ(a.size(), b.size());
  std::set<Node*> original(a.begin(), a.end());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->kind(), b[i]->kind());
    EXPECT_EQ(original.count(b[i]), 0u) << KindName(b[i]->kind()) << " shared";
    if (auto* re = As<RegexLiteral>(a[i])) {
      // The regex node is new, but its Val is the same pointer, so both trees use one compiled
      // pattern.
      EXPECT_EQ(As<RegexLiteral>(b[i])->Val, re->Val);
    }
  }
  // The time literal keeps its zone.
  auto t = std::make_shared<TimeLiteral>(timeutil::FromCivil(2000, 1, 1, 0, 0, 0, 0, timeutil::FixedZone("", 3600)));
  // The clone is a temporary that lasts until the end of the full expression, which keeps the raw
  // pointer valid during the comparison.
  EXPECT_EQ(As<TimeLiteral>(CloneExpr(t).get())->Val.zone, t->Val.zone);
  EXPECT_EQ(CloneExpr(nullptr), nullptr);

  // Changing the copy leaves the source alone.
  As<VarRef>(As<BinaryExpr>(As<Call>(dst.get())->Args[0].get())->LHS.get())->Val = "z";
  // The edit went through the call's first argument to the left operand of the sum, so a shared
  // VarRef would make the source print f(z + instead.
  EXPECT_TRUE(src->String().starts_with("f(a + "));
}

TEST(Names, ExprNamesWalkNamesAndWalkRefs) {
  // time > 0 AND value::float > 1 AND value::float < 2 AND host = 'a'
  ExprPtr e = bin(Token::AND,
                  bin(Token::AND,
                      bin(Token::AND, bin(Token::GT, ref("time"), integer(0)),
                          bin(Token::GT, ref("value", DataType::Float), integer(1))),
                      bin(Token::LT, ref("value", DataType::Float), integer(2))),
                  bin(Token::EQ, ref("host"), std::make_shared<StringLiteral>("a")));
  VarRefs names = ExprNames(e);
  // Four comparisons yield two names: time is left out, the repeated value::float is merged, and
  // the rest is sorted, so host comes before value.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].Val, "host");
  EXPECT_EQ(names[0].Type, DataType::Unknown);
  EXPECT_EQ(names[1].Val, "value");
  EXPECT_EQ(names[1].Type, DataType::Float);
  EXPECT_TRUE(ExprNames(ref("time", DataType::Integer)).empty());

  // One name under two types stays twice, sorted by type.
  names = ExprNames(bin(Token::ADD, ref("v", DataType::String), ref("v", DataType::Float)));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].Type, DataType::Float);

  EXPECT_EQ(walkNames(bin(Token::ADD, call("count", {ref("value")}), call("max", {ref("other")})).get()),
            (std::vector<std::string>{"value", "other"}));
  // A call contributes an argument only when it is a bare reference: count(value) gives value, but
  // count(value + 1) gives nothing. Outside calls, sums and parentheses are searched and
  // duplicates are kept.
  EXPECT_TRUE(walkNames(call("count", {bin(Token::ADD, ref("value"), integer(1))}).get()).empty());
  EXPECT_EQ(walkNames(paren(bin(Token::ADD, ref("a"), ref("a"))).get()), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(walkNames(nullptr).empty());

  VarRefs refs = walkRefs(bin(Token::ADD, ref("b"), bin(Token::ADD, ref("a"), ref("b"))).get());
  std::set<std::string> got;
  for (const VarRef& r : refs) got.insert(r.Val);
  // The size is checked on refs itself, because the set would hide a repeated b. Comparing through
  // the set leaves the order of the result open.
  EXPECT_EQ(refs.size(), 2u);
  EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vorn::vornql
