/*
 * Resolves the geolocation services' origins and carries out the client's two kinds of lookup. The
 * user's own location is asked of the primary service and then, on any failure, of the fallback.
 * Only a success is kept in user_cache_, under an async lock that is released while requests run.
 * A destination lookup is joined under destination_mutex_: a cached entry answers at once, a
 * pending lookup is shared through a watch channel, and a new address either takes a slot and runs
 * in a task of its own or waits in the queue. settle_destination_lookup caches the outcome, frees
 * the slot, hands it to the next waiting address and then wakes the callers.
 */
#include "ui_data/geo_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "rt/spawn.hpp"
#include "tls/crypto_provider.hpp"
#include "tls/http_client.hpp"
#include "ui_data/geo_responses.hpp"
#include "util/saturating.hpp"

namespace tolv::ui_data {
namespace {

using namespace std::chrono_literals;

constexpr auto kFoundLifetime = std::chrono::seconds(3600);
constexpr auto kNotFoundLifetime = std::chrono::seconds(60);
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr std::string_view kUserAgent = "tolv-service/tolv-ui";
// Appended right after "/<address>" by ask_destination_service, so the query string follows the
// address with no "/" between them.
constexpr std::string_view kDestinationFields = "?fields=ip,success,city,region,country,latitude,longitude";

// An unset variable, or one set to the empty string, keeps the build value; any other value
// replaces it exactly as given, with nothing trimmed.
std::string origin_setting(const char* variable, std::string_view built) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(built);
}

// The whole body, or why it can't be had (one past the limit included).
std::expected<std::string, std::string> read_body(tls::HttpResponse& response) {
  // The size limit is set on the request by geo_get. A body past it comes back here as an error,
  // and that error's display text becomes the logged reason.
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
                                 std::optional<std::string> user_agent, std::shared_ptr<const rt::Clock> clock,
                                 rt::CancellationToken stop)
    : origins_(std::move(origins)),
      http_(std::move(http)),
      user_agent_(std::move(user_agent)),
      clock_(std::move(clock)),
      stop_(std::move(stop)) {}

namespace {

// Every request the client sends is built here, so all of them share the body limit and the
// optional User-Agent. When there is no user agent, no such header is set.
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
    log_failure("geo: ipapi request failed", {"error", sent.error().display()});
    co_return std::nullopt;
  }
  // Any status outside 200..299, 3xx included, is a failure on this path; ask_destination_service
  // is laxer.
  if (sent->status < 200 || sent->status > 299) {
    log_failure("geo: ipapi non-2xx", {"status", tls::status_with_reason(sent->status)});
    co_return std::nullopt;
  }
  auto body = read_body(*sent);
  if (!body) {
    log_failure("geo: ipapi json decode failed", {"error", body.error()});
    co_return std::nullopt;
  }
  // Decoding can succeed with fields absent, so the checks below decide whether the answer is
  // usable.
  auto decoded = decode_geo_error_reason_response(*body);
  if (!decoded) {
    log_failure("geo: ipapi json decode failed", {"error", decoded.error()});
    co_return std::nullopt;
  }
  // An answer with its error flag set is logged as a failure, unlike the missing-field case below.
  if (decoded->error) {
    log_failure("geo: ipapi returned error", {"reason", decoded->reason});
    co_return std::nullopt;
  }
  // Without both coordinates and a non-empty IP there is no result. Nothing is logged, since the
  // service did answer.
  if (!decoded->latitude || !decoded->longitude || decoded->ip.empty()) co_return std::nullopt;
  // normalize_network_name tidies the organisation name; the tests expect "AS64500  Example   Net"
  // to become "Example Net".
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
  // Distinct log messages from the primary's, so the rate limiter counts each service's failures
  // apart.
  auto sent = co_await http_->send(geo_get(origins_.fallback + "/json/", user_agent_));
  if (!sent) {
    log_failure("geo: ip-api request failed", {"error", sent.error().display()});
    co_return std::nullopt;
  }
  if (sent->status < 200 || sent->status > 299) {
    log_failure("geo: ip-api non-2xx", {"status", tls::status_with_reason(sent->status)});
    co_return std::nullopt;
  }
  auto body = read_body(*sent);
  if (!body) {
    log_failure("geo: ip-api json decode failed", {"error", body.error()});
    co_return std::nullopt;
  }
  auto decoded = decode_geo_status_response(*body);
  if (!decoded) {
    log_failure("geo: ip-api json decode failed", {"error", decoded.error()});
    co_return std::nullopt;
  }
  // status must equal "success" exactly, so "Success" or "fail" gives nothing, without a log line.
  if (decoded->status != "success" || decoded->query.empty() || !decoded->lat || !decoded->lon) co_return std::nullopt;
  // isp is preferred, and org is used only when isp is empty.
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
    // The lock is dropped before any request, so callers arriving together may each ask the
    // services; the last success written is what stays.
    auto guard = co_await user_cache_lock_.lock();
    if (user_cache_) co_return user_cache_;
  }
  auto found = co_await fetch_geo_json(origins_.primary + "/json/");
  if (!found) found = co_await ask_fallback();
  // A miss is never cached, so every later call asks the services again until one succeeds.
  if (found) {
    auto guard = co_await user_cache_lock_.lock();
    user_cache_ = found;
  }
  co_return found;
}

