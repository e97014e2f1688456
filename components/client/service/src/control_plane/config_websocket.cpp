/*
 * Keeps the configuration WebSocket connected and passes each text frame to
 * handle_config_websocket_message. run_config_websocket loops over attempts and sleeps a backoff
 * delay between them. Each run_attempt fetches the configured session, builds the URL, endpoint
 * and headers, runs one connection over TLS or plain TCP, and retries once with a refreshed
 * session after HTTP 401. run_connection opens the stream within kWebSocketConnectLimit, then
 * read_frames reads with a deadline of kWebSocketFrameLimit per message. Both deadlines are
 * enforced by close_at_deadline, which runs in an `||` race and closes the socket so the pending
 * operation ends.
 */
#include "control_plane/config_websocket.hpp"

#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "control_plane/api/api_request.hpp"
#include "control_plane/config_messages.hpp"
#include "control_plane/control_plane.hpp"
#include "logging/log.hpp"
#include "rt/blocking.hpp"
#include "rt/name_lookup.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/ascii.hpp"
#include "util/backoff.hpp"
#include "util/deployment_env.hpp"
#include "util/text_trim.hpp"
#include "util/uuid.hpp"

namespace tolv::control_plane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Operations awaited with this token return their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kInvalidHeaderValue = "invalid HTTP header value";

// Only tab and printable ASCII 0x20 to 0x7E pass. CR, LF, other control bytes and bytes from 0x80
// up are rejected, so a value cannot break the header block.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// Where one attempt connects to.
struct Endpoint {
  bool tls = false;
  bool ip_literal = false;
  std::string host;         // for the name lookup and the certificate check (no brackets)
  std::string port;
  std::string host_header;  // host[:port] as the URL gives it
  std::string target;       // path and query
};

std::expected<Endpoint, std::string> websocket_endpoint(std::string_view ws_url) {
  auto parsed = boost::urls::parse_absolute_uri(ws_url);
  // The URL must be absolute with a non-empty host; the error text says which of the two checks
  // failed.
  if (!parsed || parsed->encoded_host().empty()) {
    return std::unexpected(std::string("build TOLV API websocket URI: ") +
                           (parsed ? std::string("empty host") : parsed.error().message()));
  }
  Endpoint out;
  out.tls = parsed->scheme() == "wss";
  // The host address is taken without IPv6 brackets, as the lookup and certificate check need. The
  // Host header keeps the URL's form.
  out.host = std::string(parsed->encoded_host_address());
  out.ip_literal = parsed->host_type() == boost::urls::host_type::ipv4 ||
                   parsed->host_type() == boost::urls::host_type::ipv6;
  // Without an explicit port, wss uses 443 and anything else uses 80.
  out.port = parsed->has_port() ? std::string(parsed->port()) : std::string(out.tls ? "443" : "80");
  out.host_header = std::string(parsed->encoded_host_and_port());
  // A "?" is always inserted, even when the query is empty.
  out.target = std::string(parsed->encoded_path()) + "?" + std::string(parsed->encoded_query());
  return out;
}

std::string close_text(const websocket::close_reason& reason) {
  // Without a close code the text is "None". Code 1000 with reason "bye" gives Some(CloseFrame {
  // code: 1000, reason: "bye" }); the doubled braces are fmt escapes.
  if (reason.code == websocket::close_code::none) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", static_cast<std::uint16_t>(reason.code),
                     std::string_view(reason.reason.data(), reason.reason.size()));
}

// How one connection (or its attempt) ended.
struct ConnectionEnd {
  enum class Kind : std::uint8_t { AttemptFailed, Unauthorized, Disconnected, NoSubscribers };
  // open_websocket also returns NoSubscribers as its success marker, and run_connection treats any
  // other kind from it as the attempt's end.
  Kind kind = Kind::AttemptFailed;
  std::string error{};
  // Set once any snapshot was handled on this connection; the reconnect loop then resets its
  // backoff.
  bool received_snapshot = false;
};

