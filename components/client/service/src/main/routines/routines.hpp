#pragma once
// Small routines for code outside main: the launch-reminder toast (the file URL of its
// hero image) and the first-mile probe runner (optional numbers in its log events). A
// library of their own (tolv_main_routines), so callers do not pull in the orchestrator.

#include <filesystem>
#include <optional>
#include <string>

namespace tolv::main {

// The file URL of an absolute path: a Windows drive path (C:\x\hero.png ->
// file:///C:/x/hero.png, an optional "\\?\" prefix dropped), a UNC path
// (\\server\share\x -> file://server/share/x) or a POSIX path (/a/b ->
// file:///a/b). Path segments are percent-encoded; text that is not UTF-8 becomes
// U+FFFD first. None for a relative path.
[[nodiscard]] std::optional<std::string> file_url_of_path(const std::filesystem::path& path);

// The trimmed two-decimal text of a number, or "none".
[[nodiscard]] std::string format_optional_trimmed_float(std::optional<double> value);

}  // namespace tolv::main
