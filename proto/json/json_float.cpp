/*
 * Writes doubles and floats as the shortest decimal text that reads back to the same value.
 * std::to_chars in scientific form with no precision supplies the shortest round-trip digits. The
 * code splits that text into a sign, the bare significant digits and a decimal exponent. It then
 * lays the digits out in plain notation for moderate magnitudes and in exponent notation for the
 * rest.
 */
#include "proto/json/json_float.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace tolv::proto_json {
namespace {

template <class Float>
void append_shortest(std::string& out, Float value) {
  // Zero goes out directly, and signbit keeps -0.0 apart from 0.0.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Shortest scientific text, for example 1.25e17 gives "1.25e+17" and 100.0 gives "1e+02".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  // kk is the count of digits before the decimal point in plain notation: "1e+02" gives kk 3 and k
  // 2, written as "100.0".
  const int kk = exponent + 1;  // position of the decimal point after the first digit
  const int k = kk - length;
  // Whole values with at most 16 integer digits: 1e15 is kk 16 and stays plain, 1e16 is kk 17 and
  // falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", kk - 1);
  }
}

}  // namespace

void append_shortest_double(std::string& out, double value) { append_shortest(out, value); }

void append_shortest_float(std::string& out, float value) { append_shortest(out, value); }

}  // namespace tolv::proto_json
