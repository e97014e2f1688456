/*
 * Reads a profile JSON text into a ProfileDocument with strict syntax rules and no value checks.
 * read_profile_document calls read_record with kProfileShape, a table that holds one reader
 * function per member. The `curves` member calls read_record again with kCurvesShape, and each
 * curve is an array of two-number points. A record may be an object with named members in any
 * order, or an array of values in table order. Every helper reads from one shared JsonReader and
 * passes the first error straight up; after the record, reader.finish runs and its failure is
 * returned too.
 */
#include "networking/connection-quality/profile_json.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "proto/json/json_reader.hpp"

namespace tolv::connection_quality {
namespace {

using proto_json::JsonError;
using proto_json::JsonReader;
using proto_json::JsonScalar;
using proto_json::Status;

// Used both as the expected type and as the expected length, so a point that is not an array and a
// point of the wrong size both name "an array of length 2".
constexpr std::string_view kPointShape = "an array of length 2";

template <class T>
using Read = std::expected<T, JsonError>;

// Builds "invalid <problem>: <what was found>, expected <expected>" at the reader's current
// position, e.g. "invalid type: string \"1\", expected f64".
JsonError invalid(JsonReader& reader, std::string_view problem, const JsonScalar& found, std::string_view expected) {
  return reader.error_here(
      fmt::format("invalid {}: {}, expected {}", problem, proto_json::describe_unexpected(found), expected));
}

// Accepts only a non-negative integer token of at most 4294967295.
Status read_u32(JsonReader& reader, std::uint32_t& out) {
  auto value = reader.read_any();
  if (!value) return std::unexpected(std::move(value.error()));
  switch (value->kind) {
    case JsonScalar::Kind::unsigned_integer:
      if (value->unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(value->unsigned_integer);
        return {};
      }
      // An unsigned value above the u32 range gets the same "invalid value" message as a negative
      // integer, so 4294967296 and -3 both fail that way; 2.0, strings and null fail as "invalid
      // type".
      [[fallthrough]];
    case JsonScalar::Kind::signed_integer:
      return std::unexpected(invalid(reader, "value", *value, "u32"));
    default:
      return std::unexpected(invalid(reader, "type", *value, "u32"));
  }
}

// Accepts any integer or floating token, so an integer such as 500 is valid where a double is
// wanted.
Status read_f64(JsonReader& reader, double& out) {
  auto value = reader.read_any();
  if (!value) return std::unexpected(std::move(value.error()));
  switch (value->kind) {
    case JsonScalar::Kind::unsigned_integer: out = static_cast<double>(value->unsigned_integer); return {};
    case JsonScalar::Kind::signed_integer: out = static_cast<double>(value->signed_integer); return {};
    case JsonScalar::Kind::floating: out = value->floating; return {};
    default: return std::unexpected(invalid(reader, "type", *value, "f64"));
  }
}

Status read_text(JsonReader& reader, std::string& out) {
  auto value = reader.read_any();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind != JsonScalar::Kind::string) return std::unexpected(invalid(reader, "type", *value, "a string"));
  out.assign(value->text);
  return {};
}

// Null stands for an absent optional value.
template <class T>
Status read_or_null(JsonReader& reader, std::optional<T>& out, Status (*read)(JsonReader&, T&)) {
  // Only a leading 'n' is taken as null. read_literal then requires the full word, so a
  // misspelling fails there and is not passed to `read`. The reset leaves the optional empty.
  if (reader.peek_after_whitespace() == 'n') {
    out.reset();
    return reader.read_literal("null");
  }
  // emplace default-constructs a T inside the optional, so `read` writes in place.
  return read(reader, out.emplace());
}

// Steps into the array the reader stands on and hands each element's index to
// `read_element`; answers how many elements there were.
template <class ReadElement>
Read<std::size_t> read_elements(JsonReader& reader, std::string_view expected, ReadElement&& read_element) {
  // The type is checked before anything is consumed, so a map where a curve belongs reports
  // "invalid type: map, expected a sequence of points".
  if (reader.peek_after_whitespace() != '[') return std::unexpected(reader.invalid_type_here(expected));
  // Counts nesting depth against the reader's limit; 100000 opening brackets end with "recursion
  // limit exceeded" and do not exhaust the stack.
  if (auto s = reader.enter_level(); !s) return std::unexpected(std::move(s.error()));
  reader.step();
  bool first = true;
  std::size_t count = 0;
  while (true) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    // A false answer means the array has closed.
    if (!*more) break;
    // The index is passed before the increment, so the first element is 0.
    if (auto s = read_element(count); !s) return std::unexpected(std::move(s.error()));
    ++count;
  }
  reader.leave_level();
  return count;
}

