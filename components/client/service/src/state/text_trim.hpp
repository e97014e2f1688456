#pragma once

#include <string_view>

namespace tolv::state {

// `text` without the Unicode white space (UTF-8) at either end. Bytes that
// are not valid UTF-8 count as text, never as white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tolv::state
