#pragma once

namespace tolv::tls {

// Sets up the TLS library for the whole process before any HTTP or WebSocket client
// exists; later calls do nothing. The outcome is not checked.
void ensure_crypto_provider();

}  // namespace tolv::tls
