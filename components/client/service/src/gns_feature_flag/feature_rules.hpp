#pragma once

// The rules of a GrowthBook feature payload, checked once when the payload is
// accepted, and their evaluation for one key under a set of attributes.
//
//   auto rules = parse_feature_payload(std::move(payload));   // or an error text
//   FeatureEvaluation e = evaluate_feature_within(*rules, "packet-buffering", attributes);
//   bool on = !e.over_budget && e.value->is_bool() && e.value->get_bool();
//
// Conditions stay JSON and are read at evaluation time; everything else is typed
// here, so a rule of the wrong shape refuses the whole payload instead of
// surprising the evaluator later.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace tolv::gns_feature_flag {

// Allocates from a payload's storage, which it keeps alive: the rules parsed from a
// payload live beside its tree and count against the same bound. Default: the default
// resource.
template <class T>
class TreeAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  TreeAllocator() = default;
  explicit TreeAllocator(boost::json::storage_ptr storage) noexcept : storage_(std::move(storage)) {}
  // Implicit, as a rebind needs.
  template <class U>
  TreeAllocator(const TreeAllocator<U>& other) noexcept : storage_(other.storage()) {}  // NOLINT

  T* allocate(std::size_t n) { return static_cast<T*>(storage_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { storage_->deallocate(p, n * sizeof(T), alignof(T)); }
  [[nodiscard]] const boost::json::storage_ptr& storage() const noexcept { return storage_; }
  template <class U>
  bool operator==(const TreeAllocator<U>& other) const noexcept {
    return storage_.get() == other.storage().get();
  }

 private:
  boost::json::storage_ptr storage_;
};

using TreeString = std::basic_string<char, std::char_traits<char>, TreeAllocator<char>>;
template <class T>
using TreeVector = std::vector<T, TreeAllocator<T>>;

// Maps looked up by a text view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap =
    std::unordered_map<TreeString, T, TextHash, std::equal_to<>, TreeAllocator<std::pair<const TreeString, T>>>;
using SavedGroups = TextMap<boost::json::array>;

// The "$regex" patterns of one payload, compiled when an evaluation first needs one and
// kept for later evaluations (feature_eval.cpp).
struct PatternCache;
struct PatternCacheDeleter {
  void operator()(PatternCache* cache) const noexcept;
};
using PatternCachePtr = std::unique_ptr<PatternCache, PatternCacheDeleter>;
[[nodiscard]] PatternCachePtr new_pattern_cache();

inline constexpr std::string_view kUnsupportedPayload = "unsupported feature payload";
inline constexpr std::string_view kInvalidPayload = "invalid feature payload";

// [start, end) of the hash's unit interval.
struct BucketRange {
  double start = 0;
  double end = 0;
};

struct ParentCondition {
  TreeString id;
  boost::json::object condition;
  bool gate = false;
};

struct RuleFilter {
  TreeString attribute;  // empty: "id"
  TreeString seed;
  std::int64_t hash_version = 0;  // 0: 2
  TreeVector<BucketRange> ranges;
};

struct RuleNamespace {
  TreeString id;
  double start = 0;
  double end = 0;
};

struct FeatureRule {
  TreeVector<ParentCondition> parent_conditions;
  std::optional<boost::json::object> condition;
  std::optional<TreeVector<RuleFilter>> filters;
  // Present even when the member is null: a rule may force null.
  std::optional<boost::json::value> force;
  std::optional<double> coverage;
  std::optional<BucketRange> range;
  TreeString seed;
  TreeString hash_attribute;
  std::int64_t hash_version = 0;  // 0: 1
  TreeString key;
  std::optional<boost::json::array> variations;
  std::optional<TreeVector<double>> weights;
  std::optional<RuleNamespace> namespace_;
  std::optional<TreeVector<BucketRange>> ranges;
  // Per variation, from "meta": an assignment to it leaves the rule to the next one.
  std::vector<bool, TreeAllocator<bool>> passthrough;
};

struct FeatureDefinition {
  boost::json::value default_value;  // null when absent
  TreeVector<FeatureRule> rules;
};

// Move-only: the pattern cache refers to texts of this payload's tree. Evaluations of one
// rules set take turns on its pattern cache.
struct FeatureRules {
  TextMap<FeatureDefinition> features;
  SavedGroups saved_groups;
  TextMap<std::int64_t> forced_variations;
  PatternCachePtr patterns = new_pattern_cache();
};

// The memory one payload's tree may hold from its decoding on, the rules parsed from it
// included. A real payload's tree takes about four times its text, so texts up to about
// 2 MB fit; 4 MiB of tiny values would take some 60 MB.
inline constexpr std::size_t kMaxPayloadTreeBytes = std::size_t{8} << 20;

// A "$regex" pattern is compiled with this much memory for its programs and their match
// caches (RE2's max_mem); a pattern that needs more is refused by RE2 and its condition
// is false, as for a pattern RE2 cannot read.
inline constexpr std::int64_t kPatternMaxMem = std::int64_t{64} << 10;
// The compiled patterns one payload holds at once, each counted at what RE2 holds for it
// at most (programs and match caches up to about 1.3 times kPatternMaxMem, and its parse
// tree); an evaluation that needs more is over budget.
inline constexpr std::size_t kMaxCompiledPatternBytes = std::size_t{16} << 20;

// Storage for one payload's tree, to decode it into and keep it in the rules: past
// `limit` live bytes an allocation throws std::bad_alloc, which refuses the payload.
[[nodiscard]] boost::json::storage_ptr bounded_payload_storage(std::size_t limit = kMaxPayloadTreeBytes);

// The error is one of the two texts below. Refuses encrypted payloads and those without a "features" object
// (kUnsupportedPayload), and members of the wrong type or rules that do not fit in the
// tree's storage (kInvalidPayload). The rules take the payload's values over instead of
// copying them, and are allocated from its storage. Patterns are not compiled here.
[[nodiscard]] std::expected<FeatureRules, std::string_view> parse_feature_payload(boost::json::value payload);

inline constexpr std::size_t kMaxPrerequisiteDepth = 64;
// The work one evaluation may do, in steps of about 10 ns of the optimised build
// whatever the work, each charged before it is done: steps per feature (and each feature
// under evaluation it is compared with), rule, parent condition, condition node, list
// element, version part and part of a path, per 4 bytes of a text built, 8 bytes scanned or
// hashed and 256 bytes compared (texts and versions are compared in place, up to their
// first difference; member names as the object looks them up), and for a "$regex" its
// compile (at its first use in the evaluation) and its matches, charged by what RE2
// does for them (feature_eval.cpp). A payload without patterns takes a few thousand,
// one of 50 ordinary patterns about 400,000; the budget keeps the worst payload within
// tens of milliseconds.
inline constexpr std::size_t kEvaluationStepBudget = 1'000'000;

struct FeatureEvaluation {
  // Read in place: a value held by the rules (valid while they are) or a JSON null, the
  // value over budget too.
  const boost::json::value* value = nullptr;
  bool over_budget = false;
  std::size_t steps = 0;  // spent, up to the budget
};

// The feature's value for `attributes` (an object): null for an unknown feature, for a
// prerequisite chain that comes back to a feature under evaluation or nests
// deeper than kMaxPrerequisiteDepth, and for a failed gate. A prerequisite is
// evaluated once however many rules name it. Over budget when the steps run out, the
// patterns it needs exceed kMaxCompiledPatternBytes, or the evaluation throws.
[[nodiscard]] FeatureEvaluation evaluate_feature_within(const FeatureRules& rules, std::string_view key,
                                                        const boost::json::value& attributes,
                                                        std::size_t steps = kEvaluationStepBudget);
// The value alone, as a copy of its own; null when over budget.
[[nodiscard]] boost::json::value evaluate_feature(const FeatureRules& rules, std::string_view key,
                                                  const boost::json::value& attributes);

// ---- pieces with rules of their own, for the tables ------------------------

// A JSON number of any of the three kinds as a double; none for other values.
// Inline: the evaluator's comparisons call it for every element they look at.
[[nodiscard]] inline std::optional<double> json_number(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// FNV-1a, 32 bits, over the UTF-16 code units of `text` (as the published SDKs hash).
[[nodiscard]] std::uint32_t fnv1a32(std::string_view text);
// The bucket of `value` in [0, 1): version 1 and 2; none for other versions.
[[nodiscard]] std::optional<double> bucket_hash(std::string_view seed, std::string_view value, std::int64_t version);
// Version text that compares in byte order: "v1.2.3-rc.1+b" -> "    1-    2-    3-rc-    1".
// The "$v..." operators compare these forms part by part without building them.
[[nodiscard]] std::string padded_version_string(std::string_view version);
// Whether `condition` holds for `object`, within the step budget and with the pattern
// limits of an evaluation; a pattern RE2 refuses fails its condition.
[[nodiscard]] bool evaluate_condition(const boost::json::value& object, const boost::json::object& condition,
                                      const SavedGroups& saved_groups);
// Equal weights unless `weights` has one per variation summing to 1 (within 0.01).
[[nodiscard]] std::vector<BucketRange> bucket_ranges(std::size_t variations, double coverage,
                                                     std::span<const double> weights);

}  // namespace tolv::gns_feature_flag
