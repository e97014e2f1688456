/*
 * Keeps a per-user registry as one text hive file, which is parsed into ordered maps of keys and
 * values and written back whole. Reads load the file without locking. They take the lock only when
 * the file fails to decode. Every change goes through modify, which takes an exclusive flock on
 * "<hive>.lock", loads the hive, runs the change, serialises it and replaces the file before the
 * lock is dropped. Keys and values are indexed by their ASCII-lowercased names but keep the
 * spelling they were first stored with. A hive that fails to decode is reported as kBadDatabase,
 * which the locked paths turn into an empty hive by keeping the file aside.
 */
#include "platform/registry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/own_file.hpp"
#include "platform/unique_fd.hpp"
#include "util/ascii.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace tolv::platform {
namespace {

// ---- statuses ----

class RegistryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "registry"; }
  // Each known status maps to fixed text. A number outside the enum falls out of the switch to a
  // generic message, e.g. 5 gives "Registry status 5.".
  std::string message(int status) const override {
    switch (static_cast<RegistryStatus>(status)) {
      case RegistryStatus::kFileNotFound:
        return "The registry key or value does not exist.";
      case RegistryStatus::kPathNotFound:
        return "The registry key path does not exist.";
      case RegistryStatus::kInvalidParameter:
        return "The parameter is incorrect.";
      case RegistryStatus::kBadDatabase:
        return "The registry store is corrupt.";
      case RegistryStatus::kDatatypeMismatch:
        return "The registry value's size does not match its type.";
      case RegistryStatus::kUnsupportedType:
        return "Data of this type is not supported.";
    }
    return fmt::format("Registry status {}.", status);
  }
};

// Wraps a status as an error_code of the registry category, so callers and is_registry_not_found
// can compare PlatformError::code against RegistryStatus values.
PlatformError status_error(std::string context, RegistryStatus status) {
  return PlatformError{std::move(context), make_error_code(status)};
}

// ---- the hive in memory ----

constexpr std::string_view kHeader = "tolv-registry 1";
// Limit in bytes for each segment between backslashes, not for the whole path.
constexpr std::size_t kMaxKeySegment = 255;
// Limit in bytes for a value name. The empty name, the key's default value, is within it.
constexpr std::size_t kMaxValueName = 16383;
// Far above what the service keeps; a larger hive is neither written nor read back.
constexpr std::size_t kMaxHiveFileBytes = std::size_t{16} << 20;

// The map holding a Value is keyed by the ASCII-lowercased name, while name keeps the first
// spelling. The data is raw bytes and is not checked against type when stored.
struct Value {
  std::string name;
  RegistryType type = RegistryType::kBinary;
  std::vector<std::uint8_t> data;
};

// path keeps the first spelling and is what serialise writes between the brackets.
struct Key {
  std::string path;
  std::map<std::string, Value> values;  // by folded name
};

using Hive = std::map<std::string, Key>;  // by folded path

// Segments must be real names: "." and ".." would make a path that means another key
// wherever paths are resolved, so they are refused like empty segments. A hive may hold
// names that are not UTF-8 (escaped in the file): they read and are written back, but a
// caller names none, as Windows takes none that is no UTF-16.
enum class NamedBy { kCaller, kHive };

