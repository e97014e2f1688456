/*
 * Builds a ZIP diagnostic bundle from an app's log files and reads it back into memory for upload.
 * collect_diagnostic_log_files lists the candidate files. build_diagnostic_bundle creates a
 * BundleFolder and calls write_archive, which streams each file through take_lines into an
 * unlinked scratch file (the Spill). Each file's kept range of that scratch file becomes one
 * libzip entry, read through an FdSource. The archive itself is written through a writable
 * FdSource onto the folder's descriptor. read_diagnostic_bundle then checks the size limit, reads
 * the bytes and hashes them, and the BundleFolder removes everything on disk when it is dropped.
 */
#include "automatic_diagnostics/diagnostic_bundle.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "logging/log_files.hpp"
#include "platform/own_file.hpp"
#include "tls/crypto_provider.hpp"
#include "util/deployment_env.hpp"
#include "util/utf8.hpp"

namespace tolv::automatic_diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateFailed = "create diagnostic bundle: ";
constexpr std::string_view kReadFailed = "read diagnostic bundle: ";
constexpr std::string_view kCollectFailed = "collect log files: ";
constexpr std::size_t kReadBuffer = 8192;
// 64 KiB: the most the spill holds in memory before it writes to disk.
constexpr std::size_t kSpillBuffer = std::size_t{64} << 10;

// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry.
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint16_t kDosTime = 0;
// The Unix mode goes in the high 16 bits of a ZIP entry's external attributes; readers show it as
// 0o100644.
constexpr zip_uint32_t kRegularFile0644 = (S_IFREG | 0644u) << 16;

std::string os_error(int error) { return logging::os_error_text(std::error_code(error, std::generic_category())); }

std::string create_failed(std::string_view text) { return std::string(kCreateFailed) + std::string(text); }

// O_EXCL with O_NOFOLLOW: the open fails if the name already exists, even as a link, so no planted
// file is reused.
constexpr int kNewFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Whole writes at an offset; false with errno set.
bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  // pwrite may write less than asked; the loop resumes at the advanced offset until every byte is
  // written, retrying on EINTR.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Move-only owner of a descriptor, closed on destruction; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// Taken lines wait in an unlinked scratch file, so a busy log's window costs disk, not
// memory. A line is written as it is read and taken back when the rule drops it.

class Spill {
 public:
  explicit Spill(int fd) : fd_(fd) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // The logical end of the spilled data: bytes on disk plus bytes still buffered, which is where
  // the next write lands.
  [[nodiscard]] std::uint64_t position() const { return flushed_ + buffer_.size(); }
  // Records where the current line begins, so drop_line can rewind to it.
  void mark_line() { line_start_ = position(); }

  // False with errno set.
  bool write(std::string_view bytes) {
    // Example: with 60 000 bytes buffered, a 10 000-byte write would pass 65 536, so the buffer is
    // flushed first and the 10 000 bytes are then buffered.
    if (buffer_.size() + bytes.size() > kSpillBuffer && !flush()) return false;
    // A piece as large as the buffer bypasses it: a 300 000-byte line chunk goes to disk at
    // flushed_ and is never copied into memory.
    if (bytes.size() >= kSpillBuffer) {
      if (!write_all_at(fd(), bytes.data(), bytes.size(), flushed_)) return false;
      flushed_ += bytes.size();
      return true;
    }
    buffer_.append(bytes);
    return true;
  }

  // Later writes go over what the line left on disk.
  void drop_line() {
    // The line is still wholly in the buffer, so cutting the buffer back to its start is enough.
    if (line_start_ >= flushed_) {
      buffer_.resize(static_cast<std::size_t>(line_start_ - flushed_));
    } else {
      // Part of the line already reached disk; rewinding flushed_ to the line start makes the next
      // flush overwrite it. For example, line_start_ 100 with flushed_ 65 636 gives flushed_ 100
      // and an empty buffer.
      buffer_.clear();
      flushed_ = line_start_;
    }
  }

  // On failure the buffer and flushed_ are left unchanged, and errno describes the failed pwrite.
  bool flush() {
    if (!write_all_at(fd(), buffer_.data(), buffer_.size(), flushed_)) return false;
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
  }

