/*
 * Parses IPv4 CIDR text into a binary trie of address prefixes and answers whether an address
 * falls under any stored prefix. parse_bypass_cidr turns text into an address and prefix length
 * through parse_cidr, logs malformed text no more often than the rate limiter allows, and inserts
 * valid prefixes into the trie. bypass_contains then walks that trie from the address's most
 * significant bit. insert creates nodes along the prefix bits and marks the last one terminal, and
 * a lookup succeeds at the first terminal node on its path.
 */
#include "bypass/bypass.hpp"

#include <expected>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "util/saturating.hpp"

namespace tolv::bypass {

namespace {

constexpr std::string_view kTarget = "tolv_service::bypass";

// Strict dotted decimal: four octets of one to three digits, no leading zero in a
// multi-digit octet, nothing else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    std::uint32_t value = 0;
    // The three-digit cap stops "1234" from being read as one octet, because the fourth digit then
    // fails the dot or end check.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // For example, "0" passes but "01" fails the leading-zero rule, and "256" fails the range
    // check.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

// Unsigned 32-bit decimal with an optional leading "+", with the standard library
// texts of the integer parser this format comes from.
std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps the 64-bit accumulator far from overflow, since at most one
    // digit past 0xFFFFFFFF is ever added.
    if (value > 0xFFFFFFFFull) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_cidr(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("missing prefix length"));
  const std::string_view address_part = cidr.substr(0, slash);
  std::string_view length_part = cidr.substr(slash + 1);
  if (const auto second = length_part.find('/'); second != std::string_view::npos) {
    length_part = length_part.substr(0, second);
  }
  const auto address = parse_ipv4(address_part);
  if (!address) return std::unexpected(std::string("invalid IP: invalid IPv4 address syntax"));
  const auto length = parse_u32(length_part);
  if (!length) return std::unexpected("invalid prefix: " + std::string(length.error()));
  if (*length > 32) return std::unexpected(std::string("prefix > 32"));
  return std::pair{*address, *length};
}

}  // namespace

void BypassTrie::insert(std::uint32_t address, std::uint32_t length) {
  Node* node = &root_;
  for (std::uint32_t i = 0; i < length; ++i) {
    // Bit i is counted from the most significant bit. A length of 0 marks the root itself
    // terminal, so every address then matches.
    auto& child = node->children[(address >> (31 - i)) & 1u];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // Inserting the same prefix twice leaves prefix_count_ unchanged.
  if (!node->terminal) {
    node->terminal = true;
    ++prefix_count_;
  }
}

measurement::EventRateLimiter malformed_cidr_log() {
  return {std::nullopt, 0, util::Duration::from_chrono(kMalformedCidrLogInterval)};
}

void parse_bypass_cidr(BypassTrie& trie, std::string_view cidr, measurement::EventRateLimiter& malformed_log,
                       std::chrono::steady_clock::time_point now) {
  auto parsed = parse_cidr(cidr);
  if (!parsed) {
    if (const auto held_back = measurement::allow_event_at(malformed_log, now)) {
      TOLV_WARN(kTarget, "bypass cidr malformed",
                {{"cidr", cidr}, {"error", parsed.error()}, {"burst", util::saturating_add(*held_back, 1)}});
    }
    return;
  }
  trie.insert(parsed->first, parsed->second);
}

bool bypass_contains(const BypassTrie& trie, const std::array<std::uint8_t, 4>& address) {
  const std::uint32_t bits = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                             (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
  const BypassTrie::Node* node = &trie.root_;
  if (node->terminal) return true;
  for (int bit = 31; bit >= 0; --bit) {
    node = node->children[(bits >> bit) & 1u].get();
    if (node == nullptr) return false;
    // The lookup stops at the shortest covering prefix, because deeper nodes cannot change the
    // answer.
    if (node->terminal) return true;
  }
  return false;
}

}  // namespace tolv::bypass
