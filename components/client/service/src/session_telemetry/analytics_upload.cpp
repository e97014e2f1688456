/*
 * Turns pending analytics events into upload batches, encodes one batch as gzipped JSON, posts it
 * to the control plane and interprets the answer. plan_analytics_batches gives each non-packet
 * event its own batch. It folds consecutive packet-sequence events of one producer into the
 * previous batch while the event and JSON caps hold. encode_analytics_request checks those caps
 * again on a whole packet-only request, before and after compression. post_analytics_batch sends
 * the shared body with token and client headers and returns only the status, which
 * classify_upload_status maps to delivered, retry or reject.
 */
#include "session_telemetry/analytics_upload.hpp"

#include <limits>
#include <utility>

#include <zlib.h>

#include "control_plane/api/api_request.hpp"
#include "logging/log.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "util/deployment_env.hpp"
#include "util/url_host.hpp"
#include "util/uuid.hpp"

namespace tolv::session_telemetry {
namespace {

namespace api = ::tolv::api::v1;

constexpr std::string_view kTarget = "tolv_service::session_telemetry";
constexpr std::size_t kInitialJsonBuffer = 128;
// Level 9 is used for packet-only requests, which must also fit kMaxPacketBatchCompressedBytes;
// level 6 is used for any other request.
constexpr int kPacketLevel = 9;
constexpr int kOtherLevel = 6;

// The batch client id comes from the event itself for a packet sequence (its producer id), and
// from the instance id text otherwise, so packet batches end up grouped by producer.
std::string client_id_hex(const api::AnalyticsEvent& event, std::uint64_t client_instance_id) {
  return is_packet_sequence_event(event) ? event.game_session_packet_sequence_batch().producer_id()
                                         : control_plane::client_instance_id_text(client_instance_id);
}

}  // namespace

std::expected<std::string, std::string> api_endpoint_url(std::string_view base_url, std::string_view path) {
  // A base URL judged insecure is refused with the fixed kInsecureBaseUrl text before any path is
  // joined.
  if (control_plane::is_insecure_api_base_url(base_url)) return std::unexpected(std::string(control_plane::kInsecureBaseUrl));
  return util::url_with_path(base_url, path);
}

namespace {

// A `since` later than now gives 0 instead of a negative count cast to a huge unsigned value.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace

bool is_packet_sequence_event(const api::AnalyticsEvent& event) {
  return event.payload_case() == api::AnalyticsEvent::kGameSessionPacketSequenceBatch;
}

bool is_packet_only(const api::AnalyticsBatchRequest& request) {
  // An empty request is not packet-only, so encode_analytics_request applies level 6 and none of
  // the packet limits to it.
  if (request.events().empty()) return false;
  for (const api::AnalyticsEvent& event : request.events()) {
    if (!is_packet_sequence_event(event)) return false;
  }
  return true;
}

BatchPlan plan_analytics_batches(std::vector<PendingAnalyticsEvent> events, std::uint64_t client_instance_id) {
  BatchPlan plan;
  std::size_t running = 0;          // JSON bytes of the last packet batch
  bool last_is_packet_batch = false;  // a packet sequence joins only a packet-only batch
  for (PendingAnalyticsEvent& pending : events) {
    AnalyticsUploadBatch single;
    // Every event first gets its own one-event request with the envelope filled in, so it can
    // either be pushed alone or have its event moved into the previous batch.
    single.request.set_client_id_hex(client_id_hex(pending.event, client_instance_id));
    single.request.set_client_version(util::desktop_version());
    single.event_ids.push_back(pending.event_id);
    const bool packet = is_packet_sequence_event(pending.event);
    *single.request.add_events() = std::move(pending.event);
    // Non-packet events are not serialized here; their encoding errors appear later from
    // encode_analytics_request. Clearing the flag makes the next packet event start a fresh batch.
    if (!packet) {
      plan.batches.push_back(std::move(single));
      last_is_packet_batch = false;
      continue;
    }
    std::string json;
    json.reserve(kInitialJsonBuffer);
    // Each packet event is serialized alone, envelope included, so `running` is a sum of one-event
    // JSON sizes rather than the size of the merged request.
    if (auto written = proto_json::serialize_analytics_batch_request(single.request, json); !written) {
      plan.rejected.push_back({std::move(pending.event_id), "encode analytics event: " + written.error().display()});
      continue;
    }
    const std::size_t size = json.size();
    // For example, an event whose JSON alone is 300,000 bytes exceeds 262,144 and is rejected
    // rather than batched.
    if (size > kMaxPacketEventJsonBytes) {
      plan.rejected.push_back({std::move(pending.event_id), "analytics event exceeds upload limit"});
      continue;
    }
    if (!plan.batches.empty() && running != 0 && last_is_packet_batch &&
        plan.batches.back().request.client_id_hex() == single.request.client_id_hex()) {
      running = running > std::numeric_limits<std::size_t>::max() - size ? std::numeric_limits<std::size_t>::max()
                                                                          : running + size;
      AnalyticsUploadBatch& last = plan.batches.back();
      // For example, if `running` reaches 7,200,000 after adding 200,000, that is within 7,340,032
      // and the event merges. Another 200,000 gives 7,400,000, so that event opens a new batch
      // with `running` at 200,000.
      if (static_cast<std::size_t>(last.request.events_size()) < kMaxPacketBatchEvents &&
          running <= kMaxPacketBatchJsonBytes) {
        *last.request.add_events() = std::move(*single.request.mutable_events(0));
        last.event_ids.push_back(std::move(single.event_ids.front()));
        continue;
      }
    }
    plan.batches.push_back(std::move(single));
    running = size;
    last_is_packet_batch = true;
  }
  return plan;
}

// A failure at either init or finish returns text only, with no event index, since no single event
// is at fault.
std::expected<std::string, AnalyticsEncodeError> gzip_compress(std::string_view data, int level) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (const int started = deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); started != Z_OK) {
    return std::unexpected(AnalyticsEncodeError{"compress analytics request: " + std::string(zError(started)), {}});
  }
  std::string out;
  // deflateBound is the worst-case output size for the whole input, which lets one deflate call
  // with Z_FINISH finish the stream; the string is trimmed to the bytes written.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  // zlib's next_in is not const, but deflate only reads the input through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int finished = deflate(&stream, Z_FINISH);
  // The written length is taken from avail_out before deflateEnd releases the stream state.
  const std::size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (finished != Z_STREAM_END) {
    return std::unexpected(AnalyticsEncodeError{
        "finish analytics compression: " + std::string(stream.msg != nullptr ? stream.msg : zError(finished)), {}});
  }
  out.resize(written);
  return out;
}

