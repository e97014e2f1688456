/*
 * Runs one loop for each admitted platform connection: read a message while racing shutdown, write
 * a sampled log line, and hand the text to handle_match_state_text. The handler decodes and
 * validates the snapshot, remembers the platform user and, when a desktop user with a non-empty id
 * is signed in, updates the match record and queues an observation. A false from the handler, a
 * read error, a binary frame or shutdown ends the loop. The socket is then closed at the TCP
 * layer, and the handoff's permit stays held in the coroutine frame until the coroutine ends.
 */
#include "pendra_bridge/match_messages.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "pendra_bridge/bridge_websocket.hpp"
#include "pendra_bridge/shutdown_race.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tolv_api_v1.pb.h"
#include "util/saturating.hpp"

namespace tolv::pendra_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

bool is_identifier_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct ReadMessage {
  boost::system::error_code error;
  bool binary = false;
  std::string text;
};

// A fresh buffer for each message; as_tuple delivers a read error as a value instead of an
// exception, so the loop sees it in `error` and simply stops.
asio::awaitable<ReadMessage> read_message(std::shared_ptr<BridgeWebSocket> socket) {
  beast::flat_buffer buffer;
  const std::tuple<boost::system::error_code, std::size_t> read =
      co_await socket->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  ReadMessage out;
  out.error = std::get<0>(read);
  if (!out.error) {
    // got_binary describes the message just read, so it is captured here before any further read.
    out.binary = socket->ws.got_binary();
    out.text = beast::buffers_to_string(buffer.data());
  }
  co_return out;
}

}  // namespace

bool is_pendra_identifier(std::string_view text) {
  // The length is checked first, so a 129-byte string fails without its bytes being scanned.
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (const char c : text) {
    if (!is_identifier_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validate_match_state_snapshot(const api::v1::PendraMatchStateSnapshot& snapshot) {
  if (!is_pendra_identifier(snapshot.user_id())) return false;
  if (snapshot.has_match_id() && !is_pendra_identifier(snapshot.match_id())) return false;
  if (!is_match_state_word(snapshot.state())) return false;
  // A searching state with a match id is rejected; any other known state may come with or without
  // one.
  return !(is_searching_match_state(snapshot.state()) && snapshot.has_match_id());
}

asio::awaitable<bool> handle_match_state_text(std::shared_ptr<const PendraBridgeState> bridge, std::string text) {
  auto decoded = proto_json::decode_pendra_match_state_snapshot(text);
  if (!decoded || !validate_match_state_snapshot(*decoded)) co_return false;
  const api::v1::PendraMatchStateSnapshot& snapshot = *decoded;
  const rt::Clock& clock = *bridge->clock;
  const Instant seen_at = clock.now();
  // The platform user is remembered before the sign-in check, so a message seen while signed out
  // can still be linked later through take_pending_pendra_user.
  remember_pendra_user(*bridge->pending_user, snapshot.user_id(), seen_at);

  auto reading = bridge->sign_in->session_user_id();
  const std::optional<std::string> desktop_user = co_await std::move(reading);
  // An empty desktop id counts as signed out, yet the message is still accepted and the connection
  // keeps reading.
  if (!desktop_user || desktop_user->empty()) co_return true;
  // The observation expires 300 s after the message was seen, a time taken before the await on the
  // sign-in.
  PendraObservation observation{*desktop_user, snapshot.user_id(), seen_at + kMatchStateLifetime};

  // The record is stamped with a second reading taken after the await, together with the
  // wall-clock milliseconds.
  const Instant recorded_now = clock.now();
  const std::uint64_t recorded_at_ms = state::unix_millis(clock);
  const auto route = bridge->state->sessions().active_route().load();
  // With no active route, the record is made with an empty traffic session id.
  const std::string traffic_session_id = route ? route->traffic_session_id() : std::string();
  update_match_record(*bridge->match_record, *desktop_user, snapshot, recorded_now, recorded_at_ms,
                      traffic_session_id);

  // A full channel means the uploader is behind: this connection stops reading until
  // there is room.
  auto send = send_or_wait(bridge->shutdown, bridge->observations, std::move(observation));
  co_return co_await std::move(send);
}

asio::awaitable<void> run_pendra_match_socket(PendraMatchHandoff handoff) {
  TOLV_INFO(kLogTarget, "pendra websocket connected", {{"origin", handoff.origin}});
  const std::shared_ptr<const PendraBridgeState> bridge = handoff.state;
  // The page may send as fast as it likes; the log gets a sample with the count.
  measurement::EventRateLimiter received_log{std::nullopt, 0, util::Duration::from_chrono(kMessageLogInterval)};
  for (;;) {
    auto read = read_message(handoff.socket);
    auto got = co_await race_shutdown(bridge->shutdown, std::move(read));
    // An empty result means shutdown won the race; the error and binary cases end the connection
    // the same way.
    if (!got || got->error || got->binary) break;
    // A count comes back only when a line may be written; it is the number of messages held back
    // since the last line. Example: three held back, so burst is 3 + 1 = 4.
    if (const auto held_back = measurement::allow_event_at(received_log, bridge->clock->now())) {
      TOLV_INFO(kLogTarget, "pendra message received",
                {{"message_bytes", got->text.size()}, {"burst", util::saturating_add(*held_back, 1)}});
    }
    auto handled = handle_match_state_text(bridge, std::move(got->text));
    if (!co_await std::move(handled)) break;
  }
  // No close frame of ours: the connection just goes.
  boost::system::error_code ignored;
  beast::get_lowest_layer(handoff.socket->ws).close(ignored);
}

}  // namespace tolv::pendra_bridge