// Splits on backslashes and checks each segment in turn. E.g. "Software\\" yields "Software", then
// an empty segment, and is refused. "Software\\Tolv" passes once its second segment finds no
// further backslash. A NUL is refused whoever names the path; the UTF-8 check applies to callers
// only. The message goes through utf8_lossy so that a path with stray bytes still prints.
std::optional<PlatformError> check_key_path(std::string_view path, NamedBy by) {
  auto refuse = [&](std::string_view why) {
    return status_error(fmt::format("registry key path \"{}\" {}", util::utf8_lossy(path), why),
                        RegistryStatus::kInvalidParameter);
  };
  if (path.find('\0') != std::string_view::npos) return refuse("holds a NUL");
  if (by == NamedBy::kCaller && !util::is_valid_utf8(path)) return refuse("is not UTF-8");
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty()) return refuse("has an empty segment");
    if (segment == "." || segment == "..") return refuse("has a \".\" or \"..\" segment");
    if (segment.size() > kMaxKeySegment) return refuse("has a segment longer than 255 bytes");
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Same rules as a path segment but without splitting, so an empty name is accepted. Non-UTF-8
// names are refused only when a caller gives them.
std::optional<PlatformError> check_value_name(std::string_view name, NamedBy by) {
  if (name.find('\0') != std::string_view::npos || name.size() > kMaxValueName ||
      (by == NamedBy::kCaller && !util::is_valid_utf8(name))) {
    return status_error(fmt::format("registry value name \"{}\" refused", util::utf8_lossy(name)),
                        RegistryStatus::kInvalidParameter);
  }
  return std::nullopt;
}

// ---- the hive file ----
//
//   tolv-registry 1
//   [Software\Tolv\Startup]
//   "StartTunnel"=4:01000000
//
// Key paths and value names escape control bytes, '%', '"', ']' and every byte that is not
// part of UTF-8 as %XX, so that the file is UTF-8 whatever a name holds; data is hex.

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%' || c == '"' || c == ']'; }

// ASCII bytes are escaped when needs_escape says so. A multi-byte sequence that decodes is copied
// raw. A byte that starts no valid sequence (length 0) is escaped alone, and the next byte is
// judged afresh. E.g. "a\xC3\xA9\xE2\x82" gives "a", then the two bytes of "é" raw, then "%E2%82"
// for the truncated sequence.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t length = c < 0x80 ? 1 : util::decode_utf8_at(text, at).length;
    if (length == 0 || (length == 1 && needs_escape(c))) {
      out += '%';
      util::append_hex_byte(out, c, util::HexCase::kUpper);
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// Bytes other than '%' are copied as they are, so a raw ']' or '"' read from a file survives. Each
// '%' takes the next two hex digits in either case ("%c3" and "%C3" both give 0xC3). A '%' without
// two valid digits makes the whole text nullopt, which parse reports as a corrupt line.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int byte = util::percent_escaped_byte(text, i);
    if (byte < 0) return std::nullopt;
    out += static_cast<char>(byte);
    // Skips the two digits; the loop's own increment then moves past the last one.
    i += 2;
  }
  return out;
}

// Two hex digits per byte, high digit first. Odd length or a non-hex digit gives nullopt. An empty
// string gives an empty vector, which is how an empty value is stored.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = util::hex_digit_value(text[i]);
    const int lo = util::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Keys and values come out in map order, i.e. by folded name, so file order is lowercase byte
// order rather than insertion order. Names are written in their stored spelling, and the type as
// its decimal number. E.g. a DWORD of 1 named StartTunnel becomes "\"StartTunnel\"=4:01000000".
std::string serialise(const Hive& hive) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [folded, key] : hive) {
    out += fmt::format("[{}]\n", escape(key.path));
    for (const auto& [folded_name, value] : key.values) {
      out += fmt::format("\"{}\"={}:", escape(value.name), static_cast<std::uint32_t>(value.type));
      for (std::uint8_t b : value.data) util::append_hex_byte(out, b);
      out += '\n';
    }
  }
  return out;
}

// Only the exact decimal spellings of the four stored types are accepted. "04" or "9" give
// nullopt, so the line counts as corrupt.
std::optional<RegistryType> type_of(std::string_view number) {
  if (number == "1") return RegistryType::kString;
  if (number == "3") return RegistryType::kBinary;
  if (number == "4") return RegistryType::kDword;
  if (number == "11") return RegistryType::kQword;
  return std::nullopt;
}

