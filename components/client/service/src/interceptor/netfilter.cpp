/*
 * Intercepts the target game's outbound UDP through the packet-filter driver, queues copies on a
 * bounded channel, and keeps enough per-peer metadata to send them on or inject replies later.
 * NetFilterHandler serves the driver session's events: endpoint creation records the target's
 * endpoints, each send resolves endpoint and peer, stores the driver's options and queues a
 * CapturedPacket, and endpoint close wipes that endpoint's peer rows. NetFilterInterceptor owns
 * the session and rule lifecycle through set_enabled, which must attach a session before nf_inject
 * or direct_send can work. The endpoint table, the peer table and the ignored-endpoint window each
 * sit behind a lock that may be poisoned, which every accessor checks.
 */
#include "interceptor/netfilter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "util/error_chain.hpp"
#include "util/text_trim.hpp"

namespace tolv::interceptor {

namespace api = nf_ffi::api;

namespace {

constexpr std::string_view kTarget = "tolv_service::interceptor::netfilter";
// Ignored endpoints are summarised in one log per window rather than logged one by one.
constexpr auto kIgnoredWindow = std::chrono::seconds(60);

// Per-datagram logs: the first, then every 1000th or 1024th.
constexpr bool sampled_1000(std::uint64_t n) { return n == 1 || n % 1000 == 0; }
// E.g. counts 1, 1024 and 2048 pass sampled_1024, while 1, 1000 and 2000 pass sampled_1000.
constexpr bool sampled_1024(std::uint64_t n) { return n == 1 || n % 1024 == 0; }

std::uint64_t bump(std::atomic<std::uint64_t>& counter) {
  // Returns the value after the increment, so the first event sees 1 and is always sampled; the
  // counters order no other memory, they only feed log sampling.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint16_t raw_family(const std::uint8_t* raw) {
  std::uint16_t family;
  // memcpy reads the family without assuming the raw buffer is aligned for a 16-bit load.
  std::memcpy(&family, raw, sizeof family);
  return family;
}

std::optional<util::SocketAddress> raw_v4(const std::uint8_t* raw) {
  if (raw_family(raw) != api::kAfInet) return std::nullopt;
  // Layout read here: family in bytes 0-1, big-endian port in bytes 2-3, IPv4 address in bytes
  // 4-7; e.g. port bytes 0x1F 0x90 give 8080.
  const auto port = static_cast<std::uint16_t>((raw[2] << 8) | raw[3]);
  return util::SocketAddress::v4({raw[4], raw[5], raw[6], raw[7]}, port);
}

// Folds only a-z, so non-ASCII characters in image names must match exactly.
char16_t ascii_upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::u16string_view last_component16(std::u16string_view path) {
  const auto cut = path.find_last_of(u"\\/");
  // Both separators count; a path with neither is already the bare name.
  return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

std::string text_or_none(const std::optional<util::SocketAddress>& a) { return a ? a->to_string() : "none"; }

std::string error_text(const IoError& e) { return util::error_chain_message(e); }

const api::UdpOptions* options_of(const UdpPeerMetadata& meta) {
  // Zero length means no options were copied, and the driver calls below then get a null options
  // pointer.
  return meta.options_len != 0 ? reinterpret_cast<const api::UdpOptions*>(meta.options.data()) : nullptr;
}

}  // namespace

std::string netfilter_target_name(std::string_view target_exe) {
  // Leading '*' mask characters go first, then any directory part; e.g. *C:\Games\game.exe gives
  // game.exe.
  const auto start = target_exe.find_first_not_of('*');
  std::string_view name = start == std::string_view::npos ? std::string_view{} : target_exe.substr(start);
  const auto cut = name.find_last_of("\\/");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  return std::string(name);
}

// ---- handler ---------------------------------------------------------------

NetFilterHandler::NetFilterHandler(std::string target_name, PacketSender sender)
    : target_name_(std::move(target_name)),
      target_name_units_(nf_ffi::utf16_from_utf8(target_name_)),
      sender_(std::move(sender)),
      endpoints_(kEndpointTableCapacity),
      udp_peers_(kUdpPeerTableCapacity),
      ignored_(IgnoredWindow{0, std::chrono::steady_clock::now()}) {}

// The image's last path component must have the target name's UTF-16 length and match it under
// ASCII case folding.
std::optional<util::SocketAddress> NetFilterHandler::match_target_endpoint(std::u16string_view image_path,
                                                                     const api::UdpConnInfo& info) const {
  const std::u16string_view name = last_component16(image_path);
  if (name.size() != target_name_units_.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_upper(name[i]) != ascii_upper(target_name_units_[i])) return std::nullopt;
  }
  // Target endpoints that are not IPv4 count as non-matching and are never tracked.
  if (info.ip_family != api::kAfInet) return std::nullopt;
  return raw_v4(info.local_address);
}

void NetFilterHandler::remember_endpoint(std::uint64_t endpoint_id, const util::SocketAddress& local) noexcept {
  SlotInsertOutcome outcome = SlotInsertOutcome::Inserted;
  {
    auto table = endpoints_.lock();
    // A poisoned table skips tracking silently; handle_udp_send then repeats the driver lookups
    // for each datagram on this endpoint.
    if (table.poisoned()) return;
    outcome = slot_table_insert(*table, endpoint_id, local);
  }
  // A full table only counts and warns; the endpoint stays unremembered, so its sends are still
  // captured but recovered afresh each time.
  if (outcome == SlotInsertOutcome::Full) {
    const auto n = bump(endpoint_table_full_);
    if (sampled_1024(n)) TOLV_WARN(kTarget, "nf endpoint table full", {{"endpoint_id", endpoint_id}, {"count", n}});
  }
}

std::optional<util::SocketAddress> NetFilterHandler::endpoint_local(std::uint64_t endpoint_id) {
  auto table = endpoints_.lock();
  if (table.poisoned()) return std::nullopt;
  if (const util::SocketAddress* local = table->lookup(endpoint_id)) return *local;
  return std::nullopt;
}

std::expected<bool, IoError> NetFilterHandler::track_udp_peer(const UdpPeerKey& key, const UdpPeerMetadata& meta) {
  SlotInsertOutcome outcome;
  {
    auto table = udp_peers_.lock();
    // Unlike the endpoint table, a poisoned peer table is reported to the caller as an error.
    if (table.poisoned()) return std::unexpected(IoError(IoErrorKind::Other, "NF UDP peer table poisoned"));
    outcome = slot_table_insert(*table, key, meta);
  }
  if (outcome == SlotInsertOutcome::Full) {
    const auto n = bump(udp_peer_table_full_);
    if (sampled_1024(n)) {
      TOLV_WARN(kTarget, "nf udp peer table full",
                {{"original_remote_addr", key.original_remote_addr.to_string()},
                 {"original_local_addr", key.original_local_addr.to_string()},
                 {"count", n}});
    }
  }
  // True only for a newly inserted row, so callers log first sightings alone; a full table also
  // gives false.
  return outcome == SlotInsertOutcome::Inserted;
}

std::expected<std::optional<UdpPeerMetadata>, IoError> NetFilterHandler::udp_peer(const UdpPeerKey& key) {
  auto table = udp_peers_.lock();
  if (table.poisoned()) return std::unexpected(IoError(IoErrorKind::Other, "NF UDP peer table poisoned"));
  if (const UdpPeerMetadata* meta = table->lookup(key)) return *meta;
  return std::optional<UdpPeerMetadata>();
}

void NetFilterHandler::count_ignored_endpoint() noexcept {
  std::uint64_t count = 0;
  std::chrono::milliseconds elapsed{};
  {
    auto window = ignored_.lock();
    if (window.poisoned()) return;
    // Saturates at the maximum instead of wrapping to zero.
    if (window->count != std::numeric_limits<std::uint64_t>::max()) ++window->count;
    const auto now = std::chrono::steady_clock::now();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window->start);
    // The window closes only when an ignored endpoint arrives 60 s or more after its start, so
    // quiet periods log nothing and the reported count includes this endpoint.
    if (elapsed < kIgnoredWindow) return;
    count = window->count;
    window->count = 0;
    window->start = now;
  }
  // Logged after the lock is released, from values copied out under it.
  TOLV_DEBUG(kTarget, "nf endpoints ignored",
             {{"target_exe", target_name_},
              {"ignored_endpoint_count", count},
              {"window_ms", static_cast<std::uint64_t>(elapsed.count())}});
}

