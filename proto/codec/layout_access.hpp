#pragma once
// In-place access to the fields of libprotobuf 3.21's generated classes (internal to
// the codec).
//
// The encoder reads field values straight from the generated objects, at the offsets
// and has-bits that libprotobuf's own reflection uses: going through the public
// Reflection getters costs about ten times libprotobuf's serializer, far from the
// encoder's speed target. The layout is read from the reflection schema through the
// friend hook that libprotobuf's Reflection declares for layout inspection. The hook
// and the schema are internal to libprotobuf, hence the version pin below; the
// reflection-only paths of the codec are tested against this one.

#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/map_field.h>
#include <google/protobuf/message.h>

static_assert(GOOGLE_PROTOBUF_VERSION >= 3021000 && GOOGLE_PROTOBUF_VERSION < 3022000,
              "the in-place field access is written against libprotobuf 3.21");

namespace google::protobuf {

class MessageLayoutInspector {
 public:
  static const internal::ReflectionSchema& schema(const Reflection& reflection) {
    return reflection.schema_;
  }
  static MapIterator map_begin(const Reflection& reflection, const Message& message,
                               const FieldDescriptor* field) {
    // Iterating leaves the map's content alone (libprotobuf may sync its internal
    // views, under its own lock); the API only lacks a const overload.
    return reflection.MapBegin(const_cast<Message*>(&message), field);
  }
  static int map_size(const Reflection& reflection, const Message& message,
                      const FieldDescriptor* field) {
    return reflection.MapSize(message, field);
  }
  static void insert_or_lookup(const Reflection& reflection, Message* message,
                               const FieldDescriptor* field, const MapKey& key, MapValueRef* value) {
    reflection.InsertOrLookupMapValue(message, field, key, value);
  }
};

}  // namespace google::protobuf
