#include "runtime/controller/session_dirs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "client/measurement/hdr_histogram.hpp"
#include "platform/atomic_file.hpp"
#include "util/utf8.hpp"

namespace tolv::runtime {

namespace fs = std::filesystem;

namespace {

IoError io_error(const std::error_code& ec) { return IoError::from_error_code(ec); }
IoError errno_error() { return io_error(std::error_code(errno, std::generic_category())); }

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

// A file written through an 8 KiB buffer; the first failure sticks.
class BufferedFile {
 public:
  static std::expected<BufferedFile, IoError> create(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return std::unexpected(errno_error());
    BufferedFile file(f);
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    return file;
  }

  void write(std::string_view text) {
    if (failed_) return;
    if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) fail();
  }

  std::expected<void, IoError> finish() {
    if (!failed_ && std::fflush(file_.get()) != 0) fail();
    std::FILE* f = file_.release();
    if (std::fclose(f) != 0 && !failed_) fail();
    if (failed_) return std::unexpected(io_error(error_));
    return {};
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit BufferedFile(std::FILE* f) : file_(f) {}
  void fail() {
    failed_ = true;
    error_ = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }

  std::unique_ptr<std::FILE, Closer> file_;
  bool failed_ = false;
  std::error_code error_;
};

}  // namespace

std::optional<fs::path> telemetry_dir(const platform::EnvLookup& env) {
  auto data_dir = platform::resolve_service_data_dir(env);
  if (!data_dir) return std::nullopt;
  return *data_dir / "telemetry";
}

fs::path session_dir_path(const fs::path& telemetry, std::chrono::system_clock::time_point at,
                          std::uint32_t profile_id) {
  using namespace std::chrono;
  const auto since_epoch = at.time_since_epoch();
  const std::int64_t whole = since_epoch < system_clock::duration::zero()
                                 ? 0
                                 : floor<seconds>(since_epoch).count();
  const sys_seconds stamp{seconds(whole)};
  const auto day = floor<days>(stamp);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{stamp - day};
  const std::string name =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z_{}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count(), profile_label(profile_id));
  return telemetry / "sessions" / name;
}

std::expected<fs::path, IoError> create_fresh_session_dir(const fs::path& wanted) {
  std::error_code ec;
  fs::create_directories(wanted.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  fs::path candidate = wanted;
  for (std::uint32_t suffix = 2;; ++suffix) {
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return std::unexpected(io_error(ec));
    candidate = wanted;
    candidate += fmt::format("-{}", suffix);
  }
}

std::expected<void, IoError> write_latest_pointer(const fs::path& telemetry, const fs::path& session_dir) {
  fs::path shown = session_dir;
  const fs::path relative = session_dir.lexically_relative(telemetry);
  if (!relative.empty() && *relative.begin() != "..") shown = relative;
  std::string text = util::utf8_lossy(shown.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }

  std::error_code ec;
  fs::create_directories(telemetry, ec);
  if (ec) return std::unexpected(io_error(ec));

  std::string body = boost::json::serialize(boost::json::object{{"session_dir", text}});
  body.push_back('\n');
  if (auto replaced = platform::replace_file_atomically(telemetry / "latest.json", body); !replaced) {
    return std::unexpected(IoError(interceptor::IoErrorKind::Other, replaced.error().display()));
  }
  return {};
}

std::expected<std::uint32_t, IoError> prune_session_dirs(const fs::path& telemetry, std::uint32_t keep) {
  std::error_code ec;
  fs::directory_iterator it(telemetry / "sessions", ec);
  if (ec == std::errc::no_such_file_or_directory) return 0u;
  if (ec) return std::unexpected(io_error(ec));

  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    std::error_code entry_ec;
    // The entry itself, never what a link points at.
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec || status.type() != fs::file_type::directory) continue;
    dirs.push_back(it->path());
  }
  if (dirs.size() <= keep) return 0u;
  std::sort(dirs.begin(), dirs.end());

  const std::size_t excess = dirs.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    fs::remove_all(dirs[i], ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  return static_cast<std::uint32_t>(excess);
}

std::expected<void, IoError> write_hdr_percentile_report(const fs::path& path,
                                                         const measurement::HdrHistogram& histogram) {
  auto file = BufferedFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  file->write("       Value     Percentile TotalCount 1/(1-Percentile)\n\n");
  std::string line;
  for (const measurement::HdrQuantileStep& step : histogram.quantile_steps(5)) {
    const double q = step.quantile_iterated_to;
    // fmt would left-align "inf"; the layout right-aligns it like the numbers.
    const std::string inverse = q >= 1.0 ? std::string("inf") : fmt::format("{:.2f}", 1.0 / (1.0 - q));
    line = fmt::format("{:12.3f} {:14.9f} {:10} {:>14}\n", static_cast<double>(step.value), q,
                       step.cumulative_count, inverse);
    file->write(line);
  }
  file->write("\n");
  file->write(fmt::format("#[Mean    = {:12.3f}, StdDeviation   = {:12.3f}]\n", histogram.mean(),
                          histogram.stddev()));
  file->write(fmt::format("#[Max     = {:12.3f}, Total count    = {:12}]\n",
                          static_cast<double>(histogram.max()), histogram.total_count()));
  return file->finish();
}

}  // namespace tolv::runtime