void NetFilterHandler::handle_udp_created(std::uint64_t endpoint_id, const api::UdpConnInfo& info) noexcept {
  nf_ffi::ProcessNameBuffer buffer;
  // An endpoint whose process name cannot be read is neither tracked nor counted as ignored.
  const auto image = nf_ffi::nf_process_name_units(info.process_id, buffer);
  if (!image) return;
  if (const auto local = match_target_endpoint(*image, info)) {
    remember_endpoint(endpoint_id, *local);
    TOLV_DEBUG(kTarget, "nf target udp endpoint tracked",
               {{"endpoint_id", endpoint_id},
                {"process_id", info.process_id},
                {"process_name", nf_ffi::utf8_from_utf16(*image)},
                {"local", local->to_string()}});
    return;
  }
  TOLV_TRACE(kTarget, "nf endpoint ignored",
             {{"endpoint_id", endpoint_id},
              {"process_id", info.process_id},
              {"process_name", nf_ffi::utf8_from_utf16(*image)}});
  count_ignored_endpoint();
}

void NetFilterHandler::handle_udp_closed(std::uint64_t endpoint_id) noexcept {
  {
    auto table = endpoints_.lock();
    if (!table.poisoned()) slot_table_remove(*table, endpoint_id);
  }

  // Rows move during removal, so collect a batch of keys, remove it, and scan again
  // until a scan comes back short. A fixed batch keeps this free of allocation.
  const bool logging = logging::enabled(logging::Level::kDebug, kTarget);
  // The peer list text is built only when debug logging was on at entry.
  std::string peers;
  std::uint64_t wiped = 0;
  {
    auto table = udp_peers_.lock();
    // A poisoned peer table leaves this endpoint's peer rows in place, though its endpoint row is
    // already gone.
    if (table.poisoned()) return;
    std::array<UdpPeerKey, 32> batch;
    for (;;) {
      std::size_t n = 0;
      table->for_each([&](std::size_t, const UdpPeerKey& key, const UdpPeerMetadata& meta) {
        // Returning false stops the scan once the batch is full.
        if (meta.endpoint_id == endpoint_id) batch[n++] = key;
        return n < batch.size();
      });
      for (std::size_t i = 0; i < n; ++i) {
        slot_table_remove(*table, batch[i]);
        if (logging) {
          peers += peers.empty() ? "[" : ", ";
          peers += fmt::format("{} -> {}", batch[i].original_local_addr.to_string(),
                               batch[i].original_remote_addr.to_string());
        }
      }
      wiped += n;
      // A full batch may leave matches unscanned, so scan again; e.g. 70 matching rows are removed
      // in batches of 32, 32 and 6.
      if (n < batch.size()) break;
    }
  }
  if (wiped > 0 && logging) {
    peers += "]";
    TOLV_DEBUG(kTarget, "nf endpoint closed; udp peer rows wiped",
               {{"endpoint_id", endpoint_id}, {"wiped", wiped}, {"peers", peers}});
  }
}

