#pragma once
// The diagnostic bundle of a finished traffic session: the log files it collects (the
// service's and the desktop app's), a ZIP archive of their lines in the session's
// window, and the private folder that holds the archive until the upload is done.
// Plain blocking file work: callers run it on a blocking worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automatic_diagnostics/log_window.hpp"
#include "automatic_diagnostics/user_paths.hpp"

namespace tolv::automatic_diagnostics {

// An archive of this size is still sent; one byte more is not.
inline constexpr std::uint64_t kDiagnosticBundleLimit = 26'214'400;
inline constexpr std::string_view kBundleFolderPrefix = "TOLV-diagnostic-bundles-";

inline constexpr std::string_view kNoLogFiles = "no log files are available to send";
inline constexpr std::string_view kNoLogRecords = "no log records are available for the session window";
inline constexpr std::string_view kBundleTooLarge = "diagnostic bundle exceeds the 25 MiB limit";

// A folder made fresh by mkdtemp (mode 0700) under the temporary-files folder, named
// "TOLV-diagnostic-bundles-XXXXXX", and the archive file in it, created new (mode 0600,
// never through a link): no other user can read the logs or plant a file in their way.
// Dropping it removes the folder with everything in it, so a failed build or an
// abandoned upload leaves nothing behind.
class BundleFolder {
 public:
  static std::expected<BundleFolder, std::string> create(const std::filesystem::path& temp_root,
                                                         std::string_view archive_name);
  BundleFolder() = default;
  BundleFolder(BundleFolder&& other) noexcept;
  BundleFolder& operator=(BundleFolder&& other) noexcept;
  BundleFolder(const BundleFolder&) = delete;
  BundleFolder& operator=(const BundleFolder&) = delete;
  ~BundleFolder();

  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] const std::filesystem::path& archive_path() const { return archive_path_; }
  // Open for reading and writing until remove().
  [[nodiscard]] int archive_fd() const { return archive_fd_; }

  // Another new file of the folder, already unlinked: it goes when its descriptor is
  // closed. The descriptor, or the error text.
  [[nodiscard]] std::expected<int, std::string> create_scratch_file(std::string_view name) const;

  // Deletes the archive (one already gone is fine) and the folder. The error text of a
  // deletion that failed otherwise.
  std::expected<void, std::string> remove();

 private:
  void release() noexcept;

  std::filesystem::path directory_;
  std::filesystem::path archive_path_;
  int archive_fd_ = -1;
};

struct DiagnosticLogFile {
  std::filesystem::path path;
  std::string file_name;
  friend bool operator==(const DiagnosticLogFile&, const DiagnosticLogFile&) = default;
};

struct DiagnosticBundle {
  std::filesystem::path path;
  std::string file_name;
  std::string bytes;   // the whole archive; its length is the bundle size
  std::string sha256;  // 64 lower-case hexadecimal digits
  BundleFolder folder;
};

// The regular files (not links) of `log_dir` whose names are UTF-8, end with ".log" and
// begin with `brand` followed by "-app_", "-js_" or "-service_", in byte order of their
// names. Errors: kNoLogFiles when `log_dir` is no directory, "collect log files: ..."
// when it cannot be listed.
[[nodiscard]] std::expected<std::vector<DiagnosticLogFile>, std::string> collect_diagnostic_log_files(
    const std::filesystem::path& log_dir, std::string_view brand);

// $TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path diagnostic_temp_root();

// Collects the log files (brand `util::product_slug()`), takes each file's lines in
// `window` and writes them without `user_paths`, one deflated entry per file that has any,
// into the archive `archive_name` in a new BundleFolder under diagnostic_temp_root(); then
// reads it back. Memory stays bounded: taken lines wait in a scratch file of the folder, not
// in memory. Errors are the texts the upload logs; on any error nothing is left on disk.
[[nodiscard]] std::expected<DiagnosticBundle, std::string> build_diagnostic_bundle(
    const std::filesystem::path& log_dir, const DiagnosticLogWindow& window, const std::string& archive_name,
    const UserPaths& user_paths);

// The finished archive of `folder` read into memory with its SHA-256; kBundleTooLarge
// (and the folder removed) for one larger than kDiagnosticBundleLimit.
[[nodiscard]] std::expected<DiagnosticBundle, std::string> read_diagnostic_bundle(BundleFolder folder,
                                                                                 std::string archive_name);

}  // namespace tolv::automatic_diagnostics
