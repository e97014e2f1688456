/*
 * Tests link_stats' blob decoder, its JSON writers and its JSON-to-Struct conversion. The decode
 * cases are a table: each pairs input bytes with either an empty error and a check on the decoded
 * message, or the exact error text after a shared prefix. A robustness test feeds truncated,
 * bit-flipped and random blobs, and requires every blob that decodes to convert all the way to a
 * Struct. The writer cases compare serialized text byte for byte, which pins both the member order
 * and the choice of numbers or strings.
 */
#include "gns_wire_stats/link_stats.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "gns_wire_stats/gns_test_support.hpp"
#include "proto/codec/test_support.hpp"

namespace tolv::gns_wire_stats {
namespace {

using namespace test_support;
using Bytes = std::vector<std::uint8_t>;
using proto_codec::test_support::hex;
using proto_codec::test_support::to_bytes;

// Compact serialization, so the expected texts contain no spaces.
std::string text(const boost::json::object& o) { return boost::json::serialize(o); }

// ---- Decode ---------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Bytes input;
  std::string error;  // empty: decodes, and `check` holds
  std::function<void(const CMsgSteamSocketsUdpStats&)> check;
};

// Builds depth nested groups to probe the decoder's nesting budget of 100: depth 100 decodes and
// 101 fails.
Bytes nested_groups(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(0x13);  // field 2, start group
  for (int i = 0; i < depth; ++i) out.push_back(0x14);  // field 2, end group
  return out;
}

TEST(UdpStatsDecode, TableOfBlobs) {
  // Every decode error's display starts with this prefix, so the cases list only the rest.
  const std::string prefix = "failed to decode Protobuf message: ";
  // Failing cases carry a null check, which is never called because the check runs only on
  // success.
  const std::vector<DecodeCase> cases = {
      {"empty blob", {}, "",
       [](const CMsgSteamSocketsUdpStats& m) {
         EXPECT_FALSE(m.has_stats());
         EXPECT_FALSE(m.has_flags());
       }},
      {"flags only", hex("18 05"), "",
       [](const CMsgSteamSocketsUdpStats& m) {
         EXPECT_FALSE(m.has_stats());
         EXPECT_EQ(m.flags(), 5u);
       }},
      {"uint32 given 4294967297 keeps the low 32 bits", hex("18 81 80 80 80 10"), "",
       [](const CMsgSteamSocketsUdpStats& m) { EXPECT_EQ(m.flags(), 1u); }},
      {"ping_ms 0 is present", hex("0a 04 0a 02 28 00"), "",
       [](const CMsgSteamSocketsUdpStats& m) {
         ASSERT_TRUE(m.stats().instantaneous().has_ping_ms());
         EXPECT_EQ(m.stats().instantaneous().ping_ms(), 0u);
         EXPECT_EQ(text(connection_quality_serialize(m.stats())), R"({"instantaneous":{"ping_ms":0}})");
       }},
      {"field 12 packed 5, 6 then unpacked 7", hex("0a 08 12 06 62 02 05 06 60 07"), "",
       [](const CMsgSteamSocketsUdpStats& m) {
         const auto& list = m.stats().lifetime().multipath_packets_recv_sequenced();
         EXPECT_EQ(std::vector<std::uint64_t>(list.begin(), list.end()), (std::vector<std::uint64_t>{5, 6, 7}));
       }},
      {"unknown fields 16, 40 and 70 of the lifetime are dropped",
       hex("0a 11 12 0f 10 05 80 01 01 c2 02 01 00 b5 04 01 02 03 04"), "",
       [](const CMsgSteamSocketsUdpStats& m) {
         CMsgSteamDatagramLinkLifetimeStats only_connected;
         only_connected.set_connected_seconds(5);
         EXPECT_EQ(m.stats().lifetime().SerializeAsString(), only_connected.SerializeAsString());
       }},
      {"instantaneous twice merges", hex("0a 0b 0a 05 28 1e 20 84 07 0a 02 28 28"), "",
       [](const CMsgSteamSocketsUdpStats& m) {
         EXPECT_EQ(m.stats().instantaneous().ping_ms(), 40u);
         EXPECT_EQ(m.stats().instantaneous().in_bytes_per_sec(), 900u);
       }},
      {"stats twice merges", hex("0a 04 0a 02 28 1e 0a 04 12 02 10 09"), "",
       [](const CMsgSteamSocketsUdpStats& m) {
         EXPECT_EQ(m.stats().instantaneous().ping_ms(), 30u);
         EXPECT_EQ(m.stats().lifetime().connected_seconds(), 9u);
       }},
      {"100 nested groups", nested_groups(100), "",
       [](const CMsgSteamSocketsUdpStats& m) { EXPECT_FALSE(m.has_stats()); }},
      {"groups past the budget", nested_groups(101), "recursion limit reached", nullptr},
      {"field 13 with wire type 1", hex("0a 0b 12 09 69 01 02 03 04 05 06 07 08"),
       "CMsgSteamDatagramLinkLifetimeStats.multipath_packets_recv_later: "
       "CMsgSteamDatagramConnectionQuality.lifetime: CMsgSteamSocketsUdpStats.stats: "
       "invalid wire type: SixtyFourBit (expected Varint)",
       nullptr},
      {"stats with wire type 0", hex("08 01"),
       "CMsgSteamSocketsUdpStats.stats: invalid wire type: Varint (expected LengthDelimited)", nullptr},
      {"kb_sent running past the input", hex("0a 04 12 02 20 ff"),
       "CMsgSteamDatagramLinkLifetimeStats.kb_sent: CMsgSteamDatagramConnectionQuality.lifetime: "
       "CMsgSteamSocketsUdpStats.stats: invalid varint",
       nullptr},
      {"lifetime longer than the blob", hex("0a 03 12 05 10"),
       "CMsgSteamDatagramConnectionQuality.lifetime: CMsgSteamSocketsUdpStats.stats: buffer underflow", nullptr},
      {"stray zero after the fields", hex("18 01 00"), "invalid tag value: 0", nullptr},
      {"a field reaching past its message", hex("0a 02 0a 02 28 01"),
       "CMsgSteamSocketsUdpStats.stats: delimited length exceeded", nullptr},
  };
  for (const DecodeCase& c : cases) {
    // Labels any failure below with the case's name.
    SCOPED_TRACE(c.name);
    auto decoded = udp_stats_decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      // Reached only when decoding succeeded.
      c.check(*decoded);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().display(), prefix + c.error);
    }
  }
}

