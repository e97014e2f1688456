/*
 * Writes probe requests and reads probe replies of fixed 64-byte messages. put_be and get_be move
 * big-endian integers at fixed offsets. Encoders set the type word and zero the bytes they do not
 * fill. Decoders pass through checked, which refuses short or mistyped datagrams and trims input
 * to 64 bytes. The send stamp is written in a separate step that must follow encoding, because the
 * encoder zeroes bytes 44 to 47.
 */
#include "networking/overlay-protocol/probe_messages.hpp"

#include <algorithm>

namespace tolv::overlay_protocol {
namespace {

constexpr std::size_t kWireSequenceOffset = 10;
constexpr std::size_t kSentOffset = 18;
constexpr std::size_t kRouteIdOffset = 26;
constexpr std::size_t kFirstReplyWordOffset = 34;
constexpr std::size_t kSecondReplyWordOffset = 36;
constexpr std::size_t kTargetTagOffset = 40;
constexpr std::size_t kStampOffset = 44;

template <class T>
void put_be(ProbeMessage out, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // i = 0 shifts by 8 * (sizeof(T) - 1), so the most significant byte comes first.
    out[offset + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <class T>
T get_be(std::span<const std::uint8_t> in, std::size_t offset) {
  T value = 0;
  // The cast back to T drops the bits that integer promotion would let a 16-bit value keep past 16
  // bits.
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8) | in[offset + i];
  return value;
}

void put_type(ProbeMessage out, std::uint8_t type) {
  out[0] = 0;
  out[1] = type;
}

std::expected<std::span<const std::uint8_t>, ProbeMessageError> checked(std::span<const std::uint8_t> datagram,
                                                                         std::uint8_t type) {
  if (datagram.size() < kProbeMessageLength) return std::unexpected(ProbeMessageError::TooShort);
  if (!has_probe_type_word(datagram, type)) return std::unexpected(ProbeMessageError::WrongType);
  // Longer datagrams are cut to their first 64 bytes, so trailing bytes are ignored.
  return datagram.first(kProbeMessageLength);
}

}  // namespace

// Any value other than TooShort prints as WrongType.
std::string_view debug_name(ProbeMessageError e) { return e == ProbeMessageError::TooShort ? "TooShort" : "WrongType"; }

bool has_probe_type_word(std::span<const std::uint8_t> datagram, std::uint8_t type) {
  return datagram.size() >= 2 && datagram[0] == 0 && datagram[1] == type;
}

void encode_node_echo_request(std::uint64_t wire_sequence, std::uint64_t sent_unix_ms, ProbeMessage out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  put_type(out, kNodeEchoRequestType);
  put_be(out, kWireSequenceOffset, wire_sequence);
  put_be(out, kSentOffset, sent_unix_ms);
}

std::expected<NodeEchoReply, ProbeMessageError> decode_node_echo_reply(std::span<const std::uint8_t> datagram) {
  auto bytes = checked(datagram, kNodeEchoReplyType);
  if (!bytes) return std::unexpected(bytes.error());
  return NodeEchoReply{get_be<std::uint64_t>(*bytes, kWireSequenceOffset), get_be<std::uint64_t>(*bytes, kSentOffset)};
}

void encode_overlay_probe_request(const OverlayProbeFields& request, ProbeMessage out) {
  // Zeroing starts at byte 34 because bytes 0 to 33 (type, identifier, key, sent time and route)
  // are all overwritten below.
  std::fill(out.begin() + kFirstReplyWordOffset, out.end(), std::uint8_t{0});
  put_type(out, kOverlayProbeRequestType);
  put_be(out, 2, request.overlay_identifier);
  put_be(out, kWireSequenceOffset, request.copy_key);
  put_be(out, kSentOffset, request.sent_unix_ms);
  put_be(out, kRouteIdOffset, request.route_id);
  std::copy(request.target_tag.begin(), request.target_tag.end(), out.begin() + kTargetTagOffset);
}

std::uint32_t overlay_send_stamp(std::optional<StampSource> source) {
  if (!source || source->stamp_index > kMaxStampIndex) return 0;
  // Adding 1 to the index makes every real stamp non-zero in its top byte. For example, index 50
  // with clock 0xABCDEF123456 gives 51 << 24 | 0x123456 = 0x33123456.
  return (std::uint32_t{source->stamp_index} + 1) << 24 | static_cast<std::uint32_t>(source->clock_micros & 0xFF'FFFF);
}

void stamp_overlay_probe_request(ProbeMessage request, std::optional<StampSource> source) {
  put_be(request, kStampOffset, overlay_send_stamp(source));
}

std::expected<OverlayProbeReply, ProbeMessageError> decode_overlay_probe_reply(std::span<const std::uint8_t> datagram) {
  auto bytes = checked(datagram, kOverlayProbeReplyType);
  if (!bytes) return std::unexpected(bytes.error());
  OverlayProbeReply reply;
  reply.fields.overlay_identifier = get_be<std::uint64_t>(*bytes, 2);
  reply.fields.copy_key = get_be<std::uint64_t>(*bytes, kWireSequenceOffset);
  reply.fields.sent_unix_ms = get_be<std::uint64_t>(*bytes, kSentOffset);
  reply.fields.route_id = get_be<std::uint64_t>(*bytes, kRouteIdOffset);
  std::copy_n(bytes->begin() + kTargetTagOffset, 4, reply.fields.target_tag.begin());
  reply.first_reply_word = get_be<std::uint16_t>(*bytes, kFirstReplyWordOffset);
  reply.second_reply_word = get_be<std::uint16_t>(*bytes, kSecondReplyWordOffset);
  return reply;
}

std::uint64_t sent_unix_ms(std::chrono::system_clock::time_point wall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // duration_cast truncates, and negative counts (before 1970) become 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> overlay_copy_key(std::uint64_t logical_id, std::uint16_t copy_index) {
  if (logical_id == 0 || logical_id >= kOverlayLogicalIdLimit) return std::nullopt;
  // Since logical_id < 2^48, the shift keeps every bit. For example, (3, 2) gives 0x30002.
  return logical_id << 16 | copy_index;
}

}  // namespace tolv::overlay_protocol
