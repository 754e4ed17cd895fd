#include "vornql/sources.h"

#include "vornql/quote.h"
#include "vornql/walk.h"

namespace vorn::vornql {
void Measurement::AppendString(std::string* out) const {
  if (!Database.empty()) {
    AppendIdent(out, Database);
    out->push_back('.');
  }
  if (!RetentionPolicy.empty()) AppendIdent(out, RetentionPolicy);
  if (!Database.empty() || !RetentionPolicy.empty()) out->push_back('.');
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
  if (Regex && Regex->Val) m->Regex = std::make_shared<RegexLiteral>(Regex->Val);
  return m;
}

void Sources::AppendString(std::string* out) const {
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out->append(", ");
    if ((*this)[i]) (*this)[i]->AppendString(out);
  }
}

void Sources::walkChildren(Visitor* v) {
  for (const SourcePtr& s : *this) Walk(v, s.get());
}

}  // namespace vorn::vornql
