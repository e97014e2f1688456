#include "platform/credential_store.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/error.hpp"
#include "platform/own_file.hpp"
#include "util/utf8.hpp"

namespace tolv::platform {

namespace {

// Far above any refresh token; a larger credential is neither written nor read back.
constexpr std::size_t kMaxCredentialBytes = 1024 * 1024;
constexpr std::filesystem::perms kCredentialPerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
// The first byte of a credential with a comment: never the first byte of UTF-8 text.
constexpr char kCommentedForm = '\xFF';

bool file_name_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// "<step> refresh token credential: <system's message> (os error <err>)".
std::unexpected<std::string> failed(std::string_view step, int err) {
  return std::unexpected(fmt::format("{} refresh token credential: {}", step,
                                     PlatformError{{}, std::error_code(err, std::system_category())}.os_text()));
}

// Makes `folder` one to keep secrets in (ensure_own_directory: a wider mode taken back, as a
// backup restore or a "chmod -R" opened it, not its owner's wish). 0: it is this user's
// folder. ENOENT: nothing has its name, or what had it (a link, a file, a FIFO, another
// user's folder) was just kept aside, never followed, and the folder made anew holds
// nothing. Otherwise the error of looking or of putting it right.
int settle_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  const bool own_folder = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (const auto ec = ensure_own_directory(folder)) return ec.value();
  return own_folder ? 0 : ENOENT;
}

// The error text for stored bytes that are not UTF-8, naming where the first bad sequence
// starts, counted from the file's first byte.
std::string utf8_failure(std::string_view bytes, std::size_t from) {
  std::size_t at = from;
  while (at < bytes.size()) {
    const util::Utf8Sequence seq = util::decode_utf8_at(bytes, at);
    if (seq.length == 0) break;
    at += seq.length;
  }
  if (util::is_truncated_utf8_at(bytes, at)) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", at);
}

// A file's bytes as a credential: the secret alone (an earlier build's), or the commented form.
std::expected<StoredRefreshToken, std::string> decode_credential(std::string_view bytes) {
  const auto not_utf8 = [&](std::size_t from) {
    return std::unexpected(fmt::format("refresh token credential is not utf-8: {}", utf8_failure(bytes, from)));
  };
  if (bytes.empty() || bytes.front() != kCommentedForm) {
    if (!util::is_valid_utf8(bytes)) return not_utf8(0);
    return StoredRefreshToken{.token = std::string(bytes), .comment = {}};
  }
  const std::size_t line_end = bytes.find('\n', 1);
  // Without its line feed the leading byte is no form of ours: the text an earlier build gave.
  if (line_end == std::string_view::npos) return not_utf8(0);
  if (!util::is_valid_utf8(bytes.substr(1))) return not_utf8(1);
  return StoredRefreshToken{.token = std::string(bytes.substr(line_end + 1)),
                            .comment = std::string(bytes.substr(1, line_end - 1))};
}

}  // namespace

std::string credential_target(std::string_view app_id) { return fmt::format("{}/clerk-oauth-refresh-token", app_id); }

std::string credential_file_name(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (file_name_safe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

CredentialFileStore::CredentialFileStore(std::optional<std::filesystem::path> folder, std::string target)
    : folder_(std::move(folder)), target_(std::move(target)) {}

std::optional<std::filesystem::path> CredentialFileStore::file() const {
  if (!folder_) return std::nullopt;
  return *folder_ / credential_file_name(target_);
}

std::expected<std::optional<StoredRefreshToken>, std::string> CredentialFileStore::load_refresh_token() const {
  if (!folder_) return std::nullopt;
  if (const int err = settle_folder(*folder_); err == ENOENT) {
    return std::nullopt;
  } else if (err != 0) {
    return failed("read", err);
  }
  const std::filesystem::path path = *file();
  // Not written by this user, so not a secret of ours; left in place it would be read at every start.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("read refresh token credential: {} belongs to another user; {}", path.string(),
                                       keep_aside_clause(path)));
  }
  auto bytes = read_own_file(path, kMaxCredentialBytes);
  if (!bytes) {
    const OwnFileError& error = bytes.error();
    if (error.problem == OwnFileProblem::kMissing) return std::nullopt;
    if (!error.refused()) return failed("read", error.error.code.value());
    // Left in place it would fail every read, and every sign-in with it.
    return std::unexpected(
        fmt::format("read refresh token credential: {}; {}", error.display(), keep_aside_clause(path)));
  }
  auto stored = decode_credential(*bytes);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(*stored);
}

std::expected<void, std::string> CredentialFileStore::save_refresh_token(std::string_view token,
                                                                         std::string_view comment) const {
  if (!folder_) return failed("write", ENOENT);
  if (comment.find('\n') != std::string_view::npos) return failed("write", EINVAL);
  if (token.size() + comment.size() + 2 > kMaxCredentialBytes) return failed("write", EFBIG);
  if (const auto ec = create_private_directories(folder_->parent_path())) return failed("write", ec.value());
  if (const auto ec = ensure_own_directory(*folder_)) return failed("write", ec.value());
  // A folder in the credential's place would refuse the rename below for ever.
  if (auto kept = keep_aside_unless_regular(*file()); !kept) return failed("write", kept.error().value());
  std::string bytes;
  bytes.reserve(token.size() + comment.size() + 2);
  bytes.push_back(kCommentedForm);
  bytes.append(comment);
  bytes.push_back('\n');
  bytes.append(token);
  // One file, one rename: the comment and the secret are never seen apart.
  if (auto written = replace_file_atomically(*file(), bytes, kCredentialPerms); !written) {
    return failed("write", written.error().error.code.value());
  }
  return {};
}

std::expected<void, std::string> CredentialFileStore::delete_refresh_token() const {
  if (!folder_) return {};
  if (const int err = settle_folder(*folder_); err == ENOENT) {
    return {};
  } else if (err != 0) {
    return failed("delete", err);
  }
  // A folder in the credential's place would refuse the unlink for ever: moved aside, it is gone too.
  if (auto kept = keep_aside_unless_regular(*file()); !kept) {
    return failed("delete", kept.error().value());
  } else if (*kept) {
    return {};
  }
  if (::unlink(file()->c_str()) != 0 && errno != ENOENT) return failed("delete", errno);
  return {};
}

void CredentialFileStore::remove_stale_temporaries() const {
  if (folder_ && settle_folder(*folder_) == 0) platform::remove_stale_temporaries(*file());
}

std::optional<std::filesystem::path> credentials_folder(const EnvLookup& env) {
  auto roaming = known_folder_path(KnownFolder::kRoamingAppData, env);
  if (!roaming) return std::nullopt;
  return *roaming / "TOLV" / "credentials";
}

std::shared_ptr<RefreshTokenStore> new_refresh_token_store(std::string_view app_id, const EnvLookup& env) {
  auto store = std::make_shared<CredentialFileStore>(credentials_folder(env), credential_target(app_id));
  store->remove_stale_temporaries();
  return store;
}

}  // namespace tolv::platform
