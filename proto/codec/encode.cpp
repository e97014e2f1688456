// Encoding: a sizing pass, one allocation of exactly that size, then a writing pass.
//
// Our encoder is table-driven and costs two to two and a half times libprotobuf's
// generated serializer. That serializer writes exactly our bytes whenever the schema has
// no packed numbers and the message tree holds no stored unknown fields, no -0.0 in an
// implicit-presence float or double (it writes those; we do not) and no map entries (it
// writes them in hash order; we sort them). Such trees, checked per call by a walk much
// lighter than a sizing pass, are written by it; all others by our encoder. The tests
// hold both to the same bytes.
//
// Our sizing pass keeps the length of every nested message in a per-thread scratch list
// in visiting order, so the writing pass prefixes each nested message without sizing it
// again. It also keeps each map's entries sorted by key, so that equal maps give equal
// bytes whatever order they were filled in; the writing pass takes them back in order.

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>

#include "proto/codec/engine.hpp"
#include "proto/codec/layout_access.hpp"
#include "proto/codec/table.hpp"
#include "proto/codec/wire.hpp"

namespace tolv::proto_codec {
namespace detail {
namespace {

namespace gp = google::protobuf;

// Fields read in place from a generated object (see layout_access.hpp).
struct RawAccess {
  template <class T>
  static const T& at(const gp::Message& m, const FieldInfo& f) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&m) + f.offset);
  }

  static bool present(const MessageTable& t, const gp::Message& m, const FieldInfo& f) {
    const char* base = reinterpret_cast<const char*>(&m);
    switch (f.presence) {
      case Presence::kHasBit: {
        const auto* bits = reinterpret_cast<const std::uint32_t*>(base + t.has_bits_offset);
        return ((bits[f.has_bit / 32] >> (f.has_bit % 32)) & 1u) != 0;
      }
      case Presence::kOneof:
        return *reinterpret_cast<const std::uint32_t*>(base + f.oneof_case_offset) == f.number;
      case Presence::kPointer:
        return at<const gp::Message*>(m, f) != nullptr && &m != t.default_instance;
      case Presence::kImplicit:
        break;
    }
    return true;
  }

  // 32-bit integer fields (enumerations included) as signed, any 32-bit or 64-bit
  // integer field as its bits.
  static std::int32_t i32(const gp::Message& m, const FieldInfo& f) { return at<std::int32_t>(m, f); }
  static std::uint32_t bits32(const gp::Message& m, const FieldInfo& f) { return at<std::uint32_t>(m, f); }
  static std::uint64_t bits64(const gp::Message& m, const FieldInfo& f) { return at<std::uint64_t>(m, f); }
  static bool boolean(const gp::Message& m, const FieldInfo& f) { return at<bool>(m, f); }
  static float f32(const gp::Message& m, const FieldInfo& f) { return at<float>(m, f); }
  static double f64(const gp::Message& m, const FieldInfo& f) { return at<double>(m, f); }
  static const std::string& str(const gp::Message& m, const FieldInfo& f) {
    return at<gp::internal::ArenaStringPtr>(m, f).Get();
  }
  static const gp::Message& msg(const gp::Message& m, const FieldInfo& f) {
    return *at<const gp::Message*>(m, f);
  }

