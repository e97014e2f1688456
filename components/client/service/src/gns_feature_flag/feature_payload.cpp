#include <cmath>
#include <utility>

#include <re2/re2.h>

#include "gns_feature_flag/feature_rules.hpp"

namespace tolv::gns_feature_flag {

namespace json = boost::json;

namespace {

// A member of the wrong type; the payload is refused as a whole.
struct Invalid {};

// A member that is absent or null counts as absent, as the published SDK types read it.
const json::value* member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::string string_member(const json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return {};
  if (!v->is_string()) throw Invalid{};
  return std::string(v->get_string());
}

std::optional<double> number_member(const json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return std::nullopt;
  auto n = json_number(*v);
  if (!n) throw Invalid{};
  return n;
}

std::int64_t version_member(const json::object& o, std::string_view name) {
  const auto n = number_member(o, name);
  if (!n) return 0;
  const json::value& v = o.at(name);
  if (v.is_int64()) return v.get_int64();
  // A double is converted only inside int64's range, where the conversion is defined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!v.is_double() || !(*n >= -kLimit && *n < kLimit) || *n != std::trunc(*n)) throw Invalid{};
  return static_cast<std::int64_t>(*n);
}

const json::object* object_member(const json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) throw Invalid{};
  return &v->get_object();
}

const json::array* array_member(const json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) throw Invalid{};
  return &v->get_array();
}

const json::object& as_object(const json::value& v) {
  if (!v.is_object()) throw Invalid{};
  return v.get_object();
}

BucketRange read_range(const json::value& v) {
  if (!v.is_array() || v.get_array().size() != 2) throw Invalid{};
  const auto start = json_number(v.get_array()[0]);
  const auto end = json_number(v.get_array()[1]);
  if (!start || !end) throw Invalid{};
  return {*start, *end};
}

std::vector<BucketRange> read_ranges(const json::array& a) {
  std::vector<BucketRange> out;
  out.reserve(a.size());
  for (const auto& r : a) out.push_back(read_range(r));
  return out;
}

ParentCondition read_parent(const json::value& v) {
  const auto& o = as_object(v);
  ParentCondition p;
  const auto* id = member(o, "id");
  if (id == nullptr || !id->is_string()) throw Invalid{};
  p.id = std::string(id->get_string());
  const auto* condition = object_member(o, "condition");
  if (condition == nullptr) throw Invalid{};
  p.condition = *condition;
  if (const auto* gate = member(o, "gate")) {
    if (!gate->is_bool()) throw Invalid{};
    p.gate = gate->get_bool();
  }
  return p;
}

RuleFilter read_filter(const json::value& v) {
  const auto& o = as_object(v);
  RuleFilter f;
  f.attribute = string_member(o, "attribute");
  f.seed = string_member(o, "seed");
  f.hash_version = version_member(o, "hashVersion");
  const auto* ranges = array_member(o, "ranges");
  if (ranges == nullptr) throw Invalid{};
  f.ranges = read_ranges(*ranges);
  return f;
}

FeatureRule read_rule(const json::value& v) {
  const auto& o = as_object(v);
  FeatureRule r;
  if (const auto* parents = array_member(o, "parentConditions")) {
    for (const auto& p : *parents) r.parent_conditions.push_back(read_parent(p));
  }
  if (const auto* condition = object_member(o, "condition")) r.condition = *condition;
  if (const auto* filters = array_member(o, "filters")) {
    r.filters.emplace();
    for (const auto& f : *filters) r.filters->push_back(read_filter(f));
  }
  if (const auto* force = o.if_contains("force")) r.force = *force;
  r.coverage = number_member(o, "coverage");
  if (const auto* range = member(o, "range")) r.range = read_range(*range);
  r.seed = string_member(o, "seed");
  r.hash_attribute = string_member(o, "hashAttribute");
  (void)string_member(o, "fallbackAttribute");  // only a sticky-bucket store reads it
  r.hash_version = version_member(o, "hashVersion");
  r.key = string_member(o, "key");
  if (const auto* variations = array_member(o, "variations")) r.variations = *variations;
  (void)string_member(o, "name");
  if (const auto* weights = array_member(o, "weights")) {
    r.weights.emplace();
    for (const auto& w : *weights) {
      const auto n = json_number(w);
      if (!n) throw Invalid{};
      r.weights->push_back(*n);
    }
  }
  if (const auto* ns = array_member(o, "namespace")) {
    if (ns->size() != 3 || !(*ns)[0].is_string()) throw Invalid{};
    const auto start = json_number((*ns)[1]);
    const auto end = json_number((*ns)[2]);
    if (!start || !end) throw Invalid{};
    r.namespace_ = RuleNamespace{std::string((*ns)[0].get_string()), *start, *end};
  }
  if (const auto* ranges = array_member(o, "ranges")) r.ranges = read_ranges(*ranges);
  if (const auto* meta = array_member(o, "meta")) {
    for (const auto& m : *meta) {
      const auto* passthrough = member(as_object(m), "passthrough");
      if (passthrough != nullptr && !passthrough->is_bool()) throw Invalid{};
      r.passthrough.push_back(passthrough != nullptr && passthrough->get_bool());
    }
  }
  (void)number_member(o, "bucketVersion");
  (void)number_member(o, "minBucketVersion");
  if (const auto* sticky = member(o, "disableStickyBucketing"); sticky != nullptr && !sticky->is_bool()) {
    throw Invalid{};
  }
  return r;
}

