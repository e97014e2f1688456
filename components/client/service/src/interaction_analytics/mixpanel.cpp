/*
 * Delivers interactions to Mixpanel: the config comes from environment variables, with
 * TOLV_MIXPANEL_INGESTION_ORIGIN as the build-time default host. Each item becomes a one-element
 * JSON track payload built from the same event fields as the control-plane batch, serialized with
 * sorted keys. The payload is posted and the response classified as success, rejection or failure.
 * capture_mixpanel_event first requires a recorded user, waits out the item's traffic session and
 * drops items older than the ingestion window.
 */
#include "interaction_analytics/mixpanel.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "session_telemetry/interaction_delivery.hpp"
#include "state/client_core_state.hpp"
#include "tls/crypto_provider.hpp"
#include "util/text_trim.hpp"
#include "util/url_check.hpp"
#include "util/utf8.hpp"

#ifndef TOLV_MIXPANEL_INGESTION_ORIGIN
#error "TOLV_MIXPANEL_INGESTION_ORIGIN is a build setting"
#endif

namespace tolv::interaction_analytics::mixpanel {
namespace {

namespace json = boost::json;

constexpr std::chrono::seconds kRequestTimeout{5};

// A value that is not valid UTF-8 is treated as unset.
std::optional<std::string> read_env(const platform::EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Maps protobuf Value kinds to JSON recursively; a null value or an unset kind becomes JSON null.
json::value property_json(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kStringValue: return json::string(value.string_value());
    case google::protobuf::Value::kNumberValue: return value.number_value();
    case google::protobuf::Value::kBoolValue: return value.bool_value();
    case google::protobuf::Value::kStructValue: {
      json::object out;
      for (const auto& [key, member] : value.struct_value().fields()) out[key] = property_json(member);
      return out;
    }
    case google::protobuf::Value::kListValue: {
      json::array out;
      for (const auto& member : value.list_value().values()) out.push_back(property_json(member));
      return out;
    }
    default: return nullptr;
  }
}

// Writes objects with keys in byte order at every depth, while arrays keep their order and scalars
// use the library serializer. Because of this, the same event always produces the same bytes, with
// no spaces.
void write_sorted(const json::value& value, std::string& out) {
  if (!value.is_object()) {
    if (value.is_array()) {
      out += '[';
      bool first = true;
      for (const auto& member : value.get_array()) {
        if (!first) out += ',';
        first = false;
        write_sorted(member, out);
      }
      out += ']';
      return;
    }
    out += json::serialize(value);
    return;
  }
  const json::object& object = value.get_object();
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += json::serialize(json::string(members[i]->key()));
    out += ':';
    write_sorted(members[i]->value(), out);
  }
  out += '}';
}

// Whole seconds only, truncated; 0 before the epoch.
std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// failed and rejected differ only in the DeliveryFailure kind attached to the message.
AttemptResult failed(std::string message) {
  return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::kFailed, std::move(message)});
}
AttemptResult rejected(std::string message) {
  return std::unexpected(DeliveryFailure{DeliveryFailure::Kind::kRejected, std::move(message)});
}

// A missing body or one that does not parse becomes JSON null, which the classifier reports as
// "response unavailable".
json::value answer_json(tls::HttpResponse& answer) {
  auto body = answer.take_body();
  if (!body) return nullptr;
  boost::system::error_code error;
  json::value parsed = json::parse(*body, error);
  if (error) return nullptr;
  return parsed;
}

}  // namespace

// Mixpanel stays off when the environment variable is unset or local_mode is true. The trimmed
// deployment must be exactly "prod" or "dev", and the trimmed token must be non-empty. A blank
// host falls back to the build-time origin.
std::optional<MixpanelConfig> load_mixpanel_config(bool local_mode, const platform::EnvLookup& env) {
  const std::optional<std::string> environment = read_env(env, "CORVAN_MIXPANEL_ENV");
  const std::optional<std::string> token = read_env(env, "CORVAN_MIXPANEL_TOKEN");
  const std::optional<std::string> api_host = read_env(env, "CORVAN_MIXPANEL_API_HOST");
  if (!environment || local_mode) return std::nullopt;
  const std::string_view deployment = util::trim_white_space(*environment);
  if (deployment != "prod" && deployment != "dev") return std::nullopt;
  if (!token) return std::nullopt;
  const std::string_view trimmed_token = util::trim_white_space(*token);
  if (trimmed_token.empty()) return std::nullopt;
  std::string_view base = api_host ? util::trim_white_space(*api_host) : std::string_view{};
  if (base.empty()) base = TOLV_MIXPANEL_INGESTION_ORIGIN;
  const auto url = util::check_url(base);
  // Only an https URL with a host and no user name or password is accepted; any query in the base
  // URL is not carried into the endpoint.
  if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->host.empty()) {
    return std::nullopt;
  }
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string endpoint = "https://" + url->host;
  if (url->port) endpoint += ":" + std::to_string(*url->port);
  endpoint += path + "/track?ip=0&verbose=1";
  return MixpanelConfig{.token = std::string(trimmed_token),
                        .endpoint = std::move(endpoint),
                        .deployment_env = std::string(deployment)};
}