  template <class T>
  static const gp::RepeatedField<T>& numbers(const gp::Message& m, const FieldInfo& f) {
    return at<gp::RepeatedField<T>>(m, f);
  }
  static int size(const gp::Message& m, const FieldInfo& f) {
    switch (f.kind) {
      case Kind::kString:
      case Kind::kBytes: return at<gp::RepeatedPtrField<std::string>>(m, f).size();
      case Kind::kMessage: return at<gp::RepeatedPtrField<gp::Message>>(m, f).size();
      case Kind::kInt32:
      case Kind::kSInt32:
      case Kind::kSFixed32:
      case Kind::kEnum: return numbers<std::int32_t>(m, f).size();
      case Kind::kUInt32:
      case Kind::kFixed32: return numbers<std::uint32_t>(m, f).size();
      case Kind::kInt64:
      case Kind::kSInt64:
      case Kind::kSFixed64: return numbers<std::int64_t>(m, f).size();
      case Kind::kUInt64:
      case Kind::kFixed64: return numbers<std::uint64_t>(m, f).size();
      case Kind::kBool: return numbers<bool>(m, f).size();
      case Kind::kFloat: return numbers<float>(m, f).size();
      case Kind::kDouble: return numbers<double>(m, f).size();
      case Kind::kMap: return 0;  // maps are walked through the map interface
    }
    return 0;
  }
  static std::int32_t i32_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<std::int32_t>(m, f).Get(i); }
  static std::uint32_t u32_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<std::uint32_t>(m, f).Get(i); }
  static std::int64_t i64_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<std::int64_t>(m, f).Get(i); }
  static std::uint64_t u64_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<std::uint64_t>(m, f).Get(i); }
  static bool bool_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<bool>(m, f).Get(i); }
  static float f32_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<float>(m, f).Get(i); }
  static double f64_at(const gp::Message& m, const FieldInfo& f, int i) { return numbers<double>(m, f).Get(i); }
  static const std::string& str_at(const gp::Message& m, const FieldInfo& f, int i) {
    return at<gp::RepeatedPtrField<std::string>>(m, f).Get(i);
  }
  static const gp::Message& msg_at(const gp::Message& m, const FieldInfo& f, int i) {
    return at<gp::RepeatedPtrField<gp::Message>>(m, f).Get(i);
  }
};

// Fields read through the public reflection interface: any message type.
struct ReflectAccess {
  static const gp::Reflection* r(const gp::Message& m) { return m.GetReflection(); }

  static bool present(const MessageTable&, const gp::Message& m, const FieldInfo& f) {
    return r(m)->HasField(m, f.descriptor);
  }
  static std::int32_t i32(const gp::Message& m, const FieldInfo& f) {
    return f.kind == Kind::kEnum ? r(m)->GetEnumValue(m, f.descriptor) : r(m)->GetInt32(m, f.descriptor);
  }
  static std::uint32_t bits32(const gp::Message& m, const FieldInfo& f) {
    if (f.kind == Kind::kUInt32 || f.kind == Kind::kFixed32) return r(m)->GetUInt32(m, f.descriptor);
    return static_cast<std::uint32_t>(i32(m, f));
  }
  static std::uint64_t bits64(const gp::Message& m, const FieldInfo& f) {
    if (f.kind == Kind::kUInt64 || f.kind == Kind::kFixed64) return r(m)->GetUInt64(m, f.descriptor);
    return static_cast<std::uint64_t>(r(m)->GetInt64(m, f.descriptor));
  }
  static bool boolean(const gp::Message& m, const FieldInfo& f) { return r(m)->GetBool(m, f.descriptor); }
  static float f32(const gp::Message& m, const FieldInfo& f) { return r(m)->GetFloat(m, f.descriptor); }
  static double f64(const gp::Message& m, const FieldInfo& f) { return r(m)->GetDouble(m, f.descriptor); }
  static std::string str(const gp::Message& m, const FieldInfo& f) { return r(m)->GetString(m, f.descriptor); }
  static const gp::Message& msg(const gp::Message& m, const FieldInfo& f) {
    return r(m)->GetMessage(m, f.descriptor);
  }

  static int size(const gp::Message& m, const FieldInfo& f) {
    return f.kind == Kind::kMap ? 0 : r(m)->FieldSize(m, f.descriptor);
  }
  static std::int32_t i32_at(const gp::Message& m, const FieldInfo& f, int i) {
    return f.kind == Kind::kEnum ? r(m)->GetRepeatedEnumValue(m, f.descriptor, i)
                                 : r(m)->GetRepeatedInt32(m, f.descriptor, i);
  }
  static std::uint32_t u32_at(const gp::Message& m, const FieldInfo& f, int i) { return r(m)->GetRepeatedUInt32(m, f.descriptor, i); }
  static std::int64_t i64_at(const gp::Message& m, const FieldInfo& f, int i) { return r(m)->GetRepeatedInt64(m, f.descriptor, i); }
  static std::uint64_t u64_at(const gp::Message& m, const FieldInfo& f, int i) { return r(m)->GetRepeatedUInt64(m, f.descriptor, i); }
  static bool bool_at(const gp::Message& m, const FieldInfo& f, int i) { return r(m)->GetRepeatedBool(m, f.descriptor, i); }
  static float f32_at(const gp::Message& m, const FieldInfo& f, int i) { return r(m)->GetRepeatedFloat(m, f.descriptor, i); }
  static double f64_at(const gp::Message& m, const FieldInfo& f, int i) { return r(m)->GetRepeatedDouble(m, f.descriptor, i); }
  static std::string str_at(const gp::Message& m, const FieldInfo& f, int i) {
    return r(m)->GetRepeatedString(m, f.descriptor, i);
  }
  static const gp::Message& msg_at(const gp::Message& m, const FieldInfo& f, int i) {
    return r(m)->GetRepeatedMessage(m, f.descriptor, i);
  }
};

