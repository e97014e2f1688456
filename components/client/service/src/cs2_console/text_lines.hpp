#pragma once

// Lines of a text file or a tool's output: cut at each line feed, one carriage return
// before it removed; a last line without a line feed counts, and a text that ends in a
// line feed has no empty last line.

#include <cstddef>
#include <string_view>

namespace tolv::cs2_console {

// Calls `f(line)` for each line in order.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (last) return;
    start = end + 1;
  }
}

}  // namespace tolv::cs2_console
