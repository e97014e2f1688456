#pragma once
// Tests and benchmarks only: whole files read and written as bytes, and hostile payloads.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tolv::gns_feature_flag::test {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first.
inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// "cs2-gns-wire-stats" names d0 twice in its parent conditions, every dK names d(K+1)
// twice, and d<levels> is on: 2^levels paths for an evaluator that does not remember.
inline std::string diamond_payload(int levels) {
  std::string out = R"({"features":{)";
  const auto feature = [&](const std::string& key, const std::string& parent) {
    const std::string condition = R"({"id":")" + parent + R"(","condition":{"value":true}})";
    out += "\"" + key + R"(":{"defaultValue":false,"rules":[{"parentConditions":[)" + condition + "," + condition +
           R"(],"force":true}]},)";
  };
  feature("cs2-gns-wire-stats", "d0");
  for (int k = 0; k < levels; ++k) feature("d" + std::to_string(k), "d" + std::to_string(k + 1));
  out += "\"d" + std::to_string(levels) + R"(":{"defaultValue":true}}})";
  return out;
}

// "cs2-gns-wire-stats" asks whether a prerequisite's 3,000 values hold 3,000 others:
// nine million comparisons, past the step budget.
inline std::string over_budget_payload() {
  std::string values;
  std::string wanted;
  for (int i = 0; i < 3'000; ++i) {
    values += (i > 0 ? "," : "") + std::to_string(i);
    wanted += (i > 0 ? "," : "") + std::to_string(2'999 - i);
  }
  return R"({"features":{"p":{"defaultValue":[)" + values +
         R"(]},"cs2-gns-wire-stats":{"rules":[{"parentConditions":[{"id":"p","condition":{"value":{"$all":[)" + wanted +
         R"(]}}}],"force":true}]}}})";
}

// Payloads that set costs of their own, as a server could send them.

// "cs2-gns-wire-stats" is on when the id matches one of `n` distinct patterns
// ".{1000}0", ".{1000}1", ...
inline std::string many_patterns_payload(int n) {
  std::string out = R"({"features":{"cs2-gns-wire-stats":{"defaultValue":false,"rules":[{"condition":{"$or":[)";
  for (int i = 0; i < n; ++i) {
    out += (i > 0 ? "," : "") + std::string(R"({"id":{"$regex":".{1000})") + std::to_string(i) + "\"}}";
  }
  return out + R"(]},"force":true}]}}})";
}

// "packet-buffering" on when attribute "a" holds 400 letters: one pattern "\pL{400}", or
// `n` distinct ones ("\pL{400}0", ...).
inline std::string letter_patterns_payload(int n) {
  if (n == 1) {
    return R"({"features":{"packet-buffering":{"rules":[{"condition":{"a":{"$regex":"\\pL{400}"}},"force":true}]}}})";
  }
  std::string out = R"({"features":{"packet-buffering":{"rules":[{"condition":{"$or":[)";
  for (int i = 0; i < n; ++i) {
    out += (i > 0 ? "," : "") + std::string(R"({"a":{"$regex":"\\pL{400})") + std::to_string(i) + "\"}}";
  }
  return out + R"(]},"force":true}]}}})";
}

// 60 rules of "packet-buffering" match "(a|b)*a(a|b){20}c" against the value of "p",
// 16,384 bytes of a and b: a pattern whose automaton has 2^21 states.
inline std::string backtracking_payload() {
  std::string text;
  for (int i = 0; i < 16'384; ++i) text += (i * 7919) % 3 == 0 ? 'a' : 'b';
  std::string out = R"({"features":{"p":{"defaultValue":")" + text + R"("},"packet-buffering":{"rules":[)";
  for (int i = 0; i < 60; ++i) {
    out += std::string(i > 0 ? "," : "") +
           R"({"parentConditions":[{"id":"p","condition":{"value":{"$regex":"(a|b)*a(a|b){20}c"}}}],"force":true})";
  }
  return out + "]}}}";
}

// A feature whose key is `key_bytes` long, with `rules` rules of a tiny coverage (each
// hashes the key), is a prerequisite of "packet-buffering".
inline std::string long_key_payload(std::size_t key_bytes, int rules) {
  const std::string key(key_bytes, 'k');
  std::string out = R"({"features":{")" + key + R"(":{"defaultValue":1,"rules":[)";
  for (int i = 0; i < rules; ++i) out += std::string(i > 0 ? "," : "") + R"({"force":1,"coverage":1e-9})";
  return out + R"(]},"packet-buffering":{"rules":[{"parentConditions":[{"id":")" + key +
         R"(","condition":{"value":1}}],"force":true}]}}})";
}

// "packet-buffering" on by default, after `rules` empty rules.
inline std::string empty_rules_payload(int rules) {
  std::string out = R"({"features":{"packet-buffering":{"defaultValue":true,"rules":[)";
  for (int i = 0; i < rules; ++i) out += i > 0 ? ",{}" : "{}";
  return out + "]}}}";
}

}  // namespace tolv::gns_feature_flag::test