inline std::uint64_t sign_extend(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// Wire value of a number: what follows the key.
inline std::uint64_t wire_i32(Kind k, std::int32_t v) {
  if (k == Kind::kSInt32) return zigzag32(v);
  if (k == Kind::kSFixed32) return static_cast<std::uint32_t>(v);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
}
inline std::uint64_t wire_i64(Kind k, std::int64_t v) {
  return k == Kind::kSInt64 ? zigzag64(v) : static_cast<std::uint64_t>(v);
}

template <class A>
std::uint64_t element_wire(const gp::Message& m, const FieldInfo& f, int i) {
  switch (f.kind) {
    case Kind::kInt32:
    case Kind::kSInt32:
    case Kind::kSFixed32:
    case Kind::kEnum: return wire_i32(f.kind, A::i32_at(m, f, i));
    case Kind::kUInt32:
    case Kind::kFixed32: return A::u32_at(m, f, i);
    case Kind::kInt64:
    case Kind::kSInt64:
    case Kind::kSFixed64: return wire_i64(f.kind, A::i64_at(m, f, i));
    case Kind::kUInt64:
    case Kind::kFixed64: return A::u64_at(m, f, i);
    case Kind::kBool: return A::bool_at(m, f, i) ? 1 : 0;
    case Kind::kFloat: return std::bit_cast<std::uint32_t>(A::f32_at(m, f, i));
    case Kind::kDouble: return std::bit_cast<std::uint64_t>(A::f64_at(m, f, i));
    default: return 0;
  }
}

// A map key or value as the entry's field carries it.
struct EntryPart {
  std::uint64_t wire = 0;    // numbers
  std::string_view text;     // strings and bytes, in the map or the entry list
  const gp::Message* message = nullptr;
};

// `Ref` is a map's key (gp::MapKey) or value (gp::MapValueRef); keys are never bytes,
// enumerations, floating-point numbers or messages.
template <class Ref>
EntryPart entry_part_of(const FieldInfo& f, const Ref& ref) {
  constexpr bool kValue = std::is_same_v<Ref, gp::MapValueRef>;
  EntryPart p;
  switch (f.kind) {
    case Kind::kString:
      p.text = ref.GetStringValue();
      break;
    case Kind::kInt32:
    case Kind::kSInt32:
    case Kind::kSFixed32:
      p.wire = wire_i32(f.kind, ref.GetInt32Value());
      break;
    case Kind::kUInt32:
    case Kind::kFixed32:
      p.wire = ref.GetUInt32Value();
      break;
    case Kind::kInt64:
    case Kind::kSInt64:
    case Kind::kSFixed64:
      p.wire = wire_i64(f.kind, ref.GetInt64Value());
      break;
    case Kind::kUInt64:
    case Kind::kFixed64:
      p.wire = ref.GetUInt64Value();
      break;
    case Kind::kBool:
      p.wire = ref.GetBoolValue() ? 1 : 0;
      break;
    case Kind::kBytes:
      if constexpr (kValue) p.text = ref.GetStringValue();
      break;
    case Kind::kEnum:
      if constexpr (kValue) p.wire = wire_i32(f.kind, ref.GetEnumValue());
      break;
    case Kind::kFloat:
      if constexpr (kValue) p.wire = std::bit_cast<std::uint32_t>(ref.GetFloatValue());
      break;
    case Kind::kDouble:
      if constexpr (kValue) p.wire = std::bit_cast<std::uint64_t>(ref.GetDoubleValue());
      break;
    case Kind::kMessage:
      if constexpr (kValue) p.message = &ref.GetMessageValue();
      break;
    case Kind::kMap:
      break;
  }
  return p;
}

inline std::size_t value_size(const FieldInfo& f, std::uint64_t wire) {
  switch (f.wire) {
    case WireType::kSixtyFourBit: return 8;
    case WireType::kThirtyTwoBit: return 4;
    default: return varint_size(wire);
  }
}

inline std::uint8_t* write_key(const FieldInfo& f, std::uint8_t* out) {
  if (f.key_size == 1) {
    *out = static_cast<std::uint8_t>(f.key_bytes);
    return out + 1;
  }
  std::memcpy(out, &f.key_bytes, f.key_size);
  return out + f.key_size;
}

inline std::uint8_t* write_value(const FieldInfo& f, std::uint64_t wire, std::uint8_t* out) {
  switch (f.wire) {
    case WireType::kSixtyFourBit: return write_fixed64(wire, out);
    case WireType::kThirtyTwoBit: return write_fixed32(static_cast<std::uint32_t>(wire), out);
    default: return write_varint(wire, out);
  }
}

inline std::uint8_t* write_bytes(std::string_view s, std::uint8_t* out) {
  out = write_varint(s.size(), out);
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// The sizing and the writing pass walk the fields alike and differ only in what one
// keyed value does to their cursor: Sizing adds its length, Writing writes it. The
// cursor travels by value so that it stays in a register across byte stores.
struct Sizing {
  using Cursor = std::size_t;
  static Cursor varint(Cursor n, const FieldInfo& f, std::uint64_t v) {
    return n + f.key_size + varint_size(v);
  }
  static Cursor fixed32(Cursor n, const FieldInfo& f, std::uint32_t) { return n + f.key_size + 4; }
  static Cursor fixed64(Cursor n, const FieldInfo& f, std::uint64_t) { return n + f.key_size + 8; }
  static Cursor boolean(Cursor n, const FieldInfo& f, bool) { return n + f.key_size + 1; }
  static Cursor bytes(Cursor n, const FieldInfo& f, std::string_view s) {
    return n + f.key_size + varint_size(s.size()) + s.size();
  }
  // A number in the field's own wire type (repeated elements, map entry parts).
  static Cursor value(Cursor n, const FieldInfo& f, std::uint64_t wire) {
    return n + f.key_size + value_size(f, wire);
  }
};

struct Writing {
  using Cursor = std::uint8_t*;
  static Cursor varint(Cursor out, const FieldInfo& f, std::uint64_t v) {
    return write_varint(v, write_key(f, out));
  }
  static Cursor fixed32(Cursor out, const FieldInfo& f, std::uint32_t v) {
    return write_fixed32(v, write_key(f, out));
  }
  static Cursor fixed64(Cursor out, const FieldInfo& f, std::uint64_t v) {
    return write_fixed64(v, write_key(f, out));
  }
  static Cursor boolean(Cursor out, const FieldInfo& f, bool v) {
    out = write_key(f, out);
    *out++ = v ? 1 : 0;
    return out;
  }
  static Cursor bytes(Cursor out, const FieldInfo& f, std::string_view s) {
    return write_bytes(s, write_key(f, out));
  }
  static Cursor value(Cursor out, const FieldInfo& f, std::uint64_t wire) {
    return write_value(f, wire, write_key(f, out));
  }
};

// Lengths of nested messages in visiting order; reused by the thread's next encode.
class SizeList {
 public:
  void reset() {
    count_ = 0;
    read_ = 0;
  }
  std::size_t reserve() {
    if (count_ == sizes_.size()) sizes_.resize(sizes_.empty() ? 256 : sizes_.size() * 2);
    return count_++;
  }
  void set(std::size_t slot, std::size_t size) { sizes_[slot] = size; }
  std::size_t next() { return sizes_[read_++]; }
  // Lets a one-off huge message's list go instead of keeping it for the thread's life.
  void trim() {
    if (sizes_.size() > kKeep) std::vector<std::size_t>().swap(sizes_);
  }

 private:
  static constexpr std::size_t kKeep = 1 << 16;
  std::vector<std::size_t> sizes_;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
};

// The entries of every map met by the sizing pass, each map's run sorted by key (texts by
// their bytes, numbers by value), in visiting order; reused by the thread's next encode.
// Maps are read through reflection, which copies keys into slots that are never destroyed
// between encodes, so that their key texts keep their capacity (a deque: a MapKey that was
// never set cannot be copied). The fields of a generated google.protobuf.Struct, the one
// map of the service's schemas, are read in place instead, in a list of their own.
class EntryList {
 public:
  struct Entry {
    gp::MapKey key;
    gp::MapValueRef value;
  };
  using StructField = gp::Map<std::string, gp::Value>::value_type;

  void reset() {
    count_ = 0;
    read_ = 0;
    struct_count_ = 0;
    struct_read_ = 0;
  }

  // Keeps the entries of one map field, sorted; returns their number.
  std::size_t add(const gp::Message& m, const gp::FieldDescriptor* field) {
    const gp::Reflection& r = *m.GetReflection();
    const auto n = static_cast<std::size_t>(gp::MessageLayoutInspector::map_size(r, m, field));
    if (n == 0) return 0;
    const std::size_t base = count_;
    if (entries_.size() < base + n) {
      entries_.resize(std::max(base + n, entries_.size() * 2));
      order_.resize(entries_.size());
    }
    // One iterator walked n steps: each iterator costs libprotobuf an allocation.
    auto it = gp::MessageLayoutInspector::map_begin(r, m, field);
    for (std::size_t i = 0; i < n; ++i, ++it) {
      entries_[base + i].key = it.GetKey();
      entries_[base + i].value = it.GetValueRef();
      order_[base + i] = static_cast<std::uint32_t>(base + i);
    }
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base),
              order_.begin() + static_cast<std::ptrdiff_t>(base + n),
              [this](std::uint32_t a, std::uint32_t b) { return entries_[a].key < entries_[b].key; });
    count_ = base + n;
    return n;
  }

  // The entry at `slot` of the list in key order (a slot of the sizing pass).
  const Entry& at(std::size_t slot) const { return entries_[order_[slot]]; }
  std::size_t count() const { return count_; }
  // The first slot of the next map of the writing pass, which has `n` entries.
  std::size_t take(std::size_t n) {
    const std::size_t first = read_;
    read_ += n;
    return first;
  }

  std::size_t add_struct(const gp::Struct& s) {
    const std::size_t n = s.fields().size();
    const std::size_t base = struct_count_;
    if (struct_fields_.size() < base + n) struct_fields_.resize(std::max(base + n, struct_fields_.size() * 2));
    std::size_t i = base;
    for (const StructField& field : s.fields()) struct_fields_[i++] = &field;
    std::sort(struct_fields_.begin() + static_cast<std::ptrdiff_t>(base),
              struct_fields_.begin() + static_cast<std::ptrdiff_t>(base + n),
              [](const StructField* a, const StructField* b) { return a->first < b->first; });
    struct_count_ = base + n;
    return n;
  }
  const StructField& struct_at(std::size_t slot) const { return *struct_fields_[slot]; }
  std::size_t struct_count() const { return struct_count_; }
  std::size_t take_struct(std::size_t n) {
    const std::size_t first = struct_read_;
    struct_read_ += n;
    return first;
  }

  void trim() {
    if (entries_.size() > kKeep) {
      std::deque<Entry>().swap(entries_);
      std::vector<std::uint32_t>().swap(order_);
    }
    if (struct_fields_.size() > kKeep) std::vector<const StructField*>().swap(struct_fields_);
  }

 private:
  static constexpr std::size_t kKeep = 1 << 12;
  std::deque<Entry> entries_;
  std::vector<std::uint32_t> order_;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
  std::vector<const StructField*> struct_fields_;
  std::size_t struct_count_ = 0;
  std::size_t struct_read_ = 0;
};