// Blobs are untrusted game traffic: every prefix, every single bit flip and random bytes
// end in a message or a decode error, and a decoded message always has its JSON object
// and Struct.
TEST(UdpStatsDecode, DamagedBlobsEndInAValueOrAnError) {
  const Bytes whole = to_bytes(full_blob_message().SerializeAsString());
  std::vector<Bytes> inputs;
  // Runs n up to the full size, so both the empty blob and the whole blob are inputs.
  for (std::size_t n = 0; n <= whole.size(); ++n) inputs.emplace_back(whole.begin(), whole.begin() + n);
  for (std::size_t bit = 0; bit < whole.size() * 8; ++bit) {
    Bytes flipped = whole;
    // One input per bit of the blob, each with that single bit flipped.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    inputs.push_back(std::move(flipped));
  }
  // A fixed seed gives the same random inputs on every run.
  std::mt19937 rng(47);
  for (int i = 0; i < 2000; ++i) {
    // Random lengths run from 0 to 47 bytes.
    Bytes random(rng() % 48);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(std::move(random));
  }
  std::size_t decoded = 0;
  for (const Bytes& input : inputs) {
    auto m = udp_stats_decode(input);
    if (!m) {
      // A failure must still carry a message that can be shown.
      EXPECT_FALSE(m.error().display().empty());
      continue;
    }
    ++decoded;
    // Every decoded message must survive both steps. This holds because 64-bit values are strings
    // and 32-bit values are below 2^53.
    EXPECT_TRUE(json_object_to_struct(connection_quality_serialize(m->stats())).has_value());
  }
  // At least one input decodes and at least one fails, so both paths are exercised.
  EXPECT_GT(decoded, 0u);
  EXPECT_LT(decoded, inputs.size());
}

