#pragma once
// Which events pass: comma-separated directives, each "target=level", a bare level
// for every target, or a bare target (every level of that target). Levels are
// off, error, warn, info, debug, trace (any case) or 0 to 5. The most specific
// target wins; a target matches itself and its "::" children. Without a bare level,
// targets that no directive names are off; a text without directives admits errors.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace tolv::logging {

class Filter {
 public:
  // Everything at `max` and above for every target.
  [[nodiscard]] static Filter everything(Level max);

  [[nodiscard]] static std::expected<Filter, std::string> parse(std::string_view text);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive admits (0: nothing).
  [[nodiscard]] std::uint8_t max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::string target;    // empty: every target
    std::uint8_t level;    // 0 = off .. 5 = trace
  };
  std::vector<Directive> directives_;  // most specific first
  std::uint8_t max_level_ = 0;
};

// The filter text for the optional `--log-filter` value: the release default when
// absent, "info,tolv_service=<level>" for a bare "debug" or "trace" (trimmed,
// case-sensitive), the value unchanged otherwise.
[[nodiscard]] std::string default_log_filter(std::optional<std::string_view> value);

inline constexpr std::string_view kDefaultLogFilter =
    "tolv_service=info,corvan_steamworks_sdr=info";

}  // namespace tolv::logging
