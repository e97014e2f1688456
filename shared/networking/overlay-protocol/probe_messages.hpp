#pragma once

// The four fixed-size probe messages: node-echo request/reply and overlay
// probe request/reply. Every message is 64 bytes, big-endian, with a two-byte
// type word (byte 0 always zero) in front; bytes the writer does not fill are
// zero. The service writes only the requests and reads only the replies.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tolv::overlay_protocol {

inline constexpr std::size_t kProbeMessageLength = 64;
inline constexpr std::uint8_t kNodeEchoRequestType = 0x04;
inline constexpr std::uint8_t kNodeEchoReplyType = 0x05;
inline constexpr std::uint8_t kOverlayProbeRequestType = 0x06;
inline constexpr std::uint8_t kOverlayProbeReplyType = 0x07;

// Stamp indices above this give no stamp.
inline constexpr std::uint8_t kMaxStampIndex = 50;
// Overlay logical ids stay below this so that a copy key never wraps.
inline constexpr std::uint64_t kOverlayLogicalIdLimit = std::uint64_t{1} << 48;

using ProbeMessage = std::span<std::uint8_t, kProbeMessageLength>;

enum class ProbeMessageError { TooShort, WrongType };
std::string_view debug_name(ProbeMessageError e);

struct NodeEchoReply {
  std::uint64_t wire_sequence = 0;
  std::uint64_t sent_unix_ms = 0;
  friend bool operator==(const NodeEchoReply&, const NodeEchoReply&) = default;
};

// The fields an overlay probe request carries and its reply returns.
struct OverlayProbeFields {
  std::uint64_t overlay_identifier = 0;
  std::uint64_t copy_key = 0;
  std::uint64_t sent_unix_ms = 0;
  std::uint64_t route_id = 0;
  std::array<std::uint8_t, 4> target_tag{};  // copied as stored, never swapped
  friend bool operator==(const OverlayProbeFields&, const OverlayProbeFields&) = default;
};

struct OverlayProbeReply {
  OverlayProbeFields fields;
  // Filled by the responder: a measurement word and a count of seconds. Only
  // when both are non-zero does the reply carry a terminal measurement.
  std::uint16_t first_reply_word = 0;
  std::uint16_t second_reply_word = 0;
  friend bool operator==(const OverlayProbeReply&, const OverlayProbeReply&) = default;
};

// What the sender's stamp is made of: a microsecond clock value (low 24 bits
// used) and the stamp index.
struct StampSource {
  std::uint64_t clock_micros = 0;
  std::uint8_t stamp_index = 0;
};

// The cheap test every reader makes first: at least two bytes, and they are
// the type word of `type`.
bool has_probe_type_word(std::span<const std::uint8_t> datagram, std::uint8_t type);

void encode_node_echo_request(std::uint64_t wire_sequence, std::uint64_t sent_unix_ms, ProbeMessage out);
// TooShort is checked before WrongType; only the first 64 bytes are read.
std::expected<NodeEchoReply, ProbeMessageError> decode_node_echo_reply(std::span<const std::uint8_t> datagram);

void encode_overlay_probe_request(const OverlayProbeFields& request, ProbeMessage out);
// Writes the send stamp of an encoded request: 0 without a source or for an
// index above 50, else (index + 1) x 2^24 plus the clock's low 24 bits.
void stamp_overlay_probe_request(ProbeMessage request, std::optional<StampSource> source);
std::uint32_t overlay_send_stamp(std::optional<StampSource> source);
std::expected<OverlayProbeReply, ProbeMessageError> decode_overlay_probe_reply(std::span<const std::uint8_t> datagram);

// Wall-clock Unix milliseconds (truncated); 0 before 1970.
std::uint64_t sent_unix_ms(std::chrono::system_clock::time_point wall);

// logical id x 65536 + copy index; absent for an id of 0 or 2^48 and above.
std::optional<std::uint64_t> overlay_copy_key(std::uint64_t logical_id, std::uint16_t copy_index);

}  // namespace tolv::overlay_protocol