JsonError invalid_length(JsonReader& reader, std::size_t count, std::string_view expected) {
  return reader.error_here(fmt::format("invalid length {}, expected {}", count, expected));
}

// Reads one point into `out`, and only if it has exactly two numbers.
Status read_point(JsonReader& reader, CurvePoint& out) {
  std::array<double, 2> xy{};
  auto count = read_elements(reader, kPointShape, [&](std::size_t i) -> Status {
    if (i < xy.size()) return read_f64(reader, xy[i]);
    // Extra elements are skipped but still counted, so [0, 100, 5] reports "invalid length 3", not
    // a type error.
    return reader.skip_json_value();  // counted for the length failure
  });
  if (!count) return std::unexpected(std::move(count.error()));
  // For 0 or 1 elements the unread coordinates are still zero, but this check fails first, so
  // `out` is never written with them.
  if (*count != xy.size()) return std::unexpected(invalid_length(reader, *count, kPointShape));
  out = CurvePoint{xy[0], xy[1]};
  return {};
}

// Appends each point to `out` without clearing it. An empty array succeeds with an empty curve; a
// curve that is too short is left for later validation to report.
Status read_curve(JsonReader& reader, Curve& out) {
  auto count = read_elements(reader, "a sequence of points", [&](std::size_t) -> Status {
    CurvePoint point;
    if (auto s = read_point(reader, point); !s) return s;
    out.push_back(point);
    return {};
  });
  if (!count) return std::unexpected(std::move(count.error()));
  return {};
}

// One member of a record: its key in object form, whether it must appear, and the function that
// reads its value into the record.
template <class Record>
struct Member {
  std::string_view name;
  bool required;
  Status (*read)(JsonReader&, Record&);
};

template <class Record, std::size_t N>
struct RecordShape {
  std::string_view expected;      // for a value of another type
  std::string_view array_length;  // for the array form of the wrong length
  std::array<Member<Record>, N> members;
};

// Joins the member names in table order as "`a`, `b`" for the unknown-field message.
template <class Record, std::size_t N>
std::string member_list(const RecordShape<Record, N>& shape) {
  std::string names;
  for (const auto& m : shape.members) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", m.name);
  return names;
}