const gp::FieldDescriptor* struct_fields_field() {
  static const gp::FieldDescriptor* const field = gp::Struct::descriptor()->FindFieldByNumber(1);
  return field;
}

template <class A>
class Encoder {
 public:
  Encoder(SizeList& sizes, EntryList& entries) : sizes_(sizes), entries_(entries) {}

  std::size_t body_size(const MessageTable& t, const gp::Message& m) { return walk<Sizing>(t, m, 0); }

  std::uint8_t* write_body(const MessageTable& t, const gp::Message& m, std::uint8_t* out) {
    return walk<Writing>(t, m, out);
  }

 private:
  template <class P>
  using Cursor = typename P::Cursor;

  // Sizing a fixed-width field that is written anyway needs no read of its value (not
  // a cheap one through reflection).
  template <class P>
  static constexpr bool unread(bool always) {
    return std::is_same_v<P, Sizing> && always;
  }

  // Implicit-presence fields count only when not at their default; a float or double
  // is at its default when it compares equal to 0 (so -0.0 is, NaN is not).
  template <class P>
  Cursor<P> walk(const MessageTable& t, const gp::Message& m, Cursor<P> c) {
    for (const FieldInfo& f : t.fields) {
      if (f.op == EncodeOp::kRepeated) {
        c = repeated<P>(f, m, c);
        continue;
      }
      const bool always = f.presence != Presence::kImplicit;
      if (always && !A::present(t, m, f)) continue;
      switch (f.op) {
        case EncodeOp::kVarintS32: {
          const std::int32_t v = A::i32(m, f);
          if (always || v != 0) c = P::varint(c, f, sign_extend(v));
          break;
        }
        case EncodeOp::kVarintU32: {
          const std::uint32_t v = A::bits32(m, f);
          if (always || v != 0) c = P::varint(c, f, v);
          break;
        }
        case EncodeOp::kVarint64: {
          const std::uint64_t v = A::bits64(m, f);
          if (always || v != 0) c = P::varint(c, f, v);
          break;
        }
        case EncodeOp::kZigZag32: {
          const std::int32_t v = A::i32(m, f);
          if (always || v != 0) c = P::varint(c, f, zigzag32(v));
          break;
        }
        case EncodeOp::kZigZag64: {
          const auto v = static_cast<std::int64_t>(A::bits64(m, f));
          if (always || v != 0) c = P::varint(c, f, zigzag64(v));
          break;
        }
        case EncodeOp::kBool: {
          const bool v = !unread<P>(always) && A::boolean(m, f);
          if (always || v) c = P::boolean(c, f, v);
          break;
        }
        case EncodeOp::kFixed32: {
          const std::uint32_t v = unread<P>(always) ? 0 : A::bits32(m, f);
          if (always || v != 0) c = P::fixed32(c, f, v);
          break;
        }
        case EncodeOp::kFixed64: {
          const std::uint64_t v = unread<P>(always) ? 0 : A::bits64(m, f);
          if (always || v != 0) c = P::fixed64(c, f, v);
          break;
        }
        case EncodeOp::kFloat: {
          const float v = unread<P>(always) ? 0.0f : A::f32(m, f);
          if (always || v != 0.0f) c = P::fixed32(c, f, std::bit_cast<std::uint32_t>(v));
          break;
        }
        case EncodeOp::kDouble: {
          const double v = unread<P>(always) ? 0.0 : A::f64(m, f);
          if (always || v != 0.0) c = P::fixed64(c, f, std::bit_cast<std::uint64_t>(v));
          break;
        }
        case EncodeOp::kBytes: {
          const auto& s = A::str(m, f);
          if (always || !s.empty()) c = P::bytes(c, f, s);
          break;
        }
        case EncodeOp::kMessage:
          c = nested<P>(f, A::msg(m, f), c);
          break;
        case EncodeOp::kRepeated:
          break;
      }
    }
    return c;
  }