// The fixed keys are written after the event's own properties and replace any of the same name.
// time is in whole seconds, and the single event is wrapped in an array.
json::value build_mixpanel_event(const MixpanelConfig& config, const QueuedInteraction& item,
                                 std::string_view distinct_id) {
  const auto fields = interaction_event_fields(item.outcome);
  json::object properties;
  for (const auto& [key, value] : fields.properties().fields()) properties[key] = property_json(value);
  properties["token"] = config.token;
  properties["distinct_id"] = distinct_id;
  properties["$user_id"] = distinct_id;
  properties["$insert_id"] = item.event_id;
  properties["time"] = unix_seconds_of(item.occurred_at);
  properties["deployment_env"] = config.deployment_env;
  json::object event;
  event["event"] = fields.event_name();
  event["properties"] = std::move(properties);
  return json::array{std::move(event)};
}

std::string serialize_sorted(const json::value& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

// On 2xx, only a status field of 1 counts as success and 0 as rejection; the field is checked as
// both unsigned and signed because a parsed number may be stored either way. Anything else counts
// as failed. Off 2xx, 408, 429 and 5xx are failures, and every other code, such as 404, is a
// rejection.
AttemptResult classify_mixpanel_response(std::uint16_t status, const json::value& body) {
  if (status >= 200 && status <= 299) {
    const json::value* verdict = body.is_object() ? body.get_object().if_contains("status") : nullptr;
    if (verdict && verdict->is_uint64()) {
      if (verdict->get_uint64() == 1) return {};
      if (verdict->get_uint64() == 0) return rejected("mixpanel rejected event");
    }
    if (verdict && verdict->is_int64()) {
      if (verdict->get_int64() == 1) return {};
      if (verdict->get_int64() == 0) return rejected("mixpanel rejected event");
    }
    return failed("mixpanel response unavailable");
  }
  std::string message = "mixpanel http " + tls::status_with_reason(status);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return failed(std::move(message));
  return rejected(std::move(message));
}

// The request timeout always overrides whatever the caller set in options.
MixpanelDelivery mixpanel_delivery(MixpanelConfig config, std::shared_ptr<state::ClientCoreState> state,
                                   tls::HttpClientOptions options) {
  tls::ensure_crypto_provider();
  options.request_timeout = kRequestTimeout;
  return MixpanelDelivery{.config = std::move(config), .http = tls::new_http_client(std::move(options)), .state = std::move(state)};
}

boost::asio::awaitable<AttemptResult> capture_mixpanel_event(const QueuedInteraction& item,
                                                             const MixpanelDelivery& delivery) {
  // An item recorded without a signed-in user is rejected before any waiting.
  if (!item.status_user_id) co_return rejected("mixpanel capture identity unavailable");
  co_await session_telemetry::wait_out_traffic_session(delivery.state, item.game_session_id);
  const auto now = delivery.state->shared_clock()->wall_now();
  // The age check applies only when the time is not in the future; an item stamped ahead of the
  // clock is sent.
  if (item.occurred_at <= now) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - item.occurred_at);
    if (static_cast<std::uint64_t>(age.count()) >= kIngestionWindowSeconds) {
      co_return rejected("mixpanel event outside ingestion window");
    }
  }
  tls::HttpRequest request{.method = tls::HttpMethod::Post,
                           .url = delivery.config.endpoint,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = serialize_sorted(build_mixpanel_event(delivery.config, item, *item.status_user_id)),
                           .timeout = kRequestTimeout,
                           .max_body_bytes = kMaxAnswerBytes};
  auto answer = co_await delivery.http->send(std::move(request));
  // A transport error with no response counts as a failure, not a rejection.
  if (!answer) co_return failed("mixpanel request failed");
  co_return classify_mixpanel_response(answer->status, answer_json(*answer));
}

}  // namespace tolv::interaction_analytics::mixpanel
