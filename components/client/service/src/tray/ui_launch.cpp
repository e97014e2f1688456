/*
 * Finds the desktop UI executable and its tray icon on disk, and starts the UI as a child process
 * the caller does not wait for. resolve_ui_executable prefers a configured path and otherwise
 * probes fixed candidate names in the service's own folder. Its result feeds
 * resolve_tray_icon_path, which looks for an icon folder beside it, and open_tray_ui, which spawns
 * it. The child's standard streams go to /dev/null, and its pid goes to a detached thread that
 * waits on it, so open_tray_ui returns as soon as the spawn succeeds.
 */
#include "tray/ui_launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "logging/log.hpp"
#include "platform/error.hpp"
#include "rt/thread.hpp"

extern char** environ;

namespace tolv::tray {
namespace {

constexpr std::string_view kLogTarget = "tolv_service::service_tray";

// The error_code overload turns a missing path or denied access into false, so probing never
// throws.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> resolve_ui_executable(const std::optional<std::filesystem::path>& configured,
                                                           const std::optional<std::filesystem::path>& own_executable) {
  // An empty configured path counts as not configured. A non-empty one is returned unchecked, so a
  // bad setting only shows up when spawning fails.
  if (configured && !configured->empty()) return configured;
  if (!own_executable || !own_executable->has_parent_path()) return std::nullopt;
  const std::filesystem::path folder = own_executable->parent_path();
  // List order settles ties: with both desktop-app.exe and TOLV.exe present, desktop-app.exe wins
  // because it is listed earlier. A directory with a candidate's name is skipped.
  for (const char* name : kUiExecutableCandidates) {
    std::filesystem::path candidate = folder / name;
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_tray_icon_path(const std::optional<std::filesystem::path>& configured,
                                                            const std::optional<std::filesystem::path>& ui_executable) {
  // Unlike the executable, a configured icon must exist as a regular file; otherwise the search
  // falls back to the folder beside the UI.
  if (configured && names_regular_file(*configured)) return configured;
  if (!ui_executable || !ui_executable->has_parent_path()) return std::nullopt;
  std::filesystem::path candidate = ui_executable->parent_path() / "tolv-tray" / "icon.ico";
  if (names_regular_file(candidate)) return candidate;
  return std::nullopt;
}

std::expected<void, std::string> open_tray_ui(const std::optional<std::filesystem::path>& ui_executable) {
  if (!ui_executable) return std::unexpected(std::string("UI executable unavailable"));
  const std::string path = ui_executable->string();
  std::string entry = "--window-entry=tray-reopen";
  // posix_spawn takes non-const pointers, and argv points into path and entry, so both must
  // outlive the spawn call.
  char* argv[] = {const_cast<char*>(path.c_str()), entry.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 is opened read-only and 1 and 2 write-only, so the UI never inherits the
  // service's own stdin, stdout or stderr.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawn, never a shell: the path is run as given, not looked up or interpreted.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn reports failure through its return value rather than errno, so rc is wrapped as
    // a system_category error code.
    return std::unexpected("spawn UI executable " + path + ": " + platform::PlatformError{{}, {rc, std::system_category()}}.os_text());
  }
  TOLV_INFO(kLogTarget, "tray ui open requested", {{"pid", static_cast<std::int64_t>(pid)}});
  // The child runs on by itself; a waiter reaps it so it never lingers as a zombie.
  rt::start_thread("tolv-ui-reaper", [pid] {
    int status = 0;
    // waitpid is retried only when a signal interrupts it; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tolv::tray