  // Key, length and the body that `inner` sizes or writes. Sizing keeps the body's
  // length in visiting order; writing takes the lengths back in the same order.
  template <class P, class Inner>
  Cursor<P> delimited(const FieldInfo& f, Cursor<P> c, Inner&& inner) {
    if constexpr (std::is_same_v<P, Sizing>) {
      const std::size_t slot = sizes_.reserve();
      const std::size_t size = inner(std::size_t{0});
      sizes_.set(slot, size);
      return c + f.key_size + varint_size(size) + size;
    } else {
      return inner(write_varint(sizes_.next(), write_key(f, c)));
    }
  }

  template <class P>
  Cursor<P> nested(const FieldInfo& f, const gp::Message& m, Cursor<P> c) {
    return delimited<P>(f, c, [&](Cursor<P> at) { return walk<P>(*f.child, m, at); });
  }

  template <class P>
  Cursor<P> repeated(const FieldInfo& f, const gp::Message& m, Cursor<P> c) {
    if (f.kind == Kind::kMap) return map<P>(f, m, c);
    const int count = A::size(m, f);
    switch (f.kind) {
      case Kind::kString:
      case Kind::kBytes:
        for (int i = 0; i < count; ++i) c = P::bytes(c, f, A::str_at(m, f, i));
        return c;
      case Kind::kMessage:
        for (int i = 0; i < count; ++i) c = nested<P>(f, A::msg_at(m, f, i), c);
        return c;
      default:
        if constexpr (std::is_same_v<P, Sizing>) {
          // Fixed-width elements are sized without reading them.
          if (f.wire != WireType::kVarint) {
            return c + static_cast<std::size_t>(count) * (f.key_size + value_size(f, 0));
          }
        }
        for (int i = 0; i < count; ++i) c = P::value(c, f, element_wire<A>(m, f, i));
        return c;
    }
  }

