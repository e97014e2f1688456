#include "ui_data/geo_responses.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "proto/json/json_reader.hpp"

namespace tolv::ui_data {
namespace {

using proto_json::JsonError;
using proto_json::JsonReader;
using proto_json::JsonScalar;

constexpr std::string_view kEofValue = "EOF while parsing a value";

template <class Record>
using Field = std::variant<std::string Record::*, bool Record::*, std::optional<double> Record::*>;

template <class Record>
struct Member {
  std::string_view key;
  Field<Record> field;
};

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

std::expected<void, JsonError> read_text(JsonReader& reader, std::string& out) {
  const auto next = reader.peek_after_whitespace();
  if (!next) return std::unexpected(reader.syntax_error_at(kEofValue, reader.input().size()));
  if (*next != '"') return std::unexpected(reader.invalid_type_here("a string"));
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::string(*text);
  return {};
}

std::expected<void, JsonError> read_flag(JsonReader& reader, bool& out) {
  const auto next = reader.peek_after_whitespace();
  if (!next) return std::unexpected(reader.syntax_error_at(kEofValue, reader.input().size()));
  if (*next != 't' && *next != 'f') return std::unexpected(reader.invalid_type_here("a boolean"));
  out = *next == 't';
  return reader.read_literal(out ? "true" : "false");
}

std::expected<void, JsonError> read_number(JsonReader& reader, std::optional<double>& out) {
  const auto next = reader.peek_after_whitespace();
  if (!next) return std::unexpected(reader.syntax_error_at(kEofValue, reader.input().size()));
  if (*next == 'n') {
    out.reset();
    return reader.read_literal("null");
  }
  if (*next != '-' && (*next < '0' || *next > '9')) return std::unexpected(reader.invalid_type_here("f64"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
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
std::expected<Record, JsonError> decode_record(std::string_view body, std::string_view type_name,
                                               const std::array<Member<Record>, N>& members) {
  JsonReader reader(body);
  const auto open = reader.peek_after_whitespace();
  if (!open) return std::unexpected(reader.syntax_error_at(kEofValue, body.size()));
  if (*open != '{') return std::unexpected(reader.invalid_type_here(fmt::format("struct {}", type_name)));
  if (auto s = reader.enter_level(); !s) return std::unexpected(std::move(s.error()));
  reader.step();

  Record record;
  std::array<bool, N> seen{};
  bool first = true;
  while (true) {
    auto key = reader.next_json_member(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::size_t key_end = reader.offset();
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].key == **key) {
        index = i;
        break;
      }
    }
    if (auto s = reader.read_colon(); !s) return std::unexpected(std::move(s.error()));
    if (index == N) {
      if (auto s = reader.skip_json_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (seen[index]) {
      return std::unexpected(reader.error_at_offset(fmt::format("duplicate field `{}`", members[index].key), key_end));
    }
    seen[index] = true;
    auto read = std::visit(
        [&](auto field) -> std::expected<void, JsonError> {
          auto& target = record.*field;
          using T = std::remove_reference_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return read_text(reader, target);
          } else if constexpr (std::is_same_v<T, bool>) {
            return read_flag(reader, target);
          } else {
            return read_number(reader, target);
          }
        },
        members[index].field);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  reader.leave_level();
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return record;
}

}  // namespace

std::expected<GeoSuccessFlagResponse, JsonError> decode_geo_success_flag_response(std::string_view body) {
  return decode_record(body, "GeoSuccessFlagResponse", kSuccessFlagMembers);
}

std::expected<GeoErrorReasonResponse, JsonError> decode_geo_error_reason_response(std::string_view body) {
  return decode_record(body, "GeoErrorReasonResponse", kErrorReasonMembers);
}

std::expected<GeoStatusResponse, JsonError> decode_geo_status_response(std::string_view body) {
  return decode_record(body, "GeoStatusResponse", kStatusMembers);
}

}  // namespace tolv::ui_data
