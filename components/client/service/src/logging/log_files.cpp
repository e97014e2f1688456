/*
 * Names, parses and maintains the service's log files in one directory. Per-run files carry a
 * fixed-width UTC stamp down to milliseconds, and the stable name is a hard link to the current
 * run's file. Files in the expired naming scheme are deleted by the age parsed from their name.
 * prepare_log_file creates the run file exclusively, relinks the stable name and trims older run
 * files by name, which orders them by time because the stamps have fixed width. System errors
 * become text through os_error_text.
 */
#include "logging/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/known_folders.hpp"
#include "platform/own_file.hpp"
#include "util/utf8.hpp"

namespace tolv::logging {
namespace fs = std::filesystem;
namespace {

// Must be called right after the failing POSIX call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Reads exactly `width` decimal digits.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t width) {
  // Example: on a 20-character time, at=17 and width=2 read the seconds and end exactly at the
  // string's size.
  if (at + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "%Y-%m-%dT%H-%M-%SZ", exactly 20 characters.
std::optional<Clock::time_point> parse_scheme_time(std::string_view t) {
  // For "2026-01-02T03-04-05Z" the separators sit at indexes 4, 7, 10, 13, 16 and 19. Checking
  // them before the digits rejects forms such as the colon layout.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != '-' || t[16] != '-' ||
      t[19] != 'Z') {
    return std::nullopt;
  }
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // ymd.ok() rejects impossible dates such as February 30. A second of 60 is allowed for a leap
  // second.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

}  // namespace

std::string log_file_prefix(std::string_view product_slug) {
  return fmt::format("{}-service", product_slug);
}

std::string per_run_file_name(std::string_view prefix, Clock::time_point now) {
  using namespace std::chrono;
  // Flooring to milliseconds, then to days, splits the time into a date and a time of day.
  // Example: 07:27:38.123 gives "07-27-38-123", with zero padding keeping every stamp the same
  // width.
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}-{:03}.log", prefix,
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

std::string stable_file_name(std::string_view prefix) { return fmt::format("{}.log", prefix); }

std::optional<Clock::time_point> expired_scheme_time(std::string_view name, std::string_view prefix) {
  // <prefix>-<tag>-<20-character time>.log, the tag at least one character.
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  rest.remove_suffix(4);
  // The minimum is a dash, a one-character tag, a dash and 20 time characters, so 23. The empty
  // tag "--<time>" has 22 and fails. Only the dash before the time is checked, so a tag such as
  // "a-b" is accepted.
  if (rest.size() < 1 + 1 + 1 + 20 || rest.front() != '-') return std::nullopt;
  const std::string_view time = rest.substr(rest.size() - 20);
  if (rest[rest.size() - 21] != '-') return std::nullopt;
  return parse_scheme_time(time);
}

std::string os_error_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::vector<std::string> prune_expired_logs(const fs::path& dir, std::string_view prefix,
                                            Clock::time_point now, std::chrono::seconds retention) {
  std::vector<std::string> complaints;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return complaints;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the scan, and the complaints gathered so far are still returned.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    const auto stamped = expired_scheme_time(name, prefix);
    if (!stamped) continue;
    const auto age = now - *stamped;
    // A negative age (a stamp in the future) is kept. An age exactly equal to retention is old
    // enough to delete.
    if (age < Clock::duration::zero() || age < retention) continue;
    // unlink cannot remove a directory, so a directory with a matching name produces a complaint
    // instead of an exception.
    if (::unlink(it->path().c_str()) != 0) {
      complaints.push_back(fmt::format("[tolv-service] failed to prune expired log file {}: {}",
                                       it->path().string(), os_error_text(last_error())));
    }
  }
  return complaints;
}

std::expected<PreparedLogFile, std::string> prepare_log_file(const fs::path& dir, std::string_view prefix,
                                                             Clock::time_point now, std::size_t keep) {
  // The directory is made first because the exclusive open below needs it.
  if (auto ec = platform::create_private_directories(dir)) return std::unexpected(os_error_text(ec));

  const std::string run_name = per_run_file_name(prefix, now);
  const fs::path run_path = dir / run_name;
  // O_EXCL makes a second start in the same millisecond fail instead of sharing a file. The
  // descriptor is closed at once because this step only creates the file.
  const int fd = ::open(run_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(last_error()));
  ::close(fd);

  PreparedLogFile prepared;
  const fs::path stable_path = dir / stable_file_name(prefix);
  (void)::unlink(stable_path.c_str());
  if (::link(run_path.c_str(), stable_path.c_str()) == 0) {
    prepared.current = stable_path;
  } else {
    // A file system without hard links still has this run's own file.
    const std::string err = os_error_text(last_error());
    prepared.current = run_path;
    prepared.note = fmt::format("[tolv-service] cannot link log file {}: {}; writing to {}",
                                stable_path.string(), err, run_path.string());
  }

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  // The underscore limits rotation to per-run files. Expired-scheme names follow the prefix with
  // "-", and a longer prefix such as "tolv-beta-service" does not match either.
  const std::string run_prefix = std::string(prefix) + "_";
  std::vector<std::string> others;
  bool current_listed = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec));
    std::error_code sec;
    // symlink_status does not follow links, so only regular files are counted. Directories and
    // symlinks are skipped, as is any entry whose status cannot be read.
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) continue;
    std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || !name.starts_with(run_prefix) || !name.ends_with(".log")) continue;
    if (name == run_name) {
      current_listed = true;
      continue;
    }
    others.push_back(std::move(name));
  }
  // Fixed-width stamps make descending string order newest first.
  std::sort(others.begin(), others.end(), std::greater<>());
  // The current file is never placed in others, so it survives whatever its name. Example: with
  // keep 10, the current file listed and 12 others, keep_others is 9 and others[9..11] are
  // deleted, leaving ten. With keep 0, every other file goes.
  const std::size_t keep_others = current_listed ? (keep == 0 ? 0 : keep - 1) : keep;
  for (std::size_t i = keep_others; i < others.size(); ++i) {
    (void)::unlink((dir / others[i]).c_str());
  }
  return prepared;
}

// An error code from the folder lookup becomes OS text, and a lookup failure without a code gets a
// fixed message.
std::expected<fs::path, std::string> default_log_dir() {
  auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData);
  if (!local) {
    if (local.error().code) return std::unexpected(os_error_text(local.error().code));
    return std::unexpected(std::string("no platform-appropriate user directory"));
  }
  return *local / "TOLV" / "logs";
}

}  // namespace tolv::logging
