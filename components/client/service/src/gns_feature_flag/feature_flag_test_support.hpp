#pragma once
// Tests and benchmarks only: whole files read and written as bytes, and hostile payloads.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "proto/json/json_writer.hpp"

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

// `rules` rules of "packet-buffering" match "(a|b)*a(a|b){<repeat>}c" against the value
// of "p", `bytes` of a and b: a pattern whose automaton has 2^(repeat+1) states, more than
// its memory holds.
inline std::string backtracking_payload(int repeat = 20, int bytes = 16'384, int rules = 60) {
  std::string text;
  for (int i = 0; i < bytes; ++i) text += (i * 7919) % 3 == 0 ? 'a' : 'b';
  std::string out = R"({"features":{"p":{"defaultValue":")" + text + R"("},"packet-buffering":{"rules":[)";
  for (int i = 0; i < rules; ++i) {
    out += std::string(i > 0 ? "," : "") + R"({"parentConditions":[{"id":"p","condition":{"value":{"$regex":"(a|b)*a(a|b){)" +
           std::to_string(repeat) + R"(}c"}}}],"force":true})";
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

// Ordinary patterns, as a server's rules use them: `n` distinct ones of 20 to 300 bytes
// in five shapes (anchors, alternatives, classes, short counted repetitions, a "?",
// case folding). None matches "tolv-service" nor an id "user-<digits>" but the last,
// which matches the id.
inline std::string ordinary_pattern(int i, int n) {
  char index[8];
  std::snprintf(index, sizeof index, "%03d", i % 1000);
  const std::size_t length = n > 1 ? 20 + static_cast<std::size_t>(280 * i / (n - 1)) : 20;
  std::string head;
  std::string tail;
  if (i == n - 1) {
    head = "^(?:user|acct-" + std::string(index) + "-";
    tail = ")-[0-9]+$";
  } else {
    switch (i % 5) {
      case 0:
        head = "^acct-" + std::string(index) + "-";
        tail = "$";
        break;
      case 1:
        head = "^(?:team|org|unit)-" + std::string(index) + "-[a-z0-9]{4,12}-";
        tail = R"(@(?:mail|corp)\.example\.(?:com|net)$)";
        break;
      case 2:
        head = "^[A-Z]{2}-" + std::string(index) + R"(-\d{3,6}(?:-[a-f0-9]{8})?-)";
        break;
      case 3:
        head = "(?i)^guest-" + std::string(index) + "-";
        tail = "[_.-][a-z]+$";
        break;
      default:
        head = R"(^svc\.)" + std::string(index) + R"(\.)";
        tail = R"(\.(?:eu|us|ap)-[a-z]+-[0-9]$)";
        break;
    }
  }
  std::string padding;
  for (std::size_t k = 0; head.size() + padding.size() + tail.size() < length; ++k) {
    padding += "abcdefghijklmnopqrstuvwxyz0123456789"[k % 36];
  }
  return head + padding + tail;
}

// "cs2-gns-wire-stats" with `rules` rules, each under a parent condition on one of five
// gates that open only through one another (gate-0 needs gate-1 ... gate-4), each
// matching one of `patterns` ordinary patterns: rule r pattern r % patterns, against the
// attribute "app" in the first half and "id" in the second. Only the last rule matches
// (the last pattern, against an id "user-<digits>"), so all are read: the flag is on.
inline std::string ordinary_patterns_payload(int patterns = 50, int rules = 100) {
  std::string out = R"({"features":{)";
  for (int g = 0; g < 5; ++g) {
    out += "\"gate-" + std::to_string(g) + R"(":{"defaultValue":"closed","rules":[)";
    if (g < 4) {
      out += R"({"parentConditions":[{"id":"gate-)" + std::to_string(g + 1) +
             R"(","condition":{"value":{"$in":["open","ajar"]}}}],"force":"open"}]},)";
    } else {
      out += R"({"condition":{"app":"tolv-service"},"force":"open"}]},)";
    }
  }
  out += R"("cs2-gns-wire-stats":{"defaultValue":false,"rules":[)";
  for (int r = 0; r < rules; ++r) {
    const char* attribute = r < rules / 2 ? "app" : "id";
    out += std::string(r > 0 ? "," : "") + R"({"parentConditions":[{"id":"gate-)" + std::to_string(r % 5) +
           R"(","condition":{"value":"open"}}],"condition":{")" + attribute + R"(":{"$regex":)";
    proto_json::append_json_string(out, ordinary_pattern(r % patterns, patterns));
    out += R"(}},"force":true})";
  }
  return out + "]}}}";
}

// "cs2-gns-wire-stats" on when the id matches one of `n` distinct patterns `shape`, its
// "#" replaced by the pattern's number (JSON text: backslashes doubled).
inline std::string distinct_patterns_payload(int n, std::string_view shape) {
  std::string out = R"({"features":{"cs2-gns-wire-stats":{"defaultValue":false,"rules":[{"condition":{"$or":[)";
  for (int i = 0; i < n; ++i) {
    std::string pattern(shape);
    pattern.replace(pattern.find('#'), 1, std::to_string(i));
    out += std::string(i > 0 ? "," : "") + R"({"id":{"$regex":")" + pattern + "\"}}";
  }
  return out + R"(]},"force":true}]}}})";
}

// "cs2-gns-wire-stats" whose default is an array of `n` zeros: a value as large as the
// payload's tree.
inline std::string zeros_payload(int n) {
  std::string out = R"({"features":{"cs2-gns-wire-stats":{"defaultValue":[0)";
  for (int i = 1; i < n; ++i) out += ",0";
  return out + "]}}}";
}

// Eight texts of `bytes` bytes as a prerequisite's value, looked up by `rules` rules in
// a saved group of eight others of 100,000 bytes: all share their first 99,992 bytes, so
// each lookup reads 6.4 MB when the lengths are equal.
inline std::string long_texts_payload(int rules = 4'000, int bytes = 100'000) {
  const auto texts = [](char kind, int length) {
    std::string list;
    for (int i = 0; i < 8; ++i) {
      list += std::string(i > 0 ? ",\"" : "\"") + std::string(static_cast<std::size_t>(length) - 8, 'x') + kind + "-" +
              std::to_string(100'000 + i) + "\"";
    }
    return list;
  };
  std::string out = R"({"savedGroups":{"g":[)" + texts('g', 100'000) + R"(]},"features":{"p":{"defaultValue":[)" +
                    texts('v', bytes) + R"(]},"cs2-gns-wire-stats":{"rules":[)";
  for (int i = 0; i < rules; ++i) {
    out += std::string(i > 0 ? "," : "") +
           R"({"parentConditions":[{"id":"p","condition":{"value":{"$inGroup":"g"}}}],"force":true})";
  }
  return out + "]}}}";
}

// "packet-buffering" after `rules` rules whose condition on the id fails.
inline std::string failing_rules_payload(int rules) {
  std::string out = R"({"features":{"packet-buffering":{"defaultValue":true,"rules":[)";
  for (int i = 0; i < rules; ++i) out += std::string(i > 0 ? "," : "") + R"({"condition":{"id":"u"},"force":false})";
  return out + "]}}}";
}

}  // namespace tolv::gns_feature_flag::test
