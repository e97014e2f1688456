#pragma once

// Random identifiers of the state module.

#include <string>

namespace tolv::state {

// Hyphenated lower-case text of a random UUID version 4 from the OS source.
std::string new_uuid_v4();

}  // namespace tolv::state
