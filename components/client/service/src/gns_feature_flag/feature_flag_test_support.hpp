#pragma once
// Tests and benchmarks only: whole files read and written as bytes, and hostile payloads.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

// Five gates that open only through one another (gate-0 needs gate-1 ... gate-4), the last
// on `last_condition`; each a feature of a payload's "features" object, a comma after each.
inline std::string gate_chain(std::string_view last_condition) {
  std::string out;
  for (int g = 0; g < 5; ++g) {
    out += "\"gate-" + std::to_string(g) + R"(":{"defaultValue":"closed","rules":[)";
    if (g < 4) {
      out += R"({"parentConditions":[{"id":"gate-)" + std::to_string(g + 1) +
             R"(","condition":{"value":{"$in":["open","ajar"]}}}],"force":"open"}]},)";
    } else {
      out += R"({"condition":)" + std::string(last_condition) + R"(,"force":"open"}]},)";
    }
  }
  return out;
}

// "cs2-gns-wire-stats" with `rules` rules, each under a parent condition on one of five
// gates that open only through one another (gate-0 needs gate-1 ... gate-4), each
// matching one of `patterns` ordinary patterns: rule r pattern r % patterns, against the
// attribute "app" in the first half and "id" in the second. Only the last rule matches
// (the last pattern, against an id "user-<digits>"), so all are read: the flag is on.
inline std::string ordinary_patterns_payload(int patterns = 50, int rules = 100) {
  std::string out = R"({"features":{)";
  out += gate_chain(R"({"app":"tolv-service"})");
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

// A JSON array of `n` zeros.
inline std::string zeros_array(int n) {
  std::string out = "[0";
  for (int i = 1; i < n; ++i) out += ",0";
  return out + "]";
}

// "cs2-gns-wire-stats" whose default is an array of `n` zeros: a value as large as the
// payload's tree.
inline std::string zeros_payload(int n) {
  return R"({"features":{"cs2-gns-wire-stats":{"defaultValue":)" + zeros_array(n) + "}}}";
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

// "cs2-gns-wire-stats" after `rules` rules, rule i under the parent condition
// `condition(i)` on "p", whose value is `value` (JSON texts): one value read by every rule.
inline std::string prerequisite_rules_payload(std::string_view value, int rules,
                                              const std::function<std::string(int)>& condition) {
  std::string out = R"({"features":{"p":{"defaultValue":)" + std::string(value) +
                    R"(},"cs2-gns-wire-stats":{"defaultValue":false,"rules":[)";
  for (int i = 0; i < rules; ++i) {
    out += std::string(i > 0 ? "," : "") + R"({"parentConditions":[{"id":"p","condition":)" + condition(i) +
           R"(}],"force":true})";
  }
  return out + "]}}}";
}

// A version text of `parts` parts "1.1.1...", its last part `last`.
inline std::string long_version(int parts, int last = 1) {
  std::string out;
  for (int i = 1; i < parts; ++i) out += "1.";
  return out + std::to_string(last);
}

// A JSON array of `count` texts of `bytes` bytes "xx...x".
inline std::string long_texts_array(int count, std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += std::string(i > 0 ? ",\"" : "\"") + std::string(bytes, 'x') + "\"";
  return out + "]";
}

// A JSON array of `count` objects, each of `members` members whose names are `name_bytes`
// bytes long and differ only in their last four.
inline std::string long_names_objects(int count, int members, std::size_t name_bytes) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    out += i > 0 ? ",{" : "{";
    for (int m = 0; m < members; ++m) {
      char tail[16];
      std::snprintf(tail, sizeof tail, "%04d", m);
      out += std::string(m > 0 ? ",\"" : "\"") + std::string(name_bytes - 4, 'n') + tail + "\":1";
    }
    out += "}";
  }
  return out + "]";
}