// Sends no request; the value stays empty until lookup_user_geo has succeeded once.
boost::asio::awaitable<std::optional<GeoLookupResult>> GeoLookupClient::cached_user_geo() {
  auto guard = co_await user_cache_lock_.lock();
  co_return user_cache_;
}

boost::asio::awaitable<UserGeoOutcome> GeoLookupClient::lookup_user_geo_until(rt::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  // One generator per thread, seeded once, so calls on different threads share no generator state
  // and need no lock.
  thread_local std::minstd_rand coin{std::random_device{}()};
  // The low bit picks the operand order. With awaitable operator ||, the first branch to finish
  // gives the variant's index and the other branch is cancelled.
  if ((coin() & 1U) == 0) {
    auto first = co_await (lookup_user_geo() || token.cancelled());
    // In this order index 1 is the token; in the order below, index 0 is.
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
  if (!sent) {
    log_failure("geo: ipwho request failed", {"error", sent.error().display()});
  } else if (sent->status >= 400 && sent->status <= 599) {
    log_failure("geo: ipwho non-2xx", {"status", tls::status_with_reason(sent->status)});
  } else if (auto body = read_body(*sent); !body) {
    log_failure("geo: ipwho json decode failed", {"error", body.error()});
  } else if (auto decoded = decode_geo_success_flag_response(*body); !decoded) {
    log_failure("geo: ipwho json decode failed", {"error", decoded.error()});
  } else if (decoded->success && !decoded->ip.empty() && decoded->latitude && decoded->longitude) {
    const GeoLookupResult answer{.ip = std::move(decoded->ip),
                                 .city = std::move(decoded->city),
                                 .region = std::move(decoded->region),
                                 .country = std::move(decoded->country),
                                 .isp = {},
                                 .latitude = *decoded->latitude,
                                 .longitude = *decoded->longitude};
    // verify_destination_geo can still refuse the answer (the tests show an answer for another IP,
    // or latitude 91), and then the primary is asked as well.
    if (auto checked = verify_destination_geo(address, answer)) co_return checked;
  }
  // Every path that gives no checked answer reaches this second request, to the primary's
  // per-address path, whose answer goes through the same check.
  auto fallback = co_await fetch_geo_json(fmt::format("{}/{}/json/", origins_.primary, text));
  if (!fallback) co_return std::nullopt;
  co_return verify_destination_geo(address, *fallback);
}

boost::asio::awaitable<std::optional<DestinationGeo>> GeoLookupClient::lookup_destination_geo(
    std::string_view server_addr) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Malformed or non-public addresses return here, before any request.
  const auto address = parse_public_ip(server_addr);
  if (!address) co_return std::nullopt;

  // Taken before joining, so time spent queued for a slot counts against this caller's wait.
  const auto give_up_at = clock_->now() + kDestinationLookupTimeLimit + kDestinationAnswerSlack;
  Joined joined = join_destination_lookup(*address);
  // An engaged answer holding an empty optional means a cached failure or a full queue.
  if (joined.answer) co_return std::move(*joined.answer);
  // Only a caller that created the lookup while a slot was free starts it. It runs detached, so
  // this caller leaving does not end it.
  if (joined.start) start_destination_lookup(co_await boost::asio::this_coro::executor, *address, joined.start);
  rt::watch::Receiver<LookupOutcome>& outcome = *joined.outcome;
  for (;;) {
    // borrow_and_update marks the value as seen, so changed() waits for a newer one. An outcome
    // settled before this caller subscribed is caught here first.
    if (LookupOutcome now = outcome.borrow_and_update(); now.settled) co_return std::move(now.location);
    auto woke = co_await (outcome.changed() || clock_->sleep_until(give_up_at));
    // Out of time, or the lookup is gone with the run-time: no location this time.
    if (woke.index() == 1 || !std::get<0>(woke)) co_return std::nullopt;
  }
}