// Checks the whole text for UTF-8 first, then reads line by line. The first line must equal the
// header. Each "[...]" line opens a key, which the value lines after it fill. Names that fold to
// an already present key or value are refused rather than merged. Every failure is kBadDatabase
// and names the 1-based line.
std::expected<Hive, PlatformError> parse(const std::filesystem::path& file, std::string_view text) {
  auto corrupt = [&](std::size_t line) {
    return std::unexpected(status_error(fmt::format("read registry {}: line {}", file.string(), line),
                                        RegistryStatus::kBadDatabase));
  };
  // Every name the store writes is UTF-8, what is not escaped, and everything else ASCII.
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(
        status_error(fmt::format("read registry {}: not UTF-8", file.string()), RegistryStatus::kBadDatabase));
  }
  Hive hive;
  Key* current = nullptr;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return corrupt(line_no + 1);  // every line ends in '\n'
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    if (line_no == 1) {
      if (line != kHeader) return corrupt(line_no);
      continue;
    }
    // A key line is recognised by its first and last bytes only. The writer escapes ']', so the
    // closing bracket is always the line's last byte.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      auto path = unescape(line.substr(1, line.size() - 2));
      if (!path || check_key_path(*path, NamedBy::kHive)) return corrupt(line_no);
      // E.g. "[K]" followed later by "[k]" fails here, at the second line.
      auto [it, added] = hive.try_emplace(util::ascii_lower(*path), Key{*path, {}});
      if (!added) return corrupt(line_no);
      current = &it->second;
      continue;
    }
    // "name"=type:hex
    const std::size_t close = line.find("\"=", 1);
    // The name ends at the first "\"=" after the opening quote. The type runs from there to the
    // next ':', and the rest of the line is hex.
    const std::size_t colon = close == std::string_view::npos ? close : line.find(':', close + 2);
    // A value line before any key line, an empty line, or a line missing "\"=" or ':' is corrupt.
    if (current == nullptr || line.empty() || line.front() != '"' || colon == std::string_view::npos) {
      return corrupt(line_no);
    }
    auto name = unescape(line.substr(1, close - 1));
    auto type = type_of(line.substr(close + 2, colon - close - 2));
    auto data = unhex(line.substr(colon + 1));
    // Values above kMaxRegistryValueSize are refused here too, matching what set_value accepts.
    if (!name || !type || !data || check_value_name(*name, NamedBy::kHive) || data->size() > kMaxRegistryValueSize) {
      return corrupt(line_no);
    }
    auto [it, added] = current->values.try_emplace(util::ascii_lower(*name), Value{*name, *type, std::move(*data)});
    if (!added) return corrupt(line_no);
  }
  if (line_no == 0) return corrupt(1);
  return hive;
}

// A missing file is an empty hive.
std::expected<Hive, PlatformError> load(const std::filesystem::path& file) {
  // The read is capped at kMaxHiveFileBytes, so a larger file never gets to parse.
  auto text = read_own_file(file, kMaxHiveFileBytes);
  if (!text) {
    // A hive never written reads as empty, so reads on a fresh registry give kFileNotFound and
    // create nothing.
    if (text.error().problem == OwnFileProblem::kMissing) return Hive{};
    // Refusals become kBadDatabase so that they are kept aside like undecodable text. Other
    // failures keep their system code, e.g. EACCES, and are never kept aside.
    if (text.error().refused()) {
      return std::unexpected(status_error(text.error().display(), RegistryStatus::kBadDatabase));
    }
    return std::unexpected(
        PlatformError{fmt::format("read registry {}", file.string()), text.error().error.code});
  }
  return parse(file, *text);
}

// Only kBadDatabase counts as damage; errors carrying an errno never lead to keeping a file aside.
bool damaged(const PlatformError& error) { return error.code == RegistryStatus::kBadDatabase; }

// A hive that does not decode would refuse every read and write for good: under the lock,
// it is kept aside and read as empty, so that the next write starts a new one.
std::expected<Hive, PlatformError> load_or_keep_aside(const std::filesystem::path& file) {
  auto hive = load(file);
  // Callers hold HiveLock, so the file moved aside is the one just loaded and no writer going
  // through modify replaces it in between.
  if (hive || !damaged(hive.error())) return hive;
  // When the file cannot be moved aside, the kBadDatabase error from load is returned.
  if (!keep_aside_damaged(file, hive.error().display())) return hive;
  return Hive{};
}

