/*
 * Builds each database, retention-policy and kill-query statement by setting its fields directly,
 * then checks what the statement reports about itself. The first test pairs statements with their
 * expected canonical text in one table and prints them through base-class pointers, so the virtual
 * overrides are exercised. The second checks the required privileges and the default database,
 * including the one statement that asks for less than administrator rights. No query text is
 * parsed and no statement is run.
 */
#include "vornql/database.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::vornql {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;

TEST(DatabaseStatements, PrintedForms) {
  CreateDatabaseStatement plain;
  plain.Name = "mydb";
  CreateDatabaseStatement with;
  with.Name = "mydb";
  with.RetentionPolicyCreate = true;
  with.RetentionPolicyDuration = 168 * kHour;
  with.RetentionPolicyReplication = 1;
  with.RetentionPolicyShardGroupDuration = kHour;
  with.RetentionPolicyName = "rp1";
  // The standard duration form: a zero duration present, a fraction below
  // the second, and a shard duration of 0 left out.
  CreateDatabaseStatement fraction;
  // This name is a keyword of the language, so the expected text puts it in quotes, while mydb
  // above prints bare.
  fraction.Name = "select";
  fraction.RetentionPolicyCreate = true;
  fraction.RetentionPolicyDuration = 1500;
  CreateDatabaseStatement zero;
  zero.Name = "";
  zero.RetentionPolicyCreate = true;
  zero.RetentionPolicyDuration = 0;
  zero.RetentionPolicyName = "my rp";

  DropDatabaseStatement drop;
  drop.Name = "my db";

  CreateRetentionPolicyStatement rp;
  rp.Name = "rp";
  rp.Database = "db";
  rp.Duration = 0;
  rp.Replication = 2;
  // The copy is taken after rp is filled, so name, database and replication 2 carry over. 168
  // hours divide evenly into one week and print as 1w; 5400 seconds are not a whole number of
  // hours and print as 90m.
  CreateRetentionPolicyStatement rpWeek = rp;
  rpWeek.Duration = 168 * kHour;
  rpWeek.ShardGroupDuration = 90 * 60 * kSecond;
  rpWeek.Default = true;

  AlterRetentionPolicyStatement alterDefault;
  alterDefault.Name = "rp";
  alterDefault.Database = "db";
  alterDefault.Default = true;
  AlterRetentionPolicyStatement alterAll;
  alterAll.Name = "default";
  alterAll.Database = "db";
  alterAll.Duration = 0;
  alterAll.Replication = 3;
  // The field is optional here, so a stored 0 prints as SHARD DURATION 0s. In the CREATE statement
  // rp above, a plain 0 means the clause is absent and nothing is printed.
  alterAll.ShardGroupDuration = 0;
  alterAll.Default = true;

  DropRetentionPolicyStatement dropRP;
  dropRP.Name = "rp";
  // A quote inside a name must come out escaped with a backslash within the quoted form.
  dropRP.Database = "db\"x";

  KillQueryStatement kill;
  kill.QueryID = 42;
  KillQueryStatement killOn = kill;
  killOn.Host = "h1";
  KillQueryStatement killQuoted = kill;
  // This is 2^64 - 1, the largest id the field holds; printing it through a signed type would give
  // -1.
  killQuoted.QueryID = 18446744073709551615u;
  killQuoted.Host = "host-1";

  const std::vector<std::pair<const Statement*, std::string>> cases = {
      {&plain, "CREATE DATABASE mydb"},
      {&with, "CREATE DATABASE mydb WITH DURATION 168h0m0s REPLICATION 1 SHARD DURATION 1h0m0s NAME rp1"},
      {&fraction, "CREATE DATABASE \"select\" WITH DURATION 1.5µs"},
      {&zero, "CREATE DATABASE \"\" WITH DURATION 0s NAME \"my rp\""},
      {&drop, "DROP DATABASE \"my db\""},
      {&rp, "CREATE RETENTION POLICY rp ON db DURATION 0s REPLICATION 2"},
      {&rpWeek, "CREATE RETENTION POLICY rp ON db DURATION 1w REPLICATION 2 SHARD DURATION 90m DEFAULT"},
      {&alterDefault, "ALTER RETENTION POLICY rp ON db DEFAULT"},
      {&alterAll, "ALTER RETENTION POLICY \"default\" ON db DURATION 0s REPLICATION 3 SHARD DURATION 0s DEFAULT"},
      {&dropRP, "DROP RETENTION POLICY rp ON \"db\\\"x\""},
      {&kill, "KILL QUERY 42"},
      {&killOn, "KILL QUERY 42 ON h1"},
      {&killQuoted, "KILL QUERY 18446744073709551615 ON \"host-1\""},
  };
  for (const auto& [stmt, want] : cases) EXPECT_EQ(stmt->String(), want);
}

TEST(DatabaseStatements, PrivilegesAndDefaultDatabase) {
  const ExecutionPrivileges admin{{true, "", Privilege::AllPrivileges}};
  CreateDatabaseStatement create;
  DropDatabaseStatement drop;
  CreateRetentionPolicyStatement createRP;
  createRP.Database = "db";
  AlterRetentionPolicyStatement alterRP;
  alterRP.Database = "db";
  KillQueryStatement kill;
  // The list type is spelled out because the pointers have different static types, from which no
  // common element type could be deduced.
  for (const Statement* s : std::initializer_list<const Statement*>{&create, &drop, &createRP, &alterRP, &kill}) {
    auto privs = s->RequiredPrivileges();
    ASSERT_TRUE(privs.has_value());
    EXPECT_EQ(*privs, admin) << s->String();
  }

  // Dropping a policy needs write on its database, not administrator
  // rights.
  DropRetentionPolicyStatement dropRP;
  dropRP.Database = "db";
  EXPECT_EQ(*dropRP.RequiredPrivileges(), (ExecutionPrivileges{{false, "db", Privilege::WritePrivilege}}));

  EXPECT_EQ(createRP.DefaultDatabase(), "db");
  EXPECT_EQ(alterRP.DefaultDatabase(), "db");
  EXPECT_EQ(dropRP.DefaultDatabase(), "db");
  // A statement with a Database field reports it even when unset: the optional then holds an empty
  // string, which differs from the nullopt of the statements below.
  EXPECT_EQ(DropRetentionPolicyStatement().DefaultDatabase(), "");
  EXPECT_EQ(create.DefaultDatabase(), std::nullopt);
  EXPECT_EQ(drop.DefaultDatabase(), std::nullopt);
  EXPECT_EQ(kill.DefaultDatabase(), std::nullopt);
}

}  // namespace
}  // namespace vorn::vornql
