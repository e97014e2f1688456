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

}  // namespace

std::expected<fs::path, std::error_code> keep_aside(const fs::path& path) {
  const std::string stamp = utc_stamp();
  fs::path kept;
  for (int attempt = 0;; ++attempt) {
    kept = path;
    kept += attempt == 0 ? fmt::format(".unreadable-{}", stamp) : fmt::format(".unreadable-{}-{}", stamp, attempt);
    std::error_code ec;
    const bool taken = fs::exists(kept, ec);
    if (ec) return std::unexpected(ec);
    if (!taken) break;
  }
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path from = path;
    from += suffix;
    fs::path to = kept;
    to += suffix;
    std::error_code ec;
    const bool present = fs::exists(from, ec);
    if (ec) return std::unexpected(ec);
    if (!present) continue;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(ec);
  }
  return kept;
}

}  // namespace tolv::sqlite
