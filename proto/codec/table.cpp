/*
 * Builds, caches and publishes per-message-type tables that the codec derives from descriptors.
 * table_for looks the descriptor up in an atomically published immutable map. On a miss it takes
 * the mutex, checks again, and lets Builder create tables for the type and every message type
 * reachable through its fields, then publishes a copy of the map that includes them. Builder fills
 * each table's fields in number order with pre-encoded keys, encode ops, presence, a dense number
 * index, in-place offsets from libprotobuf's reflection schema where available, and checks for
 * fields that need per-message inspection. finish then spreads the raw and serializer_agrees flags
 * across reachable types. Tables are never freed, so returned references stay valid.
 */
#include "proto/codec/table.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "proto/codec/layout_access.hpp"
#include "proto/codec/wire.hpp"

namespace tolv::proto_codec::detail {
namespace {

namespace gp = google::protobuf;
using TableMap = std::unordered_map<const gp::Descriptor*, const MessageTable*>;

// Field numbers up to this bound get a dense slot; higher numbers get none.
constexpr std::uint32_t kMaxDenseNumber = 255;

// Tables are never freed or moved; readers look them up in an immutable map that a
// builder replaces wholesale (old maps stay alive for readers still holding them).
struct Registry {
  // Serializes builders; readers that find their type in the published map never take it.
  std::mutex mutex;
  // Starts as an empty map, so a reader's first load already has a map to search.
  std::atomic<const TableMap*> published{new TableMap()};
  // Replaced maps are kept rather than deleted, since a reader may still be searching one it
  // loaded before the swap.
  std::vector<std::unique_ptr<const TableMap>> retired;
  // Owns every table; the maps hold only raw pointers into these.
  std::vector<std::unique_ptr<MessageTable>> tables;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tables outlive static teardown
  return *r;
}

// Returns false only for groups, which fill then leaves out of the table entirely.
bool kind_of(const gp::FieldDescriptor* fd, Kind* kind, WireType* wire) {
  using T = gp::FieldDescriptor;
  switch (fd->type()) {
    case T::TYPE_INT32: *kind = Kind::kInt32; *wire = WireType::kVarint; return true;
    case T::TYPE_INT64: *kind = Kind::kInt64; *wire = WireType::kVarint; return true;
    case T::TYPE_UINT32: *kind = Kind::kUInt32; *wire = WireType::kVarint; return true;
    case T::TYPE_UINT64: *kind = Kind::kUInt64; *wire = WireType::kVarint; return true;
    case T::TYPE_SINT32: *kind = Kind::kSInt32; *wire = WireType::kVarint; return true;
    case T::TYPE_SINT64: *kind = Kind::kSInt64; *wire = WireType::kVarint; return true;
    case T::TYPE_BOOL: *kind = Kind::kBool; *wire = WireType::kVarint; return true;
    case T::TYPE_ENUM: *kind = Kind::kEnum; *wire = WireType::kVarint; return true;
    case T::TYPE_FIXED32: *kind = Kind::kFixed32; *wire = WireType::kThirtyTwoBit; return true;
    case T::TYPE_SFIXED32: *kind = Kind::kSFixed32; *wire = WireType::kThirtyTwoBit; return true;
    case T::TYPE_FLOAT: *kind = Kind::kFloat; *wire = WireType::kThirtyTwoBit; return true;
    case T::TYPE_FIXED64: *kind = Kind::kFixed64; *wire = WireType::kSixtyFourBit; return true;
    case T::TYPE_SFIXED64: *kind = Kind::kSFixed64; *wire = WireType::kSixtyFourBit; return true;
    case T::TYPE_DOUBLE: *kind = Kind::kDouble; *wire = WireType::kSixtyFourBit; return true;
    case T::TYPE_STRING: *kind = Kind::kString; *wire = WireType::kLengthDelimited; return true;
    case T::TYPE_BYTES: *kind = Kind::kBytes; *wire = WireType::kLengthDelimited; return true;
    case T::TYPE_MESSAGE:
      *kind = fd->is_map() ? Kind::kMap : Kind::kMessage;
      *wire = WireType::kLengthDelimited;
      return true;
    case T::TYPE_GROUP:
      // proto2 groups: not part of any schema of ours; such fields are skipped as unknown.
      return false;
  }
  return false;
}

// The op for one singular value. int32 and enum share the sign-extending op, so -1 takes ten
// bytes, while uint32 stays five bytes at most. Maps map to kRepeated because a map is written as
// repeated entry messages.
EncodeOp encode_op(Kind k) {
  switch (k) {
    case Kind::kInt32:
    case Kind::kEnum: return EncodeOp::kVarintS32;
    case Kind::kUInt32: return EncodeOp::kVarintU32;
    case Kind::kInt64:
    case Kind::kUInt64: return EncodeOp::kVarint64;
    case Kind::kSInt32: return EncodeOp::kZigZag32;
    case Kind::kSInt64: return EncodeOp::kZigZag64;
    case Kind::kBool: return EncodeOp::kBool;
    case Kind::kFixed32:
    case Kind::kSFixed32: return EncodeOp::kFixed32;
    case Kind::kFixed64:
    case Kind::kSFixed64: return EncodeOp::kFixed64;
    case Kind::kFloat: return EncodeOp::kFloat;
    case Kind::kDouble: return EncodeOp::kDouble;
    case Kind::kString:
    case Kind::kBytes: return EncodeOp::kBytes;
    case Kind::kMessage: return EncodeOp::kMessage;
    case Kind::kMap: return EncodeOp::kRepeated;
  }
  return EncodeOp::kRepeated;
}

// Numeric kinds, the only ones marked packable when repeated.
bool is_number_kind(Kind k) {
  return k != Kind::kString && k != Kind::kBytes && k != Kind::kMessage && k != Kind::kMap;
}

class Builder {
 public:
  explicit Builder(const TableMap& existing) : existing_(existing) {}