// Holds the hive's advisory lock while a change is read, made and written.
class HiveLock {
 public:
  // Creates the parent directories first, because the lock file lives beside the hive. It then
  // blocks in flock until any other holder, thread or process, releases the lock.
  static std::expected<HiveLock, PlatformError> acquire(const std::filesystem::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) ec = create_private_directories(file.parent_path());
    if (ec) {
      return std::unexpected(
          PlatformError{fmt::format("create registry directory {}", file.parent_path().string()), ec});
    }
    const std::string lock_path = file.string() + ".lock";
    auto fd = open_lock_file(lock_path);
    if (!fd) {
      // Anything but a file by that name (a folder, a link) would block every change:
      // kept aside once, and the lock made anew.
      auto kept = keep_aside_unless_regular(lock_path);
      // Only when keep_aside_unless_regular reports that it moved something is the observer told
      // and the open retried, once. Otherwise the first open error is returned.
      if (kept && *kept) {
        notify_kept_aside(lock_path, fd.error().display(), **kept);
        fd = open_lock_file(lock_path);
      }
      if (!fd) return std::unexpected(std::move(fd.error()));
    }
    // A flock interrupted by a signal is retried; any other failure reports errno.
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::from_errno(fmt::format("lock {}", lock_path)));
    }
    // The lock lasts as long as the returned HiveLock, because it owns the descriptor.
    return HiveLock(std::move(*fd));
  }

 private:
  explicit HiveLock(Fd fd) : fd_(std::move(fd)) {}

  static std::expected<Fd, PlatformError> open_lock_file(const std::string& lock_path) {
    // O_NOFOLLOW makes a symlink at this name fail instead of locking its target. O_NONBLOCK keeps
    // a FIFO from stalling the open. Mode 0600 applies only when the file is created.
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(PlatformError::from_errno(fmt::format("open {}", lock_path)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(PlatformError::from_errno(fmt::format("stat {}", lock_path)));
    }
    // A directory or device can still be opened, so fstat rejects anything that is not regular,
    // and acquire can then move it aside.
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(PlatformError{fmt::format("{} is not a regular file", lock_path),
                                           std::make_error_code(std::errc::invalid_argument)});
    }
    return fd;
  }

  Fd fd_;  // closing it releases the lock
};

// Runs `change` on the hive under the lock and writes the hive back when it reports a
// change. `change` returns whether it changed anything, or the error to report.
template <class Change>
std::expected<void, PlatformError> modify(const std::filesystem::path& file, Change change) {
  // The lock is taken before loading, so load, change and write form one step. Without it, two
  // concurrent set_value calls could load the same hive, and the later write would drop the
  // earlier change.
  auto lock = HiveLock::acquire(file);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto hive = load_or_keep_aside(file);
  if (!hive) return std::unexpected(std::move(hive.error()));
  std::expected<bool, PlatformError> changed = change(*hive);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The change reported nothing new, e.g. create_key on an existing key, so the file is not
  // rewritten. A damaged hive has still been kept aside by the load above.
  if (!*changed) return {};
  const std::string text = serialise(*hive);
  // Refuses a hive that load could never read back; the file on disk stays as it was.
  if (text.size() > kMaxHiveFileBytes) {
    return std::unexpected(status_error(fmt::format("registry {} would exceed {} bytes", file.string(), kMaxHiveFileBytes),
                                        RegistryStatus::kInvalidParameter));
  }
  auto written = replace_file_atomically(file, text);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

// Maps the stored type to its accepted-types flag and tests it against the mask. A RegistryType
// outside the four leaves flag at 0 and is never accepted. E.g. a QWORD read with kDword|kBinary
// gives 0x18 & 0x40 = 0, which is refused.
bool accepts(RegistryTypes accepted, RegistryType type) {
  std::uint32_t flag = 0;
  switch (type) {
    case RegistryType::kString:
      flag = static_cast<std::uint32_t>(RegistryTypes::kString);
      break;
    case RegistryType::kBinary:
      flag = static_cast<std::uint32_t>(RegistryTypes::kBinary);
      break;
    case RegistryType::kDword:
      flag = static_cast<std::uint32_t>(RegistryTypes::kDword);
      break;
    case RegistryType::kQword:
      flag = static_cast<std::uint32_t>(RegistryTypes::kQword);
      break;
  }
  return (static_cast<std::uint32_t>(accepted) & flag) != 0;
}

}  // namespace

