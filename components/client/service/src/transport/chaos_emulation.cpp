/*
 * Applies the store's chaos rules to overlay traffic. A rule is found either by route id alone
 * (outbound) or by route id plus an exact node address (inbound). A probe reply is checked for its
 * two type bytes and its length, and its route id is read big-endian at offset 26. Against one
 * loaded chaos snapshot, the inbound loss may then drop the reply. Otherwise it is handed to the
 * handler at once or copied into a fixed-size DelayedProbeReply that the scheduler holds until now
 * plus the drawn delay.
 */
#include "transport/chaos_emulation.hpp"

#include <algorithm>

#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::transport {

namespace {

constexpr std::uint8_t kProbeReplyType[2] = {0x00, 0x07};
// The route id spans bytes 26 to 33. The 64-byte minimum checked earlier guarantees that every
// read stays in range.
constexpr std::size_t kRouteIdOffset = 26;

// No bounds check: the caller must ensure at + 8 <= size. Example: seven 0x00 bytes followed by
// 0x05 read as 5.
std::uint64_t read_be64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

}  // namespace

// Returns the first match in vector order, so a rule without an address still matches outbound.
const state::ChaosPathRule* find_chaos_rule_outbound(const state::ChaosState& snapshot, std::uint64_t route_id) {
  for (const state::ChaosPathRule& rule : snapshot.path_rules) {
    if (rule.route_id == route_id) return &rule;
  }
  return nullptr;
}

const state::ChaosPathRule* find_chaos_rule_inbound(const state::ChaosState& snapshot, std::uint64_t route_id,
                                                    const util::SocketAddress& source) {
  for (const state::ChaosPathRule& rule : snapshot.path_rules) {
    // A rule without an address never matches inbound.
    if (rule.route_id == route_id && rule.address && *rule.address == source) return &rule;
  }
  return nullptr;
}

bool delay_probe_reply_by_chaos(ProbeReplyScheduler& replies, std::span<const std::uint8_t> datagram,
                                const util::SocketAddress& source, OverlayProbeReplyHandler& handler,
                                const state::ClientCoreState& state, overlay_protocol::ChaosRandom& random) {
  // False leaves the datagram to the caller; from here on, every probe reply returns true unless
  // the handler answers false.
  if (datagram.size() < 2 || datagram[0] != kProbeReplyType[0] || datagram[1] != kProbeReplyType[1]) return false;
  if (datagram.size() < kProbeReplyLength) return true;  // undecodable: dropped

  // One snapshot serves both the rule lookup and the epoch, so both come from the same stored
  // state.
  const auto snapshot = state.probing().chaos_config().load();
  const state::ChaosPathRule* rule =
      find_chaos_rule_inbound(*snapshot, read_be64(datagram, kRouteIdOffset), source);
  std::chrono::nanoseconds delay{0};
  // With no matching rule the delay stays zero, and the reply goes straight to the handler without
  // any draw.
  if (rule != nullptr) {
    // The clock is read only when the rule's loss needs it.
    const auto now = std::holds_alternative<overlay_protocol::ChaosLossPeriodic>(rule->inbound)
                         ? state.clock().now()
                         : snapshot->epoch;
    // Loss is decided before delay, and a dropped reply still counts as taken.
    if (overlay_protocol::chaos_loss_should_drop(rule->inbound, snapshot->epoch, now, random)) return true;
    delay = overlay_protocol::chaos_delay(rule->latency_in_ms, rule->jitter_in_ms, random);
  }
  // This is the only path where the handler's answer becomes the result.
  if (delay == std::chrono::nanoseconds::zero()) return handler.handle_overlay_probe_reply(datagram, source);
  // A delayed reply must fit the fixed 64-byte array. Longer ones are not scheduled, yet the
  // function still returns true, so they are lost.
  if (datagram.size() == kProbeReplyLength) {
    DelayedProbeReply reply;
    std::copy_n(datagram.begin(), kProbeReplyLength, reply.bytes.begin());
    reply.source = source;
    replies.push(reply, delay, state.clock().now());
  }
  return true;
}

}  // namespace tolv::transport
