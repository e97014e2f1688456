#pragma once
// The failure value of every JSON decode and encode of the protobuf JSON mapping.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace tolv::proto_json {

struct JsonError {
  std::string message;
  // Line from 1; 0 means the failure has no position (encoding failures).
  std::size_t line = 0;
  // Bytes of that line up to the point where the failure was detected.
  std::size_t column = 0;

  // "<message>" or "<message> at line <line> column <column>".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace tolv::proto_json

template <>
struct fmt::formatter<tolv::proto_json::JsonError> : fmt::formatter<std::string> {
  auto format(const tolv::proto_json::JsonError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
