// The one fatal stop of the project, for programming errors: a broken
// precondition or an invariant that no input can break. It prints
// "panic: <message>" on standard error and aborts. Input never reaches it:
// damaged files and bad arguments are reported as Error values instead.
#pragma once

#include <string_view>

namespace vorn {

[[noreturn]] void Panic(std::string_view message);

}  // namespace vorn
