#pragma once

#include <string>
#include <string_view>

namespace tolv::tls {

// Sets up the TLS library for the whole process before any HTTP or WebSocket client
// exists; later calls do nothing. The outcome is not checked.
void ensure_crypto_provider();

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tolv::tls