  // An entry always writes both its key and its value, defaults included.
  template <class P>
  Cursor<P> entry_part(const FieldInfo& f, const EntryPart& p, Cursor<P> c) {
    if (p.message != nullptr) return nested<P>(f, *p.message, c);
    if (f.kind == Kind::kString || f.kind == Kind::kBytes) return P::bytes(c, f, p.text);
    return P::value(c, f, p.wire);
  }

  // Entries in key order. Sizing sorts them and keeps them with their count; writing
  // takes both back in the same visiting order. A slot's entry is read afresh after each
  // nested walk, which may grow the list.
  template <class P>
  Cursor<P> map(const FieldInfo& f, const gp::Message& m, Cursor<P> c) {
    const MessageTable& entry = *f.child;
    const FieldInfo& key_field = *entry.find(1);
    const FieldInfo& value_field = *entry.find(2);
    // In-place reads are of generated classes only, so `m` is then a gp::Struct.
    const bool in_place = std::is_same_v<A, RawAccess> && f.descriptor == struct_fields_field();
    std::size_t n;
    std::size_t first;
    if constexpr (std::is_same_v<P, Sizing>) {
      const std::size_t slot = sizes_.reserve();
      first = in_place ? entries_.struct_count() : entries_.count();
      n = in_place ? entries_.add_struct(static_cast<const gp::Struct&>(m)) : entries_.add(m, f.descriptor);
      sizes_.set(slot, n);
    } else {
      n = sizes_.next();
      first = in_place ? entries_.take_struct(n) : entries_.take(n);
    }
    for (std::size_t i = first; i < first + n; ++i) {
      c = delimited<P>(f, c, [&](Cursor<P> at) {
        if (in_place) {
          const EntryList::StructField& field = entries_.struct_at(i);
          return nested<P>(value_field, field.second, P::bytes(at, key_field, field.first));
        }
        at = entry_part<P>(key_field, entry_part_of(key_field, entries_.at(i).key), at);
        return entry_part<P>(value_field, entry_part_of(value_field, entries_.at(i).value), at);
      });
    }
    return c;
  }