// Called only once read_record has seen '{'. Keys may come in any order, but each may appear only
// once.
template <class Record, std::size_t N>
Status read_object(JsonReader& reader, Record& out, const RecordShape<Record, N>& shape) {
  if (auto s = reader.enter_level(); !s) return s;
  reader.step();
  std::array<bool, N> seen{};
  bool first = true;
  while (true) {
    auto key = reader.next_json_member(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // Taken right after the key, so unknown and duplicate field errors point at the key, not at
    // its value.
    const std::size_t key_end = reader.offset();
    std::size_t index = 0;
    while (index < N && shape.members[index].name != **key) ++index;
    if (index == N) {
      return std::unexpected(reader.error_at_offset(
          fmt::format("unknown field `{}`, expected one of {}", **key, member_list(shape)), key_end));
    }
    // A repeated key fails even when both values are equal.
    if (seen[index]) {
      return std::unexpected(
          reader.error_at_offset(fmt::format("duplicate field `{}`", shape.members[index].name), key_end));
    }
    seen[index] = true;
    if (auto s = reader.read_colon(); !s) return s;
    if (auto s = shape.members[index].read(reader, out); !s) return s;
  }
  // Checked only after the closing brace. Absent optional members keep their defaults, and the
  // error position is the end of the object.
  for (std::size_t i = 0; i < N; ++i) {
    if (shape.members[i].required && !seen[i]) {
      return std::unexpected(reader.error_here(fmt::format("missing field `{}`", shape.members[i].name)));
    }
  }
  reader.leave_level();
  return {};
}

// A record in its object form, or as an array of its members' values in member order.
template <class Record, std::size_t N>
Status read_record(JsonReader& reader, Record& out, const RecordShape<Record, N>& shape) {
  // In array form, position alone decides which member a value fills.
  if (reader.peek_after_whitespace() == '{') return read_object(reader, out, shape);
  auto count = read_elements(reader, shape.expected, [&](std::size_t i) -> Status {
    if (i < N) return shape.members[i].read(reader, out);
    // Values beyond the table are skipped but counted, so a 9-value profile array reports "invalid
    // length 9".
    return reader.skip_json_value();  // counted for the length failure
  });
  if (!count) return std::unexpected(std::move(count.error()));
  // Trailing optional members may be left out, but not a required one. A 4-curve array passes
  // because only the last two curves are optional, while 3 curves fail. A 7-value profile fails
  // because the eighth, `curves`, is required, so an absent threshold needs a null in seventh
  // place.
  const bool missing_required =
      std::any_of(shape.members.begin() + std::min(*count, N), shape.members.end(), [](const auto& m) { return m.required; });
  if (*count > N || missing_required) return std::unexpected(invalid_length(reader, *count, shape.array_length));
  return {};
}

// The last two curves are optional and take null as absent.
const RecordShape<ProfileCurves, 6> kCurvesShape{
    "a curves object",
    "an array of 6 curves",
    {{
        {"latency_quality", true, [](JsonReader& r, ProfileCurves& c) { return read_curve(r, c.latency_quality); }},
        {"packet_loss_factor", true,
         [](JsonReader& r, ProfileCurves& c) { return read_curve(r, c.packet_loss_factor); }},
        {"missing_run_factor", true,
         [](JsonReader& r, ProfileCurves& c) { return read_curve(r, c.missing_run_factor); }},
        {"packet_gap_score_cap", true,
         [](JsonReader& r, ProfileCurves& c) { return read_curve(r, c.packet_gap_score_cap); }},
        {"p95_rtt_spread_factor", false,
         [](JsonReader& r, ProfileCurves& c) { return read_or_null(r, c.p95_rtt_spread_factor, read_curve); }},
        {"p99_rtt_spread_factor", false,
         [](JsonReader& r, ProfileCurves& c) { return read_or_null(r, c.p99_rtt_spread_factor, read_curve); }},
    }}};

// Only the spread threshold is optional. `curves` nests a full record, so it may itself be an
// object or an array.
const RecordShape<ProfileDocument, 8> kProfileShape{
    "a profile object",
    "an array of 8 profile values",
    {{
        {"feature_schema_version", true,
         [](JsonReader& r, ProfileDocument& d) { return read_u32(r, d.feature_schema_version); }},
        {"profile_schema_version", true,
         [](JsonReader& r, ProfileDocument& d) { return read_u32(r, d.profile_schema_version); }},
        {"profile_id", true, [](JsonReader& r, ProfileDocument& d) { return read_text(r, d.profile_id); }},
        {"profile_version", true,
         [](JsonReader& r, ProfileDocument& d) { return read_u32(r, d.profile_version); }},
        {"calibration_status", true,
         [](JsonReader& r, ProfileDocument& d) { return read_text(r, d.calibration_status); }},
        {"active_outage_threshold_ms", true,
         [](JsonReader& r, ProfileDocument& d) { return read_f64(r, d.active_outage_threshold_ms); }},
        {"p95_rtt_spread_threshold_ms", false,
         [](JsonReader& r, ProfileDocument& d) { return read_or_null(r, d.p95_rtt_spread_threshold_ms, read_f64); }},
        {"curves", true, [](JsonReader& r, ProfileDocument& d) { return read_record(r, d.curves, kCurvesShape); }},
    }}};

}  // namespace

std::expected<ProfileDocument, std::string> read_profile_document(std::string_view text) {
  JsonReader reader(text);
  ProfileDocument document;
  // display() turns the reader's error into its message text, with the position.
  if (auto s = read_record(reader, document, kProfileShape); !s) return std::unexpected(s.error().display());
  // Runs only after a whole record has been read.
  if (auto s = reader.finish(); !s) return std::unexpected(s.error().display());
  return document;
}

}  // namespace tolv::connection_quality
