/*
 * Checks the decoders on well-formed bodies, where missing members keep their defaults, and on
 * malformed ones, where the error text must start with a known phrase and name a position.
 */
#include "ui_data/geo_responses.hpp"

#include <gtest/gtest.h>

namespace tolv::ui_data {
namespace {

TEST(GeoResponses, EmptyObjectGivesDefaultsAndNumbersReadAsDoubles) {
  // White space around the object, including CR LF after it, is accepted.
  EXPECT_EQ(decode_geo_status_response(" {} \r\n"), GeoStatusResponse{});
  EXPECT_EQ(decode_geo_success_flag_response("{}"), GeoSuccessFlagResponse{});

  const auto r = decode_geo_error_reason_response(
      R"({"ip":"1.2.3.4","latitude":52,"longitude":null,"extra":{"a":[1,{"b":null}]},"list":[1,2],)"
      R"("city":"Ber\u006cin","error":false,"reason":"x"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->latitude, 52.0);
  EXPECT_FALSE(r->longitude);
  EXPECT_EQ(r->city, "Berlin");
  EXPECT_EQ(r->reason, "x");

  // Keys match case and spelling exactly, so only regionName fills region_name.
  const auto s = decode_geo_status_response(R"({"regionName":"Hesse","region_name":"x","RegionName":"y","lat":-1.5})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region_name, "Hesse");
  EXPECT_EQ(s->lat, -1.5);
}

TEST(GeoResponses, RefusesMalformedBodies) {
  struct Case {
    std::string_view body;
    std::string_view error_start;
  };
  const Case cases[] = {
      {R"({"city":null})", "invalid type: null, expected a string"},
      {R"({"latitude":"52"})", "invalid type: string \"52\", expected f64"},
      {R"({"error":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ip":"1.1.1.1","ip":"1.1.1.1"})", "duplicate field `ip`"},
      {R"({} {})", "trailing characters"},
      {R"({}x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"ip":"1.1)", "EOF while parsing"},
      {"\"x\"", "invalid type: string, expected a record"},
      {R"({"error":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    const auto r = decode_geo_error_reason_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.body << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tolv::ui_data
