// The portable byte form of a Roaring bitmap (the cross-language format of
// the cookies 12346 and 12347). Every integer is little-endian.
//
// Without run containers (cookie 12346):
//   offset 0       4 bytes   cookie 12346
//   offset 4       4 bytes   n, the number of containers (0 to 65536)
//   offset 8       4n bytes  descriptive header: per container in key order,
//                            key (2 bytes) and cardinality - 1 (2 bytes)
//   offset 8+4n    4n bytes  offset header: per container, the offset of its
//                            body from the first byte of the serialization
//   offset 8+8n              the bodies, in key order, back to back
//
// With run containers (cookie 12347, used exactly when a container is one):
//   offset 0       2 bytes   cookie 12347
//   offset 2       2 bytes   n - 1 (n is 1 to 65536)
//   offset 4       f bytes   run flags, f = (n + 7) / 8: container i is a run
//                            container when bit i % 8 of byte i / 8 is set
//   offset 4+f     4n bytes  descriptive header, as above
//   offset 4+f+4n  4n bytes  offset header, only when n >= 4
//   then                     the bodies
//
// Bodies: an array container (cardinality at most 4096 and no run flag) is
// its values, 2 bytes each, ascending; a bitmap container (more than 4096)
// is its 1024 words, 8192 bytes; a run container is its run count r (2
// bytes), then r pairs of start and length - 1 (2 bytes each), ascending.
// The readers do not use the offsets.
//
// Both readers check, beyond the layout, what a wrong file would otherwise
// carry into later operations: keys strictly ascending, array values
// strictly ascending, a bitmap body's set bits equal to the header's
// cardinality, and runs in order, within 65535 and totalling the header's
// cardinality. Runs that touch (one's last value + 1 is the next one's
// start) are read as one run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::roaring {

inline constexpr uint32_t serialCookieNoRunContainer = 12346;  // the whole first word
inline constexpr uint16_t serialCookie = 12347;                // the first word's low half
// From this many containers on, the run form carries the offset header.
inline constexpr int64_t noOffsetThreshold = 4;
inline constexpr int64_t maxContainers = 65536;

inline const Error errCorruptedStream = NewError("insufficient/odd number of stored bytes, corrupted stream detected");

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view bytes);
// Fails with "illegal base64 data at input byte <offset>" at the first
// character that does not belong to a padded standard Base64 text.
Result<std::string> base64Decode(std::string_view text);

}  // namespace vorn::roaring
