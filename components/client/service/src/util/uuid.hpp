#pragma once
// Random identifiers: request ids, event ids, decision ids.

#include <string>

namespace tolv::util {

// A random UUID version 4 (122 bits from the kernel's cryptographic source) as
// lower-case hyphenated text of 36 characters.
[[nodiscard]] std::string new_uuid_v4();

}  // namespace tolv::util