// One static instance, because std::error_code compares categories by identity. Every registry
// code must use this object.
const std::error_category& registry_category() {
  static const RegistryCategory category;
  return category;
}

// Used by status_error, and through is_error_code_enum whenever an error_code is compared with a
// RegistryStatus.
std::error_code make_error_code(RegistryStatus status) {
  return {static_cast<int>(status), registry_category()};
}

bool is_registry_not_found(const std::error_code& code) {
  return code == RegistryStatus::kFileNotFound || code == RegistryStatus::kPathNotFound;
}

// An error resolving the data directory is passed on, and no file is touched.
std::expected<Registry, PlatformError> Registry::current_user(const EnvLookup& env) {
  auto dir = resolve_service_data_dir(env);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Registry(*dir / "registry" / "HKEY_CURRENT_USER");
}

std::expected<RegistryValue, PlatformError> Registry::get_value(std::string_view key_path,
                                                                std::string_view value_name,
                                                                RegistryTypes accepted) const {
  // Names are checked before any file access, so a refused name creates nothing.
  if (auto bad = check_key_path(key_path, NamedBy::kCaller)) return std::unexpected(std::move(*bad));
  if (auto bad = check_value_name(value_name, NamedBy::kCaller)) return std::unexpected(std::move(*bad));
  // A normal read does not lock. It sees the file either before or after a writer's replacement.
  auto hive = load(file_);
  // Only a damaged hive takes the lock. load_or_keep_aside then rereads it, and if it is still
  // damaged keeps it aside and reads it as empty. The call then reports kFileNotFound rather than
  // kBadDatabase.
  if (!hive && damaged(hive.error())) {
    // Looked at again under the lock: a writer may have replaced it meanwhile.
    auto lock = HiveLock::acquire(file_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    hive = load_or_keep_aside(file_);
  }
  if (!hive) return std::unexpected(std::move(hive.error()));
  const std::string context = fmt::format("get registry value \"{}\" of \"{}\"", value_name, key_path);
  // Folding is ASCII only, so non-ASCII bytes in a name must match exactly.
  auto key = hive->find(util::ascii_lower(key_path));
  if (key == hive->end()) return std::unexpected(status_error(context, RegistryStatus::kFileNotFound));
  auto value = key->second.values.find(util::ascii_lower(value_name));
  if (value == key->second.values.end()) {
    return std::unexpected(status_error(context, RegistryStatus::kFileNotFound));
  }
  const Value& found = value->second;
  // The type is checked before the size, so a 3-byte DWORD read with only kBinary accepted gives
  // kUnsupportedType.
  if (!accepts(accepted, found.type)) return std::unexpected(status_error(context, RegistryStatus::kUnsupportedType));
  if ((found.type == RegistryType::kDword && found.data.size() != 4) ||
      (found.type == RegistryType::kQword && found.data.size() != 8)) {
    return std::unexpected(status_error(context, RegistryStatus::kDatatypeMismatch));
  }
  RegistryValue result{found.type, found.data};
  // Only the returned copy is padded; the stored bytes stay as they were set. E.g. {'a',0} lacks a
  // final NUL unit and becomes {'a',0,0,0}. {'a',0,'b'} is odd, so it gets a 0 first and ends as
  // {'a',0,'b',0,0,0}. {'a',0,0,0} is unchanged.
  if (found.type == RegistryType::kString) {
    const auto& d = result.data;
    const bool terminated = d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0;
    if (!terminated) {
      if (result.data.size() % 2 != 0) result.data.push_back(0);
      result.data.insert(result.data.end(), {0, 0});
    }
  }
  return result;
}

// The whole path is one entry in the hive. When a key exists under another casing, the stored
// spelling is returned: "SOFTWARE\\tolv" after "Software\\Tolv" gives "Software\\Tolv". The file
// is rewritten only when the key was added.
std::expected<RegistryKey, PlatformError> Registry::create_key(std::string_view key_path) const {
  if (auto bad = check_key_path(key_path, NamedBy::kCaller)) return std::unexpected(std::move(*bad));
  std::string path(key_path);
  auto made = modify(file_, [&](Hive& hive) -> std::expected<bool, PlatformError> {
    auto [it, added] = hive.try_emplace(util::ascii_lower(key_path), Key{std::string(key_path), {}});
    // Starts as the caller's spelling and takes the stored one from inside the change, whether the
    // key was found or added.
    path = it->second.path;
    return added;
  });
  if (!made) return std::unexpected(std::move(made.error()));
  return RegistryKey(*this, std::move(path));
}

std::expected<void, PlatformError> Registry::delete_value(std::string_view key_path,
                                                          std::string_view value_name) const {
  if (auto bad = check_key_path(key_path, NamedBy::kCaller)) return std::unexpected(std::move(*bad));
  if (auto bad = check_value_name(value_name, NamedBy::kCaller)) return std::unexpected(std::move(*bad));
  // A missing key or value fails inside the change, so modify writes nothing. A removal reports a
  // change and rewrites the file.
  return modify(file_, [&](Hive& hive) -> std::expected<bool, PlatformError> {
    auto key = hive.find(util::ascii_lower(key_path));
    if (key == hive.end() || key->second.values.erase(util::ascii_lower(value_name)) == 0) {
      return std::unexpected(status_error(
          fmt::format("delete registry value \"{}\" of \"{}\"", value_name, key_path),
          RegistryStatus::kFileNotFound));
    }
    return true;
  });
}

std::expected<void, PlatformError> RegistryKey::set_value(std::string_view value_name, RegistryType type,
                                                          std::span<const std::uint8_t> data) const {
  // Only the value name is checked here; the key path was checked when create_key made this
  // RegistryKey.
  if (auto bad = check_value_name(value_name, NamedBy::kCaller)) return std::unexpected(std::move(*bad));
  if (data.size() > kMaxRegistryValueSize) {
    return std::unexpected(status_error(
        fmt::format("registry value \"{}\" of {} bytes exceeds {} bytes", value_name, data.size(),
                    kMaxRegistryValueSize),
        RegistryStatus::kInvalidParameter));
  }
  return modify(registry_.file(), [&](Hive& hive) -> std::expected<bool, PlatformError> {
    // Recreates the key when the hive no longer holds it, e.g. after a damaged hive was kept aside
    // and read as empty.
    auto [key, added] = hive.try_emplace(util::ascii_lower(path_), Key{path_, {}});
    // A replaced value keeps the spelling of its name.
    auto [it, inserted] = key->second.values.try_emplace(util::ascii_lower(value_name), Value{std::string(value_name), type, {}});
    // Type and data are replaced whether the value was new or not. The change is always reported,
    // so every call rewrites the file, even with identical bytes.
    Value& value = it->second;
    value.type = type;
    value.data.assign(data.begin(), data.end());
    return true;
  });
}

// Reads little-endian 16-bit units, stops at the first NUL unit and drops an odd last byte through
// the integer division. A high surrogate must be followed by a low one. E.g. bytes 3D D8 02 DE
// give 0xD83D and 0xDE02, which combine to 0x10000 + (0x3D << 10) + 0x202 = 0x1F602. A high
// surrogate in the last unit, one followed by a non-low unit, or a lone low surrogate gives
// nullopt.
std::optional<std::string> registry_string_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t cp = static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (cp == 0) break;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (i + 1 == units) return std::nullopt;
      const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      ++i;
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
      return std::nullopt;
    }
    util::append_utf8(out, cp);
  }
  return out;
}

}  // namespace tolv::platform