// Closes the socket when `deadline` passes, which ends whatever waits on it (a wait for
// the name lookup ends with the race); returns only then. `deadline` may move later
// meanwhile.
asio::awaitable<void> close_at_deadline(const state::StateClock& clock, const state::MonotonicInstant& deadline,
                                        tcp::socket& socket, bool& expired) {
  for (;;) {
    // The deadline is copied before each sleep because the referenced value can be pushed later
    // while sleeping. After waking, a moved deadline sends the loop back to sleep until the new
    // time.
    const state::MonotonicInstant until = deadline;
    co_await clock.sleep_until(until);
    if (deadline <= clock.now()) break;
  }
  // Set first: the operation it ends may finish the race before this branch does.
  expired = true;
  boost::system::error_code ignored;
  socket.close(ignored);
}

template <class Ws>
asio::awaitable<ConnectionEnd> open_websocket(Ws& ws, const Endpoint& endpoint,
                                              const std::vector<std::pair<std::string, std::string>>& headers) {
  using Kind = ConnectionEnd::Kind;
  // Every failure text gets the same prefix. The Unauthorized case below reuses this prefixed
  // text.
  auto failed = [](std::string text) { return ConnectionEnd{Kind::AttemptFailed, "TOLV API websocket connect failed: " + text}; };
  // Not Asio's resolver: its thread runs with every signal blocked, so a fault there
  // would end the process without a crash record. The job owns copies of what it needs,
  // as an abandoned one ends after this attempt.
  static const rt::NameLookupPool::Caller kLookupCaller = rt::name_lookup_pool().new_caller();
  auto lookup = rt::name_lookup_pool().look_up(kLookupCaller, {.host = endpoint.host, .port = endpoint.port});
  auto looked_up = co_await std::move(lookup);
  if (!looked_up) co_return failed(looked_up.error().message());
  std::vector<tcp::endpoint> addresses = std::move(*looked_up);
  // async_connect tries the resolved addresses in order and stops at the first that connects.
  auto [connect_error, connected] = co_await asio::async_connect(beast::get_lowest_layer(ws), addresses, kTuple);
  if (connect_error) co_return failed(connect_error.message());
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
    auto& tls = ws.next_layer();
    // SNI carries names only; the certificate is checked against the name or the address.
    if (!endpoint.ip_literal && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
      co_return failed("set TLS server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    // Peer verification uses the default paths plus the extra anchors from tls_context, and the
    // certificate must match the host.
    tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_error) co_return failed(tls_error.message());
  }
  // The decorator holds `headers` by reference. This is valid because the caller's vector outlives
  // the stream.
  ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.insert(name, value);
  }));
  websocket::response_type response;
  auto [upgrade_error] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, kTuple);
  if (upgrade_error) {
    if (upgrade_error == websocket::error::upgrade_declined) {
      const std::string text =
          fmt::format("HTTP error: {} {}", response.result_int(), std::string_view(response.reason()));
      // Only a declined upgrade with status 401 becomes Unauthorized, which lets run_attempt renew
      // the session once. Every other status stays AttemptFailed.
      if (response.result_int() == 401) co_return ConnectionEnd{Kind::Unauthorized, failed(text).error};
      co_return failed(text);
    }
    co_return failed(upgrade_error.message());
  }
  // Reaching this line means the handshake succeeded.
  co_return ConnectionEnd{Kind::NoSubscribers};  // connected
}

template <class Ws>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_message(Ws& ws, beast::flat_buffer& buffer) {
  // Wrapping the read in its own coroutine lets it be raced against the watchdog with `||`.
  co_return co_await ws.async_read(buffer, kTuple);
}

