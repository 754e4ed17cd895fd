/*
 * Checks that the name is that of the object's dynamic type, not of the pointer's static type.
 */
#include "pkg/format/type_name.h"

#include <gtest/gtest.h>

namespace vorn::format {
namespace {

struct TypeNameBase {
  // typeid finds the dynamic type only for a class with a virtual function.
  virtual ~TypeNameBase() = default;
};
struct TypeNameDerived final : TypeNameBase {};

TEST(TypeName, DynamicTypeDemangled) {
  const TypeNameDerived d;
  const TypeNameBase* b = &d;
  EXPECT_EQ(TypeNameOf(b), "vorn::format::(anonymous namespace)::TypeNameDerived");
  EXPECT_EQ(TypeNameOf(static_cast<const TypeNameBase*>(nullptr)), "<nil>");
  EXPECT_EQ(TypeName(typeid(int)), "int");
}

}  // namespace
}  // namespace vorn::format
