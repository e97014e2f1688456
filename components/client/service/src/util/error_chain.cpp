/*
 * Joins one cause's text onto the message that error_chain_message builds.
 */
#include "util/error_chain.hpp"

namespace tolv::util::detail {

void append_cause_part(std::string& text, std::string_view part) {
  if (part.empty() || std::string_view(text).ends_with(part)) return;
  text += ": ";
  text += part;
}

}  // namespace tolv::util::detail