template <class Ws>
asio::awaitable<ConnectionEnd> read_frames(ConfigEventsState& events, Ws& ws, const state::ApiSessionRef& session) {
  using Kind = ConnectionEnd::Kind;
  const state::StateClock& clock = events.client->state->clock();
  ConnectionEnd end{Kind::Disconnected};
  state::MonotonicInstant deadline{};
  // Every control frame (ping, pong or close) pushes the deadline out. close_at_deadline sees the
  // later value when it wakes.
  ws.control_callback([&](websocket::frame_type, beast::string_view) { deadline = clock.now() + kWebSocketFrameLimit; });
  beast::flat_buffer buffer;
  for (;;) {
    // Subscribers are checked only between messages, so a departure is noticed after the next
    // frame or a timeout.
    if (!has_config_subscribers(events)) {
      end.kind = Kind::NoSubscribers;
      co_return end;
    }
    buffer.clear();
    deadline = clock.now() + kWebSocketFrameLimit;
    bool expired = false;
    auto read = read_message(ws, buffer);
    auto watchdog = close_at_deadline(clock, deadline, beast::get_lowest_layer(ws), expired);
    auto raced = co_await (std::move(read) || std::move(watchdog));
    // `expired` is checked as well, because closing the socket can make the read finish first with
    // an error.
    if (raced.index() == 1 || expired) {
      end.error = fmt::format("TOLV API websocket received no frame for {}s", kWebSocketFrameLimit.count());
      co_return end;
    }
    const auto [error, size] = std::get<0>(raced);
    if (error == websocket::error::closed) {
      end.error = "TOLV API websocket closed: " + close_text(ws.reason());
      co_return end;
    }
    // A plain EOF or a truncated TLS stream is reported as an ordinary end rather than a read
    // error.
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      end.error = "TOLV API websocket ended";
      co_return end;
    }
    if (error == websocket::error::bad_opcode) {
      end.error = "TOLV API websocket sent an unexpected frame";
      co_return end;
    }
    if (error) {
      end.error = "read TOLV API websocket: " + error.message();
      co_return end;
    }
    // Only text frames are accepted. A binary frame ends the connection as Disconnected.
    if (ws.got_binary()) {
      end.error = "TOLV API websocket sent an unexpected binary frame";
      co_return end;
    }
    // The buffer is cleared before each read, so it holds exactly one message here.
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto handled = handle_config_websocket_message(events, text, session);
    if (!handled) {
      end.error = std::move(handled.error());
      co_return end;
    }
    // False from the handler means a snapshot.
    if (!*handled) end.received_snapshot = true;
  }
}

// One connection over `Ws`: open under the connect limit, then read until it ends.
template <class Ws, class... Args>
asio::awaitable<ConnectionEnd> run_connection(ConfigEventsState& events, const Endpoint& endpoint,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              const state::ApiSessionRef& session, Args&&... stream_args) {
  using Kind = ConnectionEnd::Kind;
  const state::StateClock& clock = events.client->state->clock();
  auto ex = co_await asio::this_coro::executor;
  // The stream is built on this coroutine's executor; the TLS variant also receives the SSL
  // context through `stream_args`.
  Ws ws(ex, std::forward<Args>(stream_args)...);
  const state::MonotonicInstant connect_deadline = clock.now() + kWebSocketConnectLimit;
  bool expired = false;
  auto opening = open_websocket(ws, endpoint, headers);
  auto watchdog = close_at_deadline(clock, connect_deadline, beast::get_lowest_layer(ws), expired);
  auto opened = co_await (std::move(opening) || std::move(watchdog));
  if (opened.index() == 1 || expired) {
    co_return ConnectionEnd{Kind::AttemptFailed,
                            fmt::format("TOLV API websocket connect timed out after {}s", kWebSocketConnectLimit.count())};
  }
  // Any kind other than NoSubscribers from opening, whether a failure or a 401, is returned
  // unchanged.
  if (ConnectionEnd& end = std::get<0>(opened); end.kind != Kind::NoSubscribers) co_return std::move(end);
  TOLV_INFO(kConfigLogTarget, "tolv api websocket connected", {{"server", api_server_label(*events.client)}});
  auto end = co_await read_frames(events, ws, session);
  // The close handshake is sent only when subscribers are gone. Other ends return without it.
  if (end.kind == Kind::NoSubscribers) {
    // Nobody listens: a polite close, bounded like a read.
    auto closing = [](Ws& socket) -> asio::awaitable<void> {
      (void)co_await socket.async_close(websocket::close_code::normal, kTuple);
    }(ws);
    const state::MonotonicInstant close_deadline = clock.now() + kWebSocketFrameLimit;
    bool expired = false;
    auto watchdog = close_at_deadline(clock, close_deadline, beast::get_lowest_layer(ws), expired);
    (void)co_await (std::move(closing) || std::move(watchdog));
  }
  co_return end;
}

