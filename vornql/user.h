// The statements that manage users and their privileges.
//
// Each prints itself back as canonical query text and needs administrator
// rights; nothing here runs them. A password never appears in printed text:
// it prints as [REDACTED], so CREATE USER and SET PASSWORD do not read
// back.
#pragma once

#include <optional>
#include <string>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/statement.h"

namespace vorn::vornql {

// The statements of this file: administrator rights, and no default
// database unless the kind says otherwise.
class userStatement : public Statement {
 public:
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

 protected:
  using Statement::Statement;
};

// CREATE USER name WITH PASSWORD 'password' [WITH ALL PRIVILEGES].
class CreateUserStatement final : public userStatement {
 public:
  static constexpr NodeKind kKind = NodeKind::CreateUserStatement;
  CreateUserStatement() : userStatement(kKind) {}
  void AppendString(std::string* out) const override;

  std::string Name;
  std::string Password;
  // Created with all privileges.
  bool Admin = false;
};

// DROP USER name.
class DropUserStatement final : public userStatement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropUserStatement;
  DropUserStatement() : userStatement(kKind) {}
  void AppendString(std::string* out) const override;

  std::string Name;
};

// SET PASSWORD FOR name = 'password'.
class SetPasswordUserStatement final : public userStatement {
 public:
  static constexpr NodeKind kKind = NodeKind::SetPasswordUserStatement;
  SetPasswordUserStatement() : userStatement(kKind) {}
  void AppendString(std::string* out) const override;

  std::string Password;
  std::string Name;
};

// GRANT privilege ON db TO user, and REVOKE privilege ON db FROM user. Its
// default database is On.
template <NodeKind K>
class privilegeOn final : public userStatement {
 public:
  static constexpr NodeKind kKind = K;
  privilegeOn() : userStatement(kKind) {}
  void AppendString(std::string* out) const override;
  std::optional<std::string> DefaultDatabase() const override { return On; }

  vornql::Privilege Privilege = vornql::Privilege::NoPrivileges;
  std::string On;
  std::string User;
};

using GrantStatement = privilegeOn<NodeKind::GrantStatement>;
using RevokeStatement = privilegeOn<NodeKind::RevokeStatement>;
extern template class privilegeOn<NodeKind::GrantStatement>;
extern template class privilegeOn<NodeKind::RevokeStatement>;

// GRANT ALL PRIVILEGES TO user and REVOKE ALL PRIVILEGES FROM user:
// administrator rights.
template <NodeKind K>
class adminRights final : public userStatement {
 public:
  static constexpr NodeKind kKind = K;
  adminRights() : userStatement(kKind) {}
  void AppendString(std::string* out) const override;

  std::string User;
};

using GrantAdminStatement = adminRights<NodeKind::GrantAdminStatement>;
using RevokeAdminStatement = adminRights<NodeKind::RevokeAdminStatement>;
extern template class adminRights<NodeKind::GrantAdminStatement>;
extern template class adminRights<NodeKind::RevokeAdminStatement>;

}  // namespace vorn::vornql
