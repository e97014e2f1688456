#pragma once
// What the bridge remembers between messages: the signed-in desktop user's current
// match on the platform (`MatchRecord`, also read by session telemetry) and the
// platform user of the last valid message (`PendingUserSlot`), kept five minutes so a
// desktop user who signs in soon after can still be linked to it.
//
// Both are guarded by a blocking mutex held only for a few comparisons and copies,
// never across a wait, and never together with another lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "rt/clock.hpp"
#include "session_telemetry/location_and_match.hpp"

namespace tolv::api::v1 {
class PendraMatchStateSnapshot;
}

namespace tolv::pendra_bridge {

using Instant = rt::Clock::Instant;

// How long a match lives after each new state, and a remembered user after its message.
inline constexpr std::chrono::seconds kMatchStateLifetime{300};

// Each of the 18 words the page may send, compared byte for byte.
[[nodiscard]] bool is_match_state_word(std::string_view state);
// "FINISHED", "CANCELLED", "ABORTED".
[[nodiscard]] bool is_terminal_match_state(std::string_view state);
// "SEARCHING", "SEARCH_PAUSED", "SEARCH_SLOT_SAVED".
[[nodiscard]] bool is_searching_match_state(std::string_view state);

// What the record holds while not empty.
struct MatchRecordEntry {
  std::string key;  // the desktop user's id
  std::string pendra_user_id;
  std::string traffic_session_id;
  std::string match_id;
  Instant deadline{};
  std::set<std::string, std::less<>> seen_states;
  std::uint64_t recorded_at_ms = 0;
  bool finished = false;
};

class MatchRecord final : public session_telemetry::MatchPlatformState {
 public:
  // `clock` gives the monotonic now of lookups; null: the system clocks.
  explicit MatchRecord(std::shared_ptr<const rt::Clock> clock = nullptr);

  [[nodiscard]] std::optional<std::string> current_match_id(std::string_view key, std::string_view traffic_session_id,
                                                            std::uint64_t query_ms) const override;

  // A copy of the content, for tests and benchmarks.
  [[nodiscard]] std::optional<MatchRecordEntry> snapshot() const;

 private:
  friend void update_match_record(MatchRecord& record, std::string_view key,
                                  const api::v1::PendraMatchStateSnapshot& snapshot, Instant now,
                                  std::uint64_t recorded_at_ms, std::string_view traffic_session_id);
  friend void clear_match_record(MatchRecord& record);

  std::shared_ptr<const rt::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<MatchRecordEntry> entry_;
};

// For a snapshot that passed validation, seen while `key` is signed in.
void update_match_record(MatchRecord& record, std::string_view key, const api::v1::PendraMatchStateSnapshot& snapshot,
                         Instant now, std::uint64_t recorded_at_ms, std::string_view traffic_session_id);
// The match id while the record belongs to `key`, is not finished, was made under another
// traffic session, has not run out, and was made no later than `query_ms`.
[[nodiscard]] std::optional<std::string> current_match_id(const MatchRecord& record, std::string_view key,
                                                          std::string_view traffic_session_id, std::uint64_t query_ms);
void clear_match_record(MatchRecord& record);

// An item of the observation channel: the signed-in desktop user seen playing as a
// platform user; abandoned once `expiry` has come.
struct PendraObservation {
  std::string desktop_user_id;
  std::string pendra_user_id;
  Instant expiry{};
};

class PendingUserSlot {
 public:
  struct Content {
    std::string pendra_user_id;
    Instant expiry{};
  };

  [[nodiscard]] std::optional<Content> peek() const;

 private:
  friend void remember_pendra_user(PendingUserSlot& slot, std::string_view pendra_user_id, Instant now);
  friend std::optional<PendraObservation> take_pending_pendra_user(PendingUserSlot& slot,
                                                                    std::string_view desktop_user_id, Instant now);
  mutable std::mutex mutex_;
  std::optional<Content> content_;
};

// The slot holds this user until `now` + 300 s; a later call always wins.
void remember_pendra_user(PendingUserSlot& slot, std::string_view pendra_user_id, Instant now);
// The remembered user for `desktop_user_id` while unexpired; an expired one is emptied.
// The slot keeps an unexpired user, who can be taken again.
[[nodiscard]] std::optional<PendraObservation> take_pending_pendra_user(PendingUserSlot& slot,
                                                                         std::string_view desktop_user_id, Instant now);

}  // namespace tolv::pendra_bridge
