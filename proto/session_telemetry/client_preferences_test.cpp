/*
 * Tests the stored preferences form: known modes round-trip in order with pinned bytes, an empty
 * list stores a present but empty preferences member, an unknown mode blocks saving, and the load
 * table maps stored bytes to success or to the displayed error.
 */
#include <gtest/gtest.h>

#include "proto/codec/test_support.hpp"
#include "proto/session_telemetry/client_preferences.hpp"

namespace tolv::proto_session_telemetry {
namespace {

using namespace proto_codec::test_support;

TEST(StoredClientPreferences, KnownModesRoundTripInOrder) {
  const std::vector<std::string> modes = {"cs2_pendra", "cs2_matchmaking"};
  auto bytes = encode_stored_client_preferences(modes);
  ASSERT_TRUE(bytes.has_value());
  // 0a 1d is field 1 with length 29: two entries of key, length and text, 2 + 10 and 2 + 15 bytes.
  EXPECT_EQ(to_hex(*bytes),
            "0a 1d 0a 0a 63 73 32 5f 70 65 6e 64 72 61 0a 0f 63 73 32 5f 6d 61 74 63 68 6d 61 6b 69 6e 67");
  auto back = decode_stored_client_preferences(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, modes);

  auto none = encode_stored_client_preferences({});
  ASSERT_TRUE(none.has_value());
  // No modes still writes field 1 with length zero, which is what keeps a later load from
  // reporting missing preferences.
  EXPECT_EQ(to_hex(*none), "0a 00");
  auto none_back = decode_stored_client_preferences(*none);
  ASSERT_TRUE(none_back.has_value()) << "present preferences with no mode enabled";
  EXPECT_TRUE(none_back->empty());
}

TEST(StoredClientPreferences, SaveRefusesAnUnknownMode) {
  const std::vector<std::string> modes = {"cs2_pendra", "dota2_ranked"};
  auto bytes = encode_stored_client_preferences(modes);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), StoredPreferencesError::Kind::kUnsupportedGameMode);
  EXPECT_EQ(bytes.error().display(), "unsupported game mode");
}

struct LoadRow {
  const char* name;
  Bytes stored;
  std::string error;  // "" for success
};

class Load : public ::testing::TestWithParam<LoadRow> {};

TEST_P(Load, ChecksWhatWasStored) {
  auto r = decode_stored_client_preferences(GetParam().stored);
  // An empty expected error means the row must load.
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), GetParam().error);
  }
}

// "10 01" is an unknown varint field 2 that is skipped, leaving no preferences; an empty mode text
// is unsupported like any unknown one; the duplicate row's length 0x18 is 24, two entries of 2 +
// 10 bytes; the UTF-8 row shows the codec error kept whole, innermost field first.
INSTANTIATE_TEST_SUITE_P(
    Rows, Load,
    ::testing::Values(
        LoadRow{"Empty", Bytes{}, "missing client preferences"},
        LoadRow{"OnlyUnknownFields", hex("10 01"), "missing client preferences"},
        LoadRow{"UnknownMode", concat({hex("0a 07 0a 05"), to_bytes("dota2")}), "unsupported game mode"},
        LoadRow{"EmptyMode", hex("0a 02 0a 00"), "unsupported game mode"},
        LoadRow{"DuplicateModesAreKept", concat({hex("0a 18 0a 0a"), to_bytes("cs2_pendra"), hex("0a 0a"),
                                                 to_bytes("cs2_pendra")}),
                ""},
        LoadRow{"NotUtf8", hex("0a 03 0a 01 ff"),
                "failed to decode Protobuf message: ClientPreferences.enabled_game_modes: "
                "LocalClientPreferences.preferences: invalid string value: data is not UTF-8 encoded"}),
    [](const ::testing::TestParamInfo<LoadRow>& info) { return std::string(info.param.name); });

TEST(StoredClientPreferences, DecodeErrorIsKept) {
  // The member claims 5 bytes but only one follows, and the codec's error kind survives inside the
  // kDecode error.
  auto r = decode_stored_client_preferences(hex("0a 05 0a"));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), StoredPreferencesError::Kind::kDecode);
  ASSERT_TRUE(r.error().decode_error().has_value());
  EXPECT_EQ(r.error().decode_error()->kind(), proto_codec::DecodeErrorKind::kBufferUnderflow);
}

}  // namespace
}  // namespace tolv::proto_session_telemetry
