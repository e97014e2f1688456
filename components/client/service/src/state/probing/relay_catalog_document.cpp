/*
 * Decodes and encodes the relay catalogue document with a reader written by hand over JsonReader.
 * Each record kind has a table of Member rows (name, required flag, reader function). read_record
 * walks either a JSON object, matching keys against the table, or a JSON array, taking members by
 * position in table order. Scalar readers (text, u16, f64) and nested readers (geo, port range,
 * relay list) are plugged into those tables, so the catalogue table drives the descent into
 * relays, entries, geo points and port ranges. Decoding ends with reader.finish(). The writer
 * emits only the object form.
 */
#include "state/probing/relay_catalog_document.hpp"

#include <array>

#include <fmt/format.h>

#include "proto/json/json_reader.hpp"
#include "proto/json/json_writer.hpp"
#include "proto/json/message_json.hpp"

namespace tolv::state {
namespace {

using proto_json::describe_unexpected;
using proto_json::JsonError;
using proto_json::JsonReader;
using proto_json::JsonScalar;
using proto_json::JsonWriter;
using proto_json::read_json_text;
using proto_json::Status;

using relay_document::GeoPoint;
using relay_document::SdrPortRange;
using relay_document::SdrRelayEntry;

// Messages for the errors raised in this file itself; the reader supplies the others.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// One row of a record's member table. read must consume exactly one JSON value into its part of
// the record and report any failure as a Status.
template <class Record>
struct Member {
  std::string_view name;
  bool required;
  Status (*read)(JsonReader&, Record&);
};

// Looks at the next non-blank character without consuming it. End of input becomes "EOF while
// parsing a value", positioned at the end of the input, as for an empty document.
std::expected<char, JsonError> peek_value(JsonReader& reader) {
  const auto c = reader.peek_after_whitespace();
  if (!c) return std::unexpected(reader.syntax_error_at(kEofValue, reader.input().size()));
  return *c;
}

// Reads a record in its object form or its positional (array) form.
template <class Record, std::size_t N>
Status read_record(JsonReader& reader, Record& out, std::string_view type_name,
                   std::string_view length_text, const std::array<Member<Record>, N>& members) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == '{') {
    if (auto s = reader.enter_level(); !s) return s;
    reader.step();
    // seen is indexed like members, so the duplicate check and the later required check both work
    // per table row.
    std::array<bool, N> seen{};
    bool first = true;
    while (true) {
      auto key = reader.next_json_member(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The offset is taken before read_colon, so a duplicate error points just after the repeated
      // key rather than at its value.
      const std::size_t key_end = reader.offset();
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (members[i].name == **key) {
          index = i;
          break;
        }
      }
      if (auto s = reader.read_colon(); !s) return s;
      // Unknown keys such as "extra" or "fetchedAt" are skipped whole, nested arrays and objects
      // included. They are never marked seen, so repeating one is not an error.
      if (index == N) {
        if (auto s = reader.skip_json_value(); !s) return s;
        continue;
      }
      // Duplicates are refused for optional members too, so two "geo":null entries fail.
      if (seen[index]) {
        return std::unexpected(reader.error_at_offset(
            fmt::format("duplicate field `{}`", members[index].name), key_end));
      }
      seen[index] = true;
      if (auto s = members[index].read(reader, out); !s) return s;
    }
    // Required members are checked only after the object has ended. The error therefore names the
    // first missing member in table order, whatever the document order.
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].required && !seen[i]) {
        return std::unexpected(
            reader.error_here(fmt::format("missing field `{}`", members[i].name)));
      }
    }
    reader.leave_level();
    return {};
  }
  if (*c == '[') {
    if (auto s = reader.enter_level(); !s) return s;
    reader.step();
    bool first = true;
    bool closed = false;
    std::size_t read = 0;
    // Members are taken in table order. Once the array has closed, the first remaining required
    // member fails with the count read so far. For example, ["s"] for the catalogue stops at
    // version with "invalid length 1, expected struct SdrRelayCatalog with 4 elements". A missing
    // optional member such as relays keeps its default.
    for (const auto& member : members) {
      if (!closed) {
        auto more = reader.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        closed = !*more;
      }
      if (closed) {
        if (member.required) {
          return std::unexpected(reader.error_here(
              fmt::format("invalid length {}, expected {}", read, length_text)));
        }
        continue;  // the member keeps its default
      }
      if (auto s = member.read(reader, out); !s) return s;
      ++read;
    }
    // When every table member has been read, the array must end now. A comma followed by ']' is a
    // trailing comma. A comma followed by anything else, or any other character, is trailing
    // characters, so ["s","v","t",[],5] and ["s","v","t",[] 5] both fail that way.
    if (!closed) {
      const auto next = reader.peek_after_whitespace();
      if (!next) return std::unexpected(reader.syntax_error_at(kEofList, reader.input().size()));
      if (*next == ',') {
        reader.step();
        const auto after = reader.peek_after_whitespace();
        // The error is positioned after the comma and any whitespace that follows it.
        const std::size_t at = reader.offset();
        if (after == ']') return std::unexpected(reader.syntax_error_at(kTrailingComma, at));
        return std::unexpected(reader.syntax_error_at(kTrailingCharacters, at));
      }
      if (*next != ']') {
        return std::unexpected(reader.syntax_error_at(kTrailingCharacters, reader.offset()));
      }
      reader.step();
    }
    reader.leave_level();
    return {};
  }
  // Anything that is neither an object nor an array, null included, is an invalid type naming
  // type_name. For example, 7 gives "invalid type: integer `7`, expected struct SdrRelayCatalog".
  return std::unexpected(reader.invalid_type_here(type_name));
}

