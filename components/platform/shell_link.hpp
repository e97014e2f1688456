#pragma once
// Shell links: a file that starts a program with arguments in a working folder.
//
// Windows keeps them as ".lnk" files behind IShellLinkW; here a link is a desktop-entry
// launcher (".desktop"), which is what the desktop environment starts from the Startup
// folder (~/.config/autostart). The link's command is the Exec key: the quoted target
// followed by the arguments as written.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tolv::platform {

// The file name extension of a link (".lnk" on Windows).
inline constexpr std::string_view kShellLinkExtension = ".desktop";

struct ShellLink {
  std::string target;             // the program to start
  std::string arguments;          // the command tail, as one text
  std::string working_directory;  // empty: none

  friend bool operator==(const ShellLink&, const ShellLink&) = default;
};

// Loads the link from `file`. A missing file is an error (ENOENT): test for it first
// when a missing link means something. A file without a launcher's Exec key or with one
// that doesn't parse fails without a status, as does anything but a regular file there.
// A last line without a line feed, as desktop tools write it, is read as a line.
[[nodiscard]] std::expected<ShellLink, PlatformError> read_shell_link(const std::filesystem::path& file);

// Saves the link to `file`, replacing it atomically. The parent directory must exist.
// The launcher's name is the file name without its extension.
[[nodiscard]] std::expected<void, PlatformError> write_shell_link(const std::filesystem::path& file,
                                                                  const ShellLink& link);

}  // namespace tolv::platform
