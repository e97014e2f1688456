/*
 * Builds and manages per-run telemetry session directories. It derives the telemetry root from the
 * service data directory, names a session directory by whole UTC seconds and a profile label, and
 * creates it without ever reusing an existing name. It then points latest.json at that directory
 * with an atomic replace and prunes the oldest directories by name. The fixed-width stamp makes
 * name order follow time order for directories of different seconds, so pruning can use a plain
 * path sort. Filesystem errors become IoError at each function's return, and the percentile
 * wrapper adapts the measurement writer's error the same way.
 */
#include "runtime/controller/session_dirs.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "client/measurement/hdr_log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/own_file.hpp"
#include "util/utf8.hpp"

namespace tolv::runtime {

namespace fs = std::filesystem;

namespace {

// Keeps the error code's kind through IoError::from_error_code, unlike the Other-kind errors built
// from display text further down.
IoError io_error(const std::error_code& ec) { return IoError::from_error_code(ec); }

// Every id beyond the two known ones shares one generic label, so ids 2 and 7 give the same suffix
// and are told apart only by their time stamp.
std::string_view profile_label(std::uint32_t profile_id) {
  switch (profile_id) {
    case 0:
      return "cs2";
    case 1:
      return "fake";
    default:
      return "p";
  }
}

}  // namespace

// Only names the directory and does not create it; none whenever the platform resolver finds no
// data directory.
std::optional<fs::path> telemetry_dir(const platform::EnvLookup& env) {
  auto data_dir = platform::resolve_service_data_dir(env);
  if (!data_dir) return std::nullopt;
  return *data_dir / "telemetry";
}

fs::path session_dir_path(const fs::path& telemetry, std::chrono::system_clock::time_point at,
                          std::uint32_t profile_id) {
  using namespace std::chrono;
  // A time before 1970 is clamped to zero whole seconds, so the day split below never sees a
  // negative value; 90,000 s before the epoch becomes 19700101T000000Z.
  const auto since_epoch = at.time_since_epoch();
  const std::int64_t whole = since_epoch < system_clock::duration::zero()
                                 ? 0
                                 : floor<seconds>(since_epoch).count();
  // floor has already dropped any sub-second part, so 999 ms past a second still names that
  // second.
  const sys_seconds stamp{seconds(whole)};
  // The day's start is subtracted so hh_mm_ss gets at most 86,399 s, which prints as 235959.
  const auto day = floor<days>(stamp);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{stamp - day};
  // Zero-padded fixed widths give every name the same length for four-digit years, so lexical
  // order of names matches time order.
  const std::string name =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z_{}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count(), profile_label(profile_id));
  return telemetry / "sessions" / name;
}

std::expected<fs::path, IoError> create_fresh_session_dir(const fs::path& wanted) {
  // Parents are created first so the loop below creates only the last component; a failure here,
  // such as a plain file in the parent chain, is returned at once.
  if (auto ec = platform::create_private_directories(wanted.parent_path())) return std::unexpected(io_error(ec));
  fs::path candidate = wanted;
  // Each suffix is appended to the original name, not to the previous candidate, so the third try
  // is name-3 and not name-2-3. Only file_exists moves on to the next suffix; any other error ends
  // the loop.
  for (std::uint32_t suffix = 2;; ++suffix) {
    const std::error_code ec = platform::create_private_directory(candidate);
    if (!ec) return candidate;
    if (ec != std::errc::file_exists) return std::unexpected(io_error(ec));
    candidate = wanted;
    candidate += fmt::format("-{}", suffix);
  }
}

std::expected<void, IoError> write_latest_pointer(const fs::path& telemetry, const fs::path& session_dir) {
  fs::path shown = session_dir;
  // lexically_relative works on path text alone; a session directory outside telemetry gives a
  // path starting with "..", or an empty one, and then the whole path is kept.
  const fs::path relative = session_dir.lexically_relative(telemetry);
  if (!relative.empty() && *relative.begin() != "..") shown = relative;
  // Lossy conversion so a native path that is not valid UTF-8 still yields valid JSON text;
  // backslash separators are then written as '/'.
  std::string text = util::utf8_lossy(shown.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }

  // On a first run the telemetry directory may not exist yet, and the atomic replace needs it.
  if (auto ec = platform::create_private_directories(telemetry)) return std::unexpected(io_error(ec));

  // boost::json escapes quotes and control characters in the path text.
  std::string body = boost::json::serialize(boost::json::object{{"session_dir", text}});
  body.push_back('\n');
  if (auto replaced = platform::replace_file_atomically(telemetry / "latest.json", body); !replaced) {
    // Only the replace error's display text is kept; its kind becomes Other.
    return std::unexpected(IoError(interceptor::IoErrorKind::Other, replaced.error().display()));
  }
  return {};
}

std::expected<std::uint32_t, IoError> prune_session_dirs(const fs::path& telemetry, std::uint32_t keep) {
  std::error_code ec;
  // The error-code overload lets a missing sessions folder count as zero removed rather than as a
  // failure.
  fs::directory_iterator it(telemetry / "sessions", ec);
  if (ec == std::errc::no_such_file_or_directory) return 0u;
  if (ec) return std::unexpected(io_error(ec));

  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    std::error_code entry_ec;
    // The entry itself, never what a link points at.
    const fs::file_status status = it->symlink_status(entry_ec);
    // An entry whose status cannot be read is skipped, not failed, so one unreadable entry does
    // not stop pruning.
    if (entry_ec || status.type() != fs::file_type::directory) continue;
    dirs.push_back(it->path());
  }
  // With keep 0 every directory is excess and all are removed.
  if (dirs.size() <= keep) return 0u;
  // Names start with the fixed-width UTC stamp, so after sorting the first excess entries are the
  // oldest; 53 directories with keep 50 remove indexes 0 to 2.
  std::sort(dirs.begin(), dirs.end());

  const std::size_t excess = dirs.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    // remove_all also deletes the contents. A failure returns at once, leaving later old
    // directories in place, and the count already removed is not reported.
    fs::remove_all(dirs[i], ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  return static_cast<std::uint32_t>(excess);
}

std::expected<void, IoError> write_hdr_percentile_report(const fs::path& path,
                                                         const measurement::HdrHistogram& histogram) {
  auto written = measurement::write_hdr_percentile_report(path, histogram);
  if (written) return {};
  // An error that carries a system code keeps its kind; otherwise the writer's message becomes an
  // Other-kind error.
  if (written.error().code) return std::unexpected(io_error(written.error().code));
  return std::unexpected(IoError(interceptor::IoErrorKind::Other, written.error().display()));
}

}  // namespace tolv::runtime
