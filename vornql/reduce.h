// Constant folding of expressions.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "vornql/ast.h"
#include "vornql/value.h"
#include "vornql/valuer.h"

namespace vorn::vornql {

// A simpler equivalent of expr, as a new tree (nil literals are passed
// through; the input is never changed): names and calls that valuer
// answers become literals (calls only when valuer is a CallValuer and every
// argument folds to a literal), operators over literals are computed, and
// AND and OR drop or absorb their boolean-literal sides. Strings read as
// times in the zone of valuer when it is a ZoneValuer with a zone, else in
// UTC. valuer may be null. Folding never fails: what cannot be computed
// stays, rebuilt from folded parts.
ExprPtr Reduce(const ExprPtr& expr, const Valuer* valuer);

// The literal for a value: boolean, number, integer, unsigned, string,
// time and duration literals for those kinds, a nil literal for any other.
LiteralPtr asLiteral(const Value& v);

// The members of a set of names, sorted byte-wise; empty for a null set.
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
std::vector<std::string> stringSetSlice(const NameSet* set);

}  // namespace vorn::vornql
