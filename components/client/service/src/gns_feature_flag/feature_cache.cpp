/*
 * Keeps the feature-flag task's on-disk cache and its ring of ended sessions. Reads go through
 * read_file, which hands a refused file to ignore_file to be logged and moved aside, so a bad file
 * is named once and later reads find nothing. Writes go through write_cache_file_atomically, which
 * clears foreign entries from both the temporary and the target name before replacing the target.
 * Payloads are stored in the sorted compact form that append_sorted_compact_json makes, capped at
 * kMaxPayloadBytes on both the read and the write side. admit_ended_session uses the ring to
 * decide which ended sessions make a refresh due.
 */
#include "gns_feature_flag/feature_cache.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <vector>

#include "gns_feature_flag/feature_flag.hpp"
#include "gns_feature_flag/feature_rules.hpp"
#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/own_file.hpp"
#include "proto/json/json_value.hpp"
#include "proto/json/json_writer.hpp"
#include "tls/crypto_provider.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::gns_feature_flag {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// "attempt" holds one number.
constexpr std::size_t kMaxAttemptBytes = 4096;

// A file that does not decode is named once and kept aside: so it is neither named again
// at the next start nor in the next write's way.
void ignore_file(const fs::path& path, std::string_view problem) {
  // kept_as and keep_aside_error exclude each other: one is always empty, which tells whether the
  // move succeeded.
  auto kept = platform::keep_aside(path);
  TOLV_WARN(kTarget, "feature cache file ignored",
            {{"feature", kWireStatsFeature},
             {"dependency", "cache"},
             {"error", problem},
             {"kept_as", kept ? kept->string() : std::string()},
             {"keep_aside_error", kept ? std::string() : kept.error().message()}});
}

// A file that is missing or can't be read for a reason of the system reads as nothing,
// silently; one that is not a plain file of sensible size (a link, a FIFO, a folder,
// something huge) is ignored as ignore_file does.
std::optional<std::string> read_file(const fs::path& path, std::size_t cap) {
  auto bytes = platform::read_own_file(path, cap);
  if (bytes) return std::move(*bytes);
  // Only a refusal, such as a wrong file type or a size over the cap, keeps the file aside. Other
  // read errors leave it in place for the next try.
  if (bytes.error().refused()) ignore_file(path, bytes.error().display());
  return std::nullopt;
}

// The time "attempt" holds; none when it holds anything the store does not write.
std::optional<std::uint64_t> attempt_time(std::string_view text) {
  // A single leading '+' is allowed. A second one fails the digit check below, as do a space, a
  // minus sign or a newline.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Empty text, such as "" or a lone "+", is no time. Leading zeros pass, so "0001700000000001"
  // reads as 1,700,000,000,001.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t attempt = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), attempt);
  if (parsed.ec != std::errc{}) return std::nullopt;  // beyond 64 bits
  return attempt;
}

}  // namespace

fs::path feature_cache_dir(const fs::path& base, std::string_view endpoint, std::string_view environment) {
  // The newline keeps apart pairs that would otherwise join to the same text: endpoint "ab" with
  // environment "c" hashes "ab\nc", while endpoint "a" with "bc" hashes "a\nbc".
  std::string text(endpoint);
  text += '\n';
  text += environment;
  return base / tls::sha256_hex(text);
}

bool feature_refetch_due(const fs::path& dir, std::uint64_t now_ms) {
  const fs::path path = dir / "attempt";
  const auto text = read_file(path, kMaxAttemptBytes);
  // A missing or unreadable file makes a fetch due, so a first start always fetches.
  if (!text) return true;
  // Bytes that are not UTF-8 are treated like a bad time: the file is kept aside and a fetch is
  // due.
  const auto attempt = util::is_valid_utf8(*text) ? attempt_time(*text) : std::nullopt;
  if (!attempt) {
    ignore_file(path, "not a time");
    return true;
  }
  // A time in the future counts as due rather than waited for. Checking it first also keeps the
  // unsigned subtraction below from wrapping.
  if (now_ms < *attempt) return true;
  // Example: with attempt 1,700,000,000,001 and now 1,700,000,060,000, the gap is 59,999 ms, so it
  // is not due; one millisecond later it is.
  return now_ms - *attempt >= kRefetchInterval;
}

std::optional<json::value> load_cached_feature_payload(const fs::path& dir) {
  const fs::path path = dir / "payload.json";
  const auto bytes = read_file(path, kMaxPayloadBytes);
  if (!bytes) return std::nullopt;
  try {
    // Decoding allocates from the bounded storage, so a tree too big for it surfaces as bad_alloc
    // instead of growing without end.
    auto value = proto_json::decode_json_value(*bytes, bounded_payload_storage());
    if (value) return std::move(*value);
    // Text that is not exactly one JSON value, such as two objects in a row, is kept aside.
    ignore_file(path, "not one JSON value");
  } catch (const std::bad_alloc&) {
    ignore_file(path, "a JSON tree beyond the bound");
  }
  return std::nullopt;
}

