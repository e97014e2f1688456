#pragma once
// The process's one geolocation client: the user's own location (cached for the life of
// the process once found) and the destination lookups of the local API (cached per
// address for an hour, a failure for a minute, at most 64 addresses).
//
// Destination lookups never queue behind each other: a cached answer is given at once,
// callers of an address whose lookup is under way share that lookup, and up to four new
// addresses are looked up at a time, each within its own time limit. A caller waits at
// most one time limit from its call, whatever runs before it.
//
// Three public services answer: the primary (HTTPS; "/json/" for the caller's address,
// "/<address>/json/" for another), the fallback for the user's location (plain HTTP,
// "/json/") and the destination service (HTTPS, "/<address>?fields=..."). Their origins
// are build settings; CORVAN_GEO_PRIMARY_URL, CORVAN_GEO_FALLBACK_URL and
// CORVAN_GEO_DESTINATION_URL replace them (origins without a trailing "/").
//
// Nothing here fails: a lookup that finds nothing gives nothing. The reasons are logged
// (target tolv_service::ui_data): each kind of failure at WARN, with `burst`, at most
// once a minute, the rest at debug level. Bodies are read up to 64 KiB.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "logging/log.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/watch.hpp"
#include "ui_data/geo_checks.hpp"

namespace tolv::tls {
class HttpClient;
}

namespace tolv::ui_data {

inline constexpr std::string_view kTarget = "tolv_service::ui_data";
inline constexpr std::size_t kGeoBodyLimit = 64 * 1024;
inline constexpr std::size_t kDestinationCacheCapacity = 64;
// New addresses looked up at once; the next ones wait for a free slot, at most this many
// more (past them a new address is answered at once, without a location).
inline constexpr std::size_t kDestinationLookupSlots = 4;
inline constexpr std::size_t kDestinationLookupQueueLimit = kDestinationCacheCapacity;
// One destination lookup's time limit (both of its requests), from its start.
inline constexpr std::chrono::seconds kDestinationLookupTimeLimit{10};
// A caller waits at most the time limit and this from its call.
inline constexpr std::chrono::milliseconds kDestinationAnswerSlack{500};
// Between two WARN lines of one kind of failed request.
inline constexpr util::Duration kGeoFailureLogInterval = util::Duration::from_secs(60);

struct GeoServiceOrigins {
  std::string primary;
  std::string fallback;
  std::string destination;
};

// The build's origins, each replaced by its environment variable when that is set.
[[nodiscard]] GeoServiceOrigins geo_service_origins();

// What the session telemetry's lookup ended with.
struct UserGeoOutcome {
  bool cancelled = false;
  std::optional<GeoLookupResult> location{};  // none when nothing was found (or cancelled)
};

class GeoLookupClient : public std::enable_shared_from_this<GeoLookupClient> {
 public:
  // `user_agent` is sent on every request when set; `clock` dates the destination cache.
  // `stop` ends the destination lookups, which run in tasks of their own: those under way
  // end without an answer, and none starts after it.
  GeoLookupClient(GeoServiceOrigins origins, std::shared_ptr<const tls::HttpClient> http,
                  std::optional<std::string> user_agent, std::shared_ptr<const rt::Clock> clock,
                  rt::CancellationToken stop = {});
  GeoLookupClient(const GeoLookupClient&) = delete;
  GeoLookupClient& operator=(const GeoLookupClient&) = delete;

  [[nodiscard]] const GeoServiceOrigins& origins() const { return origins_; }

  // One request to the primary service at `url`, its answer checked.
  boost::asio::awaitable<std::optional<GeoLookupResult>> fetch_geo_json(std::string url) const;

  // The user's own location: the cache, then the primary, then the fallback service.
  boost::asio::awaitable<std::optional<GeoLookupResult>> lookup_user_geo();

  // The user's location found so far, without asking any service.
  boost::asio::awaitable<std::optional<GeoLookupResult>> cached_user_geo();
  // The same lookup raced against `token`, the branch polled first chosen at random.
  boost::asio::awaitable<UserGeoOutcome> lookup_user_geo_until(rt::CancellationToken token);

  // The location of a game server's address ("a.b.c.d:port" or "[v6]:port"), or none for
  // an address that is not public or could not be located in time. Its lookup runs in a
  // task of its own, so a caller that goes away leaves it to the others.
  boost::asio::awaitable<std::optional<DestinationGeo>> lookup_destination_geo(std::string_view server_addr);

 private:
  struct CacheEntry {
    std::optional<DestinationGeo> location;
    rt::Clock::Instant deadline;
  };
  struct LookupOutcome {
    bool settled = false;
    std::optional<DestinationGeo> location{};
  };
  // A destination lookup waiting for a slot or under way; its callers watch its outcome.
  struct PendingLookup {
    explicit PendingLookup(rt::watch::Sender<LookupOutcome> outcome) : outcome(std::move(outcome)) {}
    rt::watch::Sender<LookupOutcome> outcome;
  };
  // What a caller of lookup_destination_geo finds.
  struct Joined {
    std::optional<std::optional<DestinationGeo>> answer{};  // at once: cached, or no room to wait
    std::optional<rt::watch::Receiver<LookupOutcome>> outcome{};
    std::shared_ptr<PendingLookup> start{};  // a lookup this caller starts
  };

  boost::asio::awaitable<std::optional<GeoLookupResult>> ask_fallback() const;
  boost::asio::awaitable<std::optional<DestinationGeo>> ask_destination_service(const IpAddress& address) const;
  Joined join_destination_lookup(const IpAddress& address);
  void start_destination_lookup(const boost::asio::any_io_executor& ex, const IpAddress& address,
                                std::shared_ptr<PendingLookup> pending);
  boost::asio::awaitable<void> run_destination_lookup(IpAddress address, std::shared_ptr<PendingLookup> pending);
  // Ends a lookup: its outcome cached (when `asked`) and told to its callers, and, given
  // an executor, the next waiting address that still has a caller started in its slot.
  void settle_destination_lookup(const boost::asio::any_io_executor* next_on, const IpAddress& address,
                                 const std::shared_ptr<PendingLookup>& pending, std::optional<DestinationGeo> found,
                                 bool asked);
  // A failed request: WARN for the first of its kind in an interval, debug otherwise.
  void log_failure(std::string_view message, const logging::Field& detail) const;

  GeoServiceOrigins origins_;
  std::shared_ptr<const tls::HttpClient> http_;
  std::optional<std::string> user_agent_;
  std::shared_ptr<const rt::Clock> clock_;
  rt::CancellationToken stop_;
  rt::Mutex user_cache_lock_;
  std::optional<GeoLookupResult> user_cache_;
  // Held only to read or change the maps below, never across a request.
  std::mutex destination_mutex_;
  std::unordered_map<IpAddress, CacheEntry, IpAddressHash> destination_cache_;
  std::unordered_map<IpAddress, std::shared_ptr<PendingLookup>, IpAddressHash> pending_lookups_;
  std::deque<IpAddress> waiting_lookups_;
  std::size_t running_lookups_ = 0;
  mutable measurement::KeyedEventRateLimiter failure_log_{kGeoFailureLogInterval};
};

// The client with a 5-second whole-request time-out and the user agent
// "tolv-service/tolv-ui"; when that client can't be built, a default one (warned).
[[nodiscard]] std::shared_ptr<GeoLookupClient> build_geo_client(GeoServiceOrigins origins,
                                                                std::shared_ptr<const rt::Clock> clock,
                                                                rt::CancellationToken stop = {});

}  // namespace tolv::ui_data