  // Returns a published table, one already begun in this build, or a new one. Registering in
  // fresh_ before fill lets recursive types terminate: a field leading back to d receives the
  // half-filled table.
  const MessageTable* build(const gp::Descriptor* d) {
    if (auto it = existing_.find(d); it != existing_.end()) return it->second;
    if (auto it = fresh_.find(d); it != fresh_.end()) return it->second;
    auto owned = std::make_unique<MessageTable>();
    MessageTable* t = owned.get();
    fresh_.emplace(d, t);
    created_.push_back(std::move(owned));
    fill(d, *t);
    return t;
  }

  // Settles the flags of the new tables (a type keeps `raw` or `serializer_agrees` only
  // when every type it reaches does) and hands them over.
  std::vector<std::unique_ptr<MessageTable>> finish() {
    // raw is settled first, and then serializer_agrees is also cleared on types that are not raw,
    // so agreement requires the type and everything it reaches to be readable in place.
    settle(&MessageTable::raw, false);
    for (auto& t : created_) t->serializer_agrees = t->raw && t->serializer_agrees;
    // Maps are checked per message (the serializer agrees on empty ones), not by type.
    settle(&MessageTable::serializer_agrees, true);
    return std::move(created_);
  }

  const TableMap& fresh() const { return fresh_; }

 private:
  // Clears `flag` of every new table that reaches a table without it (through its map
  // fields too unless `skip_maps`).
  void settle(bool MessageTable::*flag, bool skip_maps) {
    // Passes repeat until one changes nothing, so a cleared flag spreads along chains of any
    // length. With A reaching B reaching C and C lacking the flag, B loses it in one pass and A at
    // the latest in the next.
    bool changed = true;
    while (changed) {
      changed = false;
      for (auto& t : created_) {
        if (!((*t).*flag)) continue;
        for (const FieldInfo& f : t->fields) {
          if (f.child != nullptr && !(skip_maps && f.kind == Kind::kMap) && !((*f.child).*flag)) {
            (*t).*flag = false;
            changed = true;
            break;
          }
        }
      }
    }
  }

