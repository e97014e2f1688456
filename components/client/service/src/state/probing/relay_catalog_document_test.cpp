/*
 * Unit tests for the catalogue document codec. They cover successful reads of the object and
 * positional forms, and a table of malformed documents each checked for its exact error message
 * and line. They also check the position format of errors, the writer's compact output, and
 * write-then-read round trips. Helpers build catalogue text around a fixed head holding the three
 * required text members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "state/probing/relay_catalog_document.hpp"

namespace tolv::state {
namespace {

using relay_document::GeoPoint;
using relay_document::SdrPortRange;
// Named apart: the routes store has an SdrRelayCatalog of its own.
using DocumentCatalog = relay_document::SdrRelayCatalog;
using relay_document::SdrRelayEntry;

// The three required catalogue members without braces, to be spliced into object-form documents.
constexpr const char* kHead = R"("source":"steam","version":"v1","fetched_at":"t")";

// Wraps relay text, one entry or several separated by commas, as the content of the relays array.
std::string catalog_with_relay(const std::string& relay) {
  return std::string("{") + kHead + R"(,"relays":[)" + relay + "]}";
}

// The trailing "extra" member, with nested arrays and objects, checks that unknown keys are
// skipped. The integer lat 50 must compare equal to 50.0.
TEST(RelayCatalogDocument, ReadsTheObjectForm) {
  auto catalog = decode_sdr_relay_catalog_document(catalog_with_relay(
      R"({"pop":"fra","desc":"Frankfurt","geo":{"lat":50,"lon":8.68},"ipv4":"1.2.3.4",)"
      R"("cidr":"1.2.3.0/24","port_range":{"from":27015,"to":27060},"extra":[{"a":[]}]})"));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
  EXPECT_EQ(catalog->source, "steam");
  EXPECT_EQ(catalog->version, "v1");
  EXPECT_EQ(catalog->fetched_at, "t");
  ASSERT_EQ(catalog->relays.size(), 1U);
  const SdrRelayEntry expected{"fra", "Frankfurt", GeoPoint{50.0, 8.68}, "1.2.3.4",
                               "1.2.3.0/24", SdrPortRange{27015, 27060}};
  EXPECT_EQ(catalog->relays[0], expected);
}

TEST(RelayCatalogDocument, DefaultedMembersMayBeMissing) {
  auto catalog = decode_sdr_relay_catalog_document(std::string("{") + kHead + "}");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(catalog->relays.empty());

  // desc and geo are left out here and take their defaults.
  auto relay = decode_sdr_relay_catalog_document(catalog_with_relay(
      R"({"pop":"a","ipv4":"i","cidr":"c","port_range":{"from":1,"to":2}})"));
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->relays.at(0).desc, "");
  EXPECT_FALSE(relay->relays.at(0).geo.has_value());

  // An explicit null geo is accepted and means absent, unlike a null desc, which the failure table
  // refuses.
  auto null_geo = decode_sdr_relay_catalog_document(catalog_with_relay(
      R"({"pop":"a","geo":null,"ipv4":"i","cidr":"c","port_range":{"from":1,"to":2}})"));
  ASSERT_TRUE(null_geo.has_value());
  EXPECT_FALSE(null_geo->relays.at(0).geo.has_value());
}

// The catalogue, the relay list and the first entry are arrays. The second entry is an object
// holding an array-form port_range and geo, so the two forms mix at every level.
TEST(RelayCatalogDocument, ReadsThePositionalFormNestedInside) {
  auto catalog = decode_sdr_relay_catalog_document(
      R"(["s","v","t",[["fra","",null,"1.2.3.4","1.2.3.0/24",[1,2]],)"
      R"({"pop":"b","ipv4":"i","cidr":"c","port_range":[3,4],"geo":[1.5,-2]}]])");
  ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
  ASSERT_EQ(catalog->relays.size(), 2U);
  EXPECT_EQ(catalog->relays[0],
            (SdrRelayEntry{"fra", "", std::nullopt, "1.2.3.4", "1.2.3.0/24", {1, 2}}));
  EXPECT_EQ(catalog->relays[1].geo, (GeoPoint{1.5, -2.0}));
  EXPECT_EQ(catalog->relays[1].port_range, (SdrPortRange{3, 4}));

  // Three elements suffice, because relays, the fourth member, is the only optional one.
  auto three = decode_sdr_relay_catalog_document(R"(["s","v","t"])");
  ASSERT_TRUE(three.has_value());
  EXPECT_TRUE(three->relays.empty());
}

// One malformed document and the exact message its decode must give.
struct DocumentFailure {
  std::string document;
  std::string message;
};

// Camel-case names such as fetchedAt and portRange are unknown keys and get skipped, so the error
// is the missing snake_case field. Members are read in document order, so a bad geo value fails
// before the missing ipv4 is noticed. In "[[" the first positional member, source, meets an array
// and fails as an invalid type.
const DocumentFailure kFailures[] = {
    {std::string("{") + R"("source":"s","version":"v","fetchedAt":"t")" + "}",
     "missing field `fetched_at`"},
    {std::string("{") + R"("version":"v","fetched_at":"t")" + "}", "missing field `source`"},
    {catalog_with_relay(R"({"pop":"a","ipv4":"i","cidr":"c","portRange":{"from":1,"to":2}})"),
     "missing field `port_range`"},
    {catalog_with_relay(R"({"pop":"a","desc":null,"ipv4":"i","cidr":"c","port_range":[1,2]})"),
     "invalid type: null, expected a string"},
    {catalog_with_relay(R"({"pop":"a","geo":{"lat":1},"ipv4":"i","cidr":"c","port_range":[1,2]})"),
     "missing field `lon`"},
    {catalog_with_relay(R"({"pop":"a","geo":"x","ipv4":"i","cidr":"c","port_range":[1,2]})"),
     R"(invalid type: string "x", expected struct GeoPoint)"},
    {catalog_with_relay(R"({"pop":"a","geo":{"lat":null,"lon":1}})"),
     "invalid type: null, expected f64"},
    {catalog_with_relay(R"({"pop":"a","geo":{"lat":"1","lon":1}})"),
     R"(invalid type: string "1", expected f64)"},
    {catalog_with_relay(R"({"pop":"a","ipv4":"i","cidr":"c","port_range":{"from":70000,"to":1}})"),
     "invalid value: integer `70000`, expected u16"},
    {catalog_with_relay(R"({"pop":"a","ipv4":"i","cidr":"c","port_range":{"from":-1,"to":1}})"),
     "invalid value: integer `-1`, expected u16"},
    {catalog_with_relay(R"({"pop":"a","ipv4":"i","cidr":"c","port_range":{"from":80.0,"to":1}})"),
     "invalid type: floating point `80.0`, expected u16"},
    {catalog_with_relay(R"({"pop":"a","ipv4":"i","cidr":"c","port_range":{"from":"80","to":1}})"),
     R"(invalid type: string "80", expected u16)"},
    {catalog_with_relay(R"({"pop":"a","pop":"b"})"), "duplicate field `pop`"},
    {catalog_with_relay(R"({"pop":"a","geo":null,"geo":null})"), "duplicate field `geo`"},
    {catalog_with_relay("null"), "invalid type: null, expected struct SdrRelayEntry"},
    {std::string("{") + kHead + R"(,"relays":{}})", "invalid type: map, expected a sequence"},
    {std::string("{") + kHead + R"(,"relays":null})", "invalid type: null, expected a sequence"},
    {R"(["s"])", "invalid length 1, expected struct SdrRelayCatalog with 4 elements"},
    {"[]", "invalid length 0, expected struct SdrRelayCatalog with 4 elements"},
    {catalog_with_relay(R"(["p"])"), "invalid length 1, expected struct SdrRelayEntry with 6 elements"},
    {catalog_with_relay(R"(["p","d",null,"i","c",[1]])"),
     "invalid length 1, expected struct SdrPortRange with 2 elements"},
    {R"(["s","v","t",[],5])", "trailing characters"},
    {R"(["s","v","t",[] 5])", "trailing characters"},
    {R"(["s","v","t",[],])", "trailing comma"},
    {R"(["s","v","t",[])", "EOF while parsing a list"},
    {R"("catalog")", R"(invalid type: string "catalog", expected struct SdrRelayCatalog)"},
    {"7", "invalid type: integer `7`, expected struct SdrRelayCatalog"},
    {"", "EOF while parsing a value"},
    {std::string("{") + kHead + "} x", "trailing characters"},
    {std::string("{") + kHead + ",\"source\":\"again\"}", "duplicate field `source`"},
    {"{\"source\":\"\xC3\x28\"}", "invalid unicode code point"},
    {"[[", "invalid type: sequence, expected a string"},
};

// Runs once per kFailures row.
class RelayCatalogDocumentFailure : public testing::TestWithParam<DocumentFailure> {};

TEST_P(RelayCatalogDocumentFailure, FailsWithTheExactTextAndPosition) {
  const auto& c = GetParam();
  auto catalog = decode_sdr_relay_catalog_document(c.document);
  ASSERT_FALSE(catalog.has_value()) << c.document;
  EXPECT_EQ(catalog.error().message, c.message) << c.document;
  EXPECT_EQ(catalog.error().line, 1U);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayCatalogDocumentFailure, testing::ValuesIn(kFailures));

// The object is 45 characters long and followed by one space, so the x is at column 47.
TEST(RelayCatalogDocument, PositionedLikeTheOtherDecodeEntries) {
  auto catalog = decode_sdr_relay_catalog_document(R"({"source":"s","version":"v","fetched_at":"t"} x)");
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().display(), "trailing characters at line 1 column 47");
}

// The output has no whitespace, and the quote inside the version is escaped.
TEST(RelayCatalogDocument, WritesCompactWithOptionalMembersLeftOut) {
  DocumentCatalog catalog{"steam", "v\"1", "2024-05-01", {}};
  EXPECT_EQ(serialize_sdr_relay_catalog_document(catalog),
            R"({"source":"steam","version":"v\"1","fetched_at":"2024-05-01","relays":[]})");

  // The first entry has an empty desc and no geo, so those keys are missing from its object.
  // -122.0 shows that whole doubles keep their ".0".
  catalog.relays.push_back({"fra", "", std::nullopt, "1.2.3.4", "1.2.3.0/24", {27015, 27060}});
  catalog.relays.push_back({"sea", "Seattle", GeoPoint{47.5, -122.0}, "5.6.7.8", "5.6.7.0/24",
                            {0, 65535}});
  EXPECT_EQ(serialize_sdr_relay_catalog_document(catalog),
            R"({"source":"steam","version":"v\"1","fetched_at":"2024-05-01","relays":[)"
            R"({"pop":"fra","ipv4":"1.2.3.4","cidr":"1.2.3.0/24","port_range":{"from":27015,"to":27060}},)"
            R"({"pop":"sea","desc":"Seattle","geo":{"lat":47.5,"lon":-122.0},"ipv4":"5.6.7.8",)"
            R"("cidr":"5.6.7.0/24","port_range":{"from":0,"to":65535}}]})");
}

// A tab in pop, a tiny negative latitude and an entry left at all defaults must survive writing
// and reading unchanged.
TEST(RelayCatalogDocument, WrittenDocumentsReadBackEqual) {
  DocumentCatalog catalog{"s", "v", "t", {}};
  catalog.relays.push_back({"a\tb", "d", GeoPoint{0.1, -1e-7}, "i", "c", {7, 8}});
  catalog.relays.push_back({"x", "", std::nullopt, "", "", {}});
  auto decoded = decode_sdr_relay_catalog_document(serialize_sdr_relay_catalog_document(catalog));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, catalog);
}

// A NaN latitude is written as null. The writer's own output is then refused by the reader with
// the f64 type error.
TEST(RelayCatalogDocument, NonFiniteCoordinatesAreWrittenAsNullAndRefused) {
  DocumentCatalog catalog{"s", "v", "t", {}};
  catalog.relays.push_back({"p", "", GeoPoint{std::numeric_limits<double>::quiet_NaN(), 1.0},
                            "i", "c", {1, 2}});
  const std::string text = serialize_sdr_relay_catalog_document(catalog);
  EXPECT_NE(text.find(R"("geo":{"lat":null,"lon":1.0})"), std::string::npos) << text;
  auto decoded = decode_sdr_relay_catalog_document(text);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "invalid type: null, expected f64");
}

}  // namespace
}  // namespace tolv::state
