#pragma once
// The match-state messages of one admitted connection: each text message is logged
// (the first, then at most one per 10 s with `burst`, the number of messages it stands
// for), decoded, validated, remembered as the pending platform user and, while a desktop user
// is signed in, recorded in the match record and handed to the uploader. The first
// message that is not acceptable ends the connection, silently.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pendra_bridge/bridge_state.hpp"
#include "rt/semaphore.hpp"

namespace tolv::api::v1 {
class PendraMatchStateSnapshot;
}

namespace tolv::pendra_bridge {

inline constexpr std::size_t kMaxIdentifierBytes = 128;
// One "pendra message received" line per connection and interval.
inline constexpr std::chrono::seconds kMessageLogInterval{10};

// 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-".
[[nodiscard]] bool is_pendra_identifier(std::string_view text);

// A user id and (when present) a match id that are identifiers, a known state word, and
// no match id with a searching state.
[[nodiscard]] bool validate_match_state_snapshot(const api::v1::PendraMatchStateSnapshot& snapshot);

// One text message, from its decoding to the send of its observation; false ends the
// connection (undecodable, invalid, shut down, or the uploader gone).
[[nodiscard]] boost::asio::awaitable<bool> handle_match_state_text(std::shared_ptr<const PendraBridgeState> state,
                                                                   std::string text);

struct BridgeWebSocket;  // the upgraded connection (Beast, private to the bridge)

// What an admitting upgrade hands to the connection task.
struct PendraMatchHandoff {
  std::shared_ptr<BridgeWebSocket> socket;
  std::string origin;
  rt::Semaphore::Permit permit;
  std::shared_ptr<const PendraBridgeState> state;
};

// The connection task: reads until the first unacceptable message, a read error (a peer
// silent through the WebSocket layer's ping included), the peer's close or shutdown.
// Never writes a message of its own.
boost::asio::awaitable<void> run_pendra_match_socket(PendraMatchHandoff handoff);

}  // namespace tolv::pendra_bridge