  void fill(const gp::Descriptor* d, MessageTable& t) {
    t.descriptor = d;
    t.name = d->name();
    t.map_entry = d->options().map_entry();

    std::vector<const gp::FieldDescriptor*> fds;
    for (int i = 0; i < d->field_count(); ++i) fds.push_back(d->field(i));
    // Ascending order gives the write order and lets find_slow binary-search.
    std::sort(fds.begin(), fds.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });

    for (const gp::FieldDescriptor* fd : fds) {
      FieldInfo f;
      if (!kind_of(fd, &f.kind, &f.wire)) continue;
      f.number = static_cast<std::uint32_t>(fd->number());
      f.repeated = fd->is_repeated();
      // packable only records eligibility; every repeated field gets the kRepeated op regardless.
      f.packable = f.repeated && is_number_kind(f.kind);
      f.op = f.repeated ? EncodeOp::kRepeated : encode_op(f.kind);
      // The key is the number shifted left by three, with the wire type in the low bits, and it is
      // stored pre-encoded. For example, field 16 length-delimited gives 130, which is encoded as
      // 82 01 with key_size 2.
      const std::uint64_t key =
          (static_cast<std::uint64_t>(f.number) << 3) | static_cast<std::uint64_t>(f.wire);
      std::uint8_t key_bytes[10];
      f.key_size = static_cast<std::uint8_t>(write_varint(key, key_bytes) - key_bytes);
      std::memcpy(&f.key_bytes, key_bytes, f.key_size);
      f.descriptor = fd;
      // real_containing_oneof skips the synthetic oneof of proto3 optional fields, so those fields
      // take the has-presence branch instead.
      if (const gp::OneofDescriptor* o = fd->real_containing_oneof()) {
        f.oneof = o->index();
        f.context_name = o->name();
        f.presence = Presence::kOneof;
      } else {
        f.context_name = fd->name();
        // Singular fields with presence use a pointer check for messages and a has-bit otherwise.
        // Repeated fields and implicit-presence fields keep FieldInfo's default presence.
        if (!f.repeated && fd->has_presence()) {
          f.presence = f.kind == Kind::kMessage ? Presence::kPointer : Presence::kHasBit;
        }
      }
      // build may recurse here and add tables to fresh_ before this one is complete.
      if (f.kind == Kind::kMessage || f.kind == Kind::kMap) f.child = build(fd->message_type());
      t.fields.push_back(f);
    }

    const std::uint32_t max_number = t.fields.empty() ? 0 : t.fields.back().number;
    // Slots store the index plus one, so 0 means absent. For example, fields 1, 3 and 300 give 256
    // slots with dense[1]=1 and dense[3]=2, and 300 gets no slot.
    t.dense.assign(std::min(max_number, kMaxDenseNumber) + 1, 0);
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      if (t.fields[i].number < t.dense.size()) {
        t.dense[t.fields[i].number] = static_cast<std::uint16_t>(i + 1);
      }
    }

    // Map entry types count as raw without reading any layout.
    t.raw = t.map_entry || read_layout(d, t);

    // Map entry types, and any type with a packed repeated number field, are marked as disagreeing
    // with the serializer.
    t.serializer_agrees = !t.map_entry;
    for (const FieldInfo& f : t.fields) {
      if (f.packable && f.descriptor->is_packed()) t.serializer_agrees = false;
      using What = MessageTable::Check::What;
      // Records fields whose content can only be judged per message: implicit-presence doubles and
      // floats, every map, and every singular or repeated message. Other fields get no check.
      const bool implicit = f.presence == Presence::kImplicit && !f.repeated;
      What what;
      if (implicit && f.kind == Kind::kDouble) {
        what = What::kDouble;
      } else if (implicit && f.kind == Kind::kFloat) {
        what = What::kFloat;
      } else if (f.kind == Kind::kMap) {
        what = What::kMap;
      } else if (f.kind == Kind::kMessage) {
        what = f.repeated ? What::kMessages : What::kMessage;
      } else {
        continue;
      }
      // The offsets copied here were filled by read_layout above. For types not read in place,
      // they keep FieldInfo's defaults.
      t.checks.push_back({what, f.presence, f.offset, f.has_bit, f.oneof_case_offset, f.number, f.child});
    }
  }

