#pragma once
// Turning a free-form message into one short line that can leave the machine in a
// crash report: credentials, URLs, file paths, IP addresses, e-mail addresses and
// token-like words become fixed markers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::error_monitoring {

// The longest text redact_sensitive_text gives, in bytes.
inline constexpr std::size_t kRedactedTextLimit = 512;

// The redacted single-line form of `text`, at most kRedactedTextLimit bytes and cut
// only between UTF-8 characters; nothing when no word is left. Bytes that are not
// UTF-8 come out as U+FFFD. Past the limit the rest of `text` is not read.
[[nodiscard]] std::optional<std::string> redact_sensitive_text(std::string_view text);

}  // namespace tolv::error_monitoring
