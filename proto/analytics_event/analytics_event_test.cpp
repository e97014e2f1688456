/*
 * Tests the analytics_event entry points. It checks that an event's encoding matches its announced
 * length and ends with the payload member, and that SessionContext round-trips and nests under
 * SessionStarted with the expected length prefix. It also covers the envelope and payload decode
 * rules and analytics_event_payload_merge on its own through a table of cases. Finally, it checks
 * that truncated or bit-flipped encodings of every payload kind either fail with the standard
 * prefix or decode to a value that re-encodes stably. Events come from random_event over
 * payload_members, and bytes are built and compared with hex, varint, concat and to_hex.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "proto/analytics_event/analytics_event.hpp"
#include "proto/codec/analytics_test_events.hpp"

namespace tolv::proto_analytics_event {
namespace {

using namespace proto_codec::test_support;
namespace gp = google::protobuf;
using gp::util::MessageDifferencer;
using proto_codec::WireType;

// Every decode error's display starts with this text, so expected messages are written as kPrefix
// plus the specific part.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Returns an empty text on success, so comparing against an expected error text fails visibly when
// decoding unexpectedly succeeds.
std::string text_of(const std::expected<pb::AnalyticsEvent, ProtobufDecodeError>& r) {
  return r ? "" : r.error().display();
}

// ---------------------------------------------------------------------------------------
// Encoding

TEST(AnalyticsEventEncode, EveryKindHasItsKeyAndItsLength) {
  for (const gp::FieldDescriptor* member : payload_members()) {
    const auto number = static_cast<std::uint32_t>(member->number());
    // Twenty seeds per payload member give events of differing content and size.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      const pb::AnalyticsEvent event = random_event(member, seed);
      const Bytes bytes = analytics_event_encode_to_vec(event);
      EXPECT_EQ(bytes.size(), analytics_event_encoded_len(event)) << member->name() << " " << seed;
      // Capacity equal to size shows the vector was sized exactly and never grew past its length.
      EXPECT_EQ(bytes.capacity(), bytes.size());

      // The payload is the tail: its key of one byte (10 to 15) or two, then its length.
      Bytes payload;
      // The payload encoder alone must produce the final bytes of the whole encoding, which checks
      // that the payload member is written after id and time.
      analytics_event_payload_encode(event, payload);
      ASSERT_GE(bytes.size(), payload.size());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.end() - static_cast<std::ptrdiff_t>(payload.size())))
          << member->name();
      // The key is number<<3 | 2 for a length-delimited field. For example, 12 gives 0x62 (one
      // byte), 15 gives 0x7a, and 16 gives 130, the two bytes 82 01.
      const Bytes key = varint(number << 3 | 2);
      EXPECT_EQ(key.size(), number <= 15 ? 1u : 2u);
      EXPECT_TRUE(std::equal(key.begin(), key.end(), payload.begin())) << member->name();
    }
  }
}

TEST(AnalyticsEventEncode, EmptyAndIncompleteEventsAreEncodedAllTheSame) {
  // A default event encodes to nothing at all.
  EXPECT_TRUE(analytics_event_encode_to_vec(pb::AnalyticsEvent()).empty());
  EXPECT_EQ(analytics_event_encoded_len(pb::AnalyticsEvent()), 0u);

  pb::AnalyticsEvent feedback;
  feedback.mutable_feedback_submitted();
  // An empty member of the oneof is still written as key 62 with length 00, because setting it is
  // what counts.
  EXPECT_EQ(to_hex(analytics_event_encode_to_vec(feedback)), "62 00");
  Bytes payload;
  analytics_event_payload_encode(feedback, payload);
  EXPECT_EQ(to_hex(payload), "62 00");

  // Starts non-empty to show the payload encoder only appends and never clears.
  Bytes none = {0x01};
  analytics_event_payload_encode(pb::AnalyticsEvent(), none);
  EXPECT_EQ(to_hex(none), "01") << "no payload, nothing appended";
}

TEST(SessionContextEntryPoints, RoundTripAndTheSessionLengthPrefix) {
  pb::SessionContext context;
  context.set_session_id("ts-1");
  context.set_destination_addr("[2001:db8::1%3]:27015");
  // An explicitly set empty string must come back as present, which has_pendra_match_id checks
  // below.
  context.set_pendra_match_id("");
  // 3 is used as a bare number, so it must survive as a number whatever its name.
  context.set_route_fallback_reason(static_cast<pb::RouteFallbackReason>(3));
  auto* path = context.add_route_bundles()->add_paths();
  // NaN is checked with isnan after the round trip, since NaN never compares equal to itself.
  path->set_score(std::numeric_limits<double>::quiet_NaN());
  path->add_hops()->set_city("Zürich");
  auto& attributes = *context.mutable_attributes()->mutable_fields();
  // Keys are inserted b before a; the byte comparison of the re-encoding below relies on a stable
  // entry order.
  attributes["b"].set_number_value(2);
  attributes["a"].set_string_value("x");

  const Bytes bytes = session_context_encode_to_vec(context);
  EXPECT_EQ(bytes.size(), session_context_encoded_len(context));
  auto back = session_context_decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Comparing re-encodings rather than messages keeps the NaN score from spoiling the equality
  // check.
  EXPECT_EQ(to_hex(session_context_encode_to_vec(*back)), to_hex(bytes));
  EXPECT_TRUE(std::isnan(back->route_bundles(0).paths(0).score()));
  EXPECT_EQ(back->route_fallback_reason(), 3);
  EXPECT_TRUE(back->has_pendra_match_id());

  // Inside SessionStarted the context's length comes right after the key 0A.
  pb::AnalyticsEvent started;
  *started.mutable_session_started()->mutable_session() = context;
  const Bytes event = analytics_event_encode_to_vec(started);
  // The SessionStarted member's length counts its one-byte key 0a, the varint of the context
  // length, and the context itself. A 40-byte context, for example, gives 52 2a 0a 28, since 1 + 1
  // + 40 = 42.
  const Bytes expected_head = concat({hex("52"), varint(1 + varint(bytes.size()).size() + bytes.size()), hex("0a"),
                                      varint(session_context_encoded_len(context))});
  ASSERT_GE(event.size(), expected_head.size());
  EXPECT_EQ(to_hex(Bytes(event.begin(), event.begin() + static_cast<std::ptrdiff_t>(expected_head.size()))),
            to_hex(expected_head));

  // Field 1 holds the single byte ff, which is not UTF-8. The error names the message and the
  // field, with no AnalyticsEvent step in front.
  EXPECT_EQ(session_context_decode(hex("0a 01 ff")).error().display(),
            kPrefix + "SessionContext.session_id: invalid string value: data is not UTF-8 encoded");
}

// ---------------------------------------------------------------------------------------
// Decoding

TEST(AnalyticsEventDecode, EnvelopeRules) {
  // Empty input is a valid, empty event.
  auto empty = analytics_event_decode({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->event_id(), "");
  EXPECT_FALSE(empty->has_occurred_at());
  EXPECT_EQ(empty->payload_case(), pb::AnalyticsEvent::PAYLOAD_NOT_SET);

  // 12 00 sets occurred_at to an empty timestamp, which still counts as present.
  auto zero_time = analytics_event_decode(hex("12 00"));
  ASSERT_TRUE(zero_time.has_value());
  EXPECT_TRUE(zero_time->has_occurred_at());

  // The second time merges into the first: seconds 9, nanos 7.
  auto twice = analytics_event_decode(hex("12 04 08 05 10 07  12 02 08 09"));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->occurred_at().seconds(), 9);
  EXPECT_EQ(twice->occurred_at().nanos(), 7);

  // Numbers 3 to 9 and above 25 are skipped whatever their wire type, groups included.
  auto unknown = analytics_event_decode(
      hex("18 01  21 01 02 03 04 05 06 07 08  4a 01 00  d0 01 05  db 01 08 01 dc 01  0a 01 65  fd 01 00 00 00 00"));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().display();
  EXPECT_EQ(to_hex(analytics_event_encode_to_vec(*unknown)), "0a 01 65");

  // After the empty feedback 62 00, the single 00 byte is read as a key for field number 0, which
  // is rejected.
  EXPECT_EQ(text_of(analytics_event_decode(hex("0a 01 65 62 00 00"))), kPrefix + "invalid tag value: 0");
  // 50 is field 10 (10<<3 | 0) with the varint wire type, and payload members must be
  // length-delimited.
  EXPECT_EQ(text_of(analytics_event_decode(hex("50 00"))),
            kPrefix + "AnalyticsEvent.payload: invalid wire type: Varint (expected LengthDelimited)");
  // c3 is a lead byte with no continuation byte after it, so the string is not UTF-8.
  EXPECT_EQ(text_of(analytics_event_decode(hex("0a 01 c3"))),
            kPrefix + "AnalyticsEvent.event_id: invalid string value: data is not UTF-8 encoded");
}

TEST(AnalyticsEventDecode, PayloadMembersMergeOrReplace) {
  // Feedback with a session id, then with a score: one feedback holding both.
  auto same = analytics_event_decode(hex("62 03 0a 01 61  62 02 18 01"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->feedback_submitted().session_id(), "a");
  EXPECT_EQ(same->feedback_submitted().score(), 1);

  // Feedback, front end, feedback: the third stands alone.
  auto aba = analytics_event_decode(hex("62 03 0a 01 61  6a 00  62 02 18 01"));
  ASSERT_TRUE(aba.has_value());
  EXPECT_EQ(to_hex(analytics_event_encode_to_vec(*aba)), "62 02 18 01");
}

// The payload merge on its own: the same outcomes, no path step of its own, and a member
// of another kind that fails to decode leaves the held one in place.
TEST(AnalyticsEventPayloadMerge, MergesReplacesAndFailsCleanly) {
  // held and after are hex of whole events, read and written through the entry points. The input
  // begins with the member's length, as merge is called after the key has been read.
  struct Row {
    const char* name;
    const char* held;        // hex of the event before the merge
    std::uint32_t number;
    WireType wire;
    const char* input;       // the member's value, then bytes that must be left unread
    std::uint32_t budget;
    const char* error;       // "" on success
    const char* after;       // hex of the event after the merge
  };
  // The budget 0 row fails even for an empty body. The budget 1 row reaches started_at (12 00)
  // inside SessionEnded with nothing left, and its path has no AnalyticsEvent step. Number 7 skips
  // one byte and leaves ff.
  const Row rows[] = {
      {"same kind merges", "62 03 0a 01 61", 12, WireType::kLengthDelimited, "02 18 01 ff", 100, "",
       "62 05 0a 01 61 18 01"},
      {"another kind replaces", "62 03 0a 01 61", 13, WireType::kLengthDelimited, "03 0a 01 62 ff", 100, "",
       "6a 03 0a 01 62"},
      {"two-byte key member", "", 25, WireType::kLengthDelimited, "02 60 02 ff", 100, "", "ca 01 02 60 02"},
      {"failing fresh member keeps the held one", "62 03 0a 01 61", 13, WireType::kLengthDelimited,
       "03 0a 01 ff", 100, "FrontendInteraction.event_name: invalid string value: data is not UTF-8 encoded",
       "62 03 0a 01 61"},
      {"wire type checked", "", 10, WireType::kVarint, "00", 100,
       "invalid wire type: Varint (expected LengthDelimited)", ""},
      {"budget checked", "", 10, WireType::kLengthDelimited, "00", 0, "recursion limit reached", ""},
      {"nested budget is one less", "", 11, WireType::kLengthDelimited, "02 12 00", 1,
       "SessionEnded.started_at: recursion limit reached", ""},
      {"not a member: skipped", "0a 01 65", 7, WireType::kLengthDelimited, "01 00 ff", 100, "", "0a 01 65"},
  };
  for (const Row& row : rows) {
    auto event = analytics_event_decode(hex(row.held));
    ASSERT_TRUE(event.has_value()) << row.name;
    const Bytes input = hex(row.input);
    std::span<const std::uint8_t> rest(input);
    auto r = analytics_event_payload_merge(*event, row.number, row.wire, rest, row.budget);
    // An empty error text marks a row expected to succeed.
    if (*row.error == '\0') {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().display();
      // Every success row ends its input with ff, and that byte must be the only one left.
      EXPECT_EQ(to_hex(rest), "ff") << row.name << ": the input is advanced past the member";
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().display(), kPrefix + row.error) << row.name;
    }
    // The event is checked after success and after the failing fresh member, to show the held
    // feedback is intact. Other failure rows leave the event unchecked.
    if (*row.error == '\0' || std::string_view(row.name).starts_with("failing")) {
      EXPECT_EQ(to_hex(analytics_event_encode_to_vec(*event)), row.after) << row.name;
    }
  }
}

// Damaged events of every kind end in a value or a decode error, never in a crash (the
// sanitizer build runs this too) or in a value that does not encode back to itself.
TEST(AnalyticsEventDecode, PrefixesAndBitFlipsOfEveryKind) {
  RandomFiller::Options options;
  // Dense fields (0.8) nested down to depth 5 give long encodings, and so many prefixes and flips
  // per kind.
  options.field_probability = 0.8;
  options.max_repeated = 2;
  options.max_depth = 5;
  options.nan = true;
  std::size_t values = 0;
  std::size_t errors = 0;
  // A decoded value must re-encode to its announced length, and that encoding must decode and
  // re-encode to the same bytes, making it a fixed point after one round.
  const auto check = [&](std::span<const std::uint8_t> input, const char* what, const std::string& kind) {
    auto r = analytics_event_decode(input);
    if (!r) {
      ++errors;
      ASSERT_TRUE(r.error().display().starts_with(kPrefix)) << kind << " " << what;
      return;
    }
    ++values;
    const Bytes again = analytics_event_encode_to_vec(*r);
    ASSERT_EQ(again.size(), analytics_event_encoded_len(*r)) << kind << " " << what;
    auto back = analytics_event_decode(again);
    ASSERT_TRUE(back.has_value()) << kind << " " << what << ": " << to_hex(input);
    ASSERT_EQ(to_hex(analytics_event_encode_to_vec(*back)), to_hex(again)) << kind << " " << what;
  };
  for (const gp::FieldDescriptor* member : payload_members()) {
    const Bytes bytes = analytics_event_encode_to_vec(random_event(member, 7, options));
    // Every strict prefix from empty to one byte short; the full encoding is not passed to check
    // here.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      check(std::span<const std::uint8_t>(bytes.data(), n), "prefix", member->name());
    }
    Bytes flipped = bytes;
    for (std::size_t i = 0; i < flipped.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        // Each of the 8 bits of each byte is flipped, checked and flipped back, so each check sees
        // exactly one changed bit. A 50-byte encoding, for example, gives 400 checks.
        flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
        check(flipped, "bit flip", member->name());
        flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
      }
    }
  }
  // Both outcomes must occur, so the damage is neither always harmless nor always fatal.
  EXPECT_GT(values, 0u);
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace tolv::proto_analytics_event
