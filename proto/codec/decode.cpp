// Decoding: one walk over the bytes that applies every rule and yields the error texts,
// run first without building anything. Input that passes is then handed to
// libprotobuf's generated parser, which builds the same message faster than we could
// through reflection; it agrees with the walk on all input the walk accepts, except
// keys and length prefixes written with more than five varint bytes, which it refuses.
// Those (and inputs beyond its 2 GiB limit) are built by the same walk through the
// reflection interface instead.

#include <bit>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/codec/engine.hpp"
#include "proto/codec/layout_access.hpp"
#include "proto/codec/table.hpp"
#include "proto/codec/wire.hpp"
#include "util/utf8.hpp"

namespace tolv::proto_codec {
namespace detail {
namespace {

namespace gp = google::protobuf;

// Longest varint that libprotobuf's parser takes for a key or a length prefix.
constexpr std::ptrdiff_t kParserPrefixLimit = 5;

// Builds nothing: the validating walk.
struct NullSink {
  // Msg is empty and every hook discards its arguments, so a walk with this sink only moves
  // through the bytes and applies the checks. The message hooks hand back an empty Msg, which lets
  // nested walks proceed exactly as they do when building.
  struct Msg {};
  void varint(Msg, const FieldInfo&, std::uint64_t, bool) {}
  void fixed32(Msg, const FieldInfo&, std::uint32_t, bool) {}
  void fixed64(Msg, const FieldInfo&, std::uint64_t, bool) {}
  void bytes(Msg, const FieldInfo&, const std::uint8_t*, std::size_t, bool) {}
  Msg mutable_message(Msg, const FieldInfo&) { return {}; }
  Msg add_message(Msg, const FieldInfo&) { return {}; }
  Msg begin_entry(Msg, const FieldInfo&) { return {}; }
  void end_entry(Msg, const FieldInfo&, Msg) {}
};

// Builds the message through the reflection interface.
struct ReflectSink {
  using Msg = gp::Message*;

  // The field's kind picks the setter and how the 64-bit wire value is narrowed; add selects Add*
  // for repeated fields and Set* otherwise. For example, an int32 of -1 arrives as
  // 0xFFFFFFFFFFFFFFFF and the cast yields -1.
  void varint(Msg m, const FieldInfo& f, std::uint64_t v, bool add) {
    const gp::Reflection* r = m->GetReflection();
    const gp::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::kInt32:
        return add ? r->AddInt32(m, fd, static_cast<std::int32_t>(v))
                   : r->SetInt32(m, fd, static_cast<std::int32_t>(v));
      case Kind::kEnum:
        return add ? r->AddEnumValue(m, fd, static_cast<std::int32_t>(v))
                   : r->SetEnumValue(m, fd, static_cast<std::int32_t>(v));
      // Zigzag maps 0→0, 1→-1, 2→1, 3→-2, so small negative numbers stay short on the wire.
      case Kind::kSInt32: {
        const std::int32_t x = unzigzag32(static_cast<std::uint32_t>(v));
        return add ? r->AddInt32(m, fd, x) : r->SetInt32(m, fd, x);
      }
      case Kind::kUInt32:
        return add ? r->AddUInt32(m, fd, static_cast<std::uint32_t>(v))
                   : r->SetUInt32(m, fd, static_cast<std::uint32_t>(v));
      case Kind::kInt64:
        return add ? r->AddInt64(m, fd, static_cast<std::int64_t>(v))
                   : r->SetInt64(m, fd, static_cast<std::int64_t>(v));
      case Kind::kSInt64: {
        const std::int64_t x = unzigzag64(v);
        return add ? r->AddInt64(m, fd, x) : r->SetInt64(m, fd, x);
      }
      case Kind::kUInt64:
        return add ? r->AddUInt64(m, fd, v) : r->SetUInt64(m, fd, v);
      case Kind::kBool:
        return add ? r->AddBool(m, fd, v != 0) : r->SetBool(m, fd, v != 0);
      // Kinds that never arrive as a varint fall through and are ignored.
      default:
        return;
    }
  }

