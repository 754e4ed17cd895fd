/*
 * Builds one statement of each user-management kind, several with awkward names, and compares the
 * text each prints with the exact query text expected. The same table drives the privilege check,
 * since the statements share one answer to it. The last checks look for leaked passwords and for
 * which kinds name a default database.
 */
#include "vornql/user.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::vornql {
namespace {

TEST(UserStatements, PrintedFormsHidePasswords) {
  CreateUserStatement admin;
  admin.Name = "admin";
  admin.Password = "s3cret";
  admin.Admin = true;
  CreateUserStatement plain;
  plain.Name = "bob smith";
  // This password contains the marker itself, quotes and a newline, so a printer that appended or
  // escaped it would add text after the single expected [REDACTED].
  plain.Password = "[REDACTED] 'x' \n";
  DropUserStatement drop;
  drop.Name = "select";
  SetPasswordUserStatement set;
  set.Name = "bob";
  set.Password = "hunter2";
  GrantStatement all;
  all.Privilege = Privilege::AllPrivileges;
  all.On = "db";
  all.User = "u";
  GrantStatement read = all;
  read.Privilege = Privilege::ReadPrivilege;
  read.On = "my db";
  read.User = "";
  GrantAdminStatement grantAdmin;
  grantAdmin.User = "u";
  RevokeStatement revoke;
  revoke.Privilege = Privilege::WritePrivilege;
  revoke.On = "db";
  revoke.User = "u";
  RevokeAdminStatement revokeAdmin;
  revokeAdmin.User = "user";

  // The table points at the locals above, which therefore have to outlive it. Names with a space,
  // names such as select and user, and the empty name are expected in double quotes, while bob and
  // db stay bare.
  const std::vector<std::pair<const Statement*, std::string>> cases = {
      {&admin, "CREATE USER admin WITH PASSWORD [REDACTED] WITH ALL PRIVILEGES"},
      {&plain, "CREATE USER \"bob smith\" WITH PASSWORD [REDACTED]"},
      {&drop, "DROP USER \"select\""},
      {&set, "SET PASSWORD FOR bob = [REDACTED]"},
      {&all, "GRANT ALL PRIVILEGES ON db TO u"},
      {&read, "GRANT READ ON \"my db\" TO \"\""},
      {&grantAdmin, "GRANT ALL PRIVILEGES TO u"},
      {&revoke, "REVOKE WRITE ON db FROM u"},
      {&revokeAdmin, "REVOKE ALL PRIVILEGES FROM \"user\""},
  };
  for (const auto& [stmt, want] : cases) {
    EXPECT_EQ(stmt->String(), want);
    EXPECT_EQ(*stmt->RequiredPrivileges(), (ExecutionPrivileges{{true, "", Privilege::AllPrivileges}})) << want;
  }
  EXPECT_EQ(admin.String().find("s3cret"), std::string::npos);
  EXPECT_EQ(set.String().find("hunter2"), std::string::npos);

  // Only grants and revokes on a database name one.
  EXPECT_EQ(all.DefaultDatabase(), "db");
  EXPECT_EQ(revoke.DefaultDatabase(), "db");
  // DefaultDatabase gives nullopt here, which differs from an empty database name.
  for (const Statement* s : std::initializer_list<const Statement*>{&admin, &drop, &set, &grantAdmin, &revokeAdmin}) {
    EXPECT_EQ(s->DefaultDatabase(), std::nullopt) << s->String();
  }
}

}  // namespace
}  // namespace vorn::vornql