// `leaf` nested `depth` deep in objects {"a":...} or in arrays [...]; nested_path(depth,
// arrays) reaches it ("a.a...a" or "0.0...0").
inline std::string nested_value(int depth, bool arrays, std::string_view leaf = "1") {
  std::string out;
  for (int d = 0; d < depth; ++d) out += arrays ? "[" : R"({"a":)";
  out += leaf;
  out.append(static_cast<std::size_t>(depth), arrays ? ']' : '}');
  return out;
}
// A JSON array of `count` such values of 1.
inline std::string nested_values_array(int count, int depth, bool arrays) {
  const std::string one = nested_value(depth, arrays);
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + one;
  return out + "]";
}
inline std::string nested_path(int depth, bool arrays) {
  std::string out;
  for (int d = 0; d < depth; ++d) out += d > 0 ? (arrays ? ".0" : ".a") : (arrays ? "0" : "a");
  return out;
}

// `item` `n` times, joined by ",".
inline std::string joined(std::string_view item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) (out += i > 0 ? "," : "") += item;
  return out;
}

// An operator object of `n` operators no evaluator knows: {"$00000":0,"$00001":0,...}.
inline std::string unknown_operators(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "\"$%05d\":0", i);
    out += (i > 0 ? "," : "") + std::string(name);
  }
  return out + "}";
}

// "cs2-gns-wire-stats" under `n` empty parent conditions on one feature: on.
inline std::string empty_parents_payload(int n) {
  return R"({"features":{"p":{"defaultValue":1},"cs2-gns-wire-stats":{"rules":[{"parentConditions":[)" +
         joined(R"({"id":"p","condition":{}})", n) + R"(],"force":true}]}}})";
}