  void fixed32(Msg m, const FieldInfo& f, std::uint32_t v, bool add) {
    const gp::Reflection* r = m->GetReflection();
    const gp::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::kFixed32:
        return add ? r->AddUInt32(m, fd, v) : r->SetUInt32(m, fd, v);
      case Kind::kSFixed32:
        return add ? r->AddInt32(m, fd, static_cast<std::int32_t>(v))
                   : r->SetInt32(m, fd, static_cast<std::int32_t>(v));
      // bit_cast reinterprets the four little-endian-loaded bits unchanged, so NaN payloads and
      // -0.0 survive exactly.
      case Kind::kFloat:
        return add ? r->AddFloat(m, fd, std::bit_cast<float>(v))
                   : r->SetFloat(m, fd, std::bit_cast<float>(v));
      default:
        return;
    }
  }

  void fixed64(Msg m, const FieldInfo& f, std::uint64_t v, bool add) {
    const gp::Reflection* r = m->GetReflection();
    const gp::FieldDescriptor* fd = f.descriptor;
    switch (f.kind) {
      case Kind::kFixed64:
        return add ? r->AddUInt64(m, fd, v) : r->SetUInt64(m, fd, v);
      case Kind::kSFixed64:
        return add ? r->AddInt64(m, fd, static_cast<std::int64_t>(v))
                   : r->SetInt64(m, fd, static_cast<std::int64_t>(v));
      case Kind::kDouble:
        return add ? r->AddDouble(m, fd, std::bit_cast<double>(v))
                   : r->SetDouble(m, fd, std::bit_cast<double>(v));
      default:
        return;
    }
  }

  // The bytes are copied into an owned string. SetString replaces any earlier value, so when a
  // singular field repeats, the last occurrence wins.
  void bytes(Msg m, const FieldInfo& f, const std::uint8_t* data, std::size_t size, bool add) {
    std::string value(reinterpret_cast<const char*>(data), size);
    if (add) {
      m->GetReflection()->AddString(m, f.descriptor, std::move(value));
    } else {
      m->GetReflection()->SetString(m, f.descriptor, std::move(value));
    }
  }

  // A oneof member of another kind is replaced by a fresh one here; the walk then merges
  // into it. (A failed walk drops the whole message, so building in place is safe.)
  Msg mutable_message(Msg m, const FieldInfo& f) {
    // MutableMessage returns an already-set submessage, so a repeated occurrence of a singular
    // message field merges into the first.
    return m->GetReflection()->MutableMessage(m, f.descriptor);
  }
  Msg add_message(Msg m, const FieldInfo& f) {
    return m->GetReflection()->AddMessage(m, f.descriptor);
  }

  // A map entry is decoded on its own, then put into the map under its key, replacing
  // the value of an earlier entry with that key.
  Msg begin_entry(Msg m, const FieldInfo& f) {
    // The entry is a standalone message of the map's entry type, created from the factory
    // prototype and owned by entries_ until end_entry. It is held on a stack because a message
    // value can itself hold a map whose entry starts before this one ends. The raw pointer stays
    // valid when the vector grows, since only the unique_ptrs move.
    const gp::Message* prototype =
        m->GetReflection()->GetMessageFactory()->GetPrototype(f.descriptor->message_type());
    entries_.emplace_back(prototype->New());
    return entries_.back().get();
  }

