/*
 * Lays out a run's telemetry on disk: the telemetry directory under the service data directory,
 * one directory per session named by a UTC stamp to the second plus a profile label, a latest.json
 * pointer to the current session, and pruning of old sessions. Stamps are fixed-width and start
 * with the year, so sorting session directory names as text puts them in time order. Pruning
 * relies on that order to find the oldest directories.
 */
#include "runtime/session_dirs.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace tolv::runtime {

namespace fs = std::filesystem;

namespace {

// The message has the form "create telemetry directory: <system text> (os error <code>)", with the
// numeric code kept beside the platform's description.
SessionDirError io_error(std::string_view what, const std::error_code& ec) {
  return {fmt::format("{}: {} (os error {})", what, ec.message(), ec.value())};
}

}  // namespace

std::optional<fs::path> telemetry_dir(const platform::EnvLookup& env) {
  auto data = platform::resolve_service_data_dir(env);
  if (!data) return std::nullopt;
  return *data / "telemetry";
}

fs::path session_dir_path(const fs::path& telemetry, std::chrono::system_clock::time_point at,
                          std::uint32_t profile_id) {
  using namespace std::chrono;
  // Times before the epoch are clamped to it, so 1969-12-31 stamps as 19700101T000000Z. The cast
  // truncates sub-seconds, so 08:15:30.999 stamps as 081530.
  const auto secs = at.time_since_epoch() < system_clock::duration::zero()
                        ? seconds(0)
                        : duration_cast<seconds>(at.time_since_epoch());
  const auto day = floor<days>(sys_seconds(secs));
  const year_month_day ymd(day);
  // The date comes from flooring to whole days; the time since midnight is split into hours,
  // minutes and seconds.
  const hh_mm_ss hms(sys_seconds(secs) - day);
  const char* label = profile_id == 0 ? "cs2" : profile_id == 1 ? "fake" : "p";
  // Zero padding gives every stamp the same width, so text order matches time order for
  // prune_session_dirs.
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z_{}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                  hms.minutes().count(), hms.seconds().count(), label);
  return telemetry / "sessions" / stamp;
}

std::expected<void, SessionDirError> write_latest_pointer(const fs::path& telemetry, const fs::path& session_dir) {
  fs::path shown = session_dir;
  const fs::path relative = session_dir.lexically_relative(telemetry);
  // Inside telemetry the pointer is relative, so "/t/sessions/X" becomes "sessions/X". An empty
  // result, or one that climbs out with "..", keeps the path as given.
  if (!relative.empty() && *relative.begin() != "..") shown = relative;
  std::string text = shown.string();
  // Forward slashes make the pointer text the same on every platform.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::error_code ec;
  fs::create_directories(telemetry, ec);
  if (ec) return std::unexpected(io_error("create telemetry directory", ec));
  // Truncation replaces the previous pointer, and binary mode keeps the trailing line feed a
  // single byte.
  std::ofstream out(telemetry / "latest.json", std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(SessionDirError{"open latest.json failed"});
  out << boost::json::serialize(boost::json::object{{"session_dir", text}}) << '\n';
  out.flush();
  // Flushing before the check makes a failed write show up here rather than at close.
  if (!out) return std::unexpected(SessionDirError{"write latest.json failed"});
  return {};
}

std::expected<std::uint32_t, SessionDirError> prune_session_dirs(const fs::path& telemetry, std::size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(telemetry / "sessions", ec);
  // A missing sessions folder means there is nothing to prune, not an error.
  if (ec == std::errc::no_such_file_or_directory) return 0u;
  if (ec) return std::unexpected(io_error("list session directories", ec));
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the listing; only the entries seen up to then are considered.
    if (ec) break;
    std::error_code entry_ec;
    // Only real directories count, so files and symlinks in the folder are never removed.
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) dirs.push_back(it->path());
  }
  // When keep is at or above the count, nothing is removed; returning here also keeps dirs.size()
  // - keep below from wrapping.
  if (dirs.size() <= keep) return 0u;
  std::sort(dirs.begin(), dirs.end());
  std::uint32_t removed = 0;
  // After sorting, the oldest come first: with 5 directories and keep 3, indices 0 and 1 are
  // removed.
  for (std::size_t i = 0; i < dirs.size() - keep; ++i) {
    fs::remove_all(dirs[i], ec);
    // The first failure ends pruning. Directories removed before it stay removed, but they are not
    // reported in the error.
    if (ec) return std::unexpected(io_error("remove session directory", ec));
    ++removed;
  }
  return removed;
}

}  // namespace tolv::runtime
