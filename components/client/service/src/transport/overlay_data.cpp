/*
 * Writes and reads the overlay data frame header with explicit big-endian byte loops. It also
 * builds the four-byte send stamp and sorts datagrams on the overlay socket by their first two
 * bytes and their length.
 */
#include "transport/overlay_data.hpp"

#include <cstring>

namespace tolv::transport {

namespace {

// Most significant byte first: port 27015 (0x6987) becomes 0x69, 0x87.
template <class T>
void put_be(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <class T>
T get_be(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | at[i]);
  return value;
}

}  // namespace

std::string_view frame_encode_error_text(FrameEncodeError error) {
  return error == FrameEncodeError::PayloadTooLarge ? "payload too large" : "buffer too small";
}

std::expected<std::size_t, FrameEncodeError> encode_overlay_data_frame(const OverlayDataFrameHeader& header,
                                                                       std::span<const std::uint8_t> payload,
                                                                       std::span<std::uint8_t> out) {
  // The payload limit is checked first, so a 2049-byte payload reports PayloadTooLarge even when
  // the buffer is also too small.
  if (payload.size() > kMaxOverlayPayload) return std::unexpected(FrameEncodeError::PayloadTooLarge);
  const std::size_t length = kOverlayFrameHeaderLength + payload.size();
  if (out.size() < length) return std::unexpected(FrameEncodeError::BufferTooSmall);
  std::uint8_t* p = out.data();
  // Copy index 0. The stamp and the address are copied as raw bytes because they are already in
  // network order.
  p[0] = 0;
  p[1] = kOverlayDataFrameType;
  put_be(p + 2, header.client_instance_id);
  std::memcpy(p + 10, header.send_stamp.data(), 4);
  put_be(p + 14, header.sequence);
  put_be(p + 18, header.route_id);
  std::memcpy(p + 26, header.game_server_ip.data(), 4);
  put_be(p + 30, header.game_server_port);
  // memcpy is skipped for an empty payload, whose span may carry a null data pointer.
  if (!payload.empty()) std::memcpy(p + kOverlayFrameHeaderLength, payload.data(), payload.size());
  return length;
}

std::array<std::uint8_t, 4> overlay_send_stamp(bool present, std::uint32_t t, std::uint8_t k) {
  std::array<std::uint8_t, 4> out{};
  if (!present || k > 50) return out;
  // k is stored as k + 1, so a zero top byte means no stamp, and t keeps its low 24 bits. E.g. t =
  // 150000 (0x0249F0) with k = 10 gives 0x0B0249F0.
  put_be(out.data(), (static_cast<std::uint32_t>(k + 1) << 24) | (t & 0xFFFFFFu));
  return out;
}

OverlayDatagramKind classify_overlay_datagram(std::span<const std::uint8_t> d) {
  // Probe replies are recognised before the length check, so even a two-byte one counts.
  if (d.size() >= 2 && d[0] == 0 && d[1] == kOverlayProbeReplyType) return OverlayDatagramKind::ProbeReply;
  if (d.size() < kOverlayFrameHeaderLength) return OverlayDatagramKind::Other;
  if (d[0] == 0 && d[1] == kRouteDispatchRefusalType) return OverlayDatagramKind::RouteDispatchRefusal;
  // Only byte 1 is tested here, because byte 0 of a data frame is its copy index.
  if (d[1] == kOverlayDataFrameType) return OverlayDatagramKind::DataFrame;
  return OverlayDatagramKind::Other;
}

DataFrameFields read_data_frame_fields(std::span<const std::uint8_t> frame) {
  const std::uint8_t* p = frame.data();
  // There is no length check here; the caller must pass at least 32 bytes.
  return {p[0], get_be<std::uint32_t>(p + 14), get_be<std::uint64_t>(p + 18),
          util::SocketAddress::v4(get_be<std::uint32_t>(p + 26), get_be<std::uint16_t>(p + 30))};
}

std::uint64_t read_route_id(std::span<const std::uint8_t> datagram) { return get_be<std::uint64_t>(datagram.data() + 18); }

}  // namespace tolv::transport
