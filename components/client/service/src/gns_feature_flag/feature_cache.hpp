#pragma once

// The feature-flag task's disk cache (one folder per endpoint and environment,
// holding "attempt" and "payload.json") and its memory of ended traffic
// sessions, the gate of every refresh after start-up. Synchronous; owned by the task.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

#include "gns_feature_flag/feature_rules.hpp"

namespace tolv::gns_feature_flag {

inline constexpr std::uint64_t kRefetchInterval = 60'000;  // ms
inline constexpr std::size_t kEndedSessionRingSize = 128;

// `base` joined with the lower-case hex SHA-256 of endpoint + "\n" + environment.
[[nodiscard]] std::filesystem::path feature_cache_dir(const std::filesystem::path& base, std::string_view endpoint,
                                                      std::string_view environment);

// Both reads take only a regular file of sensible size ("attempt" 4 KiB, "payload.json"
// the fetch limit) that decodes: a link, FIFO, folder, device, larger file or one that
// does not decode is logged once ("feature cache file ignored"), kept aside and reads as
// missing. A file that can't be read for a reason of the system reads as missing silently.

// Due unless "attempt" holds a time (digits, one optional "+") at most 59,999 ms before
// `now_ms`; one that holds anything else is kept aside.
[[nodiscard]] bool feature_refetch_due(const std::filesystem::path& dir, std::uint64_t now_ms);

// "payload.json" as one JSON value; nothing when missing or not exactly one value.
[[nodiscard]] std::optional<boost::json::value> load_cached_feature_payload(const std::filesystem::path& dir);

// The rules of "payload.json": load_cached_feature_payload through parse_feature_payload,
// a payload that fails that check being kept aside too.
[[nodiscard]] std::optional<FeatureRules> load_cached_feature_rules(const std::filesystem::path& dir);

std::expected<void, std::error_code> store_feature_attempt(const std::filesystem::path& dir, std::uint64_t time_ms);
// `compact` is an accepted payload as append_sorted_compact_json writes it; made before
// the payload is consumed by its check, so that a large payload is never held twice.
// A form longer than the read limit, which the next start would ignore, is not written:
// `file_too_large`, and the file already there stays.
std::expected<void, std::error_code> store_feature_payload(const std::filesystem::path& dir, std::string_view compact);
// Removes "payload.json": rules whose evaluation ran over its budget are not loaded
// again before a fresh fetch brings them. A missing file is no error.
std::expected<void, std::error_code> discard_feature_payload(const std::filesystem::path& dir);
// Makes the folder, or mends it as platform::ensure_own_directory does (0700 where it makes
// one); keeps aside anything but a regular file of this user's at "<name>.tmp" or `name`;
// writes "<name>.tmp" as a new file and renames it over `name`.
std::expected<void, std::error_code> write_cache_file_atomically(const std::filesystem::path& dir,
                                                                 std::string_view name, std::string_view bytes);

// Compact JSON with every object's members in ascending byte order of their names,
// integers as integers and other numbers in their shortest text that reads back. Stops,
// answering false, once `out` has grown past `limit`.
bool append_sorted_compact_json(std::string& out, const boost::json::value& value,
                                std::size_t limit = std::string::npos);

struct EndedSession {
  std::string id;
  std::uint64_t ended_at_ms = 0;
};

struct EndedSessionRing {
  std::deque<EndedSession> entries;  // oldest first
  std::uint64_t low_water_ms = 0;     // only grows
};

// True when this ended session (long enough, new, ended after the mark) makes a
// refresh due; it is then remembered, displacing the oldest of a full ring.
bool admit_ended_session(EndedSessionRing& ring, std::string_view id, std::uint64_t started_at_ms,
                         std::uint64_t ended_at_ms);

}  // namespace tolv::gns_feature_flag