// Null is not accepted here, so an optional text member such as desc must be left out rather than
// set to null.
Status read_text(JsonReader& reader, std::string& out) {
  auto text = read_json_text(reader);
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(*text);
  return {};
}

Status read_u16(JsonReader& reader, std::uint16_t& out) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // Only a minus sign or a digit may start a number. Any other value fails as an invalid type
  // before read_number runs, so "80" gives "invalid type: string \"80\", expected u16".
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(reader.invalid_type_here("u16"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  // Only unsigned integers up to 65535 pass. A negative integer or 70000 is an "invalid value",
  // while a floating result such as 80.0 is an "invalid type".
  if (number->kind == JsonScalar::Kind::unsigned_integer && number->unsigned_integer <= 65535) {
    out = static_cast<std::uint16_t>(number->unsigned_integer);
    return {};
  }
  const bool integer = number->kind != JsonScalar::Kind::floating;
  return std::unexpected(reader.error_here(
      fmt::format("invalid {}: {}, expected u16", integer ? "value" : "type",
                  describe_unexpected(*number))));
}

Status read_f64(JsonReader& reader, double& out) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(reader.invalid_type_here("f64"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  switch (number->kind) {
    // Integers are widened to double, so lat 50 reads as 50.0. No range check applies to
    // coordinates.
    case JsonScalar::Kind::unsigned_integer: out = static_cast<double>(number->unsigned_integer); break;
    case JsonScalar::Kind::signed_integer: out = static_cast<double>(number->signed_integer); break;
    default: out = number->floating; break;
  }
  return {};
}

// Both coordinates are required, so {"lat":1} fails with missing field `lon`.
const std::array<Member<GeoPoint>, 2> kGeoPointMembers{{
    {"lat", true, [](JsonReader& r, GeoPoint& g) { return read_f64(r, g.lat); }},
    {"lon", true, [](JsonReader& r, GeoPoint& g) { return read_f64(r, g.lon); }},
}};

const std::array<Member<SdrPortRange>, 2> kPortRangeMembers{{
    {"from", true, [](JsonReader& r, SdrPortRange& p) { return read_u16(r, p.from); }},
    {"to", true, [](JsonReader& r, SdrPortRange& p) { return read_u16(r, p.to); }},
}};

Status read_geo(JsonReader& reader, std::optional<GeoPoint>& out) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // Only null yields an absent point. Any other word starting with n is left for read_literal to
  // refuse.
  if (*c == 'n') {
    out.reset();
    return reader.read_literal("null");
  }
  // The point is built on its own and assigned only after the whole record has been read.
  GeoPoint point;
  if (auto s = read_record(reader, point, "struct GeoPoint", "struct GeoPoint with 2 elements",
                           kGeoPointMembers);
      !s) {
    return s;
  }
  out = point;
  return {};
}

Status read_port_range(JsonReader& reader, SdrPortRange& out) {
  return read_record(reader, out, "struct SdrPortRange", "struct SdrPortRange with 2 elements",
                     kPortRangeMembers);
}

// Table order is also the positional order. desc and geo may be omitted in the object form. In the
// array form a member is defaulted only when the array ends before it, and later required members
// follow them, so an entry array needs all six elements.
const std::array<Member<SdrRelayEntry>, 6> kEntryMembers{{
    {"pop", true, [](JsonReader& r, SdrRelayEntry& e) { return read_text(r, e.pop); }},
    {"desc", false, [](JsonReader& r, SdrRelayEntry& e) { return read_text(r, e.desc); }},
    {"geo", false, [](JsonReader& r, SdrRelayEntry& e) { return read_geo(r, e.geo); }},
    {"ipv4", true, [](JsonReader& r, SdrRelayEntry& e) { return read_text(r, e.ipv4); }},
    {"cidr", true, [](JsonReader& r, SdrRelayEntry& e) { return read_text(r, e.cidr); }},
    {"port_range", true,
     [](JsonReader& r, SdrRelayEntry& e) { return read_port_range(r, e.port_range); }},
}};

// relays must be an array: an object or null gives "expected a sequence". Each element goes
// through read_record, so entries of both forms may mix in one list.
Status read_relays(JsonReader& reader, std::vector<SdrRelayEntry>& out) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != '[') return std::unexpected(reader.invalid_type_here("a sequence"));
  if (auto s = reader.enter_level(); !s) return s;
  reader.step();
  bool first = true;
  while (true) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    SdrRelayEntry entry;
    if (auto s = read_record(reader, entry, "struct SdrRelayEntry",
                             "struct SdrRelayEntry with 6 elements", kEntryMembers);
        !s) {
      return s;
    }
    out.push_back(std::move(entry));
  }
  reader.leave_level();
  return {};
}