// ---- JSON writers ---------------------------------------------------------------------

struct WriterCase {
  const char* name;
  std::function<boost::json::object()> write;
  std::string expected;
};

TEST(LinkStatsJson, GoldenText) {
  const std::vector<WriterCase> cases = {
      {"quality without fields", [] { return connection_quality_serialize({}); }, "{}"},
      {"quality with an empty lifetime only",
       [] {
         CMsgSteamDatagramConnectionQuality q;
         // Marks lifetime as present without setting any of its fields.
         q.mutable_lifetime();
         return connection_quality_serialize(q);
       },
       R"({"lifetime":{}})"},
      {"quality with both",
       [] {
         CMsgSteamDatagramConnectionQuality q;
         q.mutable_lifetime()->set_connected_seconds(3);
         q.mutable_instantaneous()->set_ping_ms(25);
         return connection_quality_serialize(q);
       },
       R"({"instantaneous":{"ping_ms":25},"lifetime":{"connected_seconds":3}})"},
      {"ping_ms 0",
       [] {
         CMsgSteamDatagramLinkInstantaneousStats s;
         s.set_ping_ms(0);
         return link_instantaneous_stats_serialize(s);
       },
       R"({"ping_ms":0})"},
      {"every instantaneous field", [] { return link_instantaneous_stats_serialize(full_instantaneous()); },
       R"({"in_bytes_per_sec":40,"in_packets_per_sec_x10":30,"out_bytes_per_sec":20,)"
       R"("out_packets_per_sec_x10":10,"packets_dropped_pct":60,"packets_weird_sequence_pct":70,)"
       R"("peak_jitter_usec":80,"ping_ms":50})"},
      {"largest packets_sent",
       [] {
         CMsgSteamDatagramLinkLifetimeStats s;
         // The largest uint64 comes out as an exact decimal string.
         s.set_packets_sent(18446744073709551615ULL);
         return link_lifetime_stats_serialize(s);
       },
       R"({"packets_sent":"18446744073709551615"})"},
      {"kb_sent 0",
       [] {
         CMsgSteamDatagramLinkLifetimeStats s;
         // A present zero in a 64-bit field is written as "0", not left out.
         s.set_kb_sent(0);
         return link_lifetime_stats_serialize(s);
       },
       R"({"kb_sent":"0"})"},
      {"list 0, 7",
       [] {
         CMsgSteamDatagramLinkLifetimeStats s;
         s.add_multipath_packets_recv_later(0);
         s.add_multipath_packets_recv_later(7);
         return link_lifetime_stats_serialize(s);
       },
       R"({"multipath_packets_recv_later":["0","7"]})"},
      {"lifetime without fields or list elements", [] { return link_lifetime_stats_serialize({}); }, "{}"},
      {"members in byte order of their names",
       [] {
         // Fields are set in reverse name order; the output is sorted by name regardless.
         CMsgSteamDatagramLinkLifetimeStats s;
         s.set_ping_ntile_50th(3);
         s.set_kb_recv(2);
         s.set_connected_seconds(1);
         return link_lifetime_stats_serialize(s);
       },
       R"({"connected_seconds":1,"kb_recv":"2","ping_ntile_50th":3})"},
      {"every lifetime field", [] { return link_lifetime_stats_serialize(full_lifetime()); },
       R"({"connected_seconds":2,"jitter_histogram_1":62,"jitter_histogram_10":65,"jitter_histogram_2":63,)"
       R"("jitter_histogram_20":66,"jitter_histogram_5":64,"jitter_histogram_negligible":61,)"
       R"("kb_recv":"6000000000000","kb_sent":"4000000000000","multipath_packets_recv_later":["13","0"],)"
       R"("multipath_packets_recv_sequenced":["12","0"],"multipath_send_enabled":14,)"
       R"("packets_recv":"5000000000000","packets_recv_dropped":"8000000000000",)"
       R"("packets_recv_duplicate":"10000000000000","packets_recv_lurch":"11000000000000",)"
       R"("packets_recv_out_of_order":"9000000000000","packets_recv_out_of_order_corrected":"15000000000000",)"
       R"("packets_recv_sequenced":"7000000000000","packets_sent":"3000000000000","ping_histogram_100":44,)"
       R"("ping_histogram_125":45,"ping_histogram_150":46,"ping_histogram_200":47,"ping_histogram_25":41,)"
       R"("ping_histogram_300":48,"ping_histogram_50":42,"ping_histogram_75":43,"ping_histogram_max":49,)"
       R"("ping_ntile_50th":51,"ping_ntile_5th":50,"ping_ntile_75th":52,"ping_ntile_95th":53,)"
       R"("ping_ntile_98th":54,"quality_histogram_1":28,"quality_histogram_100":21,"quality_histogram_50":27,)"
       R"("quality_histogram_75":26,"quality_histogram_90":25,"quality_histogram_95":24,)"
       R"("quality_histogram_97":23,"quality_histogram_99":22,"quality_histogram_dead":29,)"
       R"("quality_ntile_25th":32,"quality_ntile_2nd":30,"quality_ntile_50th":33,"quality_ntile_5th":31})"},
  };
  for (const WriterCase& c : cases) {
    // Prints the case name with any mismatch.
    EXPECT_EQ(text(c.write()), c.expected) << c.name;
  }
}

