#pragma once
// The events of a forwarding decision's overlay side, as the destination route store
// writes them (target tolv_service::destination_route_store).

#include <cstdint>
#include <optional>
#include <string_view>

#include "routing/route_fallback.hpp"
#include "util/socket_address.hpp"

namespace tolv::destination_route_store {

inline constexpr std::string_view kTarget = "tolv_service::destination_route_store";

// Where a resolved overlay candidate came from.
enum class BundleCandidateSource : std::uint8_t { LocalInventory = 0, VexorExactResponse = 1 };
std::string_view bundle_candidate_source_name(BundleCandidateSource source);

// ---- events -----------------------------------------------------------------------

void log_bundle_candidate_filtered(const util::SocketAddress& destination, std::uint64_t bundle_count,
                                   std::uint64_t route_count);
void log_bundle_candidate_resolved(const util::SocketAddress& destination, BundleCandidateSource source,
                                   std::uint64_t bundle_count, std::uint64_t route_count,
                                   std::uint64_t vexor_request_elapsed_ms);
void log_bundle_candidate_unavailable(const util::SocketAddress& destination, routing::FallbackClass fallback_class,
                                      std::uint32_t reason, std::string_view client_request_id,
                                      std::uint64_t vexor_request_elapsed_ms);
// The form with `first_mile_generation` when the refusal was kept, else the one above.
void log_bundle_unavailable_for_generation(const util::SocketAddress& destination,
                                           routing::FallbackClass fallback_class, std::uint32_t reason,
                                           std::string_view client_request_id,
                                           std::optional<std::uint64_t> first_mile_generation,
                                           std::uint64_t vexor_request_elapsed_ms);
void log_bundle_candidate_suppressed(const util::SocketAddress& destination, routing::FallbackClass fallback_class,
                                     std::uint32_t reason, std::uint64_t first_mile_generation);

}  // namespace tolv::destination_route_store