  SizeList& sizes_;
  EntryList& entries_;
};

struct Scratch {
  SizeList sizes;
  EntryList entries;

  void reset() {
    sizes.reset();
    entries.reset();
  }
  void trim() {
    sizes.trim();
    entries.trim();
  }
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Whether libprotobuf's serializer writes our bytes for this message tree (the schema
// part is settled in the table).
bool serializer_agrees(const MessageTable& t, const gp::Message& m) {
  using What = MessageTable::Check::What;
  const char* base = reinterpret_cast<const char*>(&m);
  const auto& metadata =
      *reinterpret_cast<const gp::internal::InternalMetadata*>(base + t.metadata_offset);
  if (metadata.have_unknown_fields() && !m.GetReflection()->GetUnknownFields(m).empty()) {
    return false;
  }
  for (const MessageTable::Check& c : t.checks) {
    switch (c.what) {
      case What::kDouble: {
        std::uint64_t bits;
        std::memcpy(&bits, base + c.offset, 8);
        if (bits == 0x8000000000000000ull) return false;
        break;
      }
      case What::kFloat: {
        std::uint32_t bits;
        std::memcpy(&bits, base + c.offset, 4);
        if (bits == 0x80000000u) return false;
        break;
      }
      case What::kMap:
        if (reinterpret_cast<const gp::internal::MapFieldBase*>(base + c.offset)->size() != 0) return false;
        break;
      case What::kMessage: {
        if (c.presence == Presence::kOneof &&
            *reinterpret_cast<const std::uint32_t*>(base + c.oneof_case_offset) != c.number) {
          break;
        }
        if (c.presence == Presence::kHasBit) {
          const auto* bits = reinterpret_cast<const std::uint32_t*>(base + t.has_bits_offset);
          if (((bits[c.has_bit / 32] >> (c.has_bit % 32)) & 1u) == 0) break;
        }
        const gp::Message* child = *reinterpret_cast<const gp::Message* const*>(base + c.offset);
        if (child != nullptr && &m != t.default_instance && !serializer_agrees(*c.child, *child)) {
          return false;
        }
        break;
      }
      case What::kMessages:
        for (const gp::Message& item :
             *reinterpret_cast<const gp::RepeatedPtrField<gp::Message>*>(base + c.offset)) {
          if (!serializer_agrees(*c.child, item)) return false;
        }
        break;
    }
  }
  return true;
}

// In-place reads need the generated class itself (its nested messages then are too).
bool use_raw(EncodePath path, const MessageTable& t, const gp::Message& m) {
  return path != EncodePath::kReflection && t.raw && m.GetReflection() == t.reflection;
}

bool use_serializer(EncodePath path, const MessageTable& t, const gp::Message& m) {
  return path == EncodePath::kAuto && t.serializer_agrees && use_raw(path, t, m) &&
         serializer_agrees(t, m);
}

// Sizes `message`, grows `out` once and writes at its end the encoding, preceded by the
// key and length of field `number` when that is not 0.
void append_with(EncodePath path, const gp::Message& message, std::vector<std::uint8_t>& out,
                 std::uint32_t number = 0) {
  const MessageTable& t = table_for(message.GetDescriptor());
  const std::uint64_t key = (static_cast<std::uint64_t>(number) << 3) |
                            static_cast<std::uint64_t>(WireType::kLengthDelimited);
  // Grows `out` by the prefix and `size`, writes the prefix and returns where the body goes.
  const auto grow = [&out, number, key](std::size_t size) {
    const std::size_t prefix = number == 0 ? 0 : varint_size(key) + varint_size(size);
    const std::size_t start = out.size();
    if (start == 0) {
      out = std::vector<std::uint8_t>(prefix + size);
    } else {
      out.resize(start + prefix + size);
    }
    std::uint8_t* at = out.data() + start;
    if (number != 0) at = write_varint(size, write_varint(key, at));
    return at;
  };

  if (use_serializer(path, t, message)) {
    const std::size_t size = message.ByteSizeLong();
    if (size <= static_cast<std::size_t>(INT_MAX)) {
      if (size == 0 && number == 0) return;
      std::uint8_t* begin = grow(size);
      if (message.SerializeWithCachedSizesToArray(begin) != begin + size) std::abort();
      return;
    }
  }

  Scratch& scratch = thread_scratch();
  scratch.reset();
  const bool raw = use_raw(path, t, message);
  Encoder<RawAccess> raw_encoder(scratch.sizes, scratch.entries);
  Encoder<ReflectAccess> reflect_encoder(scratch.sizes, scratch.entries);
  const std::size_t size = raw ? raw_encoder.body_size(t, message) : reflect_encoder.body_size(t, message);
  if (size != 0 || number != 0) {
    std::uint8_t* begin = grow(size);
    std::uint8_t* end = raw ? raw_encoder.write_body(t, message, begin)
                            : reflect_encoder.write_body(t, message, begin);
    if (end != begin + size) std::abort();  // sizing and writing disagree: a codec fault
  }
  scratch.trim();
}

}  // namespace

