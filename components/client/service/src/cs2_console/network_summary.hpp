#pragma once

// The game's networking summary of one ended traffic session, out of the tail of its
// console log: a "[Client] Source2 engine networking summary." block stamped at most 60
// seconds before the session's end, joined with the connection section that follows
// it, whose connection line names the session's server. Console stamps carry no year
// and are local time: the session end's local year is tried, then the year before.
//
//   auto summary = extract_network_summary(tail_text, session);   // lines, stamps removed
//
// Pure apart from reading the machine's local time zone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cs2_console/ended_session.hpp"

namespace tolv::cs2_console {

inline constexpr std::int64_t kSummaryWindowSeconds = 60;
inline constexpr std::size_t kSummaryBlockLimit = 65536;

[[nodiscard]] std::optional<std::string> extract_network_summary(std::string_view text,
                                                                 const EndedTrafficSession& session);

// Whether the block's first connection line names the session's server right after its
// first "@".
[[nodiscard]] bool summary_matches_session(std::string_view block, const EndedTrafficSession& session);

// Whether the stamp "MM/DD HH:MM:SS" (local time) lies 0 to 60 seconds before the end.
// A local time that a daylight-saving change skips or repeats never matches.
[[nodiscard]] bool stamp_within_window(std::string_view stamp, std::uint64_t ended_at_ms);

}  // namespace tolv::cs2_console
