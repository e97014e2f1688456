#pragma once
// Whether the desktop app starts when the user signs in, and whether it then starts the
// tunnel.
//
// The registration is a shortcut in the user's Startup folder that starts the desktop
// executable with "--startup-service", honouring the approval value kept for it under
// the StartupApproved keys; the start-the-tunnel flag sits under the app's own key.
// Nothing is cached: every read goes to the registry and the shortcut file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "rt/poison_lock.hpp"
#include "startup_preferences/startup_registry.hpp"

namespace tolv::startup_preferences {

struct StartupPreferences {
  bool available = false;          // the store has a registration back-end
  bool launch_on_startup = false;  // registered with exactly the expected command and not switched off
  bool start_tunnel_on_startup = false;

  friend bool operator==(const StartupPreferences&, const StartupPreferences&) = default;
};

// Where the registration is kept.
class StartupRegistration {
 public:
  virtual ~StartupRegistration() = default;
  // The current shortcut's command; none without a shortcut.
  [[nodiscard]] virtual Outcome<std::optional<std::string>> read_command() = 0;
  // Writes the shortcut for the command, or removes it; then removes the older Run
  // registration of the app id.
  [[nodiscard]] virtual Outcome<void> write_command(const std::optional<std::string>& command) = 0;
  // The current shortcut's approval value; none when missing.
  [[nodiscard]] virtual Outcome<std::optional<Bytes>> read_approval() = 0;
  // Writes the approval value, or deletes it.
  [[nodiscard]] virtual Outcome<void> write_approval(const std::optional<Bytes>& bytes) = 0;
  [[nodiscard]] virtual Outcome<bool> read_start_tunnel() = 0;
  [[nodiscard]] virtual Outcome<void> write_start_tunnel(bool on) = 0;
};

// The user's registry hive and the environment that locates the Startup folder.
struct StartupSystem {
  platform::Registry registry;
  platform::EnvLookup env = platform::process_environment();
};

// The registration as a Startup-folder shortcut named `shortcut_name`.
class StartupFolderRegistration final : public StartupRegistration {
 public:
  StartupFolderRegistration(std::string app_id, std::string shortcut_name, StartupSystem system);

  [[nodiscard]] const std::string& app_id() const { return app_id_; }
  [[nodiscard]] const std::string& shortcut_name() const { return shortcut_name_; }
  [[nodiscard]] const StartupSystem& system() const { return system_; }

  Outcome<std::optional<std::string>> read_command() override;
  Outcome<void> write_command(const std::optional<std::string>& command) override;
  Outcome<std::optional<Bytes>> read_approval() override;
  Outcome<void> write_approval(const std::optional<Bytes>& bytes) override;
  Outcome<bool> read_start_tunnel() override;
  Outcome<void> write_start_tunnel(bool on) override;

 private:
  std::string app_id_;
  std::string shortcut_name_;  // product name + " Service"
  StartupSystem system_;
};

// Built once at start and shared. Reads and writes are serialised; a holder that ends
// by an exception leaves the lock poisoned, and every later read or write then fails
// with "startup preferences lock failed".
class StartupPreferencesStore {
 public:
  StartupPreferencesStore(std::optional<std::filesystem::path> desktop_executable,
                          std::unique_ptr<StartupRegistration> registration);

  [[nodiscard]] bool has_registration() const { return registration_ != nullptr; }

  [[nodiscard]] Outcome<StartupPreferences> get_startup_preferences();

  // Writes what is given and returns the state read back afterwards. A failed write
  // puts the shortcut and its approval back as they were (the start-the-tunnel flag
  // keeps what was written); when that fails too the message is
  // E + "; startup registration restore failed: " + R.
  [[nodiscard]] Outcome<StartupPreferences> set_startup_preferences(std::optional<bool> launch_on_startup,
                                                                    std::optional<bool> start_tunnel_on_startup);

 private:
  Outcome<StartupPreferences> read_startup_preferences();
  Outcome<StartupPreferences> write_and_read(std::optional<bool> launch_on_startup,
                                             std::optional<bool> start_tunnel_on_startup);

  std::optional<std::filesystem::path> desktop_executable_;
  std::unique_ptr<StartupRegistration> registration_;
  rt::PoisonLock<std::monostate> lock_;
};

// Builds the store and carries older registrations (a Run value of the app id, a
// shortcut named after the product alone) over to the current shortcut. Without a
// usable app id (missing, empty, holding NUL, "/" or "\") or desktop executable the
// store has no registration. Migration failures are only logged (WARN "startup
// registration migration failed").
[[nodiscard]] std::shared_ptr<StartupPreferencesStore> migrate_startup_registration(
    std::optional<std::string> app_id, std::optional<std::filesystem::path> desktop_executable,
    std::optional<std::string> product_name, StartupSystem system);

// The same on the current user's registry hive. When the hive can't be located (no
// data directory) the store has no registration and the reason is logged.
[[nodiscard]] std::shared_ptr<StartupPreferencesStore> migrate_startup_registration(
    std::optional<std::string> app_id, std::optional<std::filesystem::path> desktop_executable,
    std::optional<std::string> product_name);

}  // namespace tolv::startup_preferences
