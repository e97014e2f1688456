/*
 * Sends route requests to the TOLV API for three kinds (Valve SDR, destination POP and destination
 * address) through one coroutine template that takes its types, texts, serializer and decoder from
 * KindTraits. The flow is: get the configured API session, build the protobuf body from the
 * RouteRequest, serialize it to JSON, log it, and POST it with client headers through
 * handle_api_unauthorized. The reply must have a 2xx status, decode fully and then be converted to
 * a RouteAnswer. Session, send and status failures become transport errors, a missing payload or a
 * bad decode becomes invalid_response, and only destination address requests report a plain
 * timeout. RequestLog prefixes every event of one request with the same identifying fields.
 */
#include "routing/route_provider.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "control_plane/api/api_request.hpp"
#include "logging/log.hpp"
#include "proto/json/json_reader.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "routing/api_unauthorized.hpp"
#include "routing/route_summary.hpp"
#include "state/client_core_state.hpp"
#include "util/duration.hpp"
#include "util/url_host.hpp"

namespace tolv::routing {
namespace {

// The log target used both for the enabled checks and for every emitted event.
constexpr std::string_view kTarget = "tolv_service::routing::tolv_api";

using control_plane::ApiRequestError;
using logging::Field;
using logging::Level;

enum class RequestKind : std::uint8_t { ValveSdr, DestinationPop, DestinationAddr };

// Per-kind request path, HTTP timeout and log messages; failure_prefix starts each transport error
// text.
struct RequestTexts {
  std::string_view path;
  std::chrono::seconds timeout;
  std::string_view answer_name;
  std::string_view failure_prefix;
  std::string_view started;
  std::string_view body;
  std::string_view received;
  std::string_view failed;
  std::string_view summary;
};

constexpr RequestTexts kValveSdrTexts{
    kByValveSdrPath,
    kValveSdrRouteTimeout,
    "RouteByValveSdrResponse",
    "TOLV API route request failed: url=",
    "tolv api route request started",
    "tolv api route request body",
    "tolv api route response received",
    "tolv api route request failed",
    "tolv api route response summary",
};
constexpr RequestTexts kDestinationPopTexts{
    kByDestinationPopPath,
    kDestinationPopRouteTimeout,
    "RouteByDestinationPopResponse",
    "TOLV API destination pop route request failed: url=",
    "tolv api destination pop route request started",
    "tolv api destination pop route request body",
    "tolv api destination pop route response received",
    "tolv api destination pop route request failed",
    "tolv api destination pop route response summary",
};
constexpr RequestTexts kDestinationAddrTexts{
    kByDestinationAddrPath,
    kDestinationAddrRouteTimeout,
    "RouteByDestinationAddrResponse",
    "TOLV API destination address route request failed: url=",
    "tolv api destination address route request started",
    "tolv api destination address route request body",
    "tolv api destination address route response received",
    "tolv api destination address route request failed",
    "tolv api destination address route response summary",
};

// `["a", "b"]`
std::string list_text(const std::vector<std::string>& items) {
  // Items are written as they are between double quotes; an empty vector gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

template <class Message>
void copy_common(const RouteRequest& request, Message& body) {
  body.set_client_id_hex(request.client_id_hex);
  for (const std::string& id : request.candidate_ingress_pop_ids) body.add_candidate_ingress_pop_ids(id);
  if (request.proto_version) {
    body.mutable_proto_version()->set_major(request.proto_version->major);
    body.mutable_proto_version()->set_minor(request.proto_version->minor);
  }
  auto& metrics = *body.mutable_first_mile_metrics_by_pop_id();
  for (const auto& [pop_id, m] : request.first_mile_metrics_by_pop_id) {
    pb::FirstMileMetrics& out = metrics[pop_id];
    if (m.rtt_ewma_ms) out.set_rtt_ewma_ms(*m.rtt_ewma_ms);
    if (m.jitter_ewma_ms) out.set_jitter_ewma_ms(*m.jitter_ewma_ms);
    if (m.loss_pct) out.set_loss_pct(*m.loss_pct);
    out.set_sample_count(m.sample_count);
    out.set_warmup_probes_sent(m.warmup_probes_sent);
  }
  for (const std::string& id : request.candidate_entry_pop_ids) body.add_candidate_entry_pop_ids(id);
  body.set_exact_route_hops(request.exact_route_hops);
}

// The fields every event of one request starts with, then the request's own.
class RequestLog {
 public:
  RequestLog(const std::string& url, std::string_view request_id, const std::string& instance_id)
      : url_(url), request_id_(request_id), instance_id_(instance_id) {}

  // Each kind adds at most two extras (destination address adds exactly two), which fits the
  // two-slot array.
  void add_extra(Field field) { extra_[extra_count_++] = field; }

  // Returns before building the field vector when the level is off. Fields appear in this order:
  // url, client_request_id, client_instance_id, then the extras, then `further`.
  void emit(Level level, std::string_view message, std::initializer_list<Field> further) const {
    if (!logging::enabled(level, kTarget)) return;
    std::vector<Field> fields{{"url", url_}, {"client_request_id", request_id_}, {"client_instance_id", instance_id_}};
    fields.insert(fields.end(), extra_.begin(), extra_.begin() + static_cast<std::ptrdiff_t>(extra_count_));
    fields.insert(fields.end(), further.begin(), further.end());
    logging::emit_fields(level, kTarget, message, fields);
  }

 private:
  // Held by reference, so the strings passed to the constructor must outlive the log.
  const std::string& url_;
  std::string_view request_id_;
  const std::string& instance_id_;
  std::array<Field, 2> extra_{Field{"", 0}, Field{"", 0}};
  std::size_t extra_count_ = 0;
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Truncates to whole milliseconds.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Compile-time choice of message types, texts, JSON serializer, response decoder and timeout text
// for each request kind.
template <RequestKind Kind>
struct KindTraits;

template <>
struct KindTraits<RequestKind::ValveSdr> {
  using Body = pb::RouteByValveSdrRequest;
  using Answer = pb::RouteByValveSdrResponse;
  static constexpr const RequestTexts& texts = kValveSdrTexts;
  static void serialize(const Body& body, std::string& out) { proto_json::serialize_route_by_valve_sdr_request(body, out); }
  static auto decode(proto_json::JsonReader& reader) { return proto_json::decode_route_by_valve_sdr_response(reader); }
  static std::string timeout_text(const std::string& url) {
    return "TOLV API route request timed out (5s): url=" + url;
  }
};

template <>
struct KindTraits<RequestKind::DestinationPop> {
  using Body = pb::RouteByDestinationPopRequest;
  using Answer = pb::RouteByDestinationPopResponse;
  static constexpr const RequestTexts& texts = kDestinationPopTexts;
  static void serialize(const Body& body, std::string& out) {
    proto_json::serialize_route_by_destination_pop_request(body, out);
  }
  static auto decode(proto_json::JsonReader& reader) {
    return proto_json::decode_route_by_destination_pop_response(reader);
  }
  static std::string timeout_text(const std::string& url) {
    return fmt::format("TOLV API destination pop route request timed out ({}): url={}",
                       util::Duration::from_chrono(kDestinationPopRouteTimeout), url);
  }
};

template <>
struct KindTraits<RequestKind::DestinationAddr> {
  using Body = pb::RouteByDestinationAddrRequest;
  using Answer = pb::RouteByDestinationAddrResponse;
  static constexpr const RequestTexts& texts = kDestinationAddrTexts;
  static void serialize(const Body& body, std::string& out) {
    proto_json::serialize_route_by_destination_addr_request(body, out);
  }
  static auto decode(proto_json::JsonReader& reader) {
    return proto_json::decode_route_by_destination_addr_response(reader);
  }
  // send_failure returns RouteProviderError::timeout() for this kind instead of calling this.
  static std::string timeout_text(const std::string&) { return {}; }  // a Timeout, not a text
};

// The body message, or the missing payload's error.
std::expected<pb::RouteByValveSdrRequest, RouteProviderError> build_body(const RouteRequest& request,
                                                                        std::type_identity<pb::RouteByValveSdrRequest>) {
  pb::RouteByValveSdrRequest body;
  copy_common(request, body);
  return body;
}

std::expected<pb::RouteByDestinationPopRequest, RouteProviderError> build_body(
    const RouteRequest& request, std::type_identity<pb::RouteByDestinationPopRequest>) {
  const auto* payload = std::get_if<ByDestinationPop>(&request.payload);
  // A payload of the wrong alternative fails before anything is sent, as an invalid response
  // rather than a transport error.
  if (payload == nullptr) {
    return std::unexpected(RouteProviderError::invalid_response("RouteRequest missing by_destination_pop payload"));
  }
  pb::RouteByDestinationPopRequest body;
  copy_common(request, body);
  body.set_destination_pop_id(payload->destination_pop_id);
  return body;
}

std::expected<pb::RouteByDestinationAddrRequest, RouteProviderError> build_body(
    const RouteRequest& request, std::type_identity<pb::RouteByDestinationAddrRequest>) {
  const auto* payload = std::get_if<ByDestinationAddr>(&request.payload);
  if (payload == nullptr) {
    return std::unexpected(RouteProviderError::invalid_response("RouteRequest missing by_destination_addr payload"));
  }
  pb::RouteByDestinationAddrRequest body;
  copy_common(request, body);
  body.set_dest_ip(payload->dest_ip);
  body.set_dest_port(payload->dest_port);
  return body;
}

template <RequestKind Kind>
boost::asio::awaitable<RouteResult> send_route_request(std::shared_ptr<const control_plane::ApiClient> client,
                                                       const RouteRequest& request,
                                                       std::string_view client_request_id) {
  using Traits = KindTraits<Kind>;
  using Body = typename Traits::Body;
  const RequestTexts& texts = Traits::texts;

  auto session_wait = control_plane::configured_api_session(*client);
  auto session = co_await std::move(session_wait);
  // Without a session nothing is built or sent; the session error becomes a transport error.
  if (!session) co_return std::unexpected(RouteProviderError::transport(std::move(session.error())));

  auto built = build_body(request, std::type_identity<Body>{});
  if (!built) co_return std::unexpected(std::move(built.error()));
  const Body& body = *built;

  // The request path is appended to the session's base URL.
  const std::string url = (*session)->base_url + std::string(texts.path);
  // Only the request itself carries the base URL's user information.
  const std::string shown_url = util::url_for_display(url);
  // Every duration_ms below is measured from here, so it includes sending and reading the answer.
  const auto start = std::chrono::steady_clock::now();

  RequestLog log(shown_url, client_request_id, body.client_id_hex());
  if constexpr (Kind == RequestKind::DestinationPop) log.add_extra({"destination_pop_id", body.destination_pop_id()});
  if constexpr (Kind == RequestKind::DestinationAddr) {
    log.add_extra({"dest_ip", body.dest_ip()});
    log.add_extra({"dest_port", body.dest_port()});
  }

  std::string json;
  Traits::serialize(body, json);
  // For example, major 2 and minor 1 give "2.1".
  const std::string proto_version =
      request.proto_version ? fmt::format("{}.{}", request.proto_version->major, request.proto_version->minor)
                            : std::string("<unset>");
  const std::uint64_t candidate_count = request.candidate_entry_pop_ids.size();
  // Metric labels are built only when info logging is on, and sorted so the logged order does not
  // depend on the map's order.
  if (logging::enabled(Level::kInfo, kTarget)) {
    std::vector<std::string> metric_labels = first_mile_metric_labels(request.first_mile_metrics_by_pop_id);
    std::ranges::sort(metric_labels);
    log.emit(Level::kInfo, texts.started,
             {{"candidate_count", candidate_count},
              {"candidate_entry_pop_ids", list_text(request.candidate_entry_pop_ids)},
              {"first_mile_metrics", list_text(metric_labels)},
              {"proto_version", proto_version}});
  }
  // The JSON is previewed here before it is moved into the HTTP body below.
  if (logging::enabled(Level::kDebug, kTarget)) {
    log.emit(Level::kDebug, texts.body,
             {{"candidate_count", candidate_count},
              {"proto_version", proto_version},
              {"request_json", control_plane::response_body_preview(json)}});
  }

  tls::HttpRequest http;
  http.method = tls::HttpMethod::Post;
  http.url = url;
  control_plane::apply_api_client_headers(http, **session, body.client_id_hex());
  // The client request id goes out as a header in addition to appearing in the log fields.
  http.headers.push_back({std::string(control_plane::kClientRequestIdHeader), std::string(client_request_id), false});
  http.headers.push_back({"Content-Type", "application/json", false});
  http.body = std::move(json);
  http.timeout = texts.timeout;

  // Only HTTP errors that are timeouts get special handling. For the destination address kind they
  // become a bare timeout; other kinds get a transport error with their timeout text. Every other
  // failure becomes a transport error built from the failure prefix, the display URL and the
  // error's own text.
  const auto send_failure = [&](const ApiRequestError& error) -> RouteProviderError {
    if (error.kind == ApiRequestError::Kind::Http && error.http.is_timeout()) {
      if constexpr (Kind == RequestKind::DestinationAddr) {
        return RouteProviderError::timeout();
      } else {
        return RouteProviderError::transport(Traits::timeout_text(shown_url));
      }
    }
    return RouteProviderError::transport(fmt::format("{}{}: {}", texts.failure_prefix, shown_url, error.display()));
  };

  auto exchange = handle_api_unauthorized(*client->http_client, std::move(http), *client->state, *session);
  auto sent = co_await std::move(exchange);
  if (!sent) co_return std::unexpected(send_failure(sent.error()));
  const std::uint16_t status = sent->status;
  auto answer_body = sent->take_body();
  // A failure while reading the body is wrapped as an HTTP API error, so a read timeout follows
  // the same timeout path as a send timeout.
  if (!answer_body) co_return std::unexpected(send_failure(ApiRequestError::from_http(std::move(answer_body.error()))));
  const std::string& bytes = *answer_body;

  // Logged before the status check, so non-2xx answers are recorded as received too.
  log.emit(Level::kInfo, texts.received,
           {{"status", status}, {"duration_ms", elapsed_ms(start)}, {"response_bytes", bytes.size()}});

  // Any status outside 200–299, such as 503, returns a transport error whose text carries the
  // status and a preview of the body.
  if (status < 200 || status > 299) {
    const std::string preview = control_plane::response_body_preview(bytes);
    log.emit(Level::kWarn, texts.failed, {{"status", status}, {"duration_ms", elapsed_ms(start)}, {"body", preview}});
    co_return std::unexpected(RouteProviderError::transport(
        fmt::format("{}{} http {} body={}", texts.failure_prefix, shown_url, status, preview)));
  }

  proto_json::JsonReader reader(bytes);
  auto decoded = Traits::decode(reader);
  if (decoded) {
    // A failing finish() turns a successful decode into an error, which then goes down the same
    // decode-failure path.
    if (auto rest = reader.finish(); !rest) decoded = std::unexpected(std::move(rest.error()));
  }
  if (!decoded) {
    const std::string error = decoded.error().display();
    // Only Valve SDR logs a decode failure; the other kinds just return the invalid_response
    // error.
    if constexpr (Kind == RequestKind::ValveSdr) {
      log.emit(Level::kWarn, "tolv api route response decode failed",
               {{"status", status},
                {"duration_ms", elapsed_ms(start)},
                {"response_bytes", bytes.size()},
                {"error", error}});
    }
    co_return std::unexpected(
        RouteProviderError::invalid_response(fmt::format("decode TOLV API {}: {}", texts.answer_name, error)));
  }

  if constexpr (Kind == RequestKind::ValveSdr) {
    // The summary is computed only when debug logging is on; conversion happens regardless.
    if (logging::enabled(Level::kDebug, kTarget)) {
      const TolvApiRouteResponseSummary summary = route_response_summary(*decoded);
      log.emit(Level::kDebug, texts.summary,
               {{"status", status},
                {"duration_ms", elapsed_ms(start)},
                {"response_bytes", bytes.size()},
                {"fallback_reason", route_fallback_reason_short_name(decoded->fallback_reason())},
                {"destination_group_count", summary.destination_group_count},
                {"bundle_count", summary.bundle_count},
                {"route_count", summary.route_count},
                {"non_routable_destination_ip_count", summary.non_routable_destination_ip_count},
                {"routing_snapshot", debug_text(summary.routing_snapshot)},
                {"destination_group_sample", debug_text(summary.destination_group_sample)},
                {"ingress_node_sample", list_text(summary.ingress_node_sample)},
                {"egress_node_sample", list_text(summary.egress_node_sample)},
                {"route_id_sample", fmt::format("[{}]", fmt::join(summary.route_id_sample, ", "))},
                {"response_summary_json", route_response_summary_json(summary)}});
    }
    co_return convert_route_answer(*decoded);
  } else {
    // Conversion happens before the log call, because the logged group count comes from the
    // converted answer; emit itself checks the level.
    RouteAnswer answer = convert_route_answer(*decoded);
    log.emit(Level::kDebug, texts.summary,
             {{"status", status},
              {"duration_ms", elapsed_ms(start)},
              {"response_bytes", bytes.size()},
              {"destination_group_count", answer.destination_groups.size()}});
    co_return answer;
  }
}

}  // namespace

boost::asio::awaitable<RouteResult> ApiRouteProvider::route_by_destination_addr(
    const RouteRequest& request, std::string_view client_request_id) const {
  // Each public method forwards to one template instance; the awaitable it returns keeps
  // references to `request` and `client_request_id`.
  return send_route_request<RequestKind::DestinationAddr>(client_, request, client_request_id);
}

boost::asio::awaitable<RouteResult> ApiRouteProvider::route_by_destination_pop(
    const RouteRequest& request, std::string_view client_request_id) const {
  return send_route_request<RequestKind::DestinationPop>(client_, request, client_request_id);
}

boost::asio::awaitable<RouteResult> ApiRouteProvider::route_by_valve_sdr(const RouteRequest& request,
                                                                         std::string_view client_request_id) const {
  return send_route_request<RequestKind::ValveSdr>(client_, request, client_request_id);
}

}  // namespace tolv::routing