  void end_entry(Msg m, const FieldInfo& f, Msg entry) {
    using T = gp::FieldDescriptor;
    const gp::Reflection* er = entry->GetReflection();
    // A key or value that the entry did not contain reads back as its field's default.
    const gp::FieldDescriptor* kf = f.descriptor->message_type()->map_key();
    const gp::FieldDescriptor* vf = f.descriptor->message_type()->map_value();
    gp::MapKey key;
    switch (kf->cpp_type()) {
      case T::CPPTYPE_INT32: key.SetInt32Value(er->GetInt32(*entry, kf)); break;
      case T::CPPTYPE_INT64: key.SetInt64Value(er->GetInt64(*entry, kf)); break;
      case T::CPPTYPE_UINT32: key.SetUInt32Value(er->GetUInt32(*entry, kf)); break;
      case T::CPPTYPE_UINT64: key.SetUInt64Value(er->GetUInt64(*entry, kf)); break;
      case T::CPPTYPE_BOOL: key.SetBoolValue(er->GetBool(*entry, kf)); break;
      // Map keys can only be integral, bool or string, so the default branch handles string keys.
      default: key.SetStringValue(er->GetString(*entry, kf)); break;
    }
    gp::MapValueRef value;
    // The slot for the key is bound to value, and the assignments below overwrite it. A later
    // entry with the same key therefore wins.
    gp::MessageLayoutInspector::insert_or_lookup(*m->GetReflection(), m, f.descriptor, key, &value);
    switch (vf->cpp_type()) {
      case T::CPPTYPE_INT32: value.SetInt32Value(er->GetInt32(*entry, vf)); break;
      case T::CPPTYPE_INT64: value.SetInt64Value(er->GetInt64(*entry, vf)); break;
      case T::CPPTYPE_UINT32: value.SetUInt32Value(er->GetUInt32(*entry, vf)); break;
      case T::CPPTYPE_UINT64: value.SetUInt64Value(er->GetUInt64(*entry, vf)); break;
      case T::CPPTYPE_FLOAT: value.SetFloatValue(er->GetFloat(*entry, vf)); break;
      case T::CPPTYPE_DOUBLE: value.SetDoubleValue(er->GetDouble(*entry, vf)); break;
      case T::CPPTYPE_BOOL: value.SetBoolValue(er->GetBool(*entry, vf)); break;
      case T::CPPTYPE_ENUM: value.SetEnumValue(er->GetEnumValue(*entry, vf)); break;
      case T::CPPTYPE_STRING: value.SetStringValue(er->GetString(*entry, vf)); break;
      // Message values are deep-copied out of the entry, because the entry is destroyed right
      // after.
      case T::CPPTYPE_MESSAGE: value.MutableMessageValue()->CopyFrom(er->GetMessage(*entry, vf)); break;
    }
    // The finished entry is always the last element: any entry nested inside it has already ended
    // and been popped.
    entries_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<gp::Message>> entries_;  // map entries being decoded, innermost last
};

// One walk serves both sinks; the sink alone decides whether values land anywhere. p_ is a single
// cursor shared by every nesting level. The first failure stores error_, and each frame returns
// false up the chain, adding its path step on the way, so the path is innermost first.
template <class Sink>
class Walker {
 public:
  using Msg = typename Sink::Msg;

  Walker(std::span<const std::uint8_t> input, Sink& sink)
      : p_(input.data()), end_(input.data() + input.size()), sink_(sink) {}

  // Top-level fields get the full budget of 100. Empty input succeeds without reading anything.
  bool run(const MessageTable& t, Msg m) {
    while (p_ < end_) {
      std::uint32_t number;
      WireType wire;
      if (!read_key(&number, &wire)) return false;
      if (!field(t, m, number, wire, kRecursionBudget)) return false;
    }
    return true;
  }

  // The nested-message merge of one field whose key has been read.
  bool merge_nested(const MessageTable& t, Msg m, WireType wire, std::uint32_t budget) {
    // The wire type is checked before the budget, so a wrong wire type is reported even when the
    // budget is spent.
    if (wire != WireType::kLengthDelimited) {
      return fail(ProtobufDecodeError::unexpected_wire_type(wire, WireType::kLengthDelimited));
    }
    // With a budget of 1 the nested fields get 0, so any message inside that nested message fails
    // with the recursion error.
    if (budget == 0) return fail(DecodeErrorKind::kRecursionLimitReached);
    return nested(t, m, budget - 1);
  }

  bool skip_field(WireType wire, std::uint32_t number, std::uint32_t budget) {
    return skip(wire, number, budget);
  }

  const std::uint8_t* position() const { return p_; }

  // Call this only after a failed call, since error_ is empty otherwise.
  ProtobufDecodeError take_error() { return std::move(*error_); }

  bool saw_unknown() const { return saw_unknown_; }
  bool saw_long_prefix() const { return saw_long_prefix_; }