// ---- JSON object to Struct ------------------------------------------------------------

TEST(JsonObjectToStruct, EveryKindOfValue) {
  // One member of each JSON kind, including nested objects and arrays.
  const auto object =
      boost::json::parse(R"({"o":{"i":{}},"a":[1,"2",[]],"s":"x","n":-3,"u":4294967295,"d":0.5,"t":true,"z":null})")
          .as_object();
  google::protobuf::Struct expected;
  auto& f = *expected.mutable_fields();
  (*f["o"].mutable_struct_value()->mutable_fields())["i"].mutable_struct_value();
  auto& list = *f["a"].mutable_list_value();
  list.add_values()->set_number_value(1);
  list.add_values()->set_string_value("2");
  list.add_values()->mutable_list_value();
  f["s"].set_string_value("x");
  f["n"].set_number_value(-3);
  // 4294967295 is far below 2^53, so it converts exactly.
  f["u"].set_number_value(4294967295.0);
  f["d"].set_number_value(0.5);
  f["t"].set_bool_value(true);
  f["z"].set_null_value(google::protobuf::NULL_VALUE);

  auto converted = json_object_to_struct(object);
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*converted, expected))
      << converted->DebugString();
}

TEST(JsonObjectToStruct, IntegersADoubleCannotHoldAreRefused) {
  struct Case {
    const char* json;
    std::string refused;  // empty: converted
  };
  // Boundaries: plus or minus (2^53 - 1) convert, plus or minus 2^53 are refused, the largest
  // uint64 is refused, and a refusal deep inside an array still fails the whole object.
  const std::vector<Case> cases = {
      {R"({"a":9007199254740991})", ""},
      {R"({"a":-9007199254740991})", ""},
      {R"({"a":9007199254740992})", "integer 9007199254740992 does not fit a Struct number value"},
      {R"({"a":-9007199254740992})", "integer -9007199254740992 does not fit a Struct number value"},
      {R"({"a":18446744073709551615})", "integer 18446744073709551615 does not fit a Struct number value"},
      {R"({"a":{"b":[1,9007199254740993]}})", "integer 9007199254740993 does not fit a Struct number value"},
  };
  for (const Case& c : cases) {
    auto converted = json_object_to_struct(boost::json::parse(c.json).as_object());
    if (c.refused.empty()) {
      ASSERT_TRUE(converted.has_value()) << c.json;
      // Compares against boost's own conversion of the same literal to double.
      EXPECT_EQ(converted->fields().at("a").number_value(), boost::json::parse(c.json).at("a").to_number<double>());
    } else {
      ASSERT_FALSE(converted.has_value()) << c.json;
      EXPECT_EQ(converted.error().display(), c.refused);
    }
  }
}

}  // namespace
}  // namespace tolv::gns_wire_stats
