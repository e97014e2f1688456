#pragma once
// One automatic diagnostic upload for one finished traffic session: build its log bundle,
// ask the control plane for an upload grant, send the archive to the grant's
// object-storage URL, delete the archive and log the outcome. Every failure ends this
// upload only, with a log line; nothing is retried but the grant request after HTTP 401.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "state/sessions/active_route.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::tls {
class HttpClient;
}  // namespace tolv::tls

namespace tolv::automatic_diagnostics {

inline constexpr std::string_view kDiagnosticsTarget = "tolv_service::automatic_diagnostics";

inline constexpr std::chrono::seconds kUploadDelay{5};
// The grant request's whole-exchange limit; the upload's limit for connecting and for a
// stall (a 25 MiB body on a slow line may take longer as a whole).
inline constexpr std::chrono::seconds kDiagnosticHttpTimeout{30};

inline constexpr std::string_view kInvalidFilenameCharacters = "traffic session ID contains invalid filename characters";
inline constexpr std::string_view kFilenameTooLong = "traffic session ID is too long for a diagnostic filename";
inline constexpr std::string_view kApiSessionUnavailable = "API session unavailable";
inline constexpr std::string_view kGrantIncomplete = "diagnostic upload grant is incomplete";
inline constexpr std::string_view kInvalidUploadUrl = "invalid diagnostic upload URL";
inline constexpr std::string_view kInvalidUploadHeader = "invalid diagnostic upload header";

// The object-storage service's host name, fixed by the build (TOLV_DIAGNOSTIC_STORAGE_HOST).
[[nodiscard]] std::string_view diagnostic_storage_host();

// "post-game-<id>.zip" for a trimmed traffic session id of ASCII letters, digits, "-" and
// "_", at most 200 bytes long; else the refusal's text.
[[nodiscard]] std::expected<std::string, std::string> diagnostic_archive_name(std::string_view id);

// The base URL without trailing "/", then "/", with "v1/diagnostic-bundles" resolved
// against it (a base path stays); else "diagnostic upload URL: " and the parser's reason.
[[nodiscard]] std::expected<std::string, std::string> diagnostic_bundles_url(std::string_view base_url);

// An absolute https URL without user information whose host is `storage_host` or a
// sub-domain of it (compared byte for byte after lower-casing); else kInvalidUploadUrl.
[[nodiscard]] std::expected<void, std::string> validate_diagnostic_upload_url(std::string_view upload_url,
                                                                              std::string_view storage_host);

// The whole upload, after a 5 s delay on the state's clock. Logs its outcome and returns
// nothing. May be abandoned at any await: the archive's folder goes with it.
boost::asio::awaitable<void> upload_diagnostic_bundle(state::TrafficSessionSnapshotRef session,
                                                      std::filesystem::path log_dir,
                                                      std::shared_ptr<state::ClientCoreState> state,
                                                      std::shared_ptr<const tls::HttpClient> client,
                                                      rt::CancellationToken cancel, std::string storage_host);

}  // namespace tolv::automatic_diagnostics
