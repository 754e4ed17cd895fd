// The name of a value's dynamic type, the %T of the system's messages.
#pragma once

#include <string>
#include <typeinfo>

namespace vorn::format {

// The C++ name of the type, demangled ("vorn::query::FloatLimitIterator").
std::string TypeName(const std::type_info& t);

// The name of *p's dynamic type; "<nil>" for a null p.
template <typename T>
std::string TypeNameOf(const T* p) {
  if (p == nullptr) return "<nil>";
  return TypeName(typeid(*p));
}

}  // namespace vorn::format
