#pragma once

// Emitting an event whose field list is built at run time (events that leave
// absent figures out). Callers check logging::enabled() first.

#include <span>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace tolv::logging {

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) noexcept;

}  // namespace tolv::logging
