// Failure values of the add-on: every processing step that can fail answers
// a Status, and the first failure ends the aggregate call with its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

struct Status {
  bool failed = false;
  std::string message;
};

// A Status with `failed` set and the given message.
Status MakeFailure(std::string_view message);
// A Status with `failed` clear and an empty message.
Status MakeSuccess();

// "tamsel: \"<condition>\" at <function> src/worker/heap_snapshot:<line>",
// the form of every message that names where in the processing a check failed.
std::string LocatedMessage(std::string_view condition, std::string_view function, unsigned line);

// Answers `value` as 32 bits when it fits; otherwise prints
// "Exceeded max expected value, aborting" on standard error and aborts the
// process (counts and positions of the add-on are 32-bit by design).
uint32_t CheckedUint32(uint64_t value);

}  // namespace tamsel