// "cs2-gns-wire-stats" atop a chain of `depth` features, each under a parent condition
// on the next; the last under `leaves` parent conditions, each on a feature of its own.
// Every condition is empty and holds: the flag is on once each leaf was looked for among
// the features under evaluation. Names of one length, so each comparison reads them.
inline std::string deep_prerequisites_payload(int depth, int leaves) {
  const auto name = [](char kind, int i) {
    char out[16];
    std::snprintf(out, sizeof out, "%c%05d", kind, i);
    return std::string(out);
  };
  const auto parent = [](const std::string& id) { return R"({"id":")" + id + R"(","condition":{}})"; };
  std::string out = R"({"features":{)";
  for (int i = 0; i < depth; ++i) {
    out += "\"" + (i == 0 ? std::string("cs2-gns-wire-stats") : name('c', i)) + R"(":{"rules":[{"parentConditions":[)";
    if (i + 1 < depth) {
      out += parent(name('c', i + 1));
    } else {
      for (int l = 0; l < leaves; ++l) out += (l > 0 ? "," : "") + parent(name('l', l));
    }
    out += R"(],"force":true}]},)";
  }
  for (int l = 0; l < leaves; ++l) out += (l > 0 ? ",\"" : "\"") + name('l', l) + "\":{}";
  return out + "}}";
}

// Patterns as a server's rules use them: `n` distinct ones of 8 to 293 bytes built of
// ordinary pieces, `folded` "(?i:Region)" groups among them (more in the longer ones).
// None matches "tolv-service" nor an id "user-<digits>" but the last, which matches the id.
inline std::vector<std::string> realistic_patterns(int n = 65, int folded = 83) {
  static const char* const kFiller[] = {
      "-",           R"((?:alpha|beta))", "[a-z]{2,4}", R"(\d{2,3})",  "_",         "(?:eu|us|ap)",
      "[0-9a-f]{8}", R"(\.)",             "(?:prod|dev|test)", "[A-Z]{2}", "build",  "[_.-]",
      "(?:x86|arm64)", "v[0-9]+",         "(?:stable|canary)", R"(\w{3,8})", "/",    "[0-9]{4}",
      "(?:win|mac|linux)", "-rc[0-9]?",   "[a-z]+",     "(?:one|two)", "="};
  const std::string kFolded = "(?i:Region)";
  const auto filler_count = static_cast<int>(std::size(kFiller));
  std::vector<int> lengths;
  int total = 0;
  for (int i = 0; i + 1 < n; ++i) total += lengths.emplace_back(8 + 290 * i / (n - 1));
  std::vector<std::string> out;
  int cumulative = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const int before = (folded - 1) * cumulative / total;
    cumulative += lengths[static_cast<std::size_t>(i)];
    const int groups = (folded - 1) * cumulative / total - before;
    char head[16];
    std::snprintf(head, sizeof head, "^r%02d", i);
    auto room = lengths[static_cast<std::size_t>(i)] - static_cast<int>(std::string_view(head).size()) - 1 -
                static_cast<int>(kFolded.size()) * groups;
    std::vector<std::string> pieces;
    for (int k = i * 7; static_cast<int>(std::string_view(kFiller[k % filler_count]).size()) <= room; ++k) {
      room -= static_cast<int>(pieces.emplace_back(kFiller[k % filler_count]).size());
    }
    pieces.emplace_back(static_cast<std::size_t>(room), 'x');
    for (int g = 0; g < groups; ++g) {
      const auto at = static_cast<std::ptrdiff_t>((g + 1) * static_cast<int>(pieces.size()) / (groups + 1) + g);
      pieces.insert(pieces.begin() + at, kFolded);
    }
    std::string pattern = head;
    for (const auto& piece : pieces) pattern += piece;
    out.push_back(pattern + "$");
  }
  out.emplace_back(R"(^(?:user|(?i:Region)-[a-z]{2,4})-\d+$)");
  return out;
}

// A realistic payload of about 24.5 KB: seven features, "cs2-gns-wire-stats" with a rule
// per realistic pattern under a chain of five parent flags, against "app" or the id, and
// "$in" and "$inGroup" rules among them; groups of `ids` ids. Only the last rule matches:
// the flag is on after every pattern was read. "packet-buffering" is on.
inline std::string realistic_payload(int ids = 170) {
  std::string out = R"({"features":{)";
  out += gate_chain(R"({"app":"tolv-service","deployment_env":{"$in":["dev","prod"]}})");
  out += R"("cs2-gns-wire-stats":{"defaultValue":false,"rules":[)";
  const auto patterns = realistic_patterns();
  bool first = true;
  const auto rule = [&](const std::string& text) {
    out += (first ? "" : ",") + text;
    first = false;
  };
  for (std::size_t r = 0; r < patterns.size(); ++r) {
    if (r % 8 == 7) {
      std::string ids_in = R"({"condition":{"id":{"$in":[)";
      for (std::size_t k = 0; k < 12; ++k) ids_in += (k > 0 ? ",\"staff-" : "\"staff-") + std::to_string(r * 100 + k) + "\"";
      rule(ids_in + R"(]}},"force":true})");
    }
    if (r % 16 == 3) rule(R"({"condition":{"id":{"$inGroup":"beta-)" + std::to_string(r % 2) + R"("}},"force":true})");
    std::string matching = R"({"parentConditions":[{"id":"gate-)" + std::to_string(r % 5) +
                           R"(","condition":{"value":"open"}}],"condition":{")" + (r % 2 != 0 ? "app" : "id") +
                           R"(":{"$regex":)";
    proto_json::append_json_string(matching, patterns[r]);
    rule(matching + R"(}},"force":true})");
  }
  out += R"(]},"packet-buffering":{"defaultValue":true,"rules":[)"
         R"({"parentConditions":[{"id":"gate-0","condition":{"value":"closed"}}],"force":false},)"
         R"({"condition":{"id":{"$inGroup":"beta-1"}},"force":false}]}},"savedGroups":{)";
  for (int g = 0; g < 2; ++g) {
    out += std::string(g > 0 ? "," : "") + "\"beta-" + std::to_string(g) + "\":[";
    for (int k = 0; k < ids; ++k) out += (k > 0 ? ",\"tester-" : "\"tester-") + std::to_string(g * 1000 + k) + "\"";
    out += "]";
  }
  return out + "}}";
}

}  // namespace tolv::gns_feature_flag::test