GeoLookupClient::Joined GeoLookupClient::join_destination_lookup(const IpAddress& address) {
  std::lock_guard lock(destination_mutex_);
  const auto now = clock_->now();
  // Expired entries are purged on every join, and an entry whose deadline equals now counts as
  // expired: a location found at t is asked for again at t+3600s.
  std::erase_if(destination_cache_, [now](const auto& entry) { return entry.second.deadline <= now; });
  if (const auto hit = destination_cache_.find(address); hit != destination_cache_.end()) {
    return Joined{.answer = hit->second.location};
  }
  // A lookup that is running or queued gains one more subscriber instead of sending a second
  // request.
  if (const auto under_way = pending_lookups_.find(address); under_way != pending_lookups_.end()) {
    return Joined{.outcome = under_way->second->outcome.subscribe()};
  }
  const bool slot_free = running_lookups_ < kDestinationLookupSlots;
  // With all four slots busy and 64 addresses queued, the call is answered at once without a
  // location, and nothing is cached.
  if (!slot_free && waiting_lookups_.size() >= kDestinationLookupQueueLimit) {
    return Joined{.answer = std::optional<DestinationGeo>()};
  }
  // The channel starts unsettled; callers wait for the settled value that
  // settle_destination_lookup sends.
  auto [sender, receiver] = rt::watch::channel(LookupOutcome{});
  auto pending = std::make_shared<PendingLookup>(std::move(sender));
  pending_lookups_.emplace(address, pending);
  Joined joined{.outcome = std::move(receiver)};
  if (slot_free) {
    // Counted here, under the lock, so concurrent joins cannot overfill the slots.
    ++running_lookups_;
    joined.start = std::move(pending);
  } else {
    // A queued address keeps its pending entry, so later callers join it until
    // settle_destination_lookup starts it.
    waiting_lookups_.push_back(address);
  }
  return joined;
}

// The task holds the client through shared_from_this, so the client must be owned by a shared_ptr
// and stays alive until the lookup ends.
void GeoLookupClient::start_destination_lookup(const boost::asio::any_io_executor& ex, const IpAddress& address,
                                               std::shared_ptr<PendingLookup> pending) {
  (void)rt::spawn(ex, "geo destination lookup", [](std::shared_ptr<GeoLookupClient> self, IpAddress at,
                                                   std::shared_ptr<PendingLookup> lookup) -> boost::asio::awaitable<void> {
    // The lambda's parameters are copied into the coroutine frame, which outlives this call.
    co_await self->run_destination_lookup(at, std::move(lookup));
  }(shared_from_this(), address, std::move(pending)));
}

boost::asio::awaitable<void> GeoLookupClient::run_destination_lookup(IpAddress address,
                                                                    std::shared_ptr<PendingLookup> pending) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await boost::asio::this_coro::executor;
  // A lookup that ends without an outcome (it threw, or the run-time is going away) still
  // frees its slot and its callers; it starts no other.
  struct Unsettled {
    GeoLookupClient* client;
    // address and pending are the coroutine's own parameters, so they live in the frame and
    // outlast this guard.
    const IpAddress& address;
    const std::shared_ptr<PendingLookup>& pending;
    bool settled = false;
    ~Unsettled() {
      // With no executor, no waiting address is started from here; with asked false, nothing is
      // cached.
      if (!settled) client->settle_destination_lookup(nullptr, address, pending, std::nullopt, false);
    }
  } unsettled{this, address, pending};

  std::optional<DestinationGeo> found;
  bool asked = false;  // a lookup the stop ended (or never began) leaves nothing to remember
  // After a stop no request is sent and asked stays false.
  if (!stop_.is_cancelled()) {
    const auto until = clock_->now() + kDestinationLookupTimeLimit;
    // Index 0 is the service's answer, 1 the time limit and 2 the stop. The limit covers both
    // requests made by ask_destination_service.
    auto raced = co_await (ask_destination_service(address) || clock_->sleep_until(until) || stop_.cancelled());
    // A timed-out lookup counts as asked and is cached as a failure for a minute; only a stop
    // leaves nothing cached.
    asked = raced.index() != 2;
    if (raced.index() == 0) found = std::get<0>(std::move(raced));
  }
  // Set before settling, so the guard's destructor cannot settle the lookup a second time.
  unsettled.settled = true;
  settle_destination_lookup(&ex, address, pending, std::move(found), asked);
}

