#pragma once
// Overlay data frames: a 32-byte big-endian header and the game payload, one
// UDP datagram on the overlay socket, in both directions. Other datagrams on
// that socket (probe messages, route-dispatch refusals) are told apart by
// their first two bytes.
//
//   offset 0 copy index, 1 type (1), 2 client instance id (8), 10 send stamp (4),
//   14 sequence (4), 18 route id (8), 26 game server IPv4 (4), 30 port (2), 32 payload

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "util/socket_address.hpp"

namespace tolv::transport {

inline constexpr std::size_t kOverlayFrameHeaderLength = 32;
inline constexpr std::size_t kMaxOverlayPayload = 2048;
inline constexpr std::size_t kMaxOverlayFrameLength = kOverlayFrameHeaderLength + kMaxOverlayPayload;
inline constexpr std::uint8_t kOverlayDataFrameType = 1;
inline constexpr std::uint8_t kRouteDispatchRefusalType = 8;
inline constexpr std::uint8_t kOverlayProbeReplyType = 7;

struct OverlayDataFrameHeader {
  std::uint64_t client_instance_id = 0;
  std::array<std::uint8_t, 4> send_stamp{};  // as overlay_send_stamp gives it
  std::uint32_t sequence = 0;
  std::uint64_t route_id = 0;
  std::array<std::uint8_t, 4> game_server_ip{};
  std::uint16_t game_server_port = 0;
};

enum class FrameEncodeError : std::uint8_t { PayloadTooLarge, BufferTooSmall };
std::string_view frame_encode_error_text(FrameEncodeError error);

// Writes the header (copy index 0) and the payload; the frame's length.
std::expected<std::size_t, FrameEncodeError> encode_overlay_data_frame(const OverlayDataFrameHeader& header,
                                                                       std::span<const std::uint8_t> payload,
                                                                       std::span<std::uint8_t> out);

// ((k + 1) << 24) | (t mod 2^24) in network byte order; zeros when absent or k > 50.
std::array<std::uint8_t, 4> overlay_send_stamp(bool present, std::uint32_t t, std::uint8_t k);

enum class OverlayDatagramKind : std::uint8_t { ProbeReply, RouteDispatchRefusal, DataFrame, Other };
// By the first two bytes and the length; probe replies (00 07) whatever their length.
OverlayDatagramKind classify_overlay_datagram(std::span<const std::uint8_t> datagram);

// The fields a receiver reads from a data frame (at least 32 bytes).
struct DataFrameFields {
  std::uint8_t copy_index = 0;
  std::uint32_t sequence = 0;
  std::uint64_t route_id = 0;
  util::SocketAddress game_server;  // IPv4; 0.0.0.0 or port 0 when unstamped
};
DataFrameFields read_data_frame_fields(std::span<const std::uint8_t> frame);
// The route id at offset 18 of a frame or refusal of at least 26 bytes.
std::uint64_t read_route_id(std::span<const std::uint8_t> datagram);

}  // namespace tolv::transport