  // Offsets and has-bits of a generated class; false when the type cannot be read in
  // place.
  static bool read_layout(const gp::Descriptor* d, MessageTable& t) {
    // Only generated-pool types have a compiled class whose layout the reflection schema
    // describes.
    if (d->file()->pool() != gp::DescriptorPool::generated_pool()) return false;
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);
    // The generated prototype must belong to this exact descriptor, or its layout would not match
    // the fields.
    if (prototype == nullptr || prototype->GetDescriptor() != d) return false;
    const gp::internal::ReflectionSchema& schema =
        gp::MessageLayoutInspector::schema(*prototype->GetReflection());
    if (schema.HasWeakFields()) return false;

    t.default_instance = prototype;
    t.reflection = prototype->GetReflection();
    if (schema.HasHasbits()) t.has_bits_offset = schema.HasBitsOffset();
    t.metadata_offset = schema.GetMetadataOffset();
    for (FieldInfo& f : t.fields) {
      // A single inlined field rejects the whole type, returning with offsets only partly filled.
      if (schema.IsFieldInlined(f.descriptor)) return false;
      f.offset = schema.GetFieldOffset(f.descriptor);
      // ~0u marks a field without a has-bit.
      f.has_bit = schema.HasHasbits() ? schema.HasBitIndex(f.descriptor) : ~0u;
      if (f.oneof >= 0) {
        f.oneof_case_offset = schema.GetOneofCaseOffset(f.descriptor->real_containing_oneof());
      } else if (f.presence == Presence::kHasBit && f.has_bit == ~0u) {
        return false;  // an optional scalar without has-bit: not a layout we know
      } else if (f.presence == Presence::kPointer && f.has_bit != ~0u) {
        f.presence = Presence::kHasBit;
      }
    }
    return true;
  }

  const TableMap& existing_;
  TableMap fresh_;
  std::vector<std::unique_ptr<MessageTable>> created_;
};

}  // namespace

// Binary search over the number-sorted fields; returns null when no field has this number.
const FieldInfo* MessageTable::find_slow(std::uint32_t number) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const FieldInfo& f, std::uint32_t n) { return f.number < n; });
  return it != fields.end() && it->number == number ? &*it : nullptr;
}

const MessageTable& table_for(const gp::Descriptor* descriptor) {
  Registry& reg = registry();
  // Lock-free lookup: the acquire load pairs with the release store at publish, so the tables
  // reached through the map are fully built when seen.
  if (const TableMap* map = reg.published.load(std::memory_order_acquire)) {
    if (auto it = map->find(descriptor); it != map->end()) return *it->second;
  }
  std::lock_guard lock(reg.mutex);
  // A relaxed load suffices here because only mutex holders ever store the pointer.
  const TableMap* current = reg.published.load(std::memory_order_relaxed);
  // Another thread may have published this type while this one waited for the lock.
  if (auto it = current->find(descriptor); it != current->end()) return *it->second;

  Builder builder(*current);
  const MessageTable* result = builder.build(descriptor);
  // The published map is copied and never modified, so concurrent readers are unaffected.
  auto next = std::make_unique<TableMap>(*current);
  for (const auto& [d, t] : builder.fresh()) next->emplace(d, t);
  // fresh is read before finish moves created_ out. The raw pointers stay valid because only
  // ownership moves, into reg.tables.
  for (auto& t : builder.finish()) reg.tables.push_back(std::move(t));
  reg.published.store(next.release(), std::memory_order_release);
  // The replaced map is retired rather than freed, since readers may still hold it.
  reg.retired.emplace_back(current);
  return *result;
}

}  // namespace tolv::proto_codec::detail
