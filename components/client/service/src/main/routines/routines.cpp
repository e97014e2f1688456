/*
 * Turns an absolute filesystem path into a file URL, and formats an optional number as text. The
 * path's text is first made UTF-8. Its form is then chosen by its start: a drive letter, a UNC
 * host or a leading slash. The rest is split at separators and rejoined with '/', and each segment
 * is percent-encoded byte by byte.
 */
#include "main/routines/routines.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace tolv::main {
namespace {

// Every byte at or below space and every byte from 0x7F up is encoded, so each byte of a
// multi-byte UTF-8 character gets its own escape (é, C3 A9, gives %C3%A9). '%' and '/' are encoded
// so that a segment's own text cannot read as an escape or a separator.
bool encoded_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%': case '/':
      return true;
    default:
      return false;
  }
}

void append_segment(std::string& url, std::string_view segment) {
  for (unsigned char c : segment) {
    if (encoded_in_segment(c)) {
      url += fmt::format("%{:02X}", c);
    } else {
      url.push_back(static_cast<char>(c));
    }
  }
}

std::vector<std::string_view> split_segments(std::string_view rest, bool backslash_too) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one past the end so the last segment is pushed. An empty rest gives one empty segment,
  // and doubled separators give empty segments that join back as '//'.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/' || (backslash_too && rest[i] == '\\')) {
      out.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string join_segments(std::string url, const std::vector<std::string_view>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) url.push_back('/');
    append_segment(url, segments[i]);
  }
  return url;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_url_of_path(const std::filesystem::path& path) {
  std::string text = util::utf8_lossy(path.native());
  std::string_view p = text;
  if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") p.remove_prefix(4);

  // C:\... or C:/...
  if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_separator(p[2])) {
    const std::string prefix = fmt::format("file:///{}:/", p[0]);
    return join_segments(prefix, split_segments(p.substr(3), true));
  }
  // \\server\share\...
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    std::string_view rest = p.substr(2);
    const std::size_t end = rest.find_first_of("\\/");
    std::string host(rest.substr(0, end));
    // An empty host, as in a path starting with three backslashes, gives no URL, and so does a
    // host with any other character. The host is then lowercased, while a drive letter keeps its
    // case.
    if (!valid_host(host)) return std::nullopt;
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (end == std::string_view::npos) return "file://" + host + "/";
    return join_segments("file://" + host + "/", split_segments(rest.substr(end + 1), true));
  }
  // /a/b on this system's own path form
  if (!p.empty() && p[0] == '/') return join_segments("file:///", split_segments(p.substr(1), false));
  return std::nullopt;
}

std::string format_optional_trimmed_float(std::optional<double> value) {
  return value ? util::format_trimmed_float(*value) : std::string("none");
}

}  // namespace tolv::main
