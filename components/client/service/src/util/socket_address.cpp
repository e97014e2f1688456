/*
 * Parses and prints socket addresses. Reader is a cursor: each reading method either consumes a
 * whole well-formed piece or puts the position back where it began and returns nothing, so a
 * caller can try one form and then another at the same place. parse_socket_address tries dotted
 * IPv4 first, then a bracketed IPv6 address with an optional numeric scope. Either form must be
 * followed by a port and then the end of the text. format_ipv6 writes the compressed hex form that
 * to_string uses.
 */
#include "util/socket_address.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tolv::util {
namespace {

// A cursor over the socket-address text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

  // Digits in `radix`, at most `max_digits` (0: unlimited), value at most `max`.
  // Without `allow_zero_prefix`, a number of more than one digit may not start with 0.
  std::optional<std::uint64_t> number(unsigned radix, std::size_t max_digits, std::uint64_t max,
                                      bool allow_zero_prefix) {
    // Every failure resets pos_ to start, so a rejected number consumes nothing. The limits passed
    // here are at most 2^32 - 1 with radix 10 or 16, so checking value after each digit keeps
    // value * radix from overflowing.
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < s_.size()) {
      const int d = digit(s_[pos_], radix);
      if (d < 0) break;
      // A digit past the limit fails the whole number rather than ending it. So "1000" as an IPv4
      // octet is refused, not read as 100 with a 0 left over.
      if (max_digits != 0 && digits == max_digits) {
        pos_ = start;
        return std::nullopt;
      }
      value = value * radix + static_cast<unsigned>(d);
      if (value > max) {
        pos_ = start;
        return std::nullopt;
      }
      ++digits;
      ++pos_;
    }
    // No digits at all is a failure. Without allow_zero_prefix, "0" alone passes but "01" does
    // not.
    if (digits == 0 || (!allow_zero_prefix && digits > 1 && s_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::array<std::uint8_t, 4>> ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !eat('.')) {
        pos_ = start;
        return std::nullopt;
      }
      auto part = number(10, 3, 255, false);
      if (!part) {
        pos_ = start;
        return std::nullopt;
      }
      out[i] = static_cast<std::uint8_t>(*part);
    }
    return out;
  }

  std::optional<std::array<std::uint8_t, 16>> ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    const auto [head_size, head_v4] = groups(head, 8);
    std::array<std::uint16_t, 8> all{};
    if (head_size == 8) {
      all = head;
    } else {
      // Either the whole address ends here (an embedded IPv4 tail filled it) or "::"
      // follows and stands for at least one zero group.
      if (head_v4 || !eat(':') || !eat(':')) {
        pos_ = start;
        return std::nullopt;
      }
      std::array<std::uint16_t, 8> tail{};
      // The tail gets at most 7 - head_size groups, because "::" must stand for at least one zero
      // group. For "1:2:3:4:5:6:7::" the limit is 0, and the last group stays zero.
      const auto [tail_size, tail_v4] = groups(tail, 7 - head_size);
      (void)tail_v4;
      for (std::size_t i = 0; i < head_size; ++i) all[i] = head[i];
      // Tail groups are placed right-aligned, and the groups between stay zero. For "2001:db8::1"
      // the head is {2001, db8} and the tail {1} lands in all[7].
      for (std::size_t i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
    }
    return out;
  }

 private:
  static int digit(char c, unsigned radix) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Hex letters of either case count, but only below the radix, so 'a' is not a decimal digit.
    return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
  }

  // Reads up to `limit` colon-separated groups; an IPv4 tail counts as two groups.
  // Returns the count and whether the groups ended with an IPv4 tail.
  std::pair<std::size_t, bool> groups(std::array<std::uint16_t, 8>& out, std::size_t limit) {
    std::size_t count = 0;
    while (count < limit) {
      const std::size_t before = pos_;
      // A colon with no group after it is given back, since pos_ returns to before, so a trailing
      // ":" or "::" is left for the caller to judge.
      if (count > 0 && !eat(':')) break;
      // An IPv4 tail is tried first wherever two groups still fit, since its first decimal part
      // would otherwise be read as a hex group. Once a tail is read, it ends the groups.
      if (count + 2 <= limit) {
        const std::size_t v4_start = pos_;
        if (auto v4 = ipv4()) {
          out[count] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          out[count + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {count + 2, true};
        }
        pos_ = v4_start;
      }
      auto group = number(16, 4, 0xFFFF, true);
      if (!group) {
        pos_ = before;
        break;
      }
      out[count++] = static_cast<std::uint16_t>(*group);
    }
    return {count, false};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string format_ipv6(const std::array<std::uint8_t, 16>& o) {
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(o[2 * i] << 8 | o[2 * i + 1]);
  // Only the IPv4-mapped form (five zero groups, then ffff) keeps a dotted tail. Any other address
  // is written entirely in hex.
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  // The longest run of two or more zero groups is written "::" (the first on a tie).
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A later run replaces the best only if strictly longer, so the first run wins a tie.
    // 1:0:0:2:0:0:3:4 compresses the run at index 1, and a lone zero group is never compressed.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // After "::" is written and the run skipped, ':' is the last character, so the next group adds
    // no separator. A run at the start or end gives a leading or trailing "::".
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}:{}", v4_ >> 24, (v4_ >> 16) & 0xFF, (v4_ >> 8) & 0xFF, v4_ & 0xFF, port_);
  // A scope id of 0 is not written, so "[fe80::1%0]:80" prints as "[fe80::1]:80" and parses back
  // equal.
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", format_ipv6(v6_bytes_), scope_id_, port_);
  return fmt::format("[{}]:{}", format_ipv6(v6_bytes_), port_);
}

std::expected<SocketAddress, std::string_view> parse_socket_address(std::string_view text) {
  const std::unexpected<std::string_view> invalid(kSocketAddressSyntaxError);
  Reader r(text);
  constexpr std::uint64_t kMaxPort = std::numeric_limits<std::uint16_t>::max();
  // A failed ipv4 read leaves the position at 0, so the IPv6 branch starts from the beginning of
  // the text.
  if (auto v4 = r.ipv4()) {
    if (!r.eat(':')) return invalid;
    // Leading zeros and any number of digits are allowed, as long as the value fits 16 bits.
    auto port = r.number(10, 0, kMaxPort, true);
    if (!port || !r.done()) return invalid;
    return SocketAddress::v4(*v4, static_cast<std::uint16_t>(*port));
  }
  if (!r.eat('[')) return invalid;
  auto v6 = r.ipv6();
  if (!v6) return invalid;
  std::uint32_t scope = 0;
  if (r.eat('%')) {
    auto s = r.number(10, 0, std::numeric_limits<std::uint32_t>::max(), true);
    if (!s) return invalid;
    scope = static_cast<std::uint32_t>(*s);
  }
  if (!r.eat(']') || !r.eat(':')) return invalid;
  auto port = r.number(10, 0, kMaxPort, true);
  if (!port || !r.done()) return invalid;
  // Flow info never appears in the text, so a parsed address always has 0 there.
  return SocketAddress::v6(*v6, static_cast<std::uint16_t>(*port), 0, scope);
}

std::optional<std::uint32_t> parse_ipv4_bits(std::string_view text) {
  Reader r(text);
  auto v4 = r.ipv4();
  if (!v4 || !r.done()) return std::nullopt;
  return SocketAddress::v4(*v4, 0).v4_bits();
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_octets(std::string_view text) {
  Reader r(text);
  auto v6 = r.ipv6();
  // done() refuses anything after the address, such as brackets, a zone or a port.
  if (!v6 || !r.done()) return std::nullopt;
  return v6;
}

}  // namespace tolv::util
