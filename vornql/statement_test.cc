/*
 * Checks the printed forms of queries, privileges and measurements, and what a cloned measurement
 * shares with its original. Queries are built from a small stand-alone statement class that prints
 * a given text, so the joining is tested without any real statement kind.
 */
#include "vornql/statement.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vornql/sources.h"

namespace vorn::vornql {
namespace {

class textStatement final : public Statement {
 public:
  // A node needs some kind, and this one is borrowed: the printed text is whatever the caller
  // gives, even "SHOW DATABASES".
  explicit textStatement(std::string text) : Statement(NodeKind::ShowUsersStatement), text_(std::move(text)) {}
  void AppendString(std::string* out) const override { out->append(text_); }
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{true, "", Privilege::AllPrivileges}};
  }

 private:
  std::string text_;
};

TEST(Query, StatementsJoinedBySemicolonAndNewline) {
  EXPECT_EQ(Query().String(), "");
  Query q(Statements{std::make_shared<textStatement>("SHOW DATABASES"), std::make_shared<textStatement>("SHOW USERS")});
  EXPECT_EQ(q.String(), "SHOW DATABASES;\nSHOW USERS");
  Query one(Statements{std::make_shared<textStatement>("SHOW USERS")});
  EXPECT_EQ(one.String(), "SHOW USERS");
  // textStatement does not override DefaultDatabase, so the base class answers that the statement
  // names no database, which differs from an empty name.
  EXPECT_EQ(one.Statements[0]->DefaultDatabase(), std::nullopt);
}

TEST(Privilege, Texts) {
  EXPECT_EQ(String(Privilege::NoPrivileges), "NO PRIVILEGES");
  EXPECT_EQ(String(Privilege::ReadPrivilege), "READ");
  EXPECT_EQ(String(Privilege::WritePrivilege), "WRITE");
  EXPECT_EQ(String(Privilege::AllPrivileges), "ALL PRIVILEGES");
  // The enumeration has int as its fixed underlying type, so casting a value without an enumerator
  // is well defined.
  EXPECT_EQ(String(Privilege(4)), "");
  EXPECT_EQ(String(Privilege(-1)), "");
}

TEST(Measurement, PrintedFormsAndClone) {
  auto m = [](std::string db, std::string rp, std::string name) {
    auto x = std::make_shared<Measurement>();
    x->Database = std::move(db);
    x->RetentionPolicy = std::move(rp);
    x->Name = std::move(name);
    return x;
  };
  EXPECT_EQ(m("db", "rp", "cpu")->String(), "db.rp.cpu");
  EXPECT_EQ(m("db", "", "cpu")->String(), "db..cpu");
  EXPECT_EQ(m("", "rp", "cpu")->String(), "rp.cpu");
  EXPECT_EQ(m("", "", "cpu load")->String(), "\"cpu load\"");
  // Each part is quoted on its own: "my db" for its space, "select" because it is a keyword. The
  // two dots keep the place of the absent policy.
  EXPECT_EQ(m("my db", "", "select")->String(), "\"my db\"..\"select\"");
  auto sys = m("db", "", "cpu");
  sys->SystemIterator = "_series";
  // The iterator takes the place of "cpu" only; the database and the empty policy still print.
  EXPECT_EQ(sys->String(), "db.._series");
  auto re = m("", "", "");
  re->Regex = std::make_shared<RegexLiteral>(*CompileRegex("^cpu/"));
  // The slash inside the pattern is escaped, as a bare one would end the literal.
  EXPECT_EQ(re->String(), "/^cpu\\//");

  Sources sources{m("", "", "cpu"), re};
  EXPECT_EQ(sources.String(), "cpu, /^cpu\\//");

  re->IsTarget = true;
  auto c = re->Clone();
  EXPECT_EQ(c->String(), re->String());
  EXPECT_TRUE(c->IsTarget);
  // The clone has its own literal object, while the next check compares the compiled pattern by
  // pointer and finds it shared.
  EXPECT_NE(c->Regex, re->Regex);
  EXPECT_EQ(c->Regex->Val, re->Regex->Val);
}

}  // namespace
}  // namespace vorn::vornql
