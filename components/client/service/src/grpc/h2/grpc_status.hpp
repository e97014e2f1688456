#pragma once
// gRPC statuses and the header fields that carry them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::grpc::h2 {

// Header or trailer fields in order; names are lower-case, a name may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

enum class StatusCode : std::uint8_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::kUnknown;
  std::string message;  // UTF-8, may be empty
  std::string details;  // binary; sent as "grpc-status-details-bin" when not empty
  Metadata metadata;

  Status() = default;
  Status(StatusCode c, std::string m) : code(c), message(std::move(m)) {}

  friend bool operator==(const Status&, const Status&) = default;
};

// The trailer fields of a call that ends with `status`: its metadata less the reserved
// names, "grpc-status", and "grpc-message" (percent-encoded) and "grpc-status-details-bin"
// when not empty. Status 0 with nothing else gives just "grpc-status" "0".
Metadata status_fields(const Status& status);

// The head of a trailers-only answer: "content-type" "application/grpc" followed by the
// fields of status_fields().
Metadata trailers_only_fields(const Status& status);

// Names that an answer's own metadata may not set: te, content-type, grpc-message,
// grpc-message-type, grpc-status.
bool is_reserved_header(std::string_view name);

// Percent-encoding of "grpc-message": bytes 0x00-0x1F, 0x7F-0xFF, blank, '"', '`', '#',
// '%', '<', '>', '?', '{' and '}' become "%XX" (upper-case hex).
std::string percent_encode_message(std::string_view message);

// Standard base64 without padding.
std::string base64_unpadded(std::string_view bytes);

inline constexpr std::string_view kGrpcContentType = "application/grpc";

}  // namespace tolv::grpc::h2
