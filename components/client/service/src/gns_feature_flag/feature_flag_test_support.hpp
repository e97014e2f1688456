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

}  // namespace tolv::gns_feature_flag::test
