#pragma once
// Analytics uploads to the control plane: pending events planned into batches (packet
// sequences of one producer grouped under the size limits, every other event alone),
// one batch written as JSON and gzipped, the POST with the desktop user's token, and
// what its answer means. Used by the outbox upload worker and product analytics.
//
//   BatchPlan plan = plan_analytics_batches(std::move(pending), client_instance_id);
//   auto encoded = encode_analytics_request(plan.batches.front().request);
//   auto sent = co_await post_analytics_batch(http, token, *encoded, client_instance_id);
//   UploadOutcome outcome = classify_upload_status(sent);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/tokens/access_token.hpp"
#include "tolv_api_v1.pb.h"
#include "tls/http_client.hpp"

namespace tolv::session_telemetry {

inline constexpr std::size_t kMaxPacketEventJsonBytes = 262'144;
inline constexpr std::size_t kMaxPacketBatchEvents = 512;
inline constexpr std::size_t kMaxPacketBatchJsonBytes = 7'340'032;
inline constexpr std::size_t kMaxPacketBatchCompressedBytes = 4'194'304;
inline constexpr std::chrono::seconds kPacketUploadTimeout{35};
inline constexpr std::chrono::seconds kOtherUploadTimeout{5};
inline constexpr std::string_view kAnalyticsBatchPath = "/v1/analytics/events:batch";

struct PendingAnalyticsEvent {
  std::string event_id;  // the outbox row's
  ::tolv::api::v1::AnalyticsEvent event;
};

struct AnalyticsUploadBatch {
  ::tolv::api::v1::AnalyticsBatchRequest request;
  std::vector<std::string> event_ids;  // one per event, in order
};

struct RejectedAnalyticsEvent {
  std::string event_id;
  std::string reason;
};

struct BatchPlan {
  std::deque<AnalyticsUploadBatch> batches;
  std::vector<RejectedAnalyticsEvent> rejected;
};

struct EncodedAnalyticsRequest {
  std::shared_ptr<const std::string> body;  // gzip; sent again unchanged on a replay
  std::uint64_t event_count = 0;
  std::uint64_t uncompressed_bytes = 0;
  std::chrono::milliseconds timeout{kOtherUploadTimeout};
};

// Why a batch cannot be encoded; names the event when one event alone is the cause.
struct AnalyticsEncodeError {
  std::string text;
  std::optional<std::size_t> event_index;
};

using DesktopAccessToken = desktop_auth::DesktopAccessToken;

struct UploadOutcome {
  enum class Kind : std::uint8_t { kDelivered, kRetry, kReject };
  Kind kind = Kind::kDelivered;
  std::string reason;  // empty when delivered
};

using PostResult = std::expected<std::uint16_t, std::string>;

[[nodiscard]] bool is_packet_sequence_event(const ::tolv::api::v1::AnalyticsEvent& event);
// At least one event, all of them packet sequences.
[[nodiscard]] bool is_packet_only(const ::tolv::api::v1::AnalyticsBatchRequest& request);

// In input order. A packet-sequence event joins the batch before it only when that
// batch is a packet batch of the same producer, stays under 512 events and 7 MiB of
// JSON; an event that cannot be written or exceeds 256 KiB alone is rejected.
[[nodiscard]] BatchPlan plan_analytics_batches(std::vector<PendingAnalyticsEvent> events,
                                               std::uint64_t client_instance_id);

// The JSON of the request gzipped, level 9 with the packet limits for a packet-only
// request, level 6 without limits for any other.
[[nodiscard]] std::expected<EncodedAnalyticsRequest, AnalyticsEncodeError> encode_analytics_request(
    const ::tolv::api::v1::AnalyticsBatchRequest& request);

// The absolute `path` on the API host of `base_url` (its own path gives way), or why
// not: no URL, no host, or plain http off this machine, which would carry the token in
// clear.
[[nodiscard]] std::expected<std::string, std::string> api_endpoint_url(std::string_view base_url,
                                                                       std::string_view path);

// One gzip stream of `data`.
[[nodiscard]] std::expected<std::string, AnalyticsEncodeError> gzip_compress(std::string_view data, int level);

// The status of the answer (its body is never read), or why none came: "analytics URL: "
// for a base URL that is no URL or would carry the token in clear off this machine,
// "send analytics request: " and the client's text otherwise.
[[nodiscard]] boost::asio::awaitable<PostResult> post_analytics_batch(const tls::HttpClient& http,
                                                                      const DesktopAccessToken& token,
                                                                      const EncodedAnalyticsRequest& request,
                                                                      std::uint64_t client_instance_id);

// 2xx delivered; 401, 408, 425, 429, 5xx and every error retried; any other status
// rejected, as "analytics API returned <code> <phrase>".
[[nodiscard]] UploadOutcome classify_upload_status(const PostResult& result);

// Split in two halves, the first one the shorter; both keep the client id and version.
[[nodiscard]] std::pair<AnalyticsUploadBatch, AnalyticsUploadBatch> split_analytics_batch(AnalyticsUploadBatch batch);

}  // namespace tolv::session_telemetry
