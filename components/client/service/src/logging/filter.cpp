/*
 * Decides whether an event at a given level and target passes, using comma-separated directive
 * text. parse splits the text into Directives and merges repeated targets. It then orders the
 * directives longest target first, so enabled can stop at the first match. max_level_ caches the
 * loosest level any directive allows. everything builds a filter with one catch-all directive.
 * default_log_filter only chooses the text that parse reads later.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "util/text_trim.hpp"
#include "util/ascii.hpp"

namespace tolv::logging {
namespace {

// Accepts a level name in any case or a single digit 0 to 5 and returns its index, so "Warn" and
// "2" both give 2. Anything else, such as "6" or "verbose", gives nullopt.
std::optional<std::uint8_t> parse_level(std::string_view s) {
  const std::string lower = util::ascii_lower(s);
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (lower == kNames[i]) return i;
    if (lower.size() == 1 && lower[0] == static_cast<char>('0' + i)) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// A directive matches its own target and its "::" children only: "tolv_service" matches
// "tolv_service::grpc" but not "tolv_service_extra". The empty directive matches every target.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

Filter Filter::everything(Level max) {
  Filter f;
  f.directives_.push_back({"", static_cast<std::uint8_t>(max)});
  f.max_level_ = static_cast<std::uint8_t>(max);
  return f;
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // The <= lets the loop read the piece after the last comma. A trailing comma yields an empty
  // piece, which is skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view raw = util::trim_ascii_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (raw.empty()) continue;

    Directive d;
    const std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target spelled like a level, such as "info",
      // can only be named with "=".
      if (auto level = parse_level(raw)) {
        d = {"", *level};
      } else if (valid_target(raw)) {
        d = {std::string(raw), 5};
      } else {
        return std::unexpected(fmt::format("invalid filter directive '{}'", raw));
      }
    } else {
      const std::string_view target = util::trim_ascii_white_space(raw.substr(0, eq));
      const std::string_view level_text = util::trim_ascii_white_space(raw.substr(eq + 1));
      if (target.empty() || !valid_target(target)) {
        return std::unexpected(fmt::format("invalid target in filter directive '{}'", raw));
      }
      auto level = parse_level(level_text);
      if (!level) {
        return std::unexpected(fmt::format(
            "invalid level '{}' in filter directive '{}': expected one of off, error, warn, "
            "info, debug, trace or a number 0-5",
            level_text, raw));
      }
      d = {std::string(target), *level};
    }
    // A later directive for the same target replaces an earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& e) { return e.target == d.target; });
    if (same != f.directives_.end()) {
      same->level = d.level;
    } else {
      f.directives_.push_back(std::move(d));
    }
  }
  // A filter without directives still lets errors through.
  if (f.directives_.empty()) f.directives_.push_back({"", static_cast<std::uint8_t>(Level::kError)});
  // Sorts longest target first; stable_sort keeps equal-length directives in their order. The
  // empty catch-all target lands last, so it decides only when nothing more specific matches. For
  // "info,tolv_service=debug,tolv_service::grpc=warn" the order becomes grpc, tolv_service, then
  // "".
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    // The first matching directive decides, even when it refuses the level. With the order above,
    // info on "tolv_service::grpc::server" stops at the warn directive and is refused.
    if (target_matches(d.target, target)) return static_cast<std::uint8_t>(level) <= d.level;
  }
  return false;
}

std::string default_log_filter(std::optional<std::string_view> value) {
  if (!value) return std::string(kDefaultLogFilter);
  const std::string_view trimmed = util::trim_ascii_white_space(*value);
  // Only the exact trimmed words are rewritten. Other values come back untrimmed, so " warn "
  // stays " warn ".
  if (trimmed == "debug") return "info,tolv_service=debug";
  if (trimmed == "trace") return "info,tolv_service=trace";
  return std::string(*value);
}

}  // namespace tolv::logging