 private:
  bool fail(DecodeErrorKind kind) {
    error_.emplace(kind);
    return false;
  }
  bool fail(ProtobufDecodeError error) {
    error_.emplace(std::move(error));
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // The checks run in a fixed order that decides which error is reported. A key must fit in 32
  // bits, then its wire type must be 0 to 5, then its number must be nonzero. Key 0x08 gives field
  // 1 as a varint; key 0x07 fails on wire type 7 before the zero number is seen.
  bool read_key(std::uint32_t* number, WireType* wire) {
    std::uint64_t key;
    const std::uint8_t* q = read_varint(p_, end_, &key);
    if (q == nullptr) return fail(DecodeErrorKind::kInvalidVarint);
    // A valid key encoded with padded continuation bytes, six bytes or more, is accepted here but
    // marks the input for the reflection build, because the generated parser refuses it.
    if (q - p_ > kParserPrefixLimit) saw_long_prefix_ = true;
    p_ = q;
    if (key > 0xFFFFFFFFu) return fail(ProtobufDecodeError::invalid_key_value(key));
    const auto w = static_cast<std::uint32_t>(key & 7);
    if (w > 5) return fail(ProtobufDecodeError::invalid_wire_type_value(w));
    *number = static_cast<std::uint32_t>(key >> 3);
    if (*number == 0) return fail(DecodeErrorKind::kInvalidTagValue);
    *wire = static_cast<WireType>(w);
    return true;
  }

  // A length prefix that must not reach beyond the input.
  bool read_length(std::size_t* length) {
    std::uint64_t v;
    const std::uint8_t* q = read_varint(p_, end_, &v);
    if (q == nullptr) return fail(DecodeErrorKind::kInvalidVarint);
    if (q - p_ > kParserPrefixLimit) saw_long_prefix_ = true;
    p_ = q;
    // The comparison happens in 64 bits before narrowing, so a length beyond the rest of the input
    // fails as a buffer underflow instead of wrapping.
    if (v > remaining()) return fail(DecodeErrorKind::kBufferUnderflow);
    *length = static_cast<std::size_t>(v);
    return true;
  }

  bool field(const MessageTable& t, Msg m, std::uint32_t number, WireType wire,
             std::uint32_t budget) {
    // An unknown number is skipped with the same budget and adds no path step.
    const FieldInfo* f = t.find(number);
    if (f == nullptr) {
      saw_unknown_ = true;
      return skip(wire, number, budget);
    }
    if (known(*f, m, wire, budget)) [[likely]] return true;
    // Map entries add no step, so a failure inside one is reported under the map field of the
    // enclosing message.
    if (!t.map_entry) error_->push_step(t.name, f->context_name);
    return false;
  }

  bool known(const FieldInfo& f, Msg m, WireType wire, std::uint32_t budget) {
    // A packable repeated field accepts both a packed run and single elements with the element's
    // own wire type. Any other wire type is reported against the element's wire type.
    if (f.repeated) {
      if (f.packable) {
        if (wire == WireType::kLengthDelimited) return packed(f, m);
        if (wire != f.wire) return fail(ProtobufDecodeError::unexpected_wire_type(wire, f.wire));
        return number(f, m, true);
      }
      if (wire != WireType::kLengthDelimited) {
        return fail(ProtobufDecodeError::unexpected_wire_type(wire, WireType::kLengthDelimited));
      }
      // Strings and bytes cost no budget; only messages and map entries do.
      if (f.kind == Kind::kString || f.kind == Kind::kBytes) return text(f, m, true);
      if (budget == 0) return fail(DecodeErrorKind::kRecursionLimitReached);
      if (f.kind == Kind::kMap) {
        // If the nested walk fails, end_entry never runs, so the half-read entry never reaches the
        // map.
        const Msg entry = sink_.begin_entry(m, f);
        if (!nested(*f.child, entry, budget - 1)) return false;
        sink_.end_entry(m, f, entry);
        return true;
      }
      return nested(*f.child, sink_.add_message(m, f), budget - 1);
    }
    // A singular field's wire type must match exactly; for a message field, f.wire is the
    // length-delimited type.
    if (wire != f.wire) return fail(ProtobufDecodeError::unexpected_wire_type(wire, f.wire));
    switch (f.kind) {
      case Kind::kString:
      case Kind::kBytes:
        return text(f, m, false);
      case Kind::kMessage:
        if (budget == 0) return fail(DecodeErrorKind::kRecursionLimitReached);
        return nested(*f.child, sink_.mutable_message(m, f), budget - 1);
      default:
        return number(f, m, false);
    }
  }

  bool number(const FieldInfo& f, Msg m, bool add) {
    // The switch follows the field's own wire type, not the incoming one, so packed elements are
    // read in the field's encoding. The default branch handles 32-bit values.
    switch (f.wire) {
      case WireType::kVarint: {
        std::uint64_t v;
        const std::uint8_t* q = read_varint(p_, end_, &v);
        if (q == nullptr) return fail(DecodeErrorKind::kInvalidVarint);
        p_ = q;
        sink_.varint(m, f, v, add);
        return true;
      }
      case WireType::kSixtyFourBit:
        if (remaining() < 8) return fail(DecodeErrorKind::kBufferUnderflow);
        sink_.fixed64(m, f, load_fixed64(p_), add);
        p_ += 8;
        return true;
      default:
        if (remaining() < 4) return fail(DecodeErrorKind::kBufferUnderflow);
        sink_.fixed32(m, f, load_fixed32(p_), add);
        p_ += 4;
        return true;
    }
  }

  // Packed numbers cost no budget; values may run past the declared length as far as
  // the input allows, which is then reported as an overrun.
  bool packed(const FieldInfo& f, Msg m) {
    std::size_t length;
    if (!read_length(&length)) return false;
    const std::uint8_t* limit = p_ + length;
    while (p_ < limit) {
      if (!number(f, m, true)) return false;
    }
    // For example, a declared length of 3 holding two-byte varints ends the second element at
    // offset 4, not 3, and fails here.
    if (p_ != limit) return fail(DecodeErrorKind::kDelimitedLengthExceeded);
    return true;
  }

  bool text(const FieldInfo& f, Msg m, bool add) {
    std::size_t length;
    if (!read_length(&length)) return false;
    // Only string fields are checked for UTF-8; bytes fields take any content. The check runs
    // before the sink, so an invalid string is never stored.
    if (f.kind == Kind::kString &&
        !util::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p_), length))) {
      return fail(DecodeErrorKind::kInvalidString);
    }
    sink_.bytes(m, f, p_, length, add);
    p_ += length;
    return true;
  }

