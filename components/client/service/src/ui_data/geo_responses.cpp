/*
 * Decodes the three geolocation JSON bodies into their records with one table-driven template.
 * Each table pairs a JSON key with a pointer to the record member it fills. decode passes only the
 * keys to json_record::decode_as, which calls back with the record being filled and the index of
 * each key it meets. The callback looks that index up in the table and reads the value with the
 * reader that fits the member's type: json_record::read_text for strings, read_flag for booleans,
 * and read_number for optional numbers, which also takes null. The three public functions differ
 * only in the table they pass.
 */
#include "ui_data/geo_responses.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "desktop_auth/tokens/json_record.hpp"

namespace tolv::ui_data {
namespace {

using proto_json::JsonReader;
using proto_json::JsonScalar;
using proto_json::Status;
namespace json_record = desktop_auth::json_record;

// Every member a table can name has one of these three pointer-to-member types, and decode's
// visitor handles exactly these. A member of any other type would fall into its last branch and
// fail to compile, since read_number takes only std::optional<double>.
template <class Record>
using Field = std::variant<std::string Record::*, bool Record::*, std::optional<double> Record::*>;

template <class Record>
struct Member {
  // Matched exactly as written: the test shows regionName filling region_name while region_name
  // and RegionName are skipped.
  std::string_view key;
  Field<Record> field;
};

// An entry's position is the index decode_as reports back, so the table alone links keys to
// members. The size given in the template must equal the number of entries listed.
constexpr std::array<Member<GeoSuccessFlagResponse>, 7> kSuccessFlagMembers{{
    {"ip", &GeoSuccessFlagResponse::ip},
    {"success", &GeoSuccessFlagResponse::success},
    {"city", &GeoSuccessFlagResponse::city},
    {"region", &GeoSuccessFlagResponse::region},
    {"country", &GeoSuccessFlagResponse::country},
    {"latitude", &GeoSuccessFlagResponse::latitude},
    {"longitude", &GeoSuccessFlagResponse::longitude},
}};

constexpr std::array<Member<GeoErrorReasonResponse>, 9> kErrorReasonMembers{{
    {"ip", &GeoErrorReasonResponse::ip},
    {"city", &GeoErrorReasonResponse::city},
    {"region", &GeoErrorReasonResponse::region},
    {"country_name", &GeoErrorReasonResponse::country_name},
    {"org", &GeoErrorReasonResponse::org},
    {"latitude", &GeoErrorReasonResponse::latitude},
    {"longitude", &GeoErrorReasonResponse::longitude},
    {"error", &GeoErrorReasonResponse::error},
    {"reason", &GeoErrorReasonResponse::reason},
}};

constexpr std::array<Member<GeoStatusResponse>, 9> kStatusMembers{{
    {"status", &GeoStatusResponse::status},
    {"query", &GeoStatusResponse::query},
    {"city", &GeoStatusResponse::city},
    {"regionName", &GeoStatusResponse::region_name},
    {"country", &GeoStatusResponse::country},
    {"isp", &GeoStatusResponse::isp},
    {"org", &GeoStatusResponse::org},
    {"lat", &GeoStatusResponse::lat},
    {"lon", &GeoStatusResponse::lon},
}};

// Peeking first reports a value of another type as an invalid type rather than as a bad literal,
// as with the integer 1 in the test. An empty peek equals neither letter, so end of input fails
// here too. The literal is then read in full, so a truncated one fails in read_literal.
Status read_flag(JsonReader& reader, bool& out) {
  const auto next = reader.peek_after_whitespace();
  if (next != 't' && next != 'f') return std::unexpected(reader.invalid_type_here("a boolean"));
  out = *next == 't';
  return reader.read_literal(out ? "true" : "false");
}

// A number, or null for none.
Status read_number(JsonReader& reader, std::optional<double>& out) {
  const auto next = reader.peek_after_whitespace();
  if (next == 'n') {
    out.reset();
    return reader.read_literal("null");
  }
  // Only a minus sign or a digit may start a number. Anything else, including a string such as
  // "52" or the end of input, is an invalid type naming f64.
  if (!next || (*next != '-' && (*next < '0' || *next > '9'))) return std::unexpected(reader.invalid_type_here("f64"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  // Integer kinds are widened to double, so 52 in the body yields 52.0.
  switch (number->kind) {
    case JsonScalar::Kind::unsigned_integer:
      out = static_cast<double>(number->unsigned_integer);
      break;
    case JsonScalar::Kind::signed_integer:
      out = static_cast<double>(number->signed_integer);
      break;
    default:
      out = number->floating;
  }
  return {};
}

template <class Record, std::size_t N>
std::expected<Record, std::string> decode(std::string_view body, const std::array<Member<Record>, N>& members) {
  // decode_as is handed only the keys in table order; the member pointers stay in members for the
  // callback.
  std::array<json_record::Member, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = json_record::Member{members[i].key, false};
  return json_record::decode_as<Record>(body, names, false, [&](Record& record, std::size_t index, JsonReader& reader) {
    return std::visit(
        [&](auto field) -> Status {
          // record.*field is a reference to the member itself, so each reader writes straight into
          // the record being built.
          auto& target = record.*field;
          using T = std::remove_reference_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return json_record::read_text(reader, target);
          } else if constexpr (std::is_same_v<T, bool>) {
            return read_flag(reader, target);
          } else {
            return read_number(reader, target);
          }
        },
        members[index].field);
  });
}

}  // namespace

std::expected<GeoSuccessFlagResponse, std::string> decode_geo_success_flag_response(std::string_view body) {
  return decode(body, kSuccessFlagMembers);
}

std::expected<GeoErrorReasonResponse, std::string> decode_geo_error_reason_response(std::string_view body) {
  return decode(body, kErrorReasonMembers);
}

std::expected<GeoStatusResponse, std::string> decode_geo_status_response(std::string_view body) {
  return decode(body, kStatusMembers);
}

}  // namespace tolv::ui_data
