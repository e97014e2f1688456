/*
 * Hashes a socket address by folding its family tag, address bits, IPv6 flow info and scope id,
 * and port into a seeded 64-bit mixing step.
 */
#include "state/net.hpp"

#include <cstring>

namespace tolv::state {

std::size_t SeededSocketAddressHash::operator()(const util::SocketAddress& addr) const noexcept {
  auto step = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  };
  // The family goes in first, so an IPv4 address and an IPv6 address whose folded bits coincide
  // still start from different states.
  std::uint64_t h = step(seed, addr.is_v6() ? 6 : 4);
  if (auto v4 = addr.v4_bits()) {
    h = step(h, *v4);
  } else {
    const auto& bytes = addr.v6_octets();
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    // Splits the 16 IPv6 octets into two 64-bit words and folds each one in turn.
    std::memcpy(&hi, bytes.data(), 8);
    std::memcpy(&lo, bytes.data() + 8, 8);
    h = step(step(h, hi), lo);
    // Packs flow info into the high 32 bits and scope id into the low 32 bits, so both affect the
    // hash in one step.
    h = step(h, (std::uint64_t{addr.flow_info()} << 32) | addr.scope_id());
  }
  return static_cast<std::size_t>(step(h, addr.port()));
}

}  // namespace tolv::state
