#pragma once
// Bypass ranges: IPv4 prefixes sent by the control plane in CIDR text
// ("203.0.113.0/24"). A destination inside one of them is sent straight to it
// instead of through the overlay. A trie is built once by one writer and then
// shared read-only; a new list builds a new trie.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/measurement/event_rate_limiter.hpp"

namespace tolv::bypass {

inline constexpr std::chrono::seconds kMalformedCidrLogInterval{10};

// The limiter of "bypass cidr malformed"; its owner keeps it across lists, so
// that the next line that passes tells how many were held back.
measurement::EventRateLimiter malformed_cidr_log();

// Binary trie over the address bits, most significant first.
class BypassTrie {
 public:
  BypassTrie() = default;
  BypassTrie(BypassTrie&&) noexcept = default;
  BypassTrie& operator=(BypassTrie&&) noexcept = default;

  // Distinct prefixes inserted (a repeated prefix counts once).
  std::uint64_t prefix_count() const { return prefix_count_; }

 private:
  struct Node {
    std::array<std::unique_ptr<Node>, 2> children;
    bool terminal = false;
  };

  // The first `length` bits (0..32) of `address`, first octet in the top bits.
  void insert(std::uint32_t address, std::uint32_t length);

  friend void parse_bypass_cidr(BypassTrie& trie, std::string_view cidr, measurement::EventRateLimiter& malformed_log,
                                std::chrono::steady_clock::time_point now);
  friend bool bypass_contains(const BypassTrie& trie, const std::array<std::uint8_t, 4>& address);

  Node root_;
  std::uint64_t prefix_count_ = 0;
};

// Parses one CIDR text and inserts its prefix. Malformed text is skipped, the
// trie then unchanged, and logged (WARN "bypass cidr malformed" with `burst`)
// when `malformed_log` lets it through: one list from the control plane may
// hold thousands of them.
void parse_bypass_cidr(BypassTrie& trie, std::string_view cidr, measurement::EventRateLimiter& malformed_log,
                       std::chrono::steady_clock::time_point now);

// Whether any inserted prefix contains the address (four bytes, network order).
// At most 32 steps, no allocation.
bool bypass_contains(const BypassTrie& trie, const std::array<std::uint8_t, 4>& address);

}  // namespace tolv::bypass
