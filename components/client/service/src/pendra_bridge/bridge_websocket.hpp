#pragma once
// Private to the bridge's sources: the Beast types behind `BridgeWebSocket`.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pendra_bridge/match_messages.hpp"

namespace tolv::pendra_bridge {

inline constexpr std::size_t kMaxMessageBytes = 4096;

struct BridgeWebSocket {
  explicit BridgeWebSocket(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
};

}  // namespace tolv::pendra_bridge
