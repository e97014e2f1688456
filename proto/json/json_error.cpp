/*
 * Formats a JsonError as its bare message, or with " at line L column C" appended when it has a
 * position.
 */
#include "proto/json/json_error.hpp"

namespace tolv::proto_json {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace tolv::proto_json
