#pragma once
// The credential manager's stand-in: one generic credential per target name, each a file
// of its own, mode 0600, in the folder "TOLV/credentials" (mode 0700) below RoamingAppData
// ($XDG_CONFIG_HOME, else ~/.config), never in the service's data directory. A credential
// holds the secret and, as the credential manager's records may, a comment: the file is
// the byte 0xFF, the comment, a line feed and the secret's bytes. 0xFF never starts UTF-8
// text, so a file of an earlier build, which holds the secret's bytes alone, reads as
// that secret without a comment. The comment is not secret; the secret never goes in it.
//
// Secrets are neither read from nor written to a place someone else controls. The
// credentials folder is set back to mode 0700 when it is this user's and open to others;
// anything else in its place (a symbolic link, a file, a FIFO, another user's folder) is
// kept aside as "credentials.unreadable-<UTC time>", holds no credential of ours, and a
// new folder takes its name at the next save. Anything in the credential's own place that
// does not read as one (a link, FIFO, folder or another user's file, a file cut short or
// not UTF-8, one that holds no token) is kept aside as "<file>.unreadable-<UTC time>" by
// the call that finds it, which goes on as if nothing were stored. Kept-aside copies may
// hold a token that was live: every new token stored removes them.
//
// Error texts name the failing call's error as the system words it, with its number
// ("Permission denied (os error 13)"), and never the secret.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace tolv::platform {

// A stored refresh token and the comment saved with it.
struct StoredRefreshToken {
  std::string token;
  // Empty when none was given, and for a token an earlier build stored.
  std::string comment;

  friend bool operator==(const StoredRefreshToken&, const StoredRefreshToken&) = default;
};

// What a load found.
struct RefreshTokenLoad {
  // None when no token is stored.
  std::optional<StoredRefreshToken> stored;
  // What was in the credential's or its folder's place and could not be read as ours, now
  // kept aside: "<what it was>; kept aside as <new path>" (or "; not kept aside: <error>").
  // Told once, by the load that found it; the caller logs it.
  std::optional<std::string> kept_aside;

  friend bool operator==(const RefreshTokenLoad&, const RefreshTokenLoad&) = default;
};

// An empty or blank text, or one holding a NUL, is no token: never stored, sent or read back.
[[nodiscard]] bool usable_refresh_token(std::string_view token);

// Where the desktop sign-in keeps its refresh token. Safe from several threads; callers
// serialise their writes themselves.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // The stored token with its comment; none when nothing usable is stored. Error: "read
  // refresh token credential: <error>" (the system's, such as a disk's).
  [[nodiscard]] virtual std::expected<RefreshTokenLoad, std::string> load_refresh_token() const = 0;
  // Creates or replaces the credential, token and comment in one write. What would not read
  // back (a comment of more than one line, a text that is no token, a token holding a line
  // feed or beginning "issuer-client-", bytes that are not UTF-8) is refused. Error: "write
  // refresh token credential: <error>".
  [[nodiscard]] virtual std::expected<void, std::string> save_refresh_token(std::string_view token,
                                                                            std::string_view comment) const = 0;
  // Success also when nothing was stored. Error: "delete refresh token credential: <error>".
  [[nodiscard]] virtual std::expected<void, std::string> delete_refresh_token() const = 0;
};

// "<app id>/clerk-oauth-refresh-token".
[[nodiscard]] std::string credential_target(std::string_view app_id);
// The target as a file name: bytes outside A-Z a-z 0-9 . _ - as %XX (upper-case hex).
[[nodiscard]] std::string credential_file_name(std::string_view target);

class CredentialFileStore final : public RefreshTokenStore {
 public:
  // `folder`: the credentials folder; none when RoamingAppData can't be determined (then
  // nothing is stored and a save fails).
  CredentialFileStore(std::optional<std::filesystem::path> folder, std::string target);

  // A file that can't be read as a credential is kept aside and told as `kept_aside`:
  // "read refresh token credential: <what it is>; kept aside as <new path>" for anything but
  // this user's regular file of at most 1 MiB; "refresh token credential is not utf-8:
  // <description>; ..." and "refresh token credential is damaged: <why>; ..." for what it
  // holds. A token, in either form, holds no line feed and does not begin "issuer-client-":
  // a token alone that does is a commented form that lost its first byte, and a commented
  // form's that does is another comment's line with the token after it.
  [[nodiscard]] std::expected<RefreshTokenLoad, std::string> load_refresh_token() const override;
  // Nothing past 1 MiB in all is written. Once the token is stored, the kept-aside copies of
  // the credential and of the credentials folder are removed (a folder emptied first, no
  // link followed): a token kept aside never outlives the next one stored.
  [[nodiscard]] std::expected<void, std::string> save_refresh_token(std::string_view token,
                                                                    std::string_view comment) const override;
  [[nodiscard]] std::expected<void, std::string> delete_refresh_token() const override;

  // Removes the temporary files of writes cut short by a kill, once the folder is this
  // user's alone.
  void remove_stale_temporaries() const;

  // The credential's file, when there is a folder.
  [[nodiscard]] std::optional<std::filesystem::path> file() const;

 private:
  std::optional<std::filesystem::path> folder_;
  std::string target_;
};

// "TOLV/credentials" below RoamingAppData; none when that can't be determined.
[[nodiscard]] std::optional<std::filesystem::path> credentials_folder(const EnvLookup& env = process_environment());

// The store of `app_id`'s refresh token in credentials_folder(env), its folder rid of
// stale temporary files (a start's one call).
[[nodiscard]] std::shared_ptr<RefreshTokenStore> new_refresh_token_store(std::string_view app_id,
                                                                         const EnvLookup& env = process_environment());

}  // namespace tolv::platform
