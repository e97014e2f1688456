#include <cmath>
#include <new>
#include <utility>

#include <boost/json/memory_resource.hpp>

#include <re2/re2.h>

#include "gns_feature_flag/feature_rules.hpp"

namespace tolv::gns_feature_flag {

namespace json = boost::json;

namespace {

// A member of the wrong type; the payload is refused as a whole.
struct Invalid {};

// A member that is absent or null counts as absent, as the published SDK types read it.
json::value* member(json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::string string_member(json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return {};
  if (!v->is_string()) throw Invalid{};
  return std::string(v->get_string());
}

std::optional<double> number_member(json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return std::nullopt;
  auto n = json_number(*v);
  if (!n) throw Invalid{};
  return n;
}

std::int64_t version_member(json::object& o, std::string_view name) {
  const auto n = number_member(o, name);
  if (!n) return 0;
  const json::value& v = o.at(name);
  if (v.is_int64()) return v.get_int64();
  // A double is converted only inside int64's range, where the conversion is defined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!v.is_double() || !(*n >= -kLimit && *n < kLimit) || *n != std::trunc(*n)) throw Invalid{};
  return static_cast<std::int64_t>(*n);
}

json::object* object_member(json::object& o, std::string_view name) {
  auto* v = member(o, name);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) throw Invalid{};
  return &v->get_object();
}

json::array* array_member(json::object& o, std::string_view name) {
  auto* v = member(o, name);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) throw Invalid{};
  return &v->get_array();
}

json::object& as_object(json::value& v) {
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

ParentCondition read_parent(json::value& v) {
  auto& o = as_object(v);
  const auto* id = member(o, "id");
  if (id == nullptr || !id->is_string()) throw Invalid{};
  auto* condition = object_member(o, "condition");
  if (condition == nullptr) throw Invalid{};
  bool gate = false;
  if (const auto* g = member(o, "gate")) {
    if (!g->is_bool()) throw Invalid{};
    gate = g->get_bool();
  }
  // Constructed, not assigned: an assignment across storages would copy.
  return ParentCondition{std::string(id->get_string()), json::object(std::move(*condition)), gate};
}

RuleFilter read_filter(json::value& v) {
  auto& o = as_object(v);
  RuleFilter f;
  f.attribute = string_member(o, "attribute");
  f.seed = string_member(o, "seed");
  f.hash_version = version_member(o, "hashVersion");
  const auto* ranges = array_member(o, "ranges");
  if (ranges == nullptr) throw Invalid{};
  f.ranges = read_ranges(*ranges);
  return f;
}

FeatureRule read_rule(json::value& v) {
  auto& o = as_object(v);
  FeatureRule r;
  if (auto* parents = array_member(o, "parentConditions")) {
    for (auto& p : *parents) r.parent_conditions.push_back(read_parent(p));
  }
  if (auto* condition = object_member(o, "condition")) r.condition = std::move(*condition);
  if (auto* filters = array_member(o, "filters")) {
    r.filters.emplace();
    for (auto& f : *filters) r.filters->push_back(read_filter(f));
  }
  if (auto* force = o.if_contains("force")) r.force = std::move(*force);
  r.coverage = number_member(o, "coverage");
  if (const auto* range = member(o, "range")) r.range = read_range(*range);
  r.seed = string_member(o, "seed");
  r.hash_attribute = string_member(o, "hashAttribute");
  (void)string_member(o, "fallbackAttribute");  // only a sticky-bucket store reads it
  r.hash_version = version_member(o, "hashVersion");
  r.key = string_member(o, "key");
  if (auto* variations = array_member(o, "variations")) r.variations = std::move(*variations);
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
  if (auto* meta = array_member(o, "meta")) {
    for (auto& m : *meta) {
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

FeatureDefinition read_feature(json::value& v) {
  auto& o = as_object(v);
  auto* d = o.if_contains("defaultValue");
  FeatureDefinition f{.default_value = d != nullptr ? json::value(std::move(*d)) : json::value(), .rules = {}};
  if (auto* rules = array_member(o, "rules")) {
    f.rules.reserve(rules->size());
    for (auto& r : *rules) f.rules.push_back(read_rule(r));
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

class BoundedResource final : public json::memory_resource {
 public:
  explicit BoundedResource(std::size_t limit) : limit_(limit) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (bytes > limit_ - used_) throw std::bad_alloc();
    void* p = ::operator new(bytes, std::align_val_t(alignment));
    used_ += bytes;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    ::operator delete(p, bytes, std::align_val_t(alignment));
    used_ -= bytes;
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t limit_;
  std::size_t used_ = 0;  // one payload's tree is used by one task at a time
};

}  // namespace

json::storage_ptr bounded_payload_storage(std::size_t limit) {
  return json::make_shared_resource<BoundedResource>(limit);
}

// The payload's members are moved into the rules, so that a large payload is held once.
std::expected<FeatureRules, std::string_view> parse_feature_payload(json::value payload) {
  auto* o = payload.if_object();
  if (o != nullptr && (o->contains("encryptedFeatures") || o->contains("encryptedSavedGroups"))) {
    return std::unexpected(kUnsupportedPayload);
  }
  auto* features = o != nullptr ? o->if_contains("features") : nullptr;
  if (features == nullptr || !features->is_object()) return std::unexpected(kUnsupportedPayload);
  FeatureRules rules;
  try {
    rules.features.reserve(features->get_object().size());
    for (auto& [key, feature] : features->get_object()) {
      auto& definition = rules.features.insert_or_assign(std::string(key), read_feature(feature)).first->second;
      for (const auto& rule : definition.rules) collect_patterns(rule, rules.patterns);
    }
    if (auto* groups = o->if_contains("savedGroups"); groups != nullptr && groups->is_object()) {
      for (auto& [id, members] : groups->get_object()) {
        if (!members.is_array()) throw Invalid{};
        rules.saved_groups.insert_or_assign(std::string(id), std::move(members.get_array()));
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
