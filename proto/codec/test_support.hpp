/*
 * Helpers for codec tests: converting between hex text and byte vectors, building varints and
 * length-delimited fields by hand, comparing messages with NaNs treated as equal, describing
 * golden rows as a builder plus expected hex, and filling any message type with seeded random
 * content through reflection. RandomFiller recurses: fill walks a descriptor's fields, set and add
 * write one value of the field's kind, and message values call fill again one level deeper until
 * max_depth stops further nesting of message fields. A fixed seed and fixed options make a run
 * repeatable.
 */
#pragma once
// Helpers of the codec's tests: hex byte strings and random messages of any type.

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "util/hex.hpp"

namespace tolv::proto_codec::test_support {

using Bytes = std::vector<std::uint8_t>;

// Supplied by RandomFiller for doubles only when Options::nan is set.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal content; NaNs count as equal.
inline bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  // NaN compares unequal to itself, so without this comparator any message holding a NaN would
  // differ from its own copy.
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// "0a 02 08 01" -> {0x0a, 0x02, 0x08, 0x01}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  // `high` keeps the first digit of a pair until its partner arrives; -1 means no digit is
  // pending, so a trailing unpaired digit is dropped.
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = util::hex_digit_value(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // Single spaces between bytes and none at either end, so hex() reads this output back to the
    // same bytes.
    if (!out.empty()) out.push_back(' ');
    util::append_hex_byte(out, b);
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; 300 gives
// ac 02, and the largest 64-bit value takes ten bytes.
inline Bytes varint(std::uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A length-delimited field: `key` (hex), the body's length, the body.
inline Bytes delimited(std::string_view key, const Bytes& body) {
  // For example, delimited("0a", {0x08, 0x01}) gives 0a 02 08 01.
  return concat({hex(key), varint(body.size()), body});
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A view of the string's bytes; it stays valid only while the string lives and is not modified.
inline std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A golden row: how to build a message, and the hex of its encoding.
struct GoldenRow {
  const char* name;
  // Called once per use, each call returns a new message.
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string expected;
};

// Wraps a typed setter into a builder that allocates a fresh M, applies the setter and returns it
// through the base-class pointer; the lambda keeps its own copy of the setter.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> make(std::function<void(M&)> set) {
  return [set] {
    auto m = std::make_unique<M>();
    set(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// Fills messages with random content through reflection: every field kind, presence,
// oneofs, repeated fields and maps, nested a few levels deep.
class RandomFiller {
 public:
  // field_probability is the chance that a field is filled at all; max_repeated is the inclusive
  // upper bound of elements per repeated or map field, so 0 elements is also possible.
  struct Options {
    double field_probability = 0.6;
    int max_depth = 4;
    int max_repeated = 3;
    bool negative_zero = false;  // let doubles and floats be -0.0
    bool nan = false;            // let doubles be NaN
  };

  explicit RandomFiller(std::uint32_t seed) : rng_(seed) {}
  RandomFiller(std::uint32_t seed, Options options) : rng_(seed), options_(options) {}

  // Fields are decided one by one; for oneof members, setting a later member replaces an earlier
  // one, so the last chosen member wins.
  void fill(google::protobuf::Message& m, int depth = 0) {
    namespace gp = google::protobuf;
    const gp::Descriptor* d = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      if (!chance(options_.field_probability)) continue;
      // Maps are tested before plain repeated fields because a map field is repeated too.
      if (f->is_map()) {
        const int n = count();
        for (int k = 0; k < n; ++k) fill_entry(*r->AddMessage(&m, f), depth);
      } else if (f->is_repeated()) {
        // At max_depth message fields are skipped, which ends the recursion; scalar fields at that
        // depth are still filled.
        if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && depth >= options_.max_depth) continue;
        const int n = count();
        for (int k = 0; k < n; ++k) add(m, f, depth);
      } else {
        if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && depth >= options_.max_depth) continue;
        set(m, f, depth);
      }
    }
  }

  // Joins zero to three pieces, empty and multibyte ones included, so strings vary in length and
  // stay valid UTF-8.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"", "a", "route", "fra-ams", "Zürich", "東京", "🎮", "x y"};
    std::string s;
    const int n = static_cast<int>(uniform(0, 3));
    for (int i = 0; i < n; ++i) s += kPieces[uniform(0, std::size(kPieces) - 1)];
    return s;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  int count() { return static_cast<int>(uniform(0, static_cast<std::uint64_t>(options_.max_repeated))); }

  // Mixes edge values: zero, one-byte varints, values within 3 of the 64-bit maximum (negative
  // after a signed cast), single powers of two, and one raw 32-bit draw of the generator.
  std::uint64_t bits() {
    switch (uniform(0, 4)) {
      case 0: return 0;
      case 1: return uniform(1, 127);
      case 2: return ~std::uint64_t{0} - uniform(0, 3);  // negative or huge
      case 3: return std::uint64_t{1} << uniform(0, 63);
      default: return rng_();
    }
  }
  // -0.0 and NaN appear only when enabled; otherwise 1.5 and 1e300 take their place.
  double real() {
    switch (uniform(0, 5)) {
      case 0: return 0.0;
      case 1: return options_.negative_zero ? -0.0 : 1.5;
      case 2: return -2.25;
      case 3: return options_.nan ? kNaN : 1e300;
      default: return std::uniform_real_distribution<double>(-1000, 1000)(rng_);
    }
  }
  float real32() {
    switch (uniform(0, 5)) {
      case 0: return 0.0f;
      case 1: return options_.negative_zero ? -0.0f : 1.5f;
      case 2: return -2.25f;
      // Close to the largest finite float.
      case 3: return 3e38f;
      default: return std::uniform_real_distribution<float>(-1000, 1000)(rng_);
    }
  }
  // Up to six arbitrary bytes, zeros included, for bytes fields, which need not be UTF-8.
  std::string blob() {
    std::string s(uniform(0, 6), '\0');
    for (char& c : s) c = static_cast<char>(uniform(0, 255));
    return s;
  }

  // A map entry has its key at field(0) and its value at field(1); both are always set, so every
  // entry is complete.
  void fill_entry(google::protobuf::Message& entry, int depth) {
    const google::protobuf::Descriptor* d = entry.GetDescriptor();
    set(entry, d->field(0), depth);
    set(entry, d->field(1), depth);
  }

  void set(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, int depth) {
    namespace gp = google::protobuf;
    const gp::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(bits())); break;
      case gp::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(bits())); break;
      case gp::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(bits())); break;
      case gp::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, bits()); break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, real()); break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, f, real32()); break;
      case gp::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, chance(0.5)); break;
      // Draws -1, 0, 1 or 2.
      case gp::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, static_cast<int>(uniform(0, 3)) - 1); break;
      case gp::FieldDescriptor::CPPTYPE_STRING:
        // Strings and bytes share CPPTYPE_STRING; only the declared type tells which generator to
        // use.
        r->SetString(&m, f, f->type() == gp::FieldDescriptor::TYPE_BYTES ? blob() : text());
        break;
      // MutableMessage creates the submessage, so it is present even if fill then sets none of its
      // fields.
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: fill(*r->MutableMessage(&m, f), depth + 1); break;
    }
  }

  void add(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, int depth) {
    namespace gp = google::protobuf;
    const gp::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(bits())); break;
      case gp::FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, f, static_cast<std::int64_t>(bits())); break;
      case gp::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(bits())); break;
      case gp::FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&m, f, bits()); break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, f, real()); break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, f, real32()); break;
      case gp::FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, f, chance(0.5)); break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, f, static_cast<int>(uniform(0, 3)) - 1); break;
      case gp::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(&m, f, f->type() == gp::FieldDescriptor::TYPE_BYTES ? blob() : text());
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: fill(*r->AddMessage(&m, f), depth + 1); break;
    }
  }

  // Every draw goes through this one generator in call order, so changing the order of draws
  // changes all later content for a given seed.
  std::mt19937 rng_;
  Options options_;
};

}  // namespace tolv::proto_codec::test_support
