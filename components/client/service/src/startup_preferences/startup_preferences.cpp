/*
 * Keeps two sign-in choices: whether the desktop app launches, and whether the tunnel starts.
 * `StartupFolderRegistration` maps them onto a startup-folder shortcut, a binary approval value
 * named after that shortcut, and a DWORD under the app's own key. `StartupPreferencesStore` wraps
 * one registration, serialises reads and writes behind a lock, and re-reads after every write so
 * callers see what was stored. `migrate_startup_registration` builds the store, first moving older
 * registrations onto the current shortcut. A failed migration is only logged.
 */
#include "startup_preferences/startup_preferences.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace tolv::startup_preferences {
namespace {

// Target used for the migration warnings below.
constexpr std::string_view kLogTarget = "tolv_service::startup_preferences";
// Approval values are named after the Windows shortcut file, whatever the link file
// is called on this platform.
constexpr std::string_view kApprovalSuffix = ".lnk";
// Read and written under "Software\<app id>\Startup".
constexpr std::string_view kStartTunnelValue = "StartTunnel";

// A 12-byte approval value starts with a little-endian state word; 0, 2 and 6 leave the
// entry enabled. Anything else, including another length, switches it off.
bool approval_enabled(const std::optional<Bytes>& approval) {
  // No approval value at all means nothing has switched the entry off. For example, 12 bytes
  // starting 02 00 00 00 give state 2, enabled; 03 00 00 00 gives off.
  if (!approval) return true;
  if (approval->size() != 12) return false;
  const auto& b = *approval;
  const std::uint32_t state = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                              (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return state == 0 || state == 2 || state == 6;
}

bool usable_app_id(const std::optional<std::string>& app_id) {
  // The id becomes part of a registry key path. The three-character view includes the NUL byte,
  // which a plain literal would end at.
  return app_id && !app_id->empty() && app_id->find_first_of(std::string_view("\0/\\", 3)) == std::string::npos;
}

// Moves a registration of an older form to the current shortcut. Stops at the first
// failure; the steps done by then stay.
Outcome<void> migrate(StartupFolderRegistration& registration, const std::string& product_name,
                      const std::filesystem::path& desktop_executable) {
  const StartupSystem& system = registration.system();
  const platform::Registry& registry = system.registry;

  // Every path and the expected command are built before any change, so a failure here changes
  // nothing.
  auto expected = startup_run_command(desktop_executable);
  if (!expected) return std::unexpected(expected.error());
  auto older_path = startup_shortcut_path(product_name, system.env);
  if (!older_path) return std::unexpected(older_path.error());
  auto current_path = startup_shortcut_path(registration.shortcut_name(), system.env);
  if (!current_path) return std::unexpected(current_path.error());
  const std::string older_approval = product_name + std::string(kApprovalSuffix);
  const std::string current_approval = registration.shortcut_name() + std::string(kApprovalSuffix);

  // A shortcut named after the product alone.
  auto older = read_startup_shortcut(*older_path);
  if (!older) return std::unexpected(older.error());
  // Only a shortcut whose command matches this executable is moved; one pointing elsewhere is left
  // alone.
  if (*older && **older == *expected) {
    auto current = read_startup_shortcut(*current_path);
    if (!current) return std::unexpected(current.error());
    // An existing current shortcut wins: the older one is only removed. Otherwise its approval, or
    // its lack of one, is copied before the shortcut is written.
    if (!*current) {
      auto approval =
          query_registry_value(registry, kStartupFolderApprovalKey, older_approval, platform::RegistryTypes::kBinary);
      if (!approval) return std::unexpected(approval.error());
      if (auto r = write_approval_value(registry, current_approval, *approval); !r) return r;
      if (auto r = write_startup_shortcut(*current_path, *expected); !r) return r;
    }
    // Writing no command to the older path, then dropping its approval, finishes the move.
    if (auto r = write_startup_shortcut(*older_path, std::nullopt); !r) return r;
    if (auto r = delete_registry_value(registry, kStartupFolderApprovalKey, older_approval); !r) return r;
  }

  // A Run value of the app id.
  auto run = query_registry_value(registry, kRunKey, registration.app_id(), platform::RegistryTypes::kString);
  if (!run) return std::unexpected(run.error());
  if (*run) {
    auto command = platform::registry_string_text(**run);
    // A Run value whose bytes do not decode as text stops the migration.
    if (!command) return std::unexpected(std::string("invalid startup command encoding"));
    // As with the shortcut, only a Run value that matches this executable is moved.
    if (*command == *expected) {
      auto current = registration.read_command();
      if (!current) return std::unexpected(current.error());
      if (!*current) {
        auto approval =
            query_registry_value(registry, kRunApprovalKey, registration.app_id(), platform::RegistryTypes::kBinary);
        if (!approval) return std::unexpected(approval.error());
        // Carries the Run entry's approval over to the shortcut's approval name.
        if (auto r = registration.write_approval(*approval); !r) return r;
        if (auto r = write_startup_shortcut(*current_path, *expected); !r) return r;
      }
      // The same step `write_command` runs after every shortcut write.
      if (auto r = startup_run_value(registry, registration.app_id()); !r) return r;
    }
  }
  return {};
}

}  // namespace

// ---- StartupFolderRegistration ----

StartupFolderRegistration::StartupFolderRegistration(std::string app_id, std::string shortcut_name,
                                                     StartupSystem system)
    : app_id_(std::move(app_id)), shortcut_name_(std::move(shortcut_name)), system_(std::move(system)) {}

Outcome<std::optional<std::string>> StartupFolderRegistration::read_command() {
  // The path comes from the shortcut name and the stored environment.
  auto path = startup_shortcut_path(shortcut_name_, system_.env);
  if (!path) return std::unexpected(path.error());
  return read_startup_shortcut(*path);
}

Outcome<void> StartupFolderRegistration::write_command(const std::optional<std::string>& command) {
  auto path = startup_shortcut_path(shortcut_name_, system_.env);
  if (!path) return std::unexpected(path.error());
  // If the shortcut write fails, the Run-value step is skipped.
  if (auto written = write_startup_shortcut(*path, command); !written) return written;
  return startup_run_value(system_.registry, app_id_);
}

Outcome<std::optional<Bytes>> StartupFolderRegistration::read_approval() {
  // The value is named after the shortcut plus ".lnk", and only binary data is accepted.
  return query_registry_value(system_.registry, kStartupFolderApprovalKey,
                              shortcut_name_ + std::string(kApprovalSuffix), platform::RegistryTypes::kBinary);
}

Outcome<void> StartupFolderRegistration::write_approval(const std::optional<Bytes>& bytes) {
  return write_approval_value(system_.registry, shortcut_name_ + std::string(kApprovalSuffix), bytes);
}

Outcome<bool> StartupFolderRegistration::read_start_tunnel() {
  auto value = query_registry_value(system_.registry, fmt::format("Software\\{}\\Startup", app_id_),
                                    kStartTunnelValue, platform::RegistryTypes::kDword);
  if (!value) return std::unexpected(value.error());
  // Only the exact bytes 01 00 00 00 mean on. A missing value, 0, or any other DWORD reads as off.
  return *value && **value == Bytes{1, 0, 0, 0};
}

Outcome<void> StartupFolderRegistration::write_start_tunnel(bool on) {
  // A 4-byte little-endian 1 or 0.
  const Bytes data{static_cast<std::uint8_t>(on ? 1 : 0), 0, 0, 0};
  return set_registry_value(system_.registry, fmt::format("Software\\{}\\Startup", app_id_), kStartTunnelValue,
                            platform::RegistryType::kDword, data);
}

// ---- StartupPreferencesStore ----

StartupPreferencesStore::StartupPreferencesStore(std::optional<std::filesystem::path> desktop_executable,
                                                 std::unique_ptr<StartupRegistration> registration)
    : desktop_executable_(std::move(desktop_executable)), registration_(std::move(registration)) {}

// Callers hold the lock. With no registration, the defaults are returned.
Outcome<StartupPreferences> StartupPreferencesStore::read_startup_preferences() {
  if (!registration_) return StartupPreferences{};

  std::optional<std::string> expected;
  if (desktop_executable_) {
    auto command = startup_run_command(*desktop_executable_);
    if (!command) return std::unexpected(command.error());
    expected = std::move(*command);
  }
  auto command = registration_->read_command();
  if (!command) return std::unexpected(command.error());

  StartupPreferences result;
  result.available = true;
  // Launch is read as on only when a shortcut exists, the executable is known, the shortcut runs
  // exactly that command, and the approval leaves it enabled. Otherwise the default stays.
  if (*command && expected && **command == *expected) {
    auto approval = registration_->read_approval();
    if (!approval) return std::unexpected(approval.error());
    result.launch_on_startup = approval_enabled(*approval);
  }
  auto tunnel = registration_->read_start_tunnel();
  if (!tunnel) return std::unexpected(tunnel.error());
  result.start_tunnel_on_startup = *tunnel;
  return result;
}

Outcome<StartupPreferences> StartupPreferencesStore::get_startup_preferences() {
  auto guard = lock_.lock();
  // A poisoned lock is reported and nothing is read.
  if (guard.poisoned()) return std::unexpected(std::string("startup preferences lock failed"));
  return read_startup_preferences();
}

Outcome<StartupPreferences> StartupPreferencesStore::set_startup_preferences(
    std::optional<bool> launch_on_startup, std::optional<bool> start_tunnel_on_startup) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("startup preferences lock failed"));
  // Unlike a read, which returns defaults, a write without a registration is an error.
  if (!registration_) return std::unexpected(std::string("startup preferences are unavailable"));
  return write_and_read(launch_on_startup, start_tunnel_on_startup);
}

