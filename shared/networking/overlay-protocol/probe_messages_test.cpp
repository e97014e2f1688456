/*
 * Checks the probe messages byte by byte against hand-written expectations. It round-trips an
 * overlay request through a simulated reply, tests copy-key and stamp arithmetic at their limits,
 * and checks which error the readers report for short or foreign datagrams.
 */
#include "networking/overlay-protocol/probe_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolv::overlay_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a zero-filled datagram of `size` bytes and sets the first two bytes where they fit.
Bytes message(std::uint8_t b0, std::uint8_t b1, std::size_t size) {
  Bytes out(size, 0);
  if (size > 0) out[0] = b0;
  if (size > 1) out[1] = b1;
  return out;
}

TEST(ProbeMessages, GoldenNodeEchoRequest) {
  std::array<std::uint8_t, 64> buf;
  buf.fill(0xAA);  // every unfilled byte must come out zero
  encode_node_echo_request(1, 1'700'000'000'123, buf);
  std::array<std::uint8_t, 64> expected{};
  expected[1] = 0x04;
  // Wire sequence 1 is the last byte of the big-endian field at 10 to 17. The sent time follows at
  // 18 to 25.
  expected[17] = 0x01;
  const std::uint8_t stamp[] = {0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x7B};
  std::copy(std::begin(stamp), std::end(stamp), expected.begin() + 18);
  EXPECT_EQ(buf, expected);
}

TEST(ProbeMessages, OverlayRequestLayoutAndReplyRoundTrip) {
  std::array<std::uint8_t, 64> buf;
  buf.fill(0xAA);
  const OverlayProbeFields fields{0x0102030405060708, *overlay_copy_key(3, 2), 1'700'000'000'123, 0xA1A2A3A4A5A6A7A8,
                                  {0xDE, 0xAD, 0xBE, 0xEF}};
  encode_overlay_probe_request(fields, buf);
  // Without a source the stamp is 0, so bytes 44 to 47 are checked as zero below.
  stamp_overlay_probe_request(buf, std::nullopt);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x06);
  EXPECT_EQ(buf[2], 0x01);
  EXPECT_EQ(buf[9], 0x08);
  // The key is 3 << 16 | 2. Its three lowest bytes sit at 15, 16 and 17, with 17 the lowest.
  EXPECT_EQ(buf[17], 0x02);  // key 0x30002, low byte
  EXPECT_EQ(buf[16], 0x00);
  EXPECT_EQ(buf[15], 0x03);
  EXPECT_EQ(buf[26], 0xA1);
  EXPECT_EQ((std::array<std::uint8_t, 4>{buf[40], buf[41], buf[42], buf[43]}), fields.target_tag);
  // Reply words, padding, stamp and tail were all pre-filled with 0xAA, so a zero here shows the
  // encoder cleared them.
  for (std::size_t i : {34u, 35u, 36u, 37u, 38u, 39u, 44u, 45u, 46u, 47u, 63u}) EXPECT_EQ(buf[i], 0) << i;

  // A responder returns the request with the reply type and its two words.
  buf[1] = kOverlayProbeReplyType;
  // Bytes 34 and 35 form the first word, 0x1234. Byte 37 makes the second word 5.
  buf[34] = 0x12;
  buf[35] = 0x34;
  buf[37] = 0x05;
  const auto reply = decode_overlay_probe_reply(buf);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->fields, fields);
  EXPECT_EQ(reply->first_reply_word, 0x1234);
  EXPECT_EQ(reply->second_reply_word, 5);
}

