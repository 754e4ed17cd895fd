/*
 * Prints the statements that manage users and their rights as query text. Grant and revoke share
 * one template for privileges on a database and one for administrator rights; the node kind given
 * as template argument picks the matching verb and preposition. Passwords are replaced by a fixed
 * marker, so the text cannot restore the original statement.
 */
#include "vornql/user.h"

#include "vornql/quote.h"

namespace vorn::vornql {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// "GRANT " or "REVOKE ", and the word before the user: " TO " or " FROM ".
constexpr std::string_view verb(NodeKind k) {
  // Any kind other than the two grants gives "REVOKE ". A further grant kind must be added both
  // here and in toward, or the two words would disagree.
  return k == NodeKind::GrantStatement || k == NodeKind::GrantAdminStatement ? "GRANT " : "REVOKE ";
}
constexpr std::string_view toward(NodeKind k) {
  return k == NodeKind::GrantStatement || k == NodeKind::GrantAdminStatement ? " TO " : " FROM ";
}

}  // namespace

void CreateUserStatement::AppendString(std::string* out) const {
  out->append("CREATE USER ");
  AppendIdent(out, Name);
  out->append(" WITH PASSWORD ");
  out->append(kRedacted);
  // This clause comes after the password and is printed only for an administrator.
  if (Admin) out->append(" WITH ALL PRIVILEGES");
}

void DropUserStatement::AppendString(std::string* out) const {
  out->append("DROP USER ");
  AppendIdent(out, Name);
}

void SetPasswordUserStatement::AppendString(std::string* out) const {
  out->append("SET PASSWORD FOR ");
  AppendIdent(out, Name);
  out->append(" = ");
  out->append(kRedacted);
}

template <NodeKind K>
void privilegeOn<K>::AppendString(std::string* out) const {
  out->append(verb(K));
  // The qualified name reaches the free function for privileges, which a member named String would
  // otherwise hide. A read grant prints as GRANT READ ON db0 TO u1, its revocation as REVOKE READ
  // ON db0 FROM u1.
  out->append(vornql::String(Privilege));
  out->append(" ON ");
  AppendIdent(out, On);
  out->append(toward(K));
  AppendIdent(out, User);
}

template <NodeKind K>
void adminRights<K>::AppendString(std::string* out) const {
  out->append(verb(K));
  // Has no ON part, which sets it apart from ALL PRIVILEGES on one database.
  out->append("ALL PRIVILEGES");
  out->append(toward(K));
  AppendIdent(out, User);
}

// The template bodies are defined only in this source file, so other files link against these
// instantiations. Another node kind needs its own line here.
template class privilegeOn<NodeKind::GrantStatement>;
template class privilegeOn<NodeKind::RevokeStatement>;
template class adminRights<NodeKind::GrantAdminStatement>;
template class adminRights<NodeKind::RevokeAdminStatement>;

}  // namespace vorn::vornql