// relays is the only optional catalogue member, so the three text members alone decode to an empty
// list.
const std::array<Member<relay_document::SdrRelayCatalog>, 4> kCatalogMembers{{
    {"source", true, [](JsonReader& r, relay_document::SdrRelayCatalog& c) { return read_text(r, c.source); }},
    {"version", true, [](JsonReader& r, relay_document::SdrRelayCatalog& c) { return read_text(r, c.version); }},
    {"fetched_at", true,
     [](JsonReader& r, relay_document::SdrRelayCatalog& c) { return read_text(r, c.fetched_at); }},
    {"relays", false, [](JsonReader& r, relay_document::SdrRelayCatalog& c) { return read_relays(r, c.relays); }},
}};

}  // namespace

std::expected<relay_document::SdrRelayCatalog, JsonError> decode_sdr_relay_catalog_document(
    std::string_view document) {
  JsonReader reader(document);
  relay_document::SdrRelayCatalog catalog;
  if (auto s = read_record(reader, catalog, "struct SdrRelayCatalog",
                           "struct SdrRelayCatalog with 4 elements", kCatalogMembers);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // finish refuses anything after the value other than whitespace; a trailing " x" gives trailing
  // characters.
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return catalog;
}

// Always writes the object form in table order. Omitting desc when it is empty and geo when it is
// absent reads back as the same defaults, so output decodes to an equal catalogue. The exception
// is a non-finite coordinate, which is written as null and refused on reading.
std::string serialize_sdr_relay_catalog_document(const relay_document::SdrRelayCatalog& catalog) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("source");
  w.string(catalog.source);
  w.member("version");
  w.string(catalog.version);
  w.member("fetched_at");
  w.string(catalog.fetched_at);
  w.member("relays");
  w.begin_array();
  for (const auto& entry : catalog.relays) {
    w.element();
    w.begin_object();
    w.member("pop");
    w.string(entry.pop);
    if (!entry.desc.empty()) {
      w.member("desc");
      w.string(entry.desc);
    }
    if (entry.geo) {
      w.member("geo");
      w.begin_object();
      w.member("lat");
      // A NaN coordinate comes out as null, as the tests show, and read_f64 then refuses it.
      w.double_number(entry.geo->lat);
      w.member("lon");
      w.double_number(entry.geo->lon);
      w.end_object();
    }
    w.member("ipv4");
    w.string(entry.ipv4);
    w.member("cidr");
    w.string(entry.cidr);
    w.member("port_range");
    w.begin_object();
    w.member("from");
    w.unsigned_number(entry.port_range.from);
    w.member("to");
    w.unsigned_number(entry.port_range.to);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace tolv::state
