#pragma once
// The credential manager's stand-in: one generic credential per target name, each a file
// of its own, mode 0600, in the folder "TOLV/credentials" (mode 0700) below RoamingAppData
// ($XDG_CONFIG_HOME, else ~/.config), never in the service's data directory. A credential
// holds the secret's bytes and nothing else. A credentials folder that is a symbolic link,
// belongs to another user or is open to others is refused: a secret is neither read from
// nor written to a place someone else controls. Anything else than a regular file in the
// credential's own place (a link, FIFO or folder) would fail every later read or write: it
// is kept aside as "<file>.unreadable-<UTC time>".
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

// Where the desktop sign-in keeps its refresh token. Safe from several threads; callers
// serialise their writes themselves.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // The stored token (an empty one as the empty text); none when nothing is stored.
  // Errors: "read refresh token credential: <error>", "refresh token credential is not
  // utf-8: <description>".
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> load_refresh_token() const = 0;
  // Creates or replaces the credential. Error: "write refresh token credential: <error>".
  [[nodiscard]] virtual std::expected<void, std::string> save_refresh_token(std::string_view token) const = 0;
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

  // A file that can't be read as a credential (not a regular file, or past 1 MiB) is kept
  // aside and named in the error, "read refresh token credential: <what it is>; kept aside
  // as <new path>": the next load finds none.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> load_refresh_token() const override;
  [[nodiscard]] std::expected<void, std::string> save_refresh_token(std::string_view token) const override;
  [[nodiscard]] std::expected<void, std::string> delete_refresh_token() const override;

  // Removes the temporary files of writes cut short by a kill, when the folder is this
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