// Hands a datagram that is not captured back to the driver with its original options; a failed
// post is only logged, and the pass counter counts it either way.
void NetFilterHandler::pass_on(const nf_ffi::DatagramEvent& event) noexcept {
  const std::int32_t status =
      api::nf_udpPostSend(event.endpoint_id, event.remote.data(), reinterpret_cast<const char*>(event.payload),
                          static_cast<std::int32_t>(event.len), event.options);
  if (status != api::kStatusSuccess) {
    TOLV_WARN(kTarget, "nf unknown endpoint post-send failed",
              {{"error", nf_ffi::status_error_text(status)}, {"endpoint_id", event.endpoint_id}});
  }
  TOLV_TRACE(kTarget, "nf untracked udp passed", {{"endpoint_id", event.endpoint_id}});
  const auto n = bump(passed_on_);
  if (sampled_1024(n)) {
    TOLV_DEBUG(kTarget, "nf untracked endpoint post-send passed", {{"endpoint_id", event.endpoint_id}, {"count", n}});
  }
}

void NetFilterHandler::handle_udp_send(const nf_ffi::DatagramEvent& event) noexcept {
  // Timestamp taken first so the capture time excludes the lookups below.
  const auto captured_at = CapturedPacket::Clock::now();
  const std::uint64_t id = event.endpoint_id;
  // A non-IPv4 remote gives nullopt; it is still counted and its endpoint resolved before the drop
  // further down.
  const std::optional<util::SocketAddress> remote = raw_v4(event.remote.data());
  if (const auto n = bump(outbound_); sampled_1000(n)) {
    TOLV_DEBUG(kTarget, "nf outbound udp intercepted",
               {{"endpoint_id", id}, {"count", n}, {"len", event.len}, {"remote", text_or_none(remote)}});
  }

  std::optional<util::SocketAddress> local = endpoint_local(id);
  if (!local) {
    // An endpoint created before the rule was active, or not the target's.
    api::UdpConnInfo info{};
    // Every failure on this recovery path posts the datagram back unchanged rather than capturing
    // it.
    if (const std::int32_t status = api::nf_getUDPConnInfo(id, &info); status != api::kStatusSuccess) {
      TOLV_DEBUG(kTarget, "nf endpoint metadata lookup failed",
                 {{"error", nf_ffi::status_error_text(status)}, {"endpoint_id", id}});
      pass_on(event);
      return;
    }
    nf_ffi::ProcessNameBuffer buffer;
    const auto image = nf_ffi::nf_process_name_units(info.process_id, buffer);
    if (!image) {
      TOLV_DEBUG(kTarget, "nf endpoint process lookup failed", {{"endpoint_id", id}, {"process_id", info.process_id}});
      pass_on(event);
      return;
    }
    local = match_target_endpoint(*image, info);
    if (!local) {
      pass_on(event);
      return;
    }
    // Cached so later sends on this endpoint skip the driver queries.
    remember_endpoint(id, *local);
    TOLV_INFO(kTarget, "nf target udp endpoint recovered",
              {{"endpoint_id", id},
               {"process_id", info.process_id},
               {"process_name", nf_ffi::utf8_from_utf16(*image)},
               {"local", local->to_string()}});
  }

  // Reached only for the target's endpoints: their non-IPv4 datagrams are neither captured nor
  // posted back.
  if (!remote) {
    TOLV_DEBUG(kTarget, "nf non-ipv4 udp dropped", {{"endpoint_id", id}});
    return;
  }

  UdpPeerMetadata meta;
  meta.endpoint_id = id;
  meta.remote_addr = event.remote;
  bool copied = true;
  // The copy is the options header plus options_length bytes; a null options pointer leaves
  // options_len at 0 and still counts as copied.
  if (event.options != nullptr) {
    const std::int32_t option_bytes = event.options->options_length;
    // A negative length is treated as a copy miss, without a warning.
    if (option_bytes < 0) {
      copied = false;
    } else if (option_bytes > kMaxUdpOptionBytes) {
      // The memcpy below relies on this bound to keep header plus options within meta.options.
      TOLV_WARN(kTarget, "nf udp options too large",
                {{"options_len", option_bytes}, {"copy_cap", static_cast<std::uint64_t>(kUdpOptionsCapacity)}});
      copied = false;
    } else {
      meta.options_len = static_cast<std::uint32_t>(kUdpOptionsHeaderSize) + static_cast<std::uint32_t>(option_bytes);
      std::memcpy(meta.options.data(), event.options, meta.options_len);
    }
  }
  if (!copied) {
    // Without its options the datagram cannot be re-sent faithfully later: hand it
    // back untouched instead of capturing it.
    const std::int32_t status =
        api::nf_udpPostSend(id, event.remote.data(), reinterpret_cast<const char*>(event.payload),
                            static_cast<std::int32_t>(event.len), event.options);
    if (status != api::kStatusSuccess) {
      TOLV_WARN(kTarget, "nf post-send failed after options copy miss",
                {{"error", nf_ffi::status_error_text(status)}, {"remote", remote->to_string()}});
    } else if (const auto n = bump(options_missed_); sampled_1024(n)) {
      TOLV_DEBUG(kTarget, "nf post-send passed after options copy miss",
                 {{"remote", remote->to_string()}, {"local", local->to_string()}, {"count", n}});
    }
    return;
  }

  // Key order is (remote, local), the same order nf_inject and refresh_udp_peer use for lookups.
  const UdpPeerKey key{*remote, *local};
  // A tracking failure is only logged; the datagram is still captured below.
  if (auto tracked = track_udp_peer(key, meta); !tracked) {
    TOLV_WARN(kTarget, "nf udp peer track failed",
              {{"error", error_text(tracked.error())}, {"remote", remote->to_string()}, {"local", local->to_string()}});
  } else if (*tracked) {
    TOLV_DEBUG(kTarget, "nf udp peer first sendto observed",
               {{"endpoint_id", id}, {"local", local->to_string()}, {"remote", remote->to_string()}});
  }

  // Oversized datagrams are dropped after their peer row is stored, so injection toward that peer
  // still works, but this datagram is neither captured nor posted on.
  if (event.len > kMaxCapturedPayload) {
    if (const auto n = bump(oversized_); sampled_1024(n)) {
      TOLV_WARN(kTarget, "nf oversized udp dropped", {{"endpoint_id", id}, {"len", event.len}, {"count", n}});
    }
    return;
  }

  // build's result is used directly; the length check above keeps the payload within
  // kMaxCapturedPayload.
  auto packet = CapturedPacket::build(std::span(event.payload, event.len), *local, *remote, meta, captured_at);
  // With the channel full the datagram is dropped here: it is neither queued nor posted back to
  // the driver.
  if (auto sent = sender_.try_send(std::move(*packet)); !sent) {
    if (const auto n = bump(channel_full_); sampled_1024(n)) {
      TOLV_WARN(kTarget, "nf packet channel full", {{"remote", remote->to_string()}, {"count", n}});
    }
    return;
  }
  if (const auto n = bump(captured_); sampled_1024(n)) {
    TOLV_DEBUG(kTarget, "nf packet captured",
               {{"remote", remote->to_string()}, {"local", local->to_string()}, {"count", n}});
  }
}

