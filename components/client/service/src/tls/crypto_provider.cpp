/*
 * Sets up OpenSSL once for the process and gives SHA-256 digests as hexadecimal text.
 */
#include "tls/crypto_provider.hpp"

#include <array>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "util/hex.hpp"

namespace tolv::tls {

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest sets `length` to the digest's size, 32 bytes for SHA-256, so the text has 64
  // characters.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) util::append_hex_byte(hex, digest[i]);
  return hex;
}

}  // namespace tolv::tls
