#include "sqlite/keep_aside.hpp"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolv::sqlite {
namespace {

namespace fs = std::filesystem;

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// A link counts as what it is, whether or not it leads anywhere.
std::expected<bool, std::error_code> present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return fs::exists(status);
}

}  // namespace

std::expected<fs::path, std::error_code> keep_aside(const fs::path& path) {
  const std::string stamp = utc_stamp();
  fs::path kept;
  for (int attempt = 0;; ++attempt) {
    kept = path;
    kept += attempt == 0 ? fmt::format(".unreadable-{}", stamp) : fmt::format(".unreadable-{}-{}", stamp, attempt);
    auto taken = present(kept);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) break;
  }
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path from = path;
    from += suffix;
    fs::path to = kept;
    to += suffix;
    auto there = present(from);
    if (!there) return std::unexpected(there.error());
    if (!*there) continue;
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(ec);
  }
  return kept;
}

}  // namespace tolv::sqlite