// ---- interceptor -----------------------------------------------------------

namespace {

std::pair<PacketSender, PacketReceiver> new_packet_channel() {
  // Bounded channel; the handler gets a copy of the sender, so its captures arrive on this
  // interceptor's receiver.
  return rt::mpsc::channel<CapturedPacket>(kPacketChannelCapacity);
}

}  // namespace

NetFilterInterceptor::NetFilterInterceptor(std::string target_exe, std::string process_mask,
                                           std::pair<PacketSender, PacketReceiver> channel)
    : target_exe_(std::move(target_exe)),
      process_mask_(std::move(process_mask)),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)) {}

// Runs the capture shutdown before the session is freed and the handler released.
NetFilterInterceptor::~NetFilterInterceptor() {
  drop_netfilter_interceptor(*this);
  detach();
}

void log_drop_failure(std::string_view error, std::string_view target_exe) noexcept {
  // Logging may throw, and an escaping exception would terminate this noexcept function during
  // destruction.
  try {
    TOLV_WARN(kTarget, "nf shutdown during drop failed", {{"error", error}, {"target_exe", target_exe}});
  } catch (...) {
    // Nothing is left to tell; the drop goes on.
  }
}

void drop_netfilter_interceptor(NetFilterInterceptor& interceptor) noexcept { drop_netfilter_capture(interceptor); }

