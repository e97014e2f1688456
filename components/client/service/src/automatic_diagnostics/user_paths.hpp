#pragma once
// The user's folders and names as the lines of a diagnostic bundle may spell them, and the
// lines without them. A folder becomes a placeholder and the rest of its path stays, so a
// file is still known by its name; a user name becomes "[user]" where it stands as a name:
// a whole path component, a whole field value, or after "~". Anywhere else the same word is
// something else (a log target, a level, a key, prose) and stays. A line may spell either
// plainly, JSON-escaped ("\/", "\\", "\u00fc"), percent-escaped ("%2F", "%C3%BC") or escaped
// twice ("%252F"), with ASCII letters in either case; a needle is compared with a line read
// one way at a time, so a name that holds "%41" or "\n" is found as it is spelled.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.hpp"

namespace tolv::automatic_diagnostics {

inline constexpr std::string_view kHomePlaceholder = "[home]";
inline constexpr std::string_view kDataDirPlaceholder = "[data-dir]";
inline constexpr std::string_view kConfigDirPlaceholder = "[config-dir]";
inline constexpr std::string_view kLogDirPlaceholder = "[log-dir]";
inline constexpr std::string_view kUserPlaceholder = "[user]";

struct PrivateFolder {
  std::filesystem::path path;
  std::string_view placeholder;
};

class UserPaths {
 public:
  UserPaths() = default;
  // Folders that are not absolute, or the root itself, and empty names are left out.
  UserPaths(const std::vector<PrivateFolder>& folders, const std::vector<std::string>& names);

  // As the service finds its folders in `env`: the home folder (HOME, else USERPROFILE), the
  // data directory, the configuration folder and `log_dir`; the names of USER, LOGNAME and
  // USERNAME and the home folder's own name.
  [[nodiscard]] static UserPaths from_environment(const platform::EnvLookup& env,
                                                  const std::filesystem::path& log_dir);

  // `text` whole, without them.
  [[nodiscard]] std::string scrub(std::string_view text) const;

 private:
  friend class LineScrubber;

  struct Needle {
    std::u32string text;  // ASCII letters in lower case
    std::string_view placeholder;
    bool folder = false;
  };
  struct Match {
    std::size_t end = 0;
    std::string_view placeholder;
  };

  // The needle spelled at `at` of a line whose bytes before `at` are `text`'s.
  [[nodiscard]] std::optional<Match> match_at(std::string_view text, std::size_t at) const;
  // Bytes from a needle's start that deciding on it may read.
  [[nodiscard]] std::size_t reach() const { return reach_; }
  // Whether a needle may start at this ASCII byte, spelled plainly.
  [[nodiscard]] bool may_start(unsigned char byte) const { return starts_[byte]; }

  std::vector<Needle> needles_;  // folders, then names, each the longest first
  std::size_t reach_ = 0;
  std::array<bool, 128> starts_{};
};

// One line at a time, in pieces of any size: holds no more of the line than deciding on a
// needle may read.
class LineScrubber {
 public:
  explicit LineScrubber(const UserPaths& paths) : paths_(paths) {}

  // Appends to `out` what of the line so far is settled.
  void feed(std::string_view bytes, std::string& out);
  // The line ended: appends the rest. Ready for the next line.
  void finish(std::string& out);

 private:
  void settle(std::string& out, bool line_end);

  const UserPaths& paths_;
  // The last settled bytes of the line, which tell what a needle follows, then the rest.
  std::string pending_;
  std::size_t settled_ = 0;
};

}  // namespace tolv::automatic_diagnostics
