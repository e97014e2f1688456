#include "tls/crypto_provider.hpp"

#include <mutex>

#include <openssl/ssl.h>

namespace tolv::tls {

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

}  // namespace tolv::tls
