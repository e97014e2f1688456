#pragma once
// The JSON bodies of the three geolocation services, one record and one strict decoder
// each. The decoders only read; judging a body is the lookups' work (geo_client.hpp).
//
// Every member may be missing: texts default to empty, flags to false, numbers to
// absent (null reads as absent too). A member of the wrong JSON type, a member given
// twice and anything but white space after the object are errors, whose text ends with
// the line and column where reading stopped. An array of the members' values in their
// order is read as well.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::ui_data {

// The destination service's body.
struct GeoSuccessFlagResponse {
  std::string ip;
  bool success = false;
  std::string city;
  std::string region;
  std::string country;
  std::optional<double> latitude;
  std::optional<double> longitude;

  friend bool operator==(const GeoSuccessFlagResponse&, const GeoSuccessFlagResponse&) = default;
};

// The primary service's body.
struct GeoErrorReasonResponse {
  std::string ip;
  std::string city;
  std::string region;
  std::string country_name;
  std::string org;
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool error = false;
  std::string reason;

  friend bool operator==(const GeoErrorReasonResponse&, const GeoErrorReasonResponse&) = default;
};

// The fallback service's body.
struct GeoStatusResponse {
  std::string status;
  std::string query;
  std::string city;
  std::string region_name;
  std::string country;
  std::string isp;
  std::string org;
  std::optional<double> lat;
  std::optional<double> lon;

  friend bool operator==(const GeoStatusResponse&, const GeoStatusResponse&) = default;
};

[[nodiscard]] std::expected<GeoSuccessFlagResponse, std::string> decode_geo_success_flag_response(
    std::string_view body);
[[nodiscard]] std::expected<GeoErrorReasonResponse, std::string> decode_geo_error_reason_response(
    std::string_view body);
[[nodiscard]] std::expected<GeoStatusResponse, std::string> decode_geo_status_response(
    std::string_view body);

}  // namespace tolv::ui_data