std::size_t encoded_length_with(EncodePath path, const gp::Message& message) {
  const MessageTable& t = table_for(message.GetDescriptor());
  Scratch& scratch = thread_scratch();
  scratch.reset();
  const std::size_t size =
      use_raw(path, t, message)
          ? Encoder<RawAccess>(scratch.sizes, scratch.entries).body_size(t, message)
          : Encoder<ReflectAccess>(scratch.sizes, scratch.entries).body_size(t, message);
  scratch.trim();
  return size;
}

std::vector<std::uint8_t> encode_with(EncodePath path, const gp::Message& message) {
  std::vector<std::uint8_t> out;
  append_with(path, message, out);
  return out;
}

}  // namespace detail

std::size_t encoded_length(const google::protobuf::Message& message) {
  return detail::encoded_length_with(detail::EncodePath::kAuto, message);
}

std::vector<std::uint8_t> encode(const google::protobuf::Message& message) {
  return detail::encode_with(detail::EncodePath::kAuto, message);
}

void encode_append(const google::protobuf::Message& message, std::vector<std::uint8_t>& out) {
  detail::append_with(detail::EncodePath::kAuto, message, out);
}

void encode_field_append(std::uint32_t number, const google::protobuf::Message& message,
                         std::vector<std::uint8_t>& out) {
  detail::append_with(detail::EncodePath::kAuto, message, out, number);
}

}  // namespace tolv::proto_codec
