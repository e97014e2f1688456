#pragma once
// The process's one geolocation client: the user's own location (cached for the life of
// the process once found) and the destination lookups of the local API (cached per
// address for an hour, a failure for a minute, at most 64 addresses).
//
// Three public services answer: the primary (HTTPS; "/json/" for the caller's address,
// "/<address>/json/" for another), the fallback for the user's location (plain HTTP,
// "/json/") and the destination service (HTTPS, "/<address>?fields=..."). Their origins
// are build settings; CORVAN_GEO_PRIMARY_URL, CORVAN_GEO_FALLBACK_URL and
// CORVAN_GEO_DESTINATION_URL replace them (origins without a trailing "/").
//
// Nothing here fails: a lookup that finds nothing gives nothing, and the reasons are
// logged at debug level (target tolv_service::ui_data). Bodies are read up to 64 KiB.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "ui_data/geo_checks.hpp"

namespace tolv::tls {
class HttpClient;
}

namespace tolv::ui_data {

inline constexpr std::string_view kTarget = "tolv_service::ui_data";
inline constexpr std::size_t kGeoBodyLimit = 64 * 1024;
inline constexpr std::size_t kDestinationCacheCapacity = 64;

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

class GeoLookupClient {
 public:
  // `user_agent` is sent on every request when set; `clock` dates the destination cache.
  GeoLookupClient(GeoServiceOrigins origins, std::shared_ptr<const tls::HttpClient> http,
                  std::optional<std::string> user_agent, std::shared_ptr<const rt::Clock> clock);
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
  // an address that is not public or could not be located.
  boost::asio::awaitable<std::optional<DestinationGeo>> lookup_destination_geo(std::string_view server_addr);

 private:
  struct CacheEntry {
    std::optional<DestinationGeo> location;
    rt::Clock::Instant deadline;
  };

  boost::asio::awaitable<std::optional<GeoLookupResult>> ask_fallback() const;
  boost::asio::awaitable<std::optional<DestinationGeo>> ask_destination_service(const IpAddress& address) const;

  GeoServiceOrigins origins_;
  std::shared_ptr<const tls::HttpClient> http_;
  std::optional<std::string> user_agent_;
  std::shared_ptr<const rt::Clock> clock_;
  rt::Mutex user_cache_lock_;
  std::optional<GeoLookupResult> user_cache_;
  rt::Mutex destination_cache_lock_;
  std::unordered_map<IpAddress, CacheEntry, IpAddressHash> destination_cache_;
};

// The client with a 5-second whole-request time-out and the user agent
// "tolv-service/tolv-ui"; when that client can't be built, a default one (warned).
[[nodiscard]] std::shared_ptr<GeoLookupClient> build_geo_client(GeoServiceOrigins origins,
                                                                std::shared_ptr<const rt::Clock> clock);

}  // namespace tolv::ui_data
