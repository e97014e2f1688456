#include "util/duration.hpp"

namespace tolv::util {
namespace {

// `whole` then, when `fraction` (below `scale`) is not zero, a point and its
// digits without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint32_t fraction, std::uint32_t scale, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    out += '.';
    for (std::uint32_t digit = scale / 10; fraction != 0 && digit != 0; digit /= 10) {
      out += static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string debug_text(const Duration& d) {
  if (d.secs > 0) return decimal(d.secs, d.nanos, kNanosPerSecond, "s");
  if (d.nanos >= 1'000'000) return decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 1'000'000, "ms");
  if (d.nanos >= 1'000) return decimal(d.nanos / 1'000, d.nanos % 1'000, 1'000, "\u00b5s");
  return decimal(d.nanos, 0, 1, "ns");
}

}  // namespace tolv::util
