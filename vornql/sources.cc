/*
 * Prints, copies, flattens, authorizes and serializes the sources of a FROM clause. The list
 * methods go through the entries in order and branch on the node kind. Subqueries are followed
 * into their own statement when collecting measurements or privileges, but have no binary form and
 * make serialization fail.
 */
#include "vornql/sources.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/format/format.h"
#include "vornql/internal/internal.pb.h"
#include "vornql/quote.h"
#include "vornql/select.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// The generated messages (proto package vornql).
namespace wire = ::vornql;

}  // namespace
// With a database but no retention policy both dots print, keeping the name in third place:
// db..cpu. With a policy alone the result is rp.cpu.
void Measurement::AppendString(std::string* out) const {
  if (!Database.empty()) {
    AppendIdent(out, Database);
    out->push_back('.');
  }
  if (!RetentionPolicy.empty()) AppendIdent(out, RetentionPolicy);
  if (!Database.empty() || !RetentionPolicy.empty()) out->push_back('.');
  // One form prints: SystemIterator wins over Name, and Regex is used when both are empty.
  if (!Name.empty() && SystemIterator.empty()) {
    AppendIdent(out, Name);
  } else if (!SystemIterator.empty()) {
    AppendIdent(out, SystemIterator);
  } else if (Regex) {
    Regex->AppendString(out);
  }
}

std::shared_ptr<Measurement> Measurement::Clone() const {
  auto m = std::make_shared<Measurement>();
  m->Database = Database;
  m->RetentionPolicy = RetentionPolicy;
  m->Name = Name;
  m->IsTarget = IsTarget;
  m->SystemIterator = SystemIterator;
  // A Regex without a compiled Val is not carried over; the copy then has none.
  if (Regex && Regex->Val) m->Regex = std::make_shared<RegexLiteral>(Regex->Val);
  return m;
}

void Sources::AppendString(std::string* out) const {
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out->append(", ");
    if ((*this)[i]) (*this)[i]->AppendString(out);
  }
}

std::vector<std::shared_ptr<Measurement>> Sources::Measurements() const {
  std::vector<std::shared_ptr<Measurement>> out;
  for (const SourcePtr& s : *this) {
    if (auto m = AsPtr<Measurement>(s)) {
      out.push_back(std::move(m));
    } else if (const auto* q = As<SubQuery>(s.get()); q != nullptr && q->Statement) {
      // Recursion flattens nested subqueries at their place in the list; duplicates stay.
      for (auto& m : q->Statement->Sources.Measurements()) out.push_back(std::move(m));
    }
  }
  return out;
}

Result<ExecutionPrivileges> Sources::RequiredPrivileges() const {
  ExecutionPrivileges privs;
  for (const SourcePtr& s : *this) {
    if (const auto* q = As<SubQuery>(s.get()); q != nullptr && q->Statement) {
      auto sub = q->Statement->RequiredPrivileges();
      // The first failure ends the search and drops what was gathered.
      if (!sub) return sub;
      privs.insert(privs.end(), sub->begin(), sub->end());
    } else if (const auto* m = As<Measurement>(s.get())) {
      privs.push_back(ExecutionPrivilege{false, m->Database, Privilege::ReadPrivilege});
    } else {
      // Reached by a null entry and also by a subquery without a statement.
      return Failf("invalid source: {}", s ? s->String() : "");
    }
  }
  return privs;
}

Result<std::string> Sources::MarshalBinary() const {
  wire::Measurements pb;
  for (const SourcePtr& s : *this) {
    const auto* m = As<Measurement>(s.get());
    if (m == nullptr) return Failf("cannot serialize source {}: only measurements have a binary form", s ? s->String() : "(none)");
    wire::Measurement* item = pb.add_items();
    item->set_database(m->Database);
    item->set_retentionpolicy(m->RetentionPolicy);
    item->set_name(m->Name);
    // Only the pattern text is stored; decoding compiles it again.
    if (m->Regex && m->Regex->Val) item->set_regex(m->Regex->Val->pattern());
    item->set_istarget(m->IsTarget);
  }
  std::string out;
  if (!pb.SerializeToString(&out)) return Failf("cannot serialize sources");
  return out;
}

Error Sources::UnmarshalBinary(std::string_view data) {
  wire::Measurements pb;
  if (!pb.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Errorf("invalid binary sources: not a well-formed list of {} bytes", data.size());
  }
  // Decoding fills a separate list, so a bad regex in a later item leaves the current sources
  // untouched.
  Sources decoded;
  decoded.reserve(static_cast<size_t>(pb.items_size()));
  for (const wire::Measurement& item : pb.items()) {
    auto m = std::make_shared<Measurement>();
    m->Database = item.database();
    m->RetentionPolicy = item.retentionpolicy();
    m->Name = item.name();
    m->IsTarget = item.istarget();
    if (item.has_regex()) {
      auto re = CompileRegex(item.regex());
      if (!re) {
        return Errorf("invalid binary measurement regex: value={}, err={}", format::AsQuoted{item.regex()},
                      re.error());
      }
      m->Regex = std::make_shared<RegexLiteral>(std::move(*re));
    }
    decoded.push_back(std::move(m));
  }
  // Assigns through the vector base, replacing the old entries rather than adding to them.
  static_cast<std::vector<SourcePtr>&>(*this) = std::move(decoded);
  return Error();
}

void Sources::walkChildren(Visitor* v) {
  for (const SourcePtr& s : *this) Walk(v, s.get());
}

}  // namespace vorn::vornql
