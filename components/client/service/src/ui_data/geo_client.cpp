#include "ui_data/geo_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "tls/crypto_provider.hpp"
#include "tls/http_client.hpp"
#include "ui_data/geo_responses.hpp"

namespace tolv::ui_data {
namespace {

using namespace std::chrono_literals;

constexpr auto kFoundLifetime = std::chrono::seconds(3600);
constexpr auto kNotFoundLifetime = std::chrono::seconds(60);
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr std::string_view kUserAgent = "tolv-service/tolv-ui";
constexpr std::string_view kDestinationFields = "?fields=ip,success,city,region,country,latitude,longitude";

std::string origin_setting(const char* variable, std::string_view built) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(built);
}

// The whole body, or why it can't be had (one past the limit included).
std::expected<std::string, std::string> read_body(tls::HttpResponse& response) {
  auto body = response.take_body();
  if (!body) return std::unexpected(body.error().display());
  return std::move(*body);
}

}  // namespace

GeoServiceOrigins geo_service_origins() {
  return GeoServiceOrigins{
      .primary = origin_setting("CORVAN_GEO_PRIMARY_URL", TOLV_GEO_PRIMARY_ORIGIN),
      .fallback = origin_setting("CORVAN_GEO_FALLBACK_URL", TOLV_GEO_FALLBACK_ORIGIN),
      .destination = origin_setting("CORVAN_GEO_DESTINATION_URL", TOLV_GEO_DESTINATION_ORIGIN),
  };
}

GeoLookupClient::GeoLookupClient(GeoServiceOrigins origins, std::shared_ptr<const tls::HttpClient> http,
                                 std::optional<std::string> user_agent, std::shared_ptr<const rt::Clock> clock)
    : origins_(std::move(origins)),
      http_(std::move(http)),
      user_agent_(std::move(user_agent)),
      clock_(std::move(clock)) {}

namespace {

tls::HttpRequest geo_get(std::string url, const std::optional<std::string>& user_agent) {
  tls::HttpRequest request;
  request.url = std::move(url);
  request.max_body_bytes = kGeoBodyLimit;
  if (user_agent) request.set_header("User-Agent", *user_agent);
  return request;
}

}  // namespace

boost::asio::awaitable<std::optional<GeoLookupResult>> GeoLookupClient::fetch_geo_json(std::string url) const {
  auto sent = co_await http_->send(geo_get(std::move(url), user_agent_));
  if (!sent) {
    TOLV_DEBUG(kTarget, "geo: ipapi request failed", {{"error", sent.error().display()}});
    co_return std::nullopt;
  }
  if (sent->status < 200 || sent->status > 299) {
    TOLV_DEBUG(kTarget, "geo: ipapi non-2xx", {{"status", tls::status_with_reason(sent->status)}});
    co_return std::nullopt;
  }
  auto body = read_body(*sent);
  if (!body) {
    TOLV_DEBUG(kTarget, "geo: ipapi json decode failed", {{"error", body.error()}});
    co_return std::nullopt;
  }
  auto decoded = decode_geo_error_reason_response(*body);
  if (!decoded) {
    TOLV_DEBUG(kTarget, "geo: ipapi json decode failed", {{"error", decoded.error()}});
    co_return std::nullopt;
  }
  if (decoded->error) {
    TOLV_DEBUG(kTarget, "geo: ipapi returned error", {{"reason", decoded->reason}});
    co_return std::nullopt;
  }
  if (!decoded->latitude || !decoded->longitude || decoded->ip.empty()) co_return std::nullopt;
  co_return GeoLookupResult{
      .ip = std::move(decoded->ip),
      .city = std::move(decoded->city),
      .region = std::move(decoded->region),
      .country = std::move(decoded->country_name),
      .isp = normalize_network_name(decoded->org),
      .latitude = *decoded->latitude,
      .longitude = *decoded->longitude,
  };
}

boost::asio::awaitable<std::optional<GeoLookupResult>> GeoLookupClient::ask_fallback() const {
  auto sent = co_await http_->send(geo_get(origins_.fallback + "/json/", user_agent_));
  if (!sent) {
    TOLV_DEBUG(kTarget, "geo: ip-api request failed", {{"error", sent.error().display()}});
    co_return std::nullopt;
  }
  if (sent->status < 200 || sent->status > 299) co_return std::nullopt;
  auto body = read_body(*sent);
  if (!body) co_return std::nullopt;
  auto decoded = decode_geo_status_response(*body);
  if (!decoded) co_return std::nullopt;
  if (decoded->status != "success" || decoded->query.empty() || !decoded->lat || !decoded->lon) co_return std::nullopt;
  co_return GeoLookupResult{
      .ip = std::move(decoded->query),
      .city = std::move(decoded->city),
      .region = std::move(decoded->region_name),
      .country = std::move(decoded->country),
      .isp = normalize_network_name(decoded->isp.empty() ? decoded->org : decoded->isp),
      .latitude = *decoded->lat,
      .longitude = *decoded->lon,
  };
}