ssl::context tls_context(const ApiClient& client) {
  ssl::context context(ssl::context::tls_client);
  // System trust paths come first. An extra anchor that fails to parse is skipped without an
  // error.
  context.set_default_verify_paths();
  for (const auto& pem : client.extra_trust_anchors_pem) {
    boost::system::error_code ignored;
    context.add_certificate_authority(asio::buffer(pem), ignored);
  }
  return context;
}

// One attempt: a session, a request id, and at most one renewal after HTTP 401.
asio::awaitable<ConnectionEnd> run_attempt(ConfigEventsState& events) {
  using Kind = ConnectionEnd::Kind;
  // Fails the attempt when no session is configured, with the error text passed through.
  auto configured = co_await configured_api_session(*events.client);
  if (!configured) co_return ConnectionEnd{Kind::AttemptFailed, std::move(configured.error())};
  state::ApiSessionRef session = std::move(*configured);
  // The same request id is sent again on the retry after a renewal.
  const std::string request_id = util::new_uuid_v4();
  bool renewed = false;
  for (;;) {
    auto url = config_websocket_url(session->base_url);
    if (!url) co_return ConnectionEnd{Kind::AttemptFailed, std::move(url.error())};
    // A base URL judged insecure ends the attempt even though it converted to a WebSocket URL.
    if (is_insecure_api_base_url(session->base_url)) {
      co_return ConnectionEnd{Kind::AttemptFailed, std::string(kInsecureBaseUrl)};
    }
    auto endpoint = websocket_endpoint(*url);
    if (!endpoint) co_return ConnectionEnd{Kind::AttemptFailed, std::move(endpoint.error())};
    auto headers = config_websocket_headers(*session, events.client->state->client_instance_id(), request_id,
                                            util::desktop_version());
    if (!headers) co_return ConnectionEnd{Kind::AttemptFailed, std::move(headers.error())};

    ConnectionEnd end;
    if (endpoint->tls) {
      // The context is built per connection and stays alive across the awaited connection that
      // uses it.
      ssl::context context = tls_context(*events.client);
      end = co_await run_connection<websocket::stream<ssl::stream<tcp::socket>>>(events, *endpoint, *headers, session,
                                                                                 context);
    } else {
      end = co_await run_connection<websocket::stream<tcp::socket>>(events, *endpoint, *headers, session);
    }
    if (end.kind != Kind::Unauthorized) co_return end;
    // A second 401, after a renewal, is reported as a plain failure.
    if (renewed) co_return ConnectionEnd{Kind::AttemptFailed, std::move(end.error)};
    const state::ApiSessionRefresh refresh = co_await state::wait_for_api_session(events.client->state->api(), session);
    // When the session was not refreshed, the 401 text becomes the attempt's failure.
    if (!refresh.refreshed()) co_return ConnectionEnd{Kind::AttemptFailed, std::move(end.error)};
    session = refresh.session;
    renewed = true;
  }
}

std::mt19937_64& jitter_source() {
  // One generator per thread, seeded once from random_device.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

}  // namespace

std::chrono::milliseconds next_reconnect_delay(ConfigBackoff& backoff, std::mt19937_64& random) {
  // After six backoff steps every delay is a fixed 60 s, and `attempts` stops increasing until the
  // backoff is reset.
  if (backoff.attempts > 5) return std::chrono::milliseconds(60000);
  ++backoff.attempts;
  // The computed step is written back into `current`, so each call continues from the previous one
  // up to kMaximum.
  util::BackoffState state{backoff.current, ConfigBackoff::kMaximum};
  const auto delay = util::next_backoff_delay(state, random);
  backoff.current = state.current;
  return delay;
}

