#include "platform/shell_link.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/own_file.hpp"

namespace tolv::platform {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// The escapes of a desktop-entry string value.
std::string escape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Blanks at either end would be taken for padding around the value.
        out += i == 0 || i + 1 == text.size() ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // not an escape of the format: keep it as written
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

// In Exec a literal '%' is "%%"; other %-codes are the launcher's field codes and stay.
std::string escape_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string unescape_percent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// The Exec command: the target in double quotes (with '"', '`', '$' and '\' escaped by
// a backslash), a blank and the arguments.
std::string exec_command(const ShellLink& link) {
  std::string quoted = "\"";
  for (char c : link.target) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string command = escape_percent(quoted);
  if (!link.arguments.empty()) command += " " + escape_percent(link.arguments);
  return command;
}

std::optional<ShellLink> parse_exec(std::string_view exec) {
  ShellLink link;
  std::size_t rest = 0;
  if (!exec.empty() && exec.front() == '"') {
    std::size_t i = 1;
    for (; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      link.target += exec[i];
    }
    if (i == exec.size()) return std::nullopt;  // no closing quote
    rest = i + 1;
  } else {
    rest = std::min(exec.find(' '), exec.size());
    link.target = std::string(exec.substr(0, rest));
  }
  if (link.target.empty()) return std::nullopt;
  link.target = unescape_percent(link.target);
  // The launcher splits arguments at blanks, so blanks before them carry nothing.
  std::string_view arguments = exec.substr(rest);
  while (!arguments.empty() && arguments.front() == ' ') arguments.remove_prefix(1);
  link.arguments = unescape_percent(arguments);
  return link;
}

// A launcher file is a few lines.
constexpr std::size_t kMaxShellLinkBytes = 64 * 1024;

std::expected<std::string, PlatformError> read_file(const std::filesystem::path& file) {
  auto text = read_own_file(file, kMaxShellLinkBytes);
  if (!text) {
    if (text.error().refused()) {
      return std::unexpected(PlatformError{fmt::format("load shell link {}", text.error().display()), {}});
    }
    return std::unexpected(PlatformError{fmt::format("open shell link {}", file.string()), text.error().error.code});
  }
  return std::move(*text);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<ShellLink, PlatformError> read_shell_link(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(std::move(text.error()));

  std::optional<std::string> exec;
  std::string working_directory;
  bool in_group = false;
  std::string_view rest = *text;
  // Windows editors begin a UTF-8 file with a byte order mark.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    // Desktop tools end the last line without a line feed: it is a line all the same.
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim_blanks(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kGroup;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string value = unescape_value(trim_blanks(line.substr(eq + 1)));
    if (key == "Exec" && !exec) exec = value;
    if (key == "Path" && working_directory.empty()) working_directory = value;
  }

  if (!exec) {
    return std::unexpected(PlatformError{fmt::format("load shell link {}: no launcher command", file.string()), {}});
  }
  auto link = parse_exec(*exec);
  if (!link) {
    return std::unexpected(
        PlatformError{fmt::format("load shell link {}: launcher command does not parse", file.string()), {}});
  }
  link->working_directory = std::move(working_directory);
  return *link;
}

std::expected<void, PlatformError> write_shell_link(const std::filesystem::path& file, const ShellLink& link) {
  std::string text = fmt::format("{}\nType=Application\nName={}\nExec={}\n", kGroup,
                                 escape_value(file.stem().string()), escape_value(exec_command(link)));
  if (!link.working_directory.empty()) text += fmt::format("Path={}\n", escape_value(link.working_directory));
  auto written = replace_file_atomically(file, text);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

}  // namespace tolv::platform