Outcome<StartupPreferences> StartupPreferencesStore::write_and_read(std::optional<bool> launch_on_startup,
                                                                    std::optional<bool> start_tunnel_on_startup) {
  // Snapshot taken before any write, so `restore` can put the shortcut and approval back as they
  // were.
  auto previous_command = registration_->read_command();
  if (!previous_command) return std::unexpected(previous_command.error());
  auto previous_approval = registration_->read_approval();
  if (!previous_approval) return std::unexpected(previous_approval.error());

  auto restore = [&](std::string failure) -> Outcome<StartupPreferences> {
    // Both steps are tried even when the first fails; the flag is never put back.
    auto command = registration_->write_command(*previous_command);
    auto approval = registration_->write_approval(*previous_approval);
    // A clean restore reports only the original failure. Otherwise the first restore error, the
    // command's before the approval's, is appended. For example: "desktop executable unavailable;
    // startup registration restore failed: ...".
    if (command && approval) return std::unexpected(std::move(failure));
    return std::unexpected(fmt::format("{}; startup registration restore failed: {}", failure,
                                       !command ? command.error() : approval.error()));
  };

  if (launch_on_startup) {
    std::optional<std::string> command;
    if (*launch_on_startup) {
      // Turning launch on needs the executable to build its command. Turning it off writes no
      // command.
      if (!desktop_executable_) return restore("desktop executable unavailable");
      auto built = startup_run_command(*desktop_executable_);
      if (!built) return restore(built.error());
      command = std::move(*built);
    }
    if (auto written = registration_->write_command(command); !written) return restore(written.error());
    // Either choice clears the approval: an explicit choice overrides a switch-off.
    if (auto cleared = registration_->write_approval(std::nullopt); !cleared) return restore(cleared.error());
  }
  if (start_tunnel_on_startup) {
    if (auto written = registration_->write_start_tunnel(*start_tunnel_on_startup); !written) {
      // Roll back only when the launch part was written in this call; otherwise nothing else has
      // changed.
      if (launch_on_startup) return restore(written.error());
      return std::unexpected(written.error());
    }
  }
  // Returns the stored state as read back, not the request.
  return read_startup_preferences();
}