TEST(ProbeMessages, CopyKeysAndStamps) {
  EXPECT_EQ(overlay_copy_key(3, 2), 0x30002u);
  // The largest allowed id with copy index 0xFFFF fills all 64 bits.
  EXPECT_EQ(overlay_copy_key((std::uint64_t{1} << 48) - 1, 0xFFFF), UINT64_MAX);
  EXPECT_EQ(overlay_copy_key(0, 1), std::nullopt);
  EXPECT_EQ(overlay_copy_key(std::uint64_t{1} << 48, 0), std::nullopt);

  struct Case {
    std::optional<StampSource> source;
    std::uint32_t stamp;
  };
  // An index of 0 still stamps as 0x01 in the top byte. Index 51 is above kMaxStampIndex and gives
  // 0, the same as having no source.
  const Case cases[] = {
      {StampSource{0xABCDEF123456, 50}, 0x33123456},
      {StampSource{0xFFFFFF, 0}, 0x01FFFFFF},
      {StampSource{0x123456, 51}, 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_send_stamp(c.source), c.stamp);
    std::array<std::uint8_t, 64> buf{};
    stamp_overlay_probe_request(buf, c.source);
    // Reassembles bytes 44 to 47 as a big-endian value and compares it with the computed stamp.
    EXPECT_EQ(std::uint32_t{buf[44]} << 24 | std::uint32_t{buf[45]} << 16 | std::uint32_t{buf[46]} << 8 | buf[47],
              c.stamp);
  }
}

TEST(ProbeMessages, ReadersRefuseShortAndForeignDatagrams) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool node_echo_pretest;
    std::optional<ProbeMessageError> node_echo_error;
    std::optional<ProbeMessageError> overlay_error;
  };
  // Size is checked before type. So 63 bytes with a correct type word pass the pretest yet are
  // TooShort. A non-zero byte 0 fails both the pretest and the type check.
  const Case cases[] = {
      {"empty", {}, false, ProbeMessageError::TooShort, ProbeMessageError::TooShort},
      {"one byte", message(0x00, 0, 1), false, ProbeMessageError::TooShort, ProbeMessageError::TooShort},
      {"two bytes 00 05", message(0x00, 0x05, 2), true, ProbeMessageError::TooShort, ProbeMessageError::TooShort},
      {"63 bytes 00 05", message(0x00, 0x05, 63), true, ProbeMessageError::TooShort, ProbeMessageError::TooShort},
      {"64 bytes 01 05", message(0x01, 0x05, 64), false, ProbeMessageError::WrongType, ProbeMessageError::WrongType},
      {"64 bytes 00 07", message(0x00, 0x07, 64), false, ProbeMessageError::WrongType, std::nullopt},
      {"64 bytes 00 05", message(0x00, 0x05, 64), true, std::nullopt, ProbeMessageError::WrongType},
      {"100 bytes 00 05", message(0x00, 0x05, 100), true, std::nullopt, ProbeMessageError::WrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_probe_type_word(c.datagram, kNodeEchoReplyType), c.node_echo_pretest);
    const auto echo = decode_node_echo_reply(c.datagram);
    // Success maps to nullopt, so one optional compares both outcomes.
    EXPECT_EQ(echo ? std::nullopt : std::optional(echo.error()), c.node_echo_error);
    const auto overlay = decode_overlay_probe_reply(c.datagram);
    EXPECT_EQ(overlay ? std::nullopt : std::optional(overlay.error()), c.overlay_error);
  }
}

TEST(ProbeMessages, LongerRepliesDecodeFromTheirFirst64Bytes) {
  // The 0xFF tail past byte 64 must not affect the decoded fields.
  Bytes datagram(100, 0xFF);
  std::array<std::uint8_t, 64> request;
  encode_node_echo_request(7, 1'700'000'000'123, request);
  std::copy(request.begin(), request.end(), datagram.begin());
  datagram[1] = kNodeEchoReplyType;
  EXPECT_EQ(decode_node_echo_reply(datagram), (NodeEchoReply{7, 1'700'000'000'123}));
}

TEST(ProbeMessages, SentUnixMillisIsZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  // 1,700,000,000,123,999,999 ns truncates to ...123 ms; it is not rounded up to ...124.
  EXPECT_EQ(sent_unix_ms(system_clock::time_point{} + std::chrono::nanoseconds(1'700'000'000'123'999'999)),
            1'700'000'000'123u);
  EXPECT_EQ(sent_unix_ms(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
}

}  // namespace
}  // namespace tolv::overlay_protocol