std::expected<EncodedAnalyticsRequest, AnalyticsEncodeError> encode_analytics_request(
    const api::AnalyticsBatchRequest& request) {
  const bool packet_only = is_packet_only(request);
  // The event count is checked before serializing, the JSON size before compressing and the
  // compressed size after, so each limit is checked before the more costly next step.
  if (packet_only && static_cast<std::size_t>(request.events_size()) > kMaxPacketBatchEvents) {
    return std::unexpected(AnalyticsEncodeError{"analytics request exceeds event limit", {}});
  }
  std::string json;
  json.reserve(kInitialJsonBuffer);
  if (auto written = proto_json::serialize_analytics_batch_request(request, json); !written) {
    return std::unexpected(
        AnalyticsEncodeError{"encode analytics request: " + written.error().display(), written.error().event_index});
  }
  if (packet_only && json.size() > kMaxPacketBatchJsonBytes) {
    return std::unexpected(AnalyticsEncodeError{"analytics request exceeds JSON limit", {}});
  }
  auto body = gzip_compress(json, packet_only ? kPacketLevel : kOtherLevel);
  if (!body) return std::unexpected(std::move(body.error()));
  if (packet_only && body->size() > kMaxPacketBatchCompressedBytes) {
    return std::unexpected(AnalyticsEncodeError{"analytics request exceeds compressed limit", {}});
  }
  // The body is shared so that a retry can resend these exact bytes without encoding again.
  // Packet-only requests get 35 seconds, others 5.
  return EncodedAnalyticsRequest{
      .body = std::make_shared<const std::string>(std::move(*body)),
      .event_count = static_cast<std::uint64_t>(request.events_size()),
      .uncompressed_bytes = json.size(),
      .timeout = packet_only ? kPacketUploadTimeout : kOtherUploadTimeout};
}