// Frees the session at most once; clearing handler_ makes nf_inject and direct_send report
// NotConnected.
void NetFilterInterceptor::detach() {
  if (session_attached_) {
    session_attached_ = false;
    nf_ffi::nf_session_free();
  }
  handler_.reset();
}

std::expected<void, IoError> NetFilterInterceptor::set_enabled(bool enabled) {
  // Asking for the current state does nothing, so repeated enables never add a second rule.
  if (enabled == capture_enabled_) return {};

  if (enabled) {
    if (!session_attached_) {
      // The handler takes a copy of sender_, tying its captures to receiver_.
      auto handler = std::make_shared<NetFilterHandler>(netfilter_target_name(target_exe_), sender_);
      api::nf_adjustProcessPriviledges();
      if (auto init = nf_ffi::nf_session_init(nf_ffi::kDriverName, handler, nf_ffi::kCallbackThreadCount,
                                              nf_ffi::kSessionOptionFlags);
          !init) {
        // On init failure nothing is attached and handler_ stays unset.
        return std::unexpected(IoError::from_netfilter(std::move(init.error())));
      }
      // handler_ is set only once init has succeeded.
      handler_ = std::move(handler);
      session_attached_ = true;
      TOLV_INFO(kTarget, "nf session attached", {{"target_exe", target_exe_}});
    }
    auto rule = nf_ffi::build_udp_rule(process_mask_);
    if (!rule) {
      // A bad rule tears down the session, even one attached by an earlier call.
      detach();
      return std::unexpected(IoError::from_netfilter(std::move(rule.error())));
    }
    // A rule left behind by a run that crashed would send the game's traffic to
    // callbacks nobody serves: start from an empty rule list.
    if (const std::int32_t status = api::nf_deleteRules(); status != api::kStatusSuccess) {
      // A failed delete is only logged; enabling goes on to add the new rule.
      TOLV_WARN(kTarget, "nf delete rules failed",
                {{"error", nf_ffi::status_error_text(status)}, {"target_exe", target_exe_}});
    }
    if (auto added = nf_ffi::nf_add_rule(*rule, true); !added) {
      detach();
      return std::unexpected(IoError::from_netfilter(std::move(added.error())));
    }
    capture_enabled_ = true;
    TOLV_INFO(kTarget, "nf interception enabled", {{"target_exe", target_exe_}, {"process_mask", process_mask_}});
    return {};
  }

  // Order matters: rules go first, then queued captures are sent on while the session is still
  // attached, and only then is the session freed.
  if (const std::int32_t status = api::nf_deleteRules(); status != api::kStatusSuccess) {
    TOLV_WARN(kTarget, "nf delete rules failed",
              {{"error", nf_ffi::status_error_text(status)}, {"target_exe", target_exe_}});
  }
  std::uint64_t replayed = 0;
  if (handler_) {
    // Captured datagrams were never posted on by the handler, so each queued one is sent out here
    // with its own metadata; failures are logged and skipped.
    for (auto packet = receiver_.try_recv(); packet; packet = receiver_.try_recv()) {
      if (auto sent = nf_direct_send(*packet); sent) {
        // Saturating count, used only for the log.
        if (replayed != std::numeric_limits<std::uint64_t>::max()) ++replayed;
      } else {
        TOLV_WARN(kTarget, "nf pending packet replay failed",
                  {{"error", error_text(sent.error())}, {"dest_key", packet->remote().to_string()}});
      }
    }
  }
  detach();
  // A callback that was already running may have queued one more packet after the
  // drain; with the session gone it can no longer be sent, and it must not surface
  // as a fresh capture after the next enable.
  while (receiver_.try_recv()) {
  }
  capture_enabled_ = false;
  TOLV_INFO(kTarget, "nf interception disabled", {{"target_exe", target_exe_}, {"replayed", replayed}});
  TOLV_INFO(kTarget, "nf session detached", {{"target_exe", target_exe_}});
  return {};
}

