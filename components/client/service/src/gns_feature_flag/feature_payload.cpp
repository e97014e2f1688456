/*
 * Turns one decoded JSON payload into FeatureRules, and refuses the whole payload when any member
 * it reads has the wrong type. parse_feature_payload checks the top-level shape, then walks
 * features, rules, parent conditions and filters through the read_* helpers, which throw Invalid
 * at the first mismatch. The member helpers read an absent or null member as absent. Every text
 * and vector is allocated through Reader from the payload's own storage, so the rules count
 * against the same BoundedResource bound as the tree, and going past it throws std::bad_alloc. All
 * exceptions the walk raises are caught once at the top and become kInvalidPayload.
 */
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/memory_resource.hpp>

#include "gns_feature_flag/feature_rules.hpp"

namespace tolv::gns_feature_flag {

namespace json = boost::json;

namespace {

// A member of the wrong type; the payload is refused as a whole.
struct Invalid {};

// The rules are built in the payload's storage, beside its tree: a payload of many small
// rules runs out of the tree's bound as it is read, before it takes more.
struct Reader {
  // Holds the payload's storage_ptr. Every copy shares it, so all containers made here allocate
  // within the one bound and keep that storage alive.
  TreeAllocator<char> alloc;

  template <class T>
  [[nodiscard]] TreeVector<T> vector(std::size_t n) const {
    // Built empty with the allocator first, so even a vector that stays empty is tied to the
    // payload's storage rather than to the default resource.
    TreeVector<T> v(alloc);
    // One reservation covers the whole JSON array, since its size is known. A reservation past the
    // bound throws std::bad_alloc here, before any element is read.
    v.reserve(n);
    return v;
  }
  // The text is copied into the payload's storage, so it counts against the bound like the tree's
  // own strings.
  [[nodiscard]] TreeString text(std::string_view t) const { return TreeString(t, alloc); }
};

// A member that is absent or null counts as absent, as the published SDK types read it.
json::value* member(json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  // Every helper below treats a member present as null exactly like a missing one. Only force and
  // defaultValue, which are read with if_contains directly, keep a null.
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Null when absent.
const json::string* string_member(json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return nullptr;
  // A member that is present but of another type refuses the whole payload, not just this member.
  if (!v->is_string()) throw Invalid{};
  return &v->get_string();
}

TreeString text_member(json::object& o, std::string_view name, const Reader& reader) {
  const auto* s = string_member(o, name);
  // An absent member gives an empty text that still uses the payload's allocator, so the field
  // keeps one storage whichever branch ran.
  return s == nullptr ? TreeString(reader.alloc) : reader.text(*s);
}

std::optional<double> number_member(json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  if (v == nullptr) return std::nullopt;
  // Any of int64, uint64 or double is accepted. A string is not, so {"coverage":"x"} refuses the
  // payload.
  auto n = json_number(*v);
  if (!n) throw Invalid{};
  return n;
}

// Reads a hash version as an exact integer. It is 0 when absent, which the rule types read as
// their default version.
std::int64_t version_member(json::object& o, std::string_view name) {
  const auto n = number_member(o, name);
  if (!n) return 0;
  // The double from number_member no longer tells which JSON kind the member was, so the raw value
  // is looked up again.
  const json::value& v = o.at(name);
  // An int64 is taken as it is, including values that no hash version has.
  if (v.is_int64()) return v.get_int64();
  // A double is converted only inside int64's range, where the conversion is defined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // A uint64 (an integer above int64's maximum, which the parser stores unsigned) is refused
  // because it is neither int64 nor double. A double must lie in [-2^63, 2^63) and have no
  // fraction: 2.0 gives 2, 1.5 is refused, and 9.3e18 is refused because it is above 2^63 (about
  // 9.22e18).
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

// Used for array elements, which have no name to read them through the member helpers.
json::object& as_object(json::value& v) {
  if (!v.is_object()) throw Invalid{};
  return v.get_object();
}

BucketRange read_range(const json::value& v) {
  // The value must have exactly two elements, both numbers. For example, [0,"1"] refuses the
  // payload because its end is a string.
  if (!v.is_array() || v.get_array().size() != 2) throw Invalid{};
  const auto start = json_number(v.get_array()[0]);
  const auto end = json_number(v.get_array()[1]);
  if (!start || !end) throw Invalid{};
  return {*start, *end};
}

// Every element must be a two-number pair, and one bad pair refuses the payload.
TreeVector<BucketRange> read_ranges(const json::array& a, const Reader& reader) {
  auto out = reader.vector<BucketRange>(a.size());
  for (const auto& r : a) out.push_back(read_range(r));
  return out;
}

// A parent condition needs a string id and an object condition. gate is optional and false when
// absent or null, but a gate that is not a bool refuses the payload.
ParentCondition read_parent(json::value& v, const Reader& reader) {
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
  return ParentCondition{reader.text(id->get_string()), json::object(std::move(*condition)), gate};
}

// attribute and seed may be absent (read as empty text), but ranges must be present as an array. A
// filter of only {"seed":"s"} refuses the payload.
RuleFilter read_filter(json::value& v, const Reader& reader) {
  auto& o = as_object(v);
  RuleFilter f;
  f.attribute = text_member(o, "attribute", reader);
  f.seed = text_member(o, "seed", reader);
  f.hash_version = version_member(o, "hashVersion");
  const auto* ranges = array_member(o, "ranges");
  if (ranges == nullptr) throw Invalid{};
  f.ranges = read_ranges(*ranges, reader);
  return f;
}

// Reads every member a rule may carry. Some of them (name, fallbackAttribute, bucketVersion,
// minBucketVersion, disableStickyBucketing) are only type-checked and then dropped, so a wrong
// type there still refuses the payload.
FeatureRule read_rule(json::value& v, const Reader& reader) {
  auto& o = as_object(v);
  FeatureRule r;
  if (auto* parents = array_member(o, "parentConditions")) {
    // A vector in the payload's storage is assigned before pushing; the default-constructed field
    // would allocate from the default resource. Move assignment carries the allocator over.
    r.parent_conditions = reader.vector<ParentCondition>(parents->size());
    for (auto& p : *parents) r.parent_conditions.push_back(read_parent(p, reader));
  }
  // The condition object is moved out of the payload and stays JSON, to be read at evaluation
  // time.
  if (auto* condition = object_member(o, "condition")) r.condition = std::move(*condition);
  if (auto* filters = array_member(o, "filters")) {
    r.filters = reader.vector<RuleFilter>(filters->size());
    // filters was filled on the line before, so the optional holds a value here.
    for (auto& f : *filters) r.filters->push_back(read_filter(f, reader));
  }
  // Uses if_contains rather than member, so a force of null is kept as a present value and a rule
  // can force null.
  if (auto* force = o.if_contains("force")) r.force = std::move(*force);
  // An absent or null coverage leaves the field empty, which is distinct from a present coverage
  // of 0.
  r.coverage = number_member(o, "coverage");
  if (const auto* range = member(o, "range")) r.range = read_range(*range);
  r.seed = text_member(o, "seed", reader);
  r.hash_attribute = text_member(o, "hashAttribute", reader);
  (void)string_member(o, "fallbackAttribute");  // only a sticky-bucket store reads it
  r.hash_version = version_member(o, "hashVersion");
  r.key = text_member(o, "key", reader);
  // The variations are moved over as raw JSON, and their elements may be of any type.
  if (auto* variations = array_member(o, "variations")) r.variations = std::move(*variations);
  (void)string_member(o, "name");
  if (const auto* weights = array_member(o, "weights")) {
    r.weights = reader.vector<double>(weights->size());
    // Every weight must be a number. The weights are stored as read, with no check on their count
    // or sum here.
    for (const auto& w : *weights) {
      const auto n = json_number(w);
      if (!n) throw Invalid{};
      r.weights->push_back(*n);
    }
  }
  if (const auto* ns = array_member(o, "namespace")) {
    // Requires exactly three elements: a string id, then two numbers. ["n",0] refuses the payload.
    if (ns->size() != 3 || !(*ns)[0].is_string()) throw Invalid{};
    const auto start = json_number((*ns)[1]);
    const auto end = json_number((*ns)[2]);
    if (!start || !end) throw Invalid{};
    r.namespace_ = RuleNamespace{reader.text((*ns)[0].get_string()), *start, *end};
  }
  if (const auto* ranges = array_member(o, "ranges")) r.ranges = read_ranges(*ranges, reader);
  if (auto* meta = array_member(o, "meta")) {
    // passthrough is not optional. It stays empty when meta is absent, and otherwise holds one
    // flag per meta element, indexed like the variations.
    r.passthrough = std::vector<bool, TreeAllocator<bool>>(reader.alloc);
    r.passthrough.reserve(meta->size());
    for (auto& m : *meta) {
      // Each meta element must be an object. An absent or null passthrough counts as false.
      const auto* passthrough = member(as_object(m), "passthrough");
      if (passthrough != nullptr && !passthrough->is_bool()) throw Invalid{};
      r.passthrough.push_back(passthrough != nullptr && passthrough->get_bool());
    }
  }
  (void)number_member(o, "bucketVersion");
  (void)number_member(o, "minBucketVersion");
  // Only the type is checked; the flag itself is not stored.
  if (const auto* sticky = member(o, "disableStickyBucketing"); sticky != nullptr && !sticky->is_bool()) {
    throw Invalid{};
  }
  return r;
}

// The default value is taken with if_contains, so a null stays null, and an absent one becomes a
// null value.
FeatureDefinition read_feature(json::value& v, const Reader& reader) {
  auto& o = as_object(v);
  auto* d = o.if_contains("defaultValue");
  FeatureDefinition f{.default_value = d != nullptr ? json::value(std::move(*d)) : json::value(), .rules = {}};
  // Absent or null rules leave an empty list, while rules given as an object refuse the payload.
  if (auto* rules = array_member(o, "rules")) {
    f.rules = reader.vector<FeatureRule>(rules->size());
    for (auto& r : *rules) f.rules.push_back(read_rule(r, reader));
  }
  return f;
}

// A memory_resource that counts live bytes and refuses any allocation that would take the count
// past limit_. Both json::value trees and the Tree* containers draw on it.
class BoundedResource final : public json::memory_resource {
 public:
  explicit BoundedResource(std::size_t limit) : limit_(limit) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // Written as a subtraction so a huge request cannot overflow a sum, and used_ never exceeds
    // limit_. For example, with an 8 MiB limit and 7.5 MiB in use, a 1 MiB request throws
    // std::bad_alloc.
    if (bytes > limit_ - used_) throw std::bad_alloc();
    void* p = ::operator new(bytes, std::align_val_t(alignment));
    // Counted only after operator new has returned, so a failed allocation leaves the count
    // unchanged.
    used_ += bytes;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    ::operator delete(p, bytes, std::align_val_t(alignment));
    // Gives back the byte count that was charged, because the caller passes back the size it
    // allocated.
    used_ -= bytes;
  }
  // Equal only to itself, so memory goes back to the resource that counted it.
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t limit_;
  std::size_t used_ = 0;  // one payload's tree and rules are used by one task at a time
};

}  // namespace

// make_shared_resource gives a reference-counted resource, which lives as long as the tree and
// every TreeAllocator holding its storage_ptr.
json::storage_ptr bounded_payload_storage(std::size_t limit) {
  return json::make_shared_resource<BoundedResource>(limit);
}

// The payload's members are moved into the rules, so that a large payload is held once.
std::expected<FeatureRules, std::string_view> parse_feature_payload(json::value payload) {
  // Anything other than an object, such as an array or a string, leaves o null and is unsupported.
  auto* o = payload.if_object();
  // contains is true even for a null member, so {"encryptedFeatures":null} is still unsupported.
  if (o != nullptr && (o->contains("encryptedFeatures") || o->contains("encryptedSavedGroups"))) {
    return std::unexpected(kUnsupportedPayload);
  }
  auto* features = o != nullptr ? o->if_contains("features") : nullptr;
  if (features == nullptr || !features->is_object()) return std::unexpected(kUnsupportedPayload);
  // The rules allocate from the storage the tree was decoded into, so the tree and the rules share
  // one bound.
  const Reader reader{TreeAllocator<char>(payload.storage())};
  try {
    FeatureRules rules;
    // The three maps are replaced by maps using the payload's allocator before anything is
    // inserted.
    rules.features = decltype(rules.features)(reader.alloc);
    rules.saved_groups = SavedGroups(reader.alloc);
    rules.forced_variations = decltype(rules.forced_variations)(reader.alloc);
    // Reserving buckets for every feature may itself exceed the bound and throw std::bad_alloc.
    rules.features.reserve(features->get_object().size());
    for (auto& [key, feature] : features->get_object()) {
      rules.features.insert_or_assign(reader.text(key), read_feature(feature, reader));
    }
    // A savedGroups member that is not an object is ignored, so {"savedGroups":"x"} is accepted. A
    // group inside it that is not an array refuses the payload.
    if (auto* groups = o->if_contains("savedGroups"); groups != nullptr && groups->is_object()) {
      for (auto& [id, members] : groups->get_object()) {
        if (!members.is_array()) throw Invalid{};
        rules.saved_groups.insert_or_assign(reader.text(id), std::move(members.get_array()));
      }
    }
    // forcedVariations may be absent or null; if present, it must be an object.
    if (const auto* forced = object_member(*o, "forcedVariations")) {
      for (const auto& [key, index] : *forced) {
        // Only integers count as variation indexes, so "1" or 1.0 refuses the payload.
        if (!index.is_int64() && !index.is_uint64()) throw Invalid{};
        // For a uint64 above int64's maximum, to_number<std::int64_t> throws
        // boost::system::system_error, which is caught below.
        rules.forced_variations.insert_or_assign(reader.text(key), index.to_number<std::int64_t>());
      }
    }
    return rules;
  } catch (const Invalid&) {
    return std::unexpected(kInvalidPayload);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kInvalidPayload);  // rules beyond the tree's bound
  } catch (const boost::system::system_error&) {
    return std::unexpected(kInvalidPayload);  // an index beyond int64
  }
}

}  // namespace tolv::gns_feature_flag