boost::asio::awaitable<std::optional<GeoLookupResult>> GeoLookupClient::lookup_user_geo() {
  {
    auto guard = co_await user_cache_lock_.lock();
    if (user_cache_) co_return user_cache_;
  }
  auto found = co_await fetch_geo_json(origins_.primary + "/json/");
  if (!found) found = co_await ask_fallback();
  if (found) {
    auto guard = co_await user_cache_lock_.lock();
    user_cache_ = found;
  }
  co_return found;
}

boost::asio::awaitable<std::optional<GeoLookupResult>> GeoLookupClient::cached_user_geo() {
  auto guard = co_await user_cache_lock_.lock();
  co_return user_cache_;
}

boost::asio::awaitable<UserGeoOutcome> GeoLookupClient::lookup_user_geo_until(rt::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  thread_local std::minstd_rand coin{std::random_device{}()};
  if ((coin() & 1U) == 0) {
    auto first = co_await (lookup_user_geo() || token.cancelled());
    if (first.index() == 1) co_return UserGeoOutcome{.cancelled = true};
    co_return UserGeoOutcome{.location = std::get<0>(std::move(first))};
  }
  auto first = co_await (token.cancelled() || lookup_user_geo());
  if (first.index() == 0) co_return UserGeoOutcome{.cancelled = true};
  co_return UserGeoOutcome{.location = std::get<1>(std::move(first))};
}

boost::asio::awaitable<std::optional<DestinationGeo>> GeoLookupClient::ask_destination_service(
    const IpAddress& address) const {
  const std::string text = address.to_string();
  auto sent = co_await http_->send(geo_get(fmt::format("{}/{}{}", origins_.destination, text, kDestinationFields),
                                           user_agent_));
  // Only a 4xx or 5xx refuses the answer here; the body decides the rest.
  if (sent && (sent->status < 400 || sent->status > 599)) {
    if (auto body = read_body(*sent)) {
      if (auto decoded = decode_geo_success_flag_response(*body);
          decoded && decoded->success && !decoded->ip.empty() && decoded->latitude && decoded->longitude) {
        const GeoLookupResult answer{.ip = std::move(decoded->ip),
                                     .city = std::move(decoded->city),
                                     .region = std::move(decoded->region),
                                     .country = std::move(decoded->country),
                                     .isp = {},
                                     .latitude = *decoded->latitude,
                                     .longitude = *decoded->longitude};
        if (auto checked = verify_destination_geo(address, answer)) co_return checked;
      }
    }
  }
  auto fallback = co_await fetch_geo_json(fmt::format("{}/{}/json/", origins_.primary, text));
  if (!fallback) co_return std::nullopt;
  co_return verify_destination_geo(address, *fallback);
}

boost::asio::awaitable<std::optional<DestinationGeo>> GeoLookupClient::lookup_destination_geo(
    std::string_view server_addr) {
  const auto address = parse_public_ip(server_addr);
  if (!address) co_return std::nullopt;

  // Held across both requests: a second call for the same address finds this outcome.
  auto guard = co_await destination_cache_lock_.lock();
  const auto now = clock_->now();
  std::erase_if(destination_cache_, [now](const auto& entry) { return entry.second.deadline <= now; });
  if (const auto hit = destination_cache_.find(*address); hit != destination_cache_.end()) {
    co_return hit->second.location;
  }
  auto found = co_await ask_destination_service(*address);
  const auto stored_at = clock_->now();
  if (destination_cache_.size() >= kDestinationCacheCapacity) {
    destination_cache_.erase(std::min_element(destination_cache_.begin(), destination_cache_.end(),
                                              [](const auto& a, const auto& b) {
                                                return a.second.deadline < b.second.deadline;
                                              }));
  }
  destination_cache_.emplace(
      *address, CacheEntry{found, stored_at + (found ? std::chrono::nanoseconds(kFoundLifetime)
                                                     : std::chrono::nanoseconds(kNotFoundLifetime))});
  co_return found;
}

std::shared_ptr<GeoLookupClient> build_geo_client(GeoServiceOrigins origins, std::shared_ptr<const rt::Clock> clock) {
  tls::ensure_crypto_provider();
  std::shared_ptr<const tls::HttpClient> http;
  std::optional<std::string> user_agent;
  try {
    http = tls::new_http_client(tls::HttpClientOptions{.request_timeout = kRequestTimeout});
    user_agent = std::string(kUserAgent);
  } catch (const std::exception& e) {
    TOLV_WARN(kTarget, "geo http client build failed; using the default http client", {{"error", e.what()}});
    tls::ensure_crypto_provider();
    http = tls::new_http_client();
  }
  return std::make_shared<GeoLookupClient>(std::move(origins), std::move(http), std::move(user_agent),
                                           std::move(clock));
}

}  // namespace tolv::ui_data