std::expected<std::string, std::string> config_websocket_url(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return std::unexpected("parse TOLV API base URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  // The scheme is compared in lower case: http becomes ws, https becomes wss, and any other scheme
  // is an error.
  const std::string scheme = util::ascii_lower(url.scheme());
  if (scheme == "http") {
    url.set_scheme("ws");
  } else if (scheme == "https") {
    url.set_scheme("wss");
  } else {
    return std::unexpected("unsupported TOLV API URL scheme " + scheme);
  }
  // Any path and query in the base URL are replaced, and the fragment is dropped.
  url.set_encoded_path("/v1/ws");
  url.set_encoded_query("include_packet_analysis=true");
  url.remove_fragment();
  return std::string(url.buffer());
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> config_websocket_headers(
    const state::ApiSession& session, std::uint64_t client_instance_id, std::string_view request_id,
    std::string_view client_version) {
  std::vector<std::pair<std::string, std::string>> headers;
  // A Basic token is trimmed of white space first; a Bearer token is used as given and then
  // validated.
  std::string authorization = session.is_basic()
                                  ? "Basic " + std::string(util::trim_white_space(session.access_token))
                                  : "Bearer " + session.access_token;
  if (!valid_header_value(authorization)) {
    return std::unexpected("build TOLV API websocket authorization: " + std::string(kInvalidHeaderValue));
  }
  headers.emplace_back("Authorization", std::move(authorization));
  if (!valid_header_value(request_id)) {
    return std::unexpected("build TOLV API websocket client request id: " + std::string(kInvalidHeaderValue));
  }
  headers.emplace_back(std::string(kClientRequestIdHeader), std::string(request_id));
  // The instance id and source headers are not run through valid_header_value.
  headers.emplace_back(std::string(kClientInstanceIdHeader), client_instance_id_text(client_instance_id));
  headers.emplace_back(std::string(kClientSourceHeader), std::string(kClientSource));
  if (!valid_header_value(client_version)) {
    return std::unexpected("build TOLV API websocket client version: " + std::string(kInvalidHeaderValue));
  }
  headers.emplace_back(std::string(kClientVersionHeader), std::string(client_version));
  return headers;
}

asio::awaitable<void> run_config_websocket(std::shared_ptr<ConfigEventsState> events) {
  using Kind = ConnectionEnd::Kind;
  const state::StateClock& clock = events->client->state->clock();
  ConfigBackoff backoff;
  for (;;) {
    // Checked before each attempt, so a departure during the backoff sleep is noticed here.
    if (!has_config_subscribers(*events) && !release_config_task(*events)) co_return;
    ConnectionEnd end = co_await run_attempt(*events);
    // The stop cuts an attempt short (its socket's waits end with an error): no failure to
    // tell. The task's race against the stop then ends this loop at its next wait.
    const bool stopping = events->shutdown_token.is_cancelled();
    // The backoff resets only after a snapshot, so connections that drop before one keep growing
    // the delay.
    if (end.received_snapshot) backoff.reset();
    switch (end.kind) {
      case Kind::NoSubscribers:
        // When release_config_task returns true the loop starts a new attempt at once, with no
        // delay.
        if (release_config_task(*events)) continue;
        co_return;
      case Kind::Disconnected:
        if (stopping) break;
        TOLV_WARN(kConfigLogTarget, "tolv api websocket disconnected",
                  {{"error", end.error}, {"received_snapshot", end.received_snapshot}});
        break;
      case Kind::AttemptFailed:
      case Kind::Unauthorized:
        if (stopping) break;
        TOLV_WARN(kConfigLogTarget, "tolv api websocket connection failed", {{"error", end.error}});
        break;
    }
    // Checked again before sleeping, so the task does not wait out a delay with nobody listening.
    if (!has_config_subscribers(*events) && !release_config_task(*events)) co_return;
    // The delay is computed even while stopping, but its log line is suppressed.
    const std::chrono::milliseconds delay = next_reconnect_delay(backoff, jitter_source());
    if (!stopping) {
      TOLV_INFO(kConfigLogTarget, "tolv api websocket reconnect scheduled",
                {{"reconnect_delay_secs", static_cast<std::uint64_t>(delay.count() / 1000)}});
    }
    // During shutdown this sleep is where the race in run_config_task ends the loop.
    co_await clock.sleep_until(clock.now() + delay);
  }
}

}  // namespace tolv::control_plane