  // The fields of a nested message read from the whole input: one that runs past the
  // message's end but not the input's is read, then reported as an overrun.
  bool nested(const MessageTable& t, Msg m, std::uint32_t budget) {
    std::size_t length;
    if (!read_length(&length)) return false;
    const std::uint8_t* limit = p_ + length;
    while (p_ < limit) {
      std::uint32_t number;
      WireType wire;
      if (!read_key(&number, &wire)) return false;
      if (!field(t, m, number, wire, budget)) return false;
    }
    // This mirrors the overrun check for packed runs: the last field must end exactly at the
    // declared length.
    if (p_ != limit) return fail(DecodeErrorKind::kDelimitedLengthExceeded);
    return true;
  }

  bool skip(WireType wire, std::uint32_t number, std::uint32_t budget) {
    // The budget is checked first, even for a plain varint. Once nesting has used up the budget,
    // even an unknown scalar field fails.
    if (budget == 0) return fail(DecodeErrorKind::kRecursionLimitReached);
    switch (wire) {
      case WireType::kVarint: {
        std::uint64_t v;
        const std::uint8_t* q = read_varint(p_, end_, &v);
        if (q == nullptr) return fail(DecodeErrorKind::kInvalidVarint);
        p_ = q;
        return true;
      }
      case WireType::kSixtyFourBit:
        if (remaining() < 8) return fail(DecodeErrorKind::kBufferUnderflow);
        p_ += 8;
        return true;
      case WireType::kThirtyTwoBit:
        if (remaining() < 4) return fail(DecodeErrorKind::kBufferUnderflow);
        p_ += 4;
        return true;
      case WireType::kLengthDelimited: {
        std::size_t length;
        if (!read_length(&length)) return false;
        // read_length has already confirmed that the skipped bytes lie within the input.
        p_ += length;
        return true;
      }
      case WireType::kStartGroup:
        // A group is read key by key until its end-group key, and each inner field costs one more
        // level. An end-group key with a different number fails, and running out of input fails
        // inside read_key.
        for (;;) {
          std::uint32_t inner_number;
          WireType inner_wire;
          if (!read_key(&inner_number, &inner_wire)) return false;
          if (inner_wire == WireType::kEndGroup) {
            if (inner_number != number) return fail(DecodeErrorKind::kUnexpectedEndGroupTag);
            return true;
          }
          if (!skip(inner_wire, inner_number, budget - 1)) return false;
        }
      case WireType::kEndGroup:
        // An end-group key with no open group is an error.
        return fail(DecodeErrorKind::kUnexpectedEndGroupTag);
    }
    return fail(DecodeErrorKind::kInvalidVarint);  // not reached: wire types are checked
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Sink& sink_;
  // Empty until the first failure, which fills it.
  std::optional<ProtobufDecodeError> error_;
  // When set, decode_with calls DiscardUnknownFields only if the input actually held unknown
  // fields.
  bool saw_unknown_ = false;
  // Set when a key or length prefix is too long for the generated parser, which routes the input
  // to the reflection build.
  bool saw_long_prefix_ = false;
};

}  // namespace