boost::asio::awaitable<PostResult> post_analytics_batch(const tls::HttpClient& http, const DesktopAccessToken& token,
                                                        const EncodedAnalyticsRequest& request,
                                                        std::uint64_t client_instance_id) {
  auto url = api_endpoint_url(token.api_base_url, kAnalyticsBatchPath);
  // A bad URL fails before anything is logged or sent.
  if (!url) co_return std::unexpected("analytics URL: " + url.error());
  // Each call draws a new request id, so a resend of the same body goes out under a new id.
  const std::string request_id = util::new_uuid_v4();
  TOLV_DEBUG(kTarget, "analytics upload started",
             {{"request_id", request_id},
              {"event_count", request.event_count},
              {"uncompressed_bytes", request.uncompressed_bytes},
              {"compressed_bytes", static_cast<std::uint64_t>(request.body->size())}});
  // The timing covers only the HTTP exchange, not the header setup.
  const auto started = std::chrono::steady_clock::now();

  tls::HttpRequest post;
  post.method = tls::HttpMethod::Post;
  post.url = std::move(*url);
  post.timeout = request.timeout;
  post.headers.push_back({"authorization", "Bearer " + token.access_token, true});
  post.headers.push_back({"content-type", "application/json"});
  post.headers.push_back({"content-encoding", "gzip"});
  post.headers.push_back({std::string(control_plane::kClientRequestIdHeader), request_id});
  post.headers.push_back(
      {std::string(control_plane::kClientInstanceIdHeader), control_plane::client_instance_id_text(client_instance_id)});
  post.headers.push_back({std::string(control_plane::kClientSourceHeader), std::string(control_plane::kClientSource)});
  post.headers.push_back({std::string(control_plane::kClientVersionHeader), util::desktop_version()});
  // The client owns its body: a replay sends the same bytes from a copy.
  post.body = *request.body;

  auto sent = co_await http.send(std::move(post));
  const std::uint64_t duration_ms = elapsed_ms(started);
  if (!sent) {
    TOLV_DEBUG(kTarget, "analytics upload request failed",
               {{"request_id", request_id},
                {"event_count", request.event_count},
                {"duration_ms", duration_ms},
                {"error", sent.error().display()}});
    // A transport failure carries no status; classify_upload_status retries it.
    co_return std::unexpected("send analytics request: " + sent.error().display());
  }
  TOLV_DEBUG(kTarget, "analytics upload completed",
             {{"request_id", request_id},
              {"event_count", request.event_count},
              {"status_code", static_cast<std::uint64_t>(sent->status)},
              {"duration_ms", duration_ms}});
  co_return sent->status;
}

UploadOutcome classify_upload_status(const PostResult& result) {
  using Kind = UploadOutcome::Kind;
  // No response at all, whether a bad URL or a send failure, is treated as retryable.
  if (!result) return {Kind::kRetry, result.error()};
  const std::uint16_t status = *result;
  if (status >= 200 && status <= 299) return {Kind::kDelivered, {}};
  std::string reason = "analytics API returned " + control_plane::status_text(status);
  // An auth outage or a skewed clock answers 401 to every batch: retrying keeps them.
  const bool retry = status == 401 || status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
  // For example, 400 or 413 is rejected, while 429 or 503 is retried.
  return {retry ? Kind::kRetry : Kind::kReject, std::move(reason)};
}

std::pair<AnalyticsUploadBatch, AnalyticsUploadBatch> split_analytics_batch(AnalyticsUploadBatch batch) {
  // The count comes from event_ids, which must be as long as the request's events for the indexing
  // below to hold.
  const std::size_t n = batch.event_ids.size();
  // For example, n = 5 puts 2 events in the first half and 3 in the second. With n = 1, the first
  // half is empty.
  const std::size_t first_count = n / 2;
  AnalyticsUploadBatch first;
  AnalyticsUploadBatch second;
  for (AnalyticsUploadBatch* half : {&first, &second}) {
    half->request.set_client_id_hex(batch.request.client_id_hex());
    half->request.set_client_version(batch.request.client_version());
  }
  auto& events = *batch.request.mutable_events();
  for (std::size_t i = 0; i < n; ++i) {
    AnalyticsUploadBatch& half = i < first_count ? first : second;
    *half.request.add_events() = std::move(events[static_cast<int>(i)]);
    half.event_ids.push_back(std::move(batch.event_ids[i]));
  }
  return {std::move(first), std::move(second)};
}

}  // namespace tolv::session_telemetry