std::optional<FeatureRules> load_cached_feature_rules(const fs::path& dir) {
  auto payload = load_cached_feature_payload(dir);
  if (!payload) return std::nullopt;
  // parse_feature_payload consumes the payload. On failure its error message becomes the WARN's
  // error and the file is kept aside, so a file is named once whichever check refused it.
  auto rules = parse_feature_payload(std::move(*payload));
  if (rules) return std::move(*rules);
  ignore_file(dir / "payload.json", rules.error());
  return std::nullopt;
}

std::expected<void, std::error_code> write_cache_file_atomically(const fs::path& dir, std::string_view name,
                                                                 std::string_view bytes) {
  // A nonzero error code from ensure_own_directory is passed up unchanged.
  if (auto ec = platform::ensure_own_directory(dir)) return std::unexpected(ec);
  const fs::path target = dir / name;
  fs::path temporary = target;
  // The temporary sits next to the target, e.g. "payload.json.tmp", so the replace stays within
  // one folder.
  temporary += ".tmp";
  // Whatever else took either name (a folder would block the write for good) is kept for
  // a look, and the write goes on.
  for (const fs::path& path : {temporary, target}) {
    if (auto kept = platform::keep_aside_unless_own_file(path); !kept) return std::unexpected(kept.error());
  }
  auto written = platform::replace_file_through(target, temporary, bytes);
  // Only the system error code of the replace's failure reaches the caller.
  if (!written) return std::unexpected(written.error().error.code);
  return {};
}

std::expected<void, std::error_code> store_feature_attempt(const fs::path& dir, std::uint64_t time_ms) {
  // Written as plain decimal digits, the form attempt_time reads without the '+' or leading zeros
  // it also accepts.
  return write_cache_file_atomically(dir, "attempt", std::to_string(time_ms));
}

std::expected<void, std::error_code> store_feature_payload(const fs::path& dir, std::string_view compact) {
  // Checked before the disk is touched, so a refused form leaves the existing payload in place. A
  // form of exactly kMaxPayloadBytes is written.
  if (compact.size() > kMaxPayloadBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return write_cache_file_atomically(dir, "payload.json", compact);
}

std::expected<void, std::error_code> discard_feature_payload(const fs::path& dir) {
  std::error_code ec;
  // With an error code, fs::remove reports no error for a missing file, so discarding twice
  // succeeds.
  fs::remove(dir / "payload.json", ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// Recurses through the value, writing straight into out. The limit is checked after each value is
// complete, and a child's false is passed up at once. Writing therefore stops within about one
// value past the limit, leaving out partly written. With the default limit the result is always
// true.
bool append_sorted_compact_json(std::string& out, const json::value& value, std::size_t limit) {
  switch (value.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      // Integers keep their integer kind; 18446744073709551615 goes through the uint64 branch and
      // stays integer text.
      out += std::to_string(value.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case json::kind::double_:
      // Per the tests, whole doubles keep a fraction here: 2.0 is written "2.0" and 1e15 as
      // "1000000000000000.0".
      proto_json::append_json_double(out, value.get_double());
      break;
    case json::kind::string:
      proto_json::append_json_string(out, value.get_string());
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!append_sorted_compact_json(out, item, limit)) return false;
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers to the members avoids copying keys or values and leaves the object's own
      // order untouched.
      std::vector<const json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& m : object) members.push_back(&m);
      // std::string_view compares as unsigned bytes, which is the UTF-8 names' code point order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        proto_json::append_json_string(out, m->key());
        out += ':';
        if (!append_sorted_compact_json(out, m->value(), limit)) return false;
      }
      out += '}';
      break;
    }
  }
  return out.size() <= limit;
}

bool admit_ended_session(EndedSessionRing& ring, std::string_view id, std::uint64_t started_at_ms,
                         std::uint64_t ended_at_ms) {
  // An end before the start counts as zero length, which the next check refuses.
  const std::uint64_t duration = ended_at_ms > started_at_ms ? ended_at_ms - started_at_ms : 0;
  // A session must last strictly more than kRefetchInterval: 60,000 ms is refused and 60,001
  // admitted. A start of 0 is refused whatever the end.
  if (duration <= kRefetchInterval || started_at_ms == 0) return false;
  // The trim serves only the blank check. A non-blank id is stored and compared as given, so " s1"
  // and "s1" are different sessions. Ends at or before the low-water mark are refused, which keeps
  // evicted sessions out.
  if (util::trim_white_space(id).empty() || ended_at_ms <= ring.low_water_ms) return false;
  // A linear scan over at most kEndedSessionRingSize entries refuses an id that is already
  // remembered.
  if (std::any_of(ring.entries.begin(), ring.entries.end(), [&](const EndedSession& e) { return e.id == id; })) {
    return false;
  }
  if (ring.entries.size() >= kEndedSessionRingSize) {
    // The evicted entry's end becomes the mark, so neither it nor anything ending no later can be
    // admitted again. Entries are not ordered by end: after evicting one that ended at 200,000,
    // the mark stays 200,000 when the next evicted one ended at 150,000.
    ring.low_water_ms = std::max(ring.low_water_ms, ring.entries.front().ended_at_ms);
    ring.entries.pop_front();
  }
  ring.entries.push_back({std::string(id), ended_at_ms});
  return true;
}

}  // namespace tolv::gns_feature_flag
