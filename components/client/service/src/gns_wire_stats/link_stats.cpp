/*
 * Decodes captured link-statistics blobs, turns the messages into JSON objects, and converts those
 * objects into google.protobuf.Struct values. write_object walks a message by reflection, in a
 * per-type field order sorted by name and built once. It writes 32-bit fields as JSON numbers, and
 * 64-bit fields and list elements as decimal strings. json_object_to_struct recurses through
 * to_struct and to_value and refuses any integer a double cannot hold exactly. Because 64-bit
 * counts are strings, link-statistics objects always pass that check.
 */
#include "gns_wire_stats/link_stats.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

namespace tolv::gns_wire_stats {
namespace {

namespace gp = google::protobuf;

// A message's fields in byte order of their names: the order their members are inserted.
std::vector<const gp::FieldDescriptor*> fields_by_name(const gp::Descriptor& type) {
  std::vector<const gp::FieldDescriptor*> fields;
  for (int i = 0; i < type.field_count(); ++i) fields.push_back(type.field(i));
  // Plain byte comparison of names puts "jitter_histogram_10" before "jitter_histogram_2", as the
  // golden tests expect.
  std::sort(fields.begin(), fields.end(), [](const gp::FieldDescriptor* a, const gp::FieldDescriptor* b) {
    return a->name() < b->name();
  });
  return fields;
}

template <class M>
const std::vector<const gp::FieldDescriptor*>& member_order() {
  // Built on the first call for each message type and reused afterwards. Initialisation of a
  // function-local static is thread-safe.
  static const std::vector<const gp::FieldDescriptor*> fields = fields_by_name(*M::descriptor());
  return fields;
}

boost::json::string decimal(std::uint64_t value, const boost::json::storage_ptr& storage) {
  // Twenty characters hold the largest uint64, 18446744073709551615, so to_chars always fits here.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  // Written as a string so a 64-bit count stays exact when the object later becomes a Struct,
  // whose numbers are doubles.
  return boost::json::string(std::string_view(digits, static_cast<std::size_t>(end - digits)), storage);
}

// The link statistics hold only uint32, uint64 and repeated uint64 fields.
template <class M>
boost::json::object write_object(const M& message, const boost::json::storage_ptr& storage) {
  const std::vector<const gp::FieldDescriptor*>& fields = member_order<M>();
  const gp::Reflection& r = *message.GetReflection();
  boost::json::object out(storage);
  out.reserve(fields.size());
  for (const gp::FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      const int size = r.FieldSize(message, f);
      // An empty list is left out, just like an absent singular field.
      if (size == 0) continue;
      boost::json::array list(storage);
      list.reserve(static_cast<std::size_t>(size));
      // Every element is read with GetRepeatedUInt64, so any repeated field here must be uint64.
      for (int i = 0; i < size; ++i) list.emplace_back(decimal(r.GetRepeatedUInt64(message, f, i), storage));
      out.emplace(f->name(), std::move(list));
      continue;
    }
    // Presence decides, not value: a set 0 is written, and an unset field is left out.
    if (!r.HasField(message, f)) continue;
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        // Widened to uint64 so the member is a JSON unsigned integer rather than a string.
        out.emplace(f->name(), std::uint64_t{r.GetUInt32(message, f)});
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        out.emplace(f->name(), decimal(r.GetUInt64(message, f), storage));
        break;
      // Any other field type is skipped without a member.
      default:
        break;
    }
  }
  return out;
}

// Largest integer that a double holds exactly, with all below it.
constexpr std::uint64_t kExactDoubleLimit = (std::uint64_t{1} << 53) - 1;

// Declared ahead because to_struct and to_value call each other for nested objects.
std::expected<void, JsonStructError> to_value(const boost::json::value& in, gp::Value& out);

std::expected<void, JsonStructError> to_struct(const boost::json::object& in, gp::Struct& out) {
  auto& fields = *out.mutable_fields();
  for (const auto& member : in) {
    // The entry is created before it is filled. After an error the Struct is partly built, and
    // json_object_to_struct drops it.
    gp::Value& value = fields[std::string(member.key())];
    if (auto r = to_value(member.value(), value); !r) return r;
  }
  return {};
}

std::expected<void, JsonStructError> to_value(const boost::json::value& in, gp::Value& out) {
  switch (in.kind()) {
    case boost::json::kind::null:
      out.set_null_value(gp::NULL_VALUE);
      return {};
    case boost::json::kind::bool_:
      out.set_bool_value(in.get_bool());
      return {};
    case boost::json::kind::int64: {
      const std::int64_t v = in.get_int64();
      // Negates in unsigned arithmetic so INT64_MIN does not overflow. For -9007199254740992 the
      // magnitude is 2^53, which passes the limit and is refused.
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      if (magnitude > kExactDoubleLimit) return std::unexpected(JsonStructError(fmt::format("{}", v)));
      out.set_number_value(static_cast<double>(v));
      return {};
    }
    case boost::json::kind::uint64: {
      const std::uint64_t v = in.get_uint64();
      if (v > kExactDoubleLimit) return std::unexpected(JsonStructError(fmt::format("{}", v)));
      out.set_number_value(static_cast<double>(v));
      return {};
    }
    case boost::json::kind::double_:
      out.set_number_value(in.get_double());
      return {};
    case boost::json::kind::string:
      out.set_string_value(std::string(in.get_string()));
      return {};
    case boost::json::kind::array: {
      gp::ListValue& list = *out.mutable_list_value();
      for (const boost::json::value& element : in.get_array()) {
        // Stops at the first refused element and passes its error up unchanged.
        if (auto r = to_value(element, *list.add_values()); !r) return r;
      }
      return {};
    }
    case boost::json::kind::object:
      return to_struct(in.get_object(), *out.mutable_struct_value());
  }
  // Every kind returns inside the switch; this return only completes the function.
  return {};
}

}  // namespace

std::expected<CMsgSteamSocketsUdpStats, proto_codec::DecodeError> udp_stats_decode(
    std::span<const std::uint8_t> bytes) {
  return proto_codec::decode<CMsgSteamSocketsUdpStats>(bytes);
}

boost::json::object connection_quality_serialize(const CMsgSteamDatagramConnectionQuality& quality,
                                                 boost::json::storage_ptr storage) {
  boost::json::object out(storage);
  // Only present submessages become members, so a present but empty lifetime gives
  // {"lifetime":{}}.
  if (quality.has_instantaneous()) {
    out.emplace("instantaneous", link_instantaneous_stats_serialize(quality.instantaneous(), storage));
  }
  if (quality.has_lifetime()) out.emplace("lifetime", link_lifetime_stats_serialize(quality.lifetime(), storage));
  return out;
}

boost::json::object link_instantaneous_stats_serialize(const CMsgSteamDatagramLinkInstantaneousStats& stats,
                                                       boost::json::storage_ptr storage) {
  return write_object(stats, storage);
}

boost::json::object link_lifetime_stats_serialize(const CMsgSteamDatagramLinkLifetimeStats& stats,
                                                  boost::json::storage_ptr storage) {
  return write_object(stats, storage);
}

std::string JsonStructError::display() const {
  return "integer " + integer_text_ + " does not fit a Struct number value";
}

std::expected<google::protobuf::Struct, JsonStructError> json_object_to_struct(
    const boost::json::object& object) {
  google::protobuf::Struct out;
  // The partly filled Struct is discarded and only the error is returned.
  if (auto r = to_struct(object, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tolv::gns_wire_stats