 private:
  Fd fd_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
  // Only meaningful between mark_line and the end of that line.
  std::uint64_t line_start_ = 0;
};

// What a failed libzip source call leaves for libzip to ask for.
zip_int64_t source_error(zip_error_t& error, int code, int system_error) {
  zip_error_set(&error, code, system_error);
  return -1;
}

// A libzip source over a file descriptor: the bytes [start, start + length) to read (a
// log file's taken lines in the scratch file) or, writable, the whole file as the archive
// libzip writes; that goes straight into the file the folder created, where libzip's own
// file target would write a temporary file beside it and rename it over the archive.
struct FdSource {
  int fd = -1;
  bool writable = false;
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // writable: the end of what was written so far
  std::uint64_t read_at = 0;
  std::uint64_t write_at = 0;
  zip_error_t error{};  // zeroed: as zip_error_init leaves it

  // Pairs with the zero-initialised error, which zip_error_fini can release.
  ~FdSource() { zip_error_fini(&error); }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FdSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Each open restarts reading at the range's start.
        self->read_at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Clamps the read to what remains of the range. Example: length 100, read_at 90, len 8192
        // gives want 10. The inner min keeps the subtraction from wrapping if read_at was sought
        // past the end.
        const std::uint64_t want = std::min<std::uint64_t>(len, self->length - std::min(self->read_at, self->length));
        std::uint64_t got = 0;
        while (got < want) {
          const ssize_t n = ::pread(self->fd, static_cast<char*>(data) + got, want - got,
                                    static_cast<off_t>(self->start + self->read_at + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return source_error(self->error, ZIP_ER_READ, errno);
          // End of file before `want` bytes means the file is shorter than the declared range;
          // that is reported as an I/O error, not as a short read.
          if (n == 0) return source_error(self->error, ZIP_ER_READ, EIO);
          got += static_cast<std::uint64_t>(n);
        }
        self->read_at += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_SEEK_WRITE: {
        // A single code path serves both cursors; each seeks within [0, length], length being the
        // range size or the archive's written end.
        std::uint64_t& at = cmd == ZIP_SOURCE_SEEK ? self->read_at : self->write_at;
        const zip_int64_t to = zip_source_seek_compute_offset(at, self->length, data, len, &self->error);
        if (to < 0) return -1;
        at = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->read_at);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(self->write_at);
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        // Only the size is declared valid, so libzip takes no name, time or CRC from the source.
        st->valid = ZIP_STAT_SIZE;
        st->size = self->length;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:  // owned by the build
      case ZIP_SOURCE_COMMIT_WRITE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Read-only ranges advertise no write commands, so libzip only reads entries through them.
        // The target adds the write set that zip_open_from_source needs to write the archive.
        if (!self->writable) {
          return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                ZIP_SOURCE_SUPPORTS, -1);
        }
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_REMOVE, -1);
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        // Starting, rolling back or removing a write all empty the archive file in place. The file
        // keeps its name and descriptor, and after a rollback or removal it is left empty.
        if (::ftruncate(self->fd, 0) != 0) return source_error(self->error, ZIP_ER_WRITE, errno);
        self->write_at = 0;
        self->length = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        // Writes go directly into the file at the write cursor. That is why COMMIT_WRITE has
        // nothing left to do.
        if (!write_all_at(self->fd, static_cast<const char*>(data), len, self->write_at)) {
          return source_error(self->error, ZIP_ER_WRITE, errno);
        }
        self->write_at += len;
        // A seek back followed by a rewrite can leave write_at below the end; length keeps the
        // furthest byte written.
        self->length = std::max(self->length, self->write_at);
        return static_cast<zip_int64_t>(len);
      default:
        return source_error(self->error, ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

struct ZipError {
  zip_error_t error{};
  ZipError() { zip_error_init(&error); }
  ~ZipError() { zip_error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
};

// Discards an archive that was not closed; the folder's removal takes its file.
struct ZipArchive {
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
  }
};

// The taken lines of one log file, without the user's folders and names, appended to the
// spill; their length.
std::expected<std::uint64_t, std::string> take_lines(int fd, const DiagnosticLogWindow& window,
                                                     const UserPaths& user_paths, Spill& spill) {
  // Each line is scanned for its stamp, judged by the window's selection rule, and scrubbed of
  // user paths, all one piece at a time.
  LineStampScanner scanner;
  LineSelection selection(window);
  LineScrubber scrubber(user_paths);
  std::string scrubbed;
  // The range for this file begins at the spill's current end, after any earlier file's lines.
  const std::uint64_t start = spill.position();
  std::array<char, kReadBuffer> buffer;
  bool line_open = false;
  // The scrubbed text is written before the line is judged. The scanner only yields its result
  // once the whole line has been fed, and the line may be too long to hold in memory until then.
  auto end_line = [&] {
    scrubbed.clear();
    // Emits whatever the scrubber still holds for the line, so a name cut across two reads is
    // still replaced.
    scrubber.finish(scrubbed);
    if (!spill.write(scrubbed)) return false;
    // A rejected line is rewound out of the spill. Its bytes are overwritten by later lines and
    // never counted in the length.
    if (!selection.take(scanner.finish())) spill.drop_line();
    line_open = false;
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(create_failed(os_error(errno)));
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      if (!line_open) {
        spill.mark_line();
        line_open = true;
      }
      const std::size_t newline = chunk.find('\n');
      // A piece runs up to and including the newline, or to the end of the read when the line
      // continues into the next read.
      const std::size_t piece = newline == std::string_view::npos ? chunk.size() : newline + 1;
      scanner.feed(chunk.substr(0, piece));
      scrubbed.clear();
      scrubber.feed(chunk.substr(0, piece), scrubbed);
      if (!spill.write(scrubbed)) return std::unexpected(create_failed(os_error(errno)));
      chunk.remove_prefix(piece);
      if (newline != std::string_view::npos && !end_line()) return std::unexpected(create_failed(os_error(errno)));
    }
  }
  // A last line without "\n", perhaps still being written.
  if (line_open && !end_line()) return std::unexpected(create_failed(os_error(errno)));
  // Dropped lines rewound the position, so this counts only kept bytes; 0 means the file gets no
  // entry.
  return spill.position() - start;
}

// Writes the archive; the number of entries it holds (0: nothing was written).
std::expected<std::size_t, std::string> write_archive(BundleFolder& folder, const std::vector<DiagnosticLogFile>& files,
                                                      const DiagnosticLogWindow& window, const UserPaths& user_paths) {
  // The scratch file is unlinked at once, so it vanishes when `spill` closes its descriptor, even
  // on an early return.
  auto scratch = folder.create_scratch_file("log-lines");
  if (!scratch) return std::unexpected(create_failed(scratch.error()));
  Spill spill(*scratch);

  // The archive is written straight into the file the folder created with O_EXCL.
  FdSource target{.fd = folder.archive_fd(), .writable = true};
  ZipError error;
  // Read by libzip only when the archive is closed, and freed by it before they go.
  std::vector<std::unique_ptr<FdSource>> ranges;
  zip_source_t* source = zip_source_function_create(&FdSource::callback, &target, &error.error);
  if (source == nullptr) return std::unexpected(create_failed(zip_error_strerror(&error.error)));
  // Declared after `target` and `ranges`, so its destructor discards the archive before the
  // sources it reads are destroyed.
  ZipArchive zip{zip_open_from_source(source, ZIP_TRUNCATE, &error.error)};
  if (zip.archive == nullptr) {
    // libzip did not take the source when the open failed, so it is freed here.
    zip_source_free(source);
    return std::unexpected(create_failed(zip_error_strerror(&error.error)));
  }
  auto archive_error = [&] { return create_failed(zip_strerror(zip.archive)); };

  for (const DiagnosticLogFile& file : files) {
    // A file swapped since the listing: one that is now a link fails the build like any
    // open that fails; a pipe or device is skipped without holding it.
    const auto log = platform::open_own_file(file.path);
    if (!log) {
      const platform::OwnFileError& failed = log.error();
      // Every other failure, including a link (ELOOP), ends the whole build with the OS error
      // text.
      if (failed.problem == platform::OwnFileProblem::kNotRegular && failed.error.code.value() != ELOOP) continue;
      return std::unexpected(create_failed(os_error(failed.error.code.value())));
    }
    // Recorded before take_lines so the entry's range starts where this file's lines begin.
    const std::uint64_t start = spill.position();
    auto length = take_lines(log->get(), window, user_paths, spill);
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length == 0) continue;
    // pread on the descriptor sees only flushed bytes, so the tail still in the buffer must be
    // written out before libzip reads the range.
    if (!spill.flush()) return std::unexpected(create_failed(os_error(errno)));

    auto range = std::make_unique<FdSource>();
    range->fd = spill.fd();
    range->start = start;
    range->length = *length;
    ranges.push_back(std::move(range));
    // The FdSource lives in `ranges`; libzip reads it lazily, only during zip_close, so it must
    // outlive that call.
    zip_source_t* entry = zip_source_function(zip.archive, &FdSource::callback, ranges.back().get());
    if (entry == nullptr) return std::unexpected(archive_error());
    const zip_int64_t index =
        zip_file_add(zip.archive, user_paths.scrub(file.file_name).c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A failed add leaves the source with the caller, so it is freed here.
      zip_source_free(entry);
      return std::unexpected(archive_error());
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Each entry is deflated at level 6 and given a fixed 1980 time and a 0644 mode, so the
    // archive bytes depend only on the content.
    if (zip_set_file_compression(zip.archive, at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(zip.archive, at, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip.archive, at, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0) {
      return std::unexpected(archive_error());
    }
  }
  // No file had a kept line. The open archive is discarded and the caller reports that no log
  // records fall in the window.
  if (ranges.empty()) return 0;
  if (zip_close(zip.archive) != 0) return std::unexpected(archive_error());
  // zip_close freed the archive on success; clearing the pointer stops the destructor from
  // discarding it again.
  zip.archive = nullptr;
  return ranges.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// The folder

std::expected<BundleFolder, std::string> BundleFolder::create(const fs::path& temp_root, std::string_view archive_name) {
  std::string pattern = (temp_root / kBundleFolderPrefix).string() + "XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error(errno));
  BundleFolder folder;
  // Set before the archive is opened, so if the open fails, the returned error drops `folder` and
  // its destructor removes the new directory.
  folder.directory_ = pattern;
  folder.archive_path_ = folder.directory_ / archive_name;
  folder.archive_fd_ = ::open(folder.archive_path_.c_str(), kNewFileFlags, 0600);
  if (folder.archive_fd_ < 0) return std::unexpected(os_error(errno));
  return folder;
}

// The moved-from folder is left with an empty path and no descriptor, so its destructor removes
// nothing.
BundleFolder::BundleFolder(BundleFolder&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      archive_path_(std::exchange(other.archive_path_, {})),
      archive_fd_(std::exchange(other.archive_fd_, -1)) {}

BundleFolder& BundleFolder::operator=(BundleFolder&& other) noexcept {
  if (this != &other) {
    // Before taking over, the folder this object held is closed and removed.
    release();
    directory_ = std::exchange(other.directory_, {});
    archive_path_ = std::exchange(other.archive_path_, {});
    archive_fd_ = std::exchange(other.archive_fd_, -1);
  }
  return *this;
}

BundleFolder::~BundleFolder() { release(); }

// Errors are ignored, since this runs from the destructor; remove() is the call that reports them.
void BundleFolder::release() noexcept {
  if (archive_fd_ >= 0) ::close(std::exchange(archive_fd_, -1));
  if (!directory_.empty()) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    directory_.clear();
  }
}

std::expected<int, std::string> BundleFolder::create_scratch_file(std::string_view name) const {
  const fs::path path = directory_ / name;
  const int fd = ::open(path.c_str(), kNewFileFlags, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::unlink(path.c_str());  // left behind only if this fails, and then the folder's removal takes it
  return fd;
}

// Unlinks the archive by name first, then removes the folder. On failure directory_ stays set, so
// the destructor tries the removal again.
std::expected<void, std::string> BundleFolder::remove() {
  if (archive_fd_ >= 0) ::close(std::exchange(archive_fd_, -1));
  if (directory_.empty()) return {};
  if (::unlink(archive_path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  std::error_code ec;
  fs::remove_all(directory_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(logging::os_error_text(ec));
  directory_.clear();
  return {};
}

// ---------------------------------------------------------------------------
// Collecting and building

std::expected<std::vector<DiagnosticLogFile>, std::string> collect_diagnostic_log_files(const fs::path& log_dir,
                                                                                        std::string_view brand) {
  std::error_code ec;
  // A missing path, a plain file or an error while checking it all give kNoLogFiles.
  if (!fs::is_directory(log_dir, ec)) return std::unexpected(std::string(kNoLogFiles));
  const std::string service_prefix = logging::log_file_prefix(brand) + "_";
  const std::array<std::string, 3> prefixes{std::string(brand) + "-app_", std::string(brand) + "-js_",
                                            service_prefix};
  std::vector<DiagnosticLogFile> files;
  fs::directory_iterator it(log_dir, ec);
  // increment(ec) stops the loop at the first listing error, which is then reported below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The ".log" check is case-sensitive; a name that is not valid UTF-8 is skipped before any
    // prefix test.
    if (!util::is_valid_utf8(name) || !name.ends_with(".log")) continue;
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); })) {
      continue;
    }
    std::error_code status_error;
    // A link is not followed: only the folder's own files leave the machine.
    if (it->symlink_status(status_error).type() != fs::file_type::regular || status_error) continue;
    files.push_back(DiagnosticLogFile{it->path(), std::move(name)});
  }
  if (ec) return std::unexpected(std::string(kCollectFailed) + logging::os_error_text(ec));
  // Sorting by byte order fixes the entry order in the archive. Upper case sorts first, so
  // "tolv-app_B.log" comes before "tolv-app_a.log".
  std::sort(files.begin(), files.end(),
            [](const DiagnosticLogFile& a, const DiagnosticLogFile& b) { return a.file_name < b.file_name; });
  return files;
}

fs::path diagnostic_temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::expected<DiagnosticBundle, std::string> build_diagnostic_bundle(const fs::path& log_dir,
                                                                     const DiagnosticLogWindow& window,
                                                                     const std::string& archive_name,
                                                                     const UserPaths& user_paths) {
  auto files = collect_diagnostic_log_files(log_dir, util::product_slug());
  if (!files) return std::unexpected(std::move(files.error()));
  // A successful listing with no matching files is reported the same way as a missing folder.
  if (files->empty()) return std::unexpected(std::string(kNoLogFiles));
  auto folder = BundleFolder::create(diagnostic_temp_root(), archive_name);
  if (!folder) return std::unexpected(create_failed(folder.error()));
  auto entries = write_archive(*folder, *files, window, user_paths);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Any error return past this point drops the folder, which removes its directory and archive.
  if (*entries == 0) return std::unexpected(std::string(kNoLogRecords));
  // The folder moves into the bundle, so the archive stays on disk until the bundle is dropped or
  // its folder removed.
  return read_diagnostic_bundle(std::move(*folder), archive_name);
}

std::expected<DiagnosticBundle, std::string> read_diagnostic_bundle(BundleFolder folder, std::string archive_name) {
  const int fd = folder.archive_fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(kReadFailed) + os_error(errno));
  // Refused by its size, before it is held in memory.
  if (static_cast<std::uint64_t>(st.st_size) > kDiagnosticBundleLimit) {
    return std::unexpected(std::string(kBundleTooLarge));
  }
  // One allocation of the checked size. pread from offset 0 is used because the write cursor was
  // left at the archive's end.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + size, bytes.size() - size, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(kReadFailed) + os_error(errno));
    // A file that shrank after fstat ends the read early, and the string is cut to the bytes
    // actually read.
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  std::string digest = tls::sha256_hex(bytes);
  fs::path path = folder.archive_path();
  return DiagnosticBundle{.path = std::move(path),
                          .file_name = std::move(archive_name),
                          .bytes = std::move(bytes),
                          .sha256 = std::move(digest),
                          .folder = std::move(folder)};
}

}  // namespace tolv::automatic_diagnostics