std::expected<void, ProtobufDecodeError> decode_with(DecodePath path,
                                                     std::span<const std::uint8_t> input,
                                                     gp::Message& message) {
  // The check walk runs first with NullSink, so a rejected input never touches the message beyond
  // the Clear on failure.
  const MessageTable& table = table_for(message.GetDescriptor());
  NullSink null_sink;
  Walker<NullSink> check(input, null_sink);
  if (!check.run(table, {})) {
    message.Clear();
    return std::unexpected(check.take_error());
  }
  // Only the kAuto path tries the generated parser; any other path goes straight to the reflection
  // build. The INT_MAX limit matches ParseFromArray taking its size as an int.
  if (path == DecodePath::kAuto && !check.saw_long_prefix() && input.size() <= INT_MAX) {
    if (message.ParseFromArray(input.data(), static_cast<int>(input.size()))) [[likely]] {
      // The generated parser keeps unknown fields, but our rules drop them.
      if (check.saw_unknown()) message.DiscardUnknownFields();
      return {};
    }
  }
  // The message is cleared because a failed parse may leave content behind, and the reflection
  // walk merges into whatever the message holds.
  message.Clear();
  ReflectSink sink;
  Walker<ReflectSink> build(input, sink);
  if (!build.run(table, &message)) {  // not expected: the same walk accepted the input
    message.Clear();
    return std::unexpected(build.take_error());
  }
  return {};
}

}  // namespace detail

std::expected<void, ProtobufDecodeError> merge_nested(WireType wire, google::protobuf::Message& target,
                                                      std::span<const std::uint8_t>& input,
                                                      std::uint32_t budget) {
  // The walk builds straight into target with no prior check pass, so a failure can leave part of
  // the input merged.
  detail::ReflectSink sink;
  detail::Walker<detail::ReflectSink> walker(input, sink);
  if (!walker.merge_nested(detail::table_for(target.GetDescriptor()), &target, wire, budget)) {
    return std::unexpected(walker.take_error());
  }
  // The walker's cursor points into the same bytes as input, so its offset from the start gives
  // how far to advance.
  input = input.subspan(static_cast<std::size_t>(walker.position() - input.data()));
  return {};
}

std::expected<void, ProtobufDecodeError> skip_field(WireType wire, std::uint32_t number,
                                                    std::span<const std::uint8_t>& input,
                                                    std::uint32_t budget) {
  // NullSink is enough here because skipping needs only the cursor and the checks.
  detail::NullSink sink;
  detail::Walker<detail::NullSink> walker(input, sink);
  if (!walker.skip_field(wire, number, budget)) return std::unexpected(walker.take_error());
  input = input.subspan(static_cast<std::size_t>(walker.position() - input.data()));
  return {};
}

std::expected<void, ProtobufDecodeError> decode_into(std::span<const std::uint8_t> input,
                                                     google::protobuf::Message& message) {
  // kAuto takes the generated parser whenever the check walk allows it.
  return detail::decode_with(detail::DecodePath::kAuto, input, message);
}

}  // namespace tolv::proto_codec
