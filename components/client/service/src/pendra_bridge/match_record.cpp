/*
 * Classifies the match-state words by a linear search of one table and holds the two mutex-guarded
 * stores the bridge writes on each valid message. update_match_record keeps at most one entry: a
 * snapshot with a match id creates or replaces it and may extend its deadline, while one without a
 * match id can only empty or finish it. current_match_id reads that entry under the same mutex,
 * using the record's own clock. The pending-user slot keeps only the latest platform user and its
 * expiry.
 */
#include "pendra_bridge/match_record.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "state/clock.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::pendra_bridge {
namespace {

enum class StateClass : std::uint8_t { Other, Terminal, Searching };

struct StateWord {
  std::string_view word;
  StateClass kind;
};

// By length, the order in which they are tried.
constexpr std::array<StateWord, 18> kStateWords{{
    {"READY", StateClass::Other},
    {"VOTING", StateClass::Other},
    {"PAUSED", StateClass::Other},
    {"ONGOING", StateClass::Other},
    {"ABORTED", StateClass::Terminal},
    {"ACCEPTED", StateClass::Other},
    {"FINISHED", StateClass::Terminal},
    {"SEARCHING", StateClass::Searching},
    {"SCHEDULED", StateClass::Other},
    {"CANCELLED", StateClass::Terminal},
    {"MATCH_FOUND", StateClass::Other},
    {"CONFIGURING", StateClass::Other},
    {"CAPTAIN_PICK", StateClass::Other},
    {"SUBSTITUTION", StateClass::Other},
    {"SEARCH_PAUSED", StateClass::Searching},
    {"MANUAL_RESULT", StateClass::Other},
    {"SERVER_ASSIGNED", StateClass::Other},
    {"SEARCH_SLOT_SAVED", StateClass::Searching},
}};

const StateWord* find_state(std::string_view state) {
  const auto* found = std::find_if(kStateWords.begin(), kStateWords.end(),
                                   [state](const StateWord& w) { return w.word == state; });
  // A miss returns end(), which is turned into null so that callers test a single pointer.
  return found == kStateWords.end() ? nullptr : found;
}

bool has_class(std::string_view state, StateClass kind) {
  const StateWord* found = find_state(state);
  return found != nullptr && found->kind == kind;
}

}  // namespace

bool is_match_state_word(std::string_view state) { return find_state(state) != nullptr; }
bool is_terminal_match_state(std::string_view state) { return has_class(state, StateClass::Terminal); }
bool is_searching_match_state(std::string_view state) { return has_class(state, StateClass::Searching); }

// A null argument is replaced by the system clock, so clock_ is non-null after construction.
MatchRecord::MatchRecord(std::shared_ptr<const rt::Clock> clock)
    : clock_(clock ? std::move(clock) : state::system_state_clock()) {}

std::optional<std::string> MatchRecord::current_match_id(std::string_view key, std::string_view traffic_session_id,
                                                         std::uint64_t query_ms) const {
  // The clock is read before the lock is taken, so the call to now() never runs under the mutex.
  const Instant now = clock_->now();
  std::lock_guard lock(mutex_);
  // Example: an entry for u1 made under S1 at 5000 ms gives nothing when queried with S1, gives
  // nothing for query_ms 4999, and gives the match id for S2 at 5000. Exactly at the deadline, now
  // >= deadline already hides it.
  if (!entry_ || entry_->key != key || entry_->finished || entry_->traffic_session_id == traffic_session_id ||
      now >= entry_->deadline || query_ms < entry_->recorded_at_ms) {
    return std::nullopt;
  }
  return entry_->match_id;
}

std::optional<MatchRecordEntry> MatchRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void update_match_record(MatchRecord& record, std::string_view key, const api::v1::PendraMatchStateSnapshot& snapshot,
                         Instant now, std::uint64_t recorded_at_ms, std::string_view traffic_session_id) {
  const std::string& state = snapshot.state();
  const bool terminal = is_terminal_match_state(state);
  std::lock_guard lock(record.mutex_);
  auto& entry = record.entry_;
  if (!snapshot.has_match_id()) {
    if (!entry) return;
    // Without a match id: another key, another platform user or a searching state empties the
    // entry. A terminal state of the same user finishes it. Any other state leaves the deadline
    // and seen states untouched.
    if (entry->key != key || entry->pendra_user_id != snapshot.user_id() || is_searching_match_state(state)) {
      entry.reset();
    } else if (terminal) {
      entry->finished = true;
    }
    return;
  }
  // A different key, platform user or match id starts a new entry whose deadline is now. The
  // traffic session and recorded_at_ms come from this call; later states of the same match keep
  // the first values.
  if (!entry || entry->key != key || entry->pendra_user_id != snapshot.user_id() ||
      entry->match_id != snapshot.match_id()) {
    entry.emplace(MatchRecordEntry{.key = std::string(key),
                                   .pendra_user_id = snapshot.user_id(),
                                   .traffic_session_id = std::string(traffic_session_id),
                                   .match_id = snapshot.match_id(),
                                   .deadline = now,
                                   .seen_states = {},
                                   .recorded_at_ms = recorded_at_ms,
                                   .finished = false});
  }
  // The entry is finished before its state is inserted, so a terminal state never moves the
  // deadline. If the first state is terminal, the deadline stays at now.
  if (terminal) entry->finished = true;
  const bool first_time = entry->seen_states.insert(state).second;
  // Only a state new to this entry extends the deadline. Example: MATCH_FOUND at 0 gives 300,
  // CONFIGURING at 100 gives 400, ONGOING at 250 gives 550, and ONGOING again at 500 leaves 550.
  if (first_time && !entry->finished) entry->deadline = now + kMatchStateLifetime;
}

std::optional<std::string> current_match_id(const MatchRecord& record, std::string_view key,
                                            std::string_view traffic_session_id, std::uint64_t query_ms) {
  return record.current_match_id(key, traffic_session_id, query_ms);
}

void clear_match_record(MatchRecord& record) {
  std::lock_guard lock(record.mutex_);
  record.entry_.reset();
}

std::optional<PendingUserSlot::Content> PendingUserSlot::peek() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void remember_pendra_user(PendingUserSlot& slot, std::string_view pendra_user_id, Instant now) {
  const Instant expiry = now + kMatchStateLifetime;
  std::lock_guard lock(slot.mutex_);
  // Any earlier user is overwritten, whether it has expired or not.
  slot.content_.emplace(PendingUserSlot::Content{std::string(pendra_user_id), expiry});
}

std::optional<PendraObservation> take_pending_pendra_user(PendingUserSlot& slot, std::string_view desktop_user_id,
                                                           Instant now) {
  std::lock_guard lock(slot.mutex_);
  // Expiry is inclusive: an entry whose expiry equals now is emptied.
  if (slot.content_ && slot.content_->expiry <= now) slot.content_.reset();
  // An empty desktop id returns nothing but keeps the slot's content.
  if (!slot.content_ || desktop_user_id.empty()) return std::nullopt;
  // The slot is not emptied, and the observation carries the expiry set when the user was
  // remembered, not one counted from now.
  return PendraObservation{std::string(desktop_user_id), slot.content_->pendra_user_id, slot.content_->expiry};
}

}  // namespace tolv::pendra_bridge
