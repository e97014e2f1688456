#pragma once

// The rules of a GrowthBook feature payload, checked once when the payload is
// accepted, and their evaluation for one key under a set of attributes.
//
//   auto rules = parse_feature_payload(std::move(payload));   // or an error text
//   boost::json::value v = evaluate_feature(*rules, "packet-buffering", attributes);
//
// Conditions stay JSON and are read at evaluation time; everything else is typed
// here, so a rule of the wrong shape refuses the whole payload instead of
// surprising the evaluator later.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace re2 {
class RE2;
}

namespace tolv::gns_feature_flag {

// Maps looked up by a text view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using SavedGroups = TextMap<boost::json::array>;
// Every "$regex" pattern of the rules, compiled once; null for one that RE2 refuses.
using RegexPatterns = TextMap<std::shared_ptr<const re2::RE2>>;

inline constexpr std::string_view kUnsupportedPayload = "unsupported feature payload";
inline constexpr std::string_view kInvalidPayload = "invalid feature payload";

// [start, end) of the hash's unit interval.
struct BucketRange {
  double start = 0;
  double end = 0;
};

struct ParentCondition {
  std::string id;
  boost::json::object condition;
  bool gate = false;
};

struct RuleFilter {
  std::string attribute;  // empty: "id"
  std::string seed;
  std::int64_t hash_version = 0;  // 0: 2
  std::vector<BucketRange> ranges;
};

struct RuleNamespace {
  std::string id;
  double start = 0;
  double end = 0;
};

struct FeatureRule {
  std::vector<ParentCondition> parent_conditions;
  std::optional<boost::json::object> condition;
  std::optional<std::vector<RuleFilter>> filters;
  // Present even when the member is null: a rule may force null.
  std::optional<boost::json::value> force;
  std::optional<double> coverage;
  std::optional<BucketRange> range;
  std::string seed;
  std::string hash_attribute;
  std::int64_t hash_version = 0;  // 0: 1
  std::string key;
  std::optional<boost::json::array> variations;
  std::optional<std::vector<double>> weights;
  std::optional<RuleNamespace> namespace_;
  std::optional<std::vector<BucketRange>> ranges;
  // Per variation, from "meta": an assignment to it leaves the rule to the next one.
  std::vector<bool> passthrough;
};

struct FeatureDefinition {
  boost::json::value default_value;  // null when absent
  std::vector<FeatureRule> rules;
};

struct FeatureRules {
  TextMap<FeatureDefinition> features;
  SavedGroups saved_groups;
  TextMap<std::int64_t> forced_variations;
  RegexPatterns patterns;
};

// The memory one payload's tree may hold from its decoding on. A real payload's tree
// takes about four times its text, so texts up to about 2 MB fit; 4 MiB of tiny values
// would take some 60 MB.
inline constexpr std::size_t kMaxPayloadTreeBytes = std::size_t{8} << 20;

// Storage for one payload's tree, to decode it into and keep it in the rules: past
// `limit` live bytes an allocation throws std::bad_alloc, which refuses the payload.
[[nodiscard]] boost::json::storage_ptr bounded_payload_storage(std::size_t limit = kMaxPayloadTreeBytes);

// The error is one of the two texts below. Refuses encrypted payloads and those without a "features" object
// (kUnsupportedPayload), and members of the wrong type (kInvalidPayload). The rules take
// the payload's values over, with their storage, instead of copying them.
[[nodiscard]] std::expected<FeatureRules, std::string_view> parse_feature_payload(boost::json::value payload);

inline constexpr std::size_t kMaxPrerequisiteDepth = 64;
// The work one evaluation may do: a step per feature, rule, condition node, list
// element and 64 bytes of text looked at. Real payloads take a few hundred; the
// budget keeps the worst payload within tens of milliseconds.
inline constexpr std::size_t kEvaluationStepBudget = 1'000'000;

struct FeatureEvaluation {
  boost::json::value value;  // null when over budget
  bool over_budget = false;
};

// The feature's value for `attributes` (an object): null for an unknown feature, for a
// prerequisite chain that comes back to a feature under evaluation or nests
// deeper than kMaxPrerequisiteDepth, and for a failed gate. A prerequisite is
// evaluated once however many rules name it.
[[nodiscard]] FeatureEvaluation evaluate_feature_within(const FeatureRules& rules, std::string_view key,
                                                        const boost::json::value& attributes,
                                                        std::size_t steps = kEvaluationStepBudget);
// The value alone; null when over budget.
[[nodiscard]] boost::json::value evaluate_feature(const FeatureRules& rules, std::string_view key,
                                                  const boost::json::value& attributes);

// ---- pieces with rules of their own, for the tables ------------------------

// A JSON number of any of the three kinds as a double; none for other values.
[[nodiscard]] std::optional<double> json_number(const boost::json::value& v);

// FNV-1a, 32 bits, over the UTF-16 code units of `text` (as the published SDKs hash).
[[nodiscard]] std::uint32_t fnv1a32(std::string_view text);
// The bucket of `value` in [0, 1): version 1 and 2; none for other versions.
[[nodiscard]] std::optional<double> bucket_hash(std::string_view seed, std::string_view value, std::int64_t version);
// Version text that compares in byte order: "v1.2.3-rc.1+b" -> "    1-    2-    3-rc-    1".
[[nodiscard]] std::string padded_version_string(std::string_view version);
// Whether `condition` holds for `object`; a pattern RE2 refuses fails its condition.
[[nodiscard]] bool evaluate_condition(const boost::json::value& object, const boost::json::object& condition,
                                      const SavedGroups& saved_groups);
// Equal weights unless `weights` has one per variation summing to 1 (within 0.01).
[[nodiscard]] std::vector<BucketRange> bucket_ranges(std::size_t variations, double coverage,
                                                     const std::optional<std::vector<double>>& weights);

}  // namespace tolv::gns_feature_flag
