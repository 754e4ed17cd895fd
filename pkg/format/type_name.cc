/*
 * Demangles type names through the C++ ABI, falling back to the raw name when that fails.
 */
#include "pkg/format/type_name.h"

#include <cxxabi.h>

#include <cstdlib>

namespace vorn::format {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d != nullptr) ? d : t.name();
  // The demangler allocates its result with malloc; free accepts null.
  std::free(d);
  return name;
}

}  // namespace vorn::format