void GeoLookupClient::settle_destination_lookup(const boost::asio::any_io_executor* next_on, const IpAddress& address,
                                                const std::shared_ptr<PendingLookup>& pending,
                                                std::optional<DestinationGeo> found, bool asked) {
  // These carry the next lookup out of the locked block, so it is started after the lock is
  // released.
  std::shared_ptr<PendingLookup> next;
  IpAddress next_address{};
  {
    std::lock_guard lock(destination_mutex_);
    if (asked) {
      const auto stored_at = clock_->now();
      // In a full cache the entry with the earliest deadline goes. That can be a found location:
      // one stored at t0 (deadline t0+3600s) goes before 63 stored at t0+67s.
      if (destination_cache_.size() >= kDestinationCacheCapacity) {
        destination_cache_.erase(std::min_element(destination_cache_.begin(), destination_cache_.end(),
                                                  [](const auto& a, const auto& b) {
                                                    return a.second.deadline < b.second.deadline;
                                                  }));
      }
      destination_cache_.insert_or_assign(
          address, CacheEntry{found, stored_at + (found ? std::chrono::nanoseconds(kFoundLifetime)
                                                        : std::chrono::nanoseconds(kNotFoundLifetime))});
    }
    // Removed before the outcome is sent, so a caller joining after the unlock finds the cache
    // entry, or starts afresh when nothing was cached.
    pending_lookups_.erase(address);
    // The slot is freed first; the loop below may take it straight back for the next address.
    --running_lookups_;
    // Addresses whose callers all gave up are not asked for.
    while (next_on != nullptr && !next && !waiting_lookups_.empty()) {
      next_address = waiting_lookups_.front();
      waiting_lookups_.pop_front();
      auto waiting = pending_lookups_.find(next_address);
      if (waiting == pending_lookups_.end()) continue;
      // No receivers left means every caller gave up (timed out or cancelled), so the address is
      // dropped without being asked.
      if (waiting->second->outcome.receiver_count() == 0) {
        pending_lookups_.erase(waiting);
        continue;
      }
      next = waiting->second;
      ++running_lookups_;
    }
  }
  // Sent outside the lock; every subscriber wakes to a settled value.
  pending->outcome.send(LookupOutcome{.settled = true, .location = std::move(found)});
  if (next) start_destination_lookup(*next_on, next_address, std::move(next));
}

void GeoLookupClient::log_failure(std::string_view message, const logging::Field& detail) const {
  // The limiter is keyed by message, so each kind of failure has its own interval. Its value is
  // the number of events held back since the last warning, and burst adds this one; the first
  // warning shows burst 1.
  if (const auto held_back = failure_log_.allow_event_now(message)) {
    TOLV_WARN(kTarget, message, {detail, {"burst", util::saturating_add(*held_back, 1)}});
  } else {
    TOLV_DEBUG(kTarget, message, {detail});
  }
}

std::shared_ptr<GeoLookupClient> build_geo_client(GeoServiceOrigins origins, std::shared_ptr<const rt::Clock> clock,
                                                  rt::CancellationToken stop) {
  tls::ensure_crypto_provider();
  std::shared_ptr<const tls::HttpClient> http;
  std::optional<std::string> user_agent;
  try {
    http = tls::new_http_client(tls::HttpClientOptions{.request_timeout = kRequestTimeout});
    // Set only when the configured client builds; the default client below sends no User-Agent.
    user_agent = std::string(kUserAgent);
  } catch (const std::exception& e) {
    TOLV_WARN(kTarget, "geo http client build failed; using the default http client", {{"error", e.what()}});
    tls::ensure_crypto_provider();
    http = tls::new_http_client();
  }
  return std::make_shared<GeoLookupClient>(std::move(origins), std::move(http), std::move(user_agent),
                                           std::move(clock), std::move(stop));
}

}  // namespace tolv::ui_data
