#pragma once
// Tests only: a control-plane WebSocket server on 127.0.0.1 with a free port, on
// Boost.Beast, with a thread per connection. Each accepted connection takes the next
// script (the last one repeats): how to answer the upgrade, then the frames to send,
// after which it reads (answering pings and closes, recording pongs) until the client
// goes or the server stops. Every upgrade request is recorded.
//
//   FakeWebSocketServer server;
//   server.script({{.frames = {WsFrame::text(R"({"protocolVersion":1,...})")}}});
//   state->api().set_basic_api_session(server.base_url(), "cred");
//   ASSERT_TRUE(server.wait_for_upgrades(1));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_plane/testing/fake_control_plane.hpp"

namespace tolv::control_plane::testing {

struct WsFrame {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Close, Raw, EndStream, Hold };
  Kind kind = Kind::Text;
  std::string payload{};      // Text, Binary, Ping, Raw (bytes written as they are)
  std::uint16_t close_code = 0;  // Close; 0 sends a close frame without status
  std::string close_reason{};

  static WsFrame text(std::string t) { return {Kind::Text, std::move(t)}; }
  static WsFrame binary(std::string b) { return {Kind::Binary, std::move(b)}; }
  static WsFrame ping(std::string p) { return {Kind::Ping, std::move(p)}; }
  static WsFrame close(std::uint16_t code = 0, std::string reason = {}) {
    return {Kind::Close, {}, code, std::move(reason)};
  }
  static WsFrame raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  // The TCP connection ends without a close frame.
  static WsFrame end_stream() { return {Kind::EndStream}; }
  // Waits for release() before the next frame.
  static WsFrame hold() { return {Kind::Hold}; }
};

struct WsScript {
  std::uint16_t upgrade_status = 101;  // another status answers the upgrade with it and closes
  bool never_answer = false;           // the upgrade request gets no answer at all
  std::vector<WsFrame> frames{};
};

// The upgrade request as received.
using CapturedUpgrade = CapturedRequest;

class FakeWebSocketServer {
 public:
  explicit FakeWebSocketServer(FakeTls tls = FakeTls::None);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>": the API base URL.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] const std::string& certificate_pem() const;

  void script(std::vector<WsScript> connections);
  [[nodiscard]] std::vector<CapturedUpgrade> upgrades() const;
  // Safety net against a lost connection, never a measurement.
  [[nodiscard]] bool wait_for_upgrades(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Connections whose handler has finished (the client left or the script ended it).
  [[nodiscard]] std::size_t connections_closed() const;
  [[nodiscard]] bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Pong payloads received, in order.
  [[nodiscard]] std::vector<std::string> pongs() const;
  [[nodiscard]] bool wait_for_pongs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Lets one held frame go on.
  void release();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::control_plane::testing