FeatureDefinition read_feature(const json::value& v) {
  const auto& o = as_object(v);
  FeatureDefinition f;
  if (const auto* d = o.if_contains("defaultValue")) f.default_value = *d;
  if (const auto* rules = array_member(o, "rules")) {
    f.rules.reserve(rules->size());
    for (const auto& r : *rules) f.rules.push_back(read_rule(r));
  }
  return f;
}

// Compiles the "$regex" patterns of a condition; deeper than the JSON nesting limit
// the evaluator refuses the condition anyway.
void collect_patterns(const json::object& o, RegexPatterns& patterns, int depth);

void collect_patterns(const json::value& v, RegexPatterns& patterns, int depth) {
  if (depth > 128) return;
  if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_patterns(item, patterns, depth + 1);
  } else if (const auto* o = v.if_object()) {
    collect_patterns(*o, patterns, depth);
  }
}

void collect_patterns(const json::object& o, RegexPatterns& patterns, int depth) {
  for (const auto& [key, value] : o) {
    if (key == "$regex" && value.is_string() && !patterns.contains(std::string_view(value.get_string()))) {
      auto re = std::make_shared<const RE2>(std::string_view(value.get_string()), RE2::Quiet);
      patterns.emplace(std::string(value.get_string()), re->ok() ? std::move(re) : nullptr);
    }
    collect_patterns(value, patterns, depth + 1);
  }
}

void collect_patterns(const FeatureRule& rule, RegexPatterns& patterns) {
  if (rule.condition) collect_patterns(*rule.condition, patterns, 0);
  for (const auto& parent : rule.parent_conditions) collect_patterns(parent.condition, patterns, 0);
}

}  // namespace

std::expected<FeatureRules, std::string_view> parse_feature_payload(json::value payload) {
  const auto* o = payload.if_object();
  if (o != nullptr && (o->contains("encryptedFeatures") || o->contains("encryptedSavedGroups"))) {
    return std::unexpected(kUnsupportedPayload);
  }
  const auto* features = o != nullptr ? o->if_contains("features") : nullptr;
  if (features == nullptr || !features->is_object()) return std::unexpected(kUnsupportedPayload);
  FeatureRules rules;
  try {
    rules.features.reserve(features->get_object().size());
    for (const auto& [key, feature] : features->get_object()) {
      auto& definition = rules.features.insert_or_assign(std::string(key), read_feature(feature)).first->second;
      for (const auto& rule : definition.rules) collect_patterns(rule, rules.patterns);
    }
    if (const auto* groups = o->if_contains("savedGroups"); groups != nullptr && groups->is_object()) {
      for (const auto& [id, members] : groups->get_object()) {
        if (!members.is_array()) throw Invalid{};
        rules.saved_groups.insert_or_assign(std::string(id), members.get_array());
      }
    }
    if (const auto* forced = object_member(*o, "forcedVariations")) {
      for (const auto& [key, index] : *forced) {
        if (!index.is_int64() && !index.is_uint64()) throw Invalid{};
        rules.forced_variations.insert_or_assign(std::string(key), index.to_number<std::int64_t>());
      }
    }
  } catch (const Invalid&) {
    return std::unexpected(kInvalidPayload);
  } catch (const boost::system::system_error&) {
    return std::unexpected(kInvalidPayload);  // an index beyond int64
  }
  return rules;
}

}  // namespace tolv::gns_feature_flag
