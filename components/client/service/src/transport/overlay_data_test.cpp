/*
 * Checks the overlay frame codec byte for byte, its length limits, the send stamp's range and
 * wrap, and how classify_overlay_datagram sorts datagrams by their head bytes and length.
 */
#include "transport/overlay_data.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::transport {
namespace {

TEST(OverlayDataFrame, EncodesTheHeaderBigEndianAndThePayload) {
  OverlayDataFrameHeader h;
  h.client_instance_id = 0x0102030405060708ull;
  h.send_stamp = overlay_send_stamp(true, 150'000, 10);
  h.sequence = 0xA1B2C3D4u;
  h.route_id = 0x1112131415161718ull;
  h.game_server_ip = {10, 0, 0, 7};
  h.game_server_port = 27015;
  const std::vector<std::uint8_t> payload = {0xDE, 0xAD, 0xBE};
  // Filled with 0xFF so any byte the encoder leaves unwritten shows up in the comparison.
  std::vector<std::uint8_t> out(64, 0xFF);
  auto n = encode_overlay_data_frame(h, payload, out);
  ASSERT_TRUE(n);
  // 32-byte header plus 3 payload bytes.
  ASSERT_EQ(*n, 35u);
  // Bytes 10 to 13 are the stamp 11, 2, 73, 240 (0x0B0249F0: k + 1 = 11, t = 150000), and 0x69,
  // 0x87 is port 27015.
  const std::vector<std::uint8_t> want = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 11, 2, 73, 240, 0xA1, 0xB2, 0xC3, 0xD4,
                                          0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 10, 0, 0, 7, 0x69, 0x87,
                                          0xDE, 0xAD, 0xBE};
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 35), want);
  const auto fields = read_data_frame_fields(out);
  EXPECT_EQ(fields.sequence, 0xA1B2C3D4u);
  EXPECT_EQ(fields.route_id, 0x1112131415161718ull);
  EXPECT_EQ(fields.game_server.to_string(), "10.0.0.7:27015");
}

TEST(OverlayDataFrame, LengthLimits) {
  struct Case {
    std::size_t payload;
    std::size_t buffer;
    std::optional<FrameEncodeError> error;
  };
  // Exactly 32 + 2048 bytes fits, and 2049 is refused even with room to spare. 69 + 32 = 101, so a
  // 100-byte buffer is one byte short.
  const std::vector<Case> cases = {
      {2048, 2080, std::nullopt},
      {2049, 4096, FrameEncodeError::PayloadTooLarge},
      {69, 100, FrameEncodeError::BufferTooSmall},
      {69, 101, std::nullopt},
      {0, 32, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<std::uint8_t> payload(c.payload, 1), out(c.buffer);
    auto n = encode_overlay_data_frame({}, payload, out);
    if (c.error) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), *c.error);
    } else {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.payload + 32);
    }
  }
  EXPECT_EQ(frame_encode_error_text(FrameEncodeError::PayloadTooLarge), "payload too large");
}

TEST(OverlayDataFrame, SendStamp) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(overlay_send_stamp(true, 150'000, 10), (A{11, 2, 73, 240}));
  EXPECT_EQ(overlay_send_stamp(false, 150'000, 10), (A{0, 0, 0, 0}));
  // Any k above 50 gives zeros; k = 50 is the largest kept, stored as top byte 51.
  EXPECT_EQ(overlay_send_stamp(true, 5, 51), (A{0, 0, 0, 0}));
  EXPECT_EQ(overlay_send_stamp(true, 5, 50), (A{51, 0, 0, 5}));
  // 2^24 + 3 keeps only its low 24 bits, which is 3.
  EXPECT_EQ(overlay_send_stamp(true, (1u << 24) + 3, 0), (A{1, 0, 0, 3}));
}

TEST(OverlayDataFrame, DatagramsAreToldApartByTheirFirstTwoBytes) {
  struct Case {
    std::vector<std::uint8_t> head;
    std::size_t length;
    OverlayDatagramKind kind;
  };
  using K = OverlayDatagramKind;
  // Probe replies match at any length. Refusals need byte 0 zero and 32 bytes. Data frames need 32
  // bytes but accept any copy index in byte 0.
  const std::vector<Case> cases = {
      {{0, 7}, 2, K::ProbeReply},   {{0, 7}, 64, K::ProbeReply},         {{0, 7}, 3000, K::ProbeReply},
      {{0, 8}, 32, K::RouteDispatchRefusal}, {{0, 8}, 31, K::Other},     {{1, 8}, 32, K::Other},
      {{0, 1}, 32, K::DataFrame},   {{1, 1}, 40, K::DataFrame},          {{9, 1}, 32, K::DataFrame},
      {{0, 1}, 31, K::Other},       {{0, 6}, 64, K::Other},              {{0, 4}, 64, K::Other},
      {{}, 0, K::Other},            {{0}, 1, K::Other},
  };
  for (const auto& c : cases) {
    // Zero-filled to the case's length, then the head bytes are written over the start.
    std::vector<std::uint8_t> d(c.length, 0);
    std::copy(c.head.begin(), c.head.end(), d.begin());
    SCOPED_TRACE(testing::PrintToString(c.head) + " len " + std::to_string(c.length));
    EXPECT_EQ(classify_overlay_datagram(d), c.kind);
  }
}

}  // namespace
}  // namespace tolv::transport
