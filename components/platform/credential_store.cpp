#include "platform/credential_store.hpp"

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/error.hpp"
#include "platform/own_file.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::platform {

namespace {

// Far above any refresh token; a larger credential is neither written nor read back.
constexpr std::size_t kMaxCredentialBytes = 1024 * 1024;
constexpr std::filesystem::perms kCredentialPerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
// The first byte of a credential with a comment: never the first byte of UTF-8 text.
constexpr char kCommentedForm = '\xFF';
// How every comment this service writes begins: a token alone that begins so is a commented
// form that lost its first byte.
constexpr std::string_view kBindingStart = "issuer-client-";

// Why `token` is none in either form of the file: one holding a line feed or beginning as a
// comment would be a comment line and the token after it read as one, sent under the other
// comment's configuration.
std::optional<std::string_view> token_form_problem(std::string_view token) {
  if (token.find('\n') != std::string_view::npos) return "holds a line feed";
  if (token.starts_with(kBindingStart)) return "begins as a comment";
  return std::nullopt;
}

bool file_name_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// "<step> refresh token credential: <system's message> (os error <err>)".
std::unexpected<std::string> failed(std::string_view step, int err) {
  return std::unexpected(fmt::format("{} refresh token credential: {}", step,
                                     PlatformError{{}, std::error_code(err, std::system_category())}.os_text()));
}

// What is in a folder's place, when it is not this user's folder.
std::string_view not_a_folder_of_ours(mode_t mode) {
  if (S_ISDIR(mode)) return "another user's folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "not a folder";
}

// Makes `folder` one to keep secrets in. 0: it is this user's folder (a wider mode taken
// back, as a backup restore or a "chmod -R" opened it, not its owner's wish). ENOENT:
// nothing has its name, or what had it (a link, a file, a FIFO, another user's folder) was
// kept aside, never followed, and told in `kept_aside` when given. Otherwise the error of
// looking or of putting it right.
int settle_folder(const std::filesystem::path& folder, std::optional<std::string>* kept_aside = nullptr) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    if (const auto ec = ensure_own_directory(folder)) return ec.value();
    return 0;
  }
  std::string clause = keep_aside_clause(folder);
  if (kept_aside) {
    *kept_aside = fmt::format("read refresh token credential: {} is {}; {}", folder.string(),
                              not_a_folder_of_ours(st.st_mode), clause);
  }
  return ENOENT;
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

// A file's bytes as a credential: the secret alone (an earlier build's), or the commented
// form; else why they are neither.
std::expected<StoredRefreshToken, std::string> decode_credential(std::string_view bytes) {
  const auto not_utf8 = [&](std::size_t from) {
    return std::unexpected(fmt::format("refresh token credential is not utf-8: {}", utf8_failure(bytes, from)));
  };
  const auto damaged = [](std::string_view why) {
    return std::unexpected(fmt::format("refresh token credential is damaged: {}", why));
  };
  StoredRefreshToken stored;
  if (bytes.empty()) return damaged("it is empty");
  if (bytes.front() == kCommentedForm) {
    const std::size_t line_end = bytes.find('\n', 1);
    // Cut short: the comment may be whole, the token is not there.
    if (line_end == std::string_view::npos) return damaged("its comment ends without a line feed");
    if (!util::is_valid_utf8(bytes.substr(1))) return not_utf8(1);
    stored.comment = std::string(bytes.substr(1, line_end - 1));
    stored.token = std::string(bytes.substr(line_end + 1));
    if (auto problem = token_form_problem(stored.token)) return damaged(fmt::format("its token {}", *problem));
  } else {
    if (!util::is_valid_utf8(bytes)) return not_utf8(0);
    // No token of an earlier build held either; a commented form that lost its 0xFF does.
    if (auto problem = token_form_problem(bytes)) {
      return damaged(fmt::format("a token without a comment {}", *problem));
    }
    stored.token = std::string(bytes);
  }
  if (!usable_refresh_token(stored.token)) return damaged("it holds no token");
  return stored;
}

}  // namespace

bool usable_refresh_token(std::string_view token) {
  return !util::trim_white_space(token).empty() && token.find('\0') == std::string_view::npos;
}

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

std::expected<RefreshTokenLoad, std::string> CredentialFileStore::load_refresh_token() const {
  RefreshTokenLoad found;
  if (!folder_) return found;
  if (const int err = settle_folder(*folder_, &found.kept_aside); err == ENOENT) {
    return found;
  } else if (err != 0) {
    return failed("read", err);
  }
  const std::filesystem::path path = *file();
  // Left in place it would be found at every load, and fail or fake every sign-in after it.
  const auto set_aside = [&](std::string what) {
    found.kept_aside = fmt::format("{}; {}", what, keep_aside_clause(path));
    return found;
  };
  // Not written by this user, so not a secret of ours.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
    return set_aside(fmt::format("read refresh token credential: {} belongs to another user", path.string()));
  }
  auto bytes = read_own_file(path, kMaxCredentialBytes);
  if (!bytes) {
    const OwnFileError& error = bytes.error();
    if (error.problem == OwnFileProblem::kMissing) return found;
    if (!error.refused()) return failed("read", error.error.code.value());
    return set_aside(fmt::format("read refresh token credential: {}", error.display()));
  }
  auto stored = decode_credential(*bytes);
  if (!stored) return set_aside(std::move(stored.error()));
  found.stored = std::move(*stored);
  return found;
}

std::expected<void, std::string> CredentialFileStore::save_refresh_token(std::string_view token,
                                                                         std::string_view comment) const {
  if (!folder_) return failed("write", ENOENT);
  // What the next load would not read back is not written.
  if (comment.find('\n') != std::string_view::npos || !usable_refresh_token(token) || token_form_problem(token) ||
      !util::is_valid_utf8(token) || !util::is_valid_utf8(comment)) {
    return failed("write", EINVAL);
  }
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
  // The tokens they may hold are spent now: a copy kept aside would keep them for good.
  (void)remove_kept_aside(*file());
  (void)remove_kept_aside(*folder_);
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
  if (!folder_) return;
  // Only in this user's own folder: anything else in its place is the first load's to tell of.
  struct stat st {};
  if (::lstat(folder_->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (settle_folder(*folder_) == 0) platform::remove_stale_temporaries(*file());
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