std::expected<void, IoError> NetFilterInterceptor::refresh_udp_peer(const CapturedPacket& packet) {
  // Nothing to refresh without a session or for packets without driver metadata, such as mock
  // captures.
  if (!handler_ || !packet.meta()) return {};
  const UdpPeerMetadata& meta = *packet.meta();
  const auto local = handler_->endpoint_local(meta.endpoint_id);
  // Re-tracks only while the endpoint is known and still bound to the packet's local address, so
  // no row is tied to a closed or different endpoint.
  if (local && *local == packet.local()) {
    auto tracked = handler_->track_udp_peer(UdpPeerKey{packet.remote(), packet.local()}, meta);
    if (!tracked) return std::unexpected(std::move(tracked.error()));
    if (*tracked) {
      TOLV_DEBUG(kTarget, "nf udp peer refreshed from captured packet",
                 {{"remote", packet.remote().to_string()}, {"local", packet.local().to_string()}});
    }
    return {};
  }
  TOLV_DEBUG(kTarget, "nf udp peer refresh skipped for closed endpoint",
             {{"endpoint_id", meta.endpoint_id},
              {"remote", packet.remote().to_string()},
              {"local", packet.local().to_string()}});
  return {};
}

// Posts payload toward the game client as received from game_server, using the endpoint and raw
// remote address stored from the client's sends to that server.
std::expected<void, IoError> NetFilterInterceptor::nf_inject(std::span<const std::uint8_t> payload,
                                                             const util::SocketAddress& game_server,
                                                             const util::SocketAddress& game_client) {
  if (!handler_) return std::unexpected(IoError(IoErrorKind::NotConnected, "nf session not attached"));
  auto row = handler_->udp_peer(UdpPeerKey{game_server, game_client});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    TOLV_DEBUG(kTarget, "nf udp peer metadata missing",
               {{"game_server_addr", game_server.to_string()}, {"game_client_addr", game_client.to_string()}});
    return std::unexpected(IoError(IoErrorKind::NotFound, "nf udp peer metadata missing"));
  }
  // The driver takes an int32 length, so larger payloads are refused instead of being cut by the
  // cast.
  if (payload.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "nf inject payload too large"));
  }
  const UdpPeerMetadata& meta = **row;
  const std::int32_t status =
      api::nf_udpPostReceive(meta.endpoint_id, meta.remote_addr.data(), reinterpret_cast<const char*>(payload.data()),
                             static_cast<std::int32_t>(payload.size()), options_of(meta));
  if (status != api::kStatusSuccess) {
    return std::unexpected(IoError::from_netfilter(nf_ffi::NetFilterError::status(nf_ffi::Status{status})));
  }
  return {};
}