// ---- construction and migration ----

std::shared_ptr<StartupPreferencesStore> migrate_startup_registration(
    std::optional<std::string> app_id, std::optional<std::filesystem::path> desktop_executable,
    std::optional<std::string> product_name, StartupSystem system) {
  // An unusable app id or a missing executable gives a store with no registration. Its reads
  // return defaults and its writes fail.
  if (!usable_app_id(app_id) || !desktop_executable) {
    return std::make_shared<StartupPreferencesStore>(std::move(desktop_executable), nullptr);
  }
  // The product name defaults to the app id. The shortcut is that name plus " Service", for
  // example "X" becomes "X Service".
  const std::string product = product_name ? *product_name : *app_id;
  auto registration =
      std::make_unique<StartupFolderRegistration>(*app_id, product + " Service", std::move(system));
  // Migration stops at its first failure, but the store is still built on the registration.
  if (auto migrated = migrate(*registration, product, *desktop_executable); !migrated) {
    TOLV_WARN(kLogTarget, "startup registration migration failed", {{"error", migrated.error()}});
  }
  return std::make_shared<StartupPreferencesStore>(std::move(desktop_executable), std::move(registration));
}

std::shared_ptr<StartupPreferencesStore> migrate_startup_registration(
    std::optional<std::string> app_id, std::optional<std::filesystem::path> desktop_executable,
    std::optional<std::string> product_name) {
  if (!usable_app_id(app_id) || !desktop_executable) {
    return std::make_shared<StartupPreferencesStore>(std::move(desktop_executable), nullptr);
  }
  // Uses the current user's hive and the process environment.
  auto registry = platform::Registry::current_user();
  // Without the hive there is no registration to build, so the store is left unavailable.
  if (!registry) {
    TOLV_WARN(kLogTarget, "startup registration migration failed", {{"error", registry.error().display()}});
    return std::make_shared<StartupPreferencesStore>(std::move(desktop_executable), nullptr);
  }
  return migrate_startup_registration(std::move(app_id), std::move(desktop_executable), std::move(product_name),
                                      StartupSystem{std::move(*registry), platform::process_environment()});
}

}  // namespace tolv::startup_preferences