std::expected<void, IoError> NetFilterInterceptor::direct_send(const CapturedPacket& packet) {
  if (!handler_) return std::unexpected(IoError(IoErrorKind::NotConnected, "nf session not attached"));
  return nf_direct_send(packet);
}

// Posts on the packet's own endpoint with its stored remote and options; the session check is left
// to direct_send, while the disable drain checks handler_ itself.
std::expected<void, IoError> NetFilterInterceptor::nf_direct_send(const CapturedPacket& packet) {
  if (!packet.meta()) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "nf direct send metadata missing"));
  }
  const UdpPeerMetadata& meta = *packet.meta();
  const std::int32_t status = api::nf_udpPostSend(meta.endpoint_id, meta.remote_addr.data(),
                                                  reinterpret_cast<const char*>(packet.payload().data()),
                                                  static_cast<std::int32_t>(packet.len()), options_of(meta));
  if (status != api::kStatusSuccess) {
    return std::unexpected(IoError::from_netfilter(nf_ffi::NetFilterError::status(nf_ffi::Status{status})));
  }
  return {};
}

std::expected<std::unique_ptr<NetFilterInterceptor>, IoError> new_netfilter_interceptor(std::string_view target_exe,
                                                                                        bool capture_enabled) {
  // Whitespace-only names are refused too, though the untrimmed name is what gets stored.
  if (util::trim_ascii_white_space(target_exe).empty()) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "NF target executable must not be empty"));
  }
  // The process mask gets one leading '*' unless it already starts with one; e.g. game.exe becomes
  // *game.exe, and *game.exe stays as it is.
  std::string mask = target_exe.starts_with('*') ? std::string(target_exe) : "*" + std::string(target_exe);
  std::unique_ptr<NetFilterInterceptor> interceptor(
      new NetFilterInterceptor(std::string(target_exe), std::move(mask), new_packet_channel()));
  // When enabling fails, the new interceptor is destroyed on return, which runs its destructor
  // shutdown.
  if (capture_enabled) {
    if (auto enabled = interceptor->set_enabled(true); !enabled) return std::unexpected(std::move(enabled.error()));
  }
  TOLV_INFO(kTarget, "nf interceptor initialized",
            {{"target_exe", interceptor->target_exe()}, {"interception_enabled", capture_enabled}});
  return interceptor;
}

}  // namespace tolv::interceptor
