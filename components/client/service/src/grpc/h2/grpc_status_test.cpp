/*
 * Checks the status encoders against fixed expectations: the percent-encoding of grpc-message,
 * unpadded base64, which metadata status_fields keeps and in what order, and that a trailers-only
 * head starts with the gRPC content-type.
 */
#include "grpc/h2/grpc_status.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tolv::grpc::h2 {
namespace {

TEST(PercentEncodeMessage, EscapesControlsNonAsciiAndTheListedPunctuation) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each case pairs an input with its exact encoding. The NUL case needs the length constructor,
  // since a C string would end at the NUL.
  const Case cases[] = {
      {"loss mitigation delay must be between 0 and 30 ms",
       "loss%20mitigation%20delay%20must%20be%20between%200%20and%2030%20ms"},
      {"a\"b`c#d%e<f>g?h{i}j", "a%22b%60c%23d%25e%3Cf%3Eg%3Fh%7Bi%7Dj"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"gr\xc3\xbc\xc3\x9f", "gr%C3%BC%C3%9F"},
      // Everything else printable stays as it is.
      {"Content is compressed with `gzip` which isn't supported",
       "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported"},
      {"a-z_A.Z~0:9/;=&@!$'()*+,[]\\^|", "a-z_A.Z~0:9/;=&@!$'()*+,[]\\^|"},
  };
  // The input is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(percent_encode_message(c.in), c.out) << c.in;
}

TEST(Base64Unpadded, LeavesThePaddingOut) {
  EXPECT_EQ(base64_unpadded(""), "");
  // Inputs of 0 to 4 bytes run both leftover branches, alone and after a full group.
  EXPECT_EQ(base64_unpadded("f"), "Zg");
  EXPECT_EQ(base64_unpadded("fo"), "Zm8");
  EXPECT_EQ(base64_unpadded("foo"), "Zm9v");
  EXPECT_EQ(base64_unpadded("foob"), "Zm9vYg");
  // High-bit bytes check that characters are read as unsigned: FF FE 00 gives "//4A".
  EXPECT_EQ(base64_unpadded(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(StatusFields, CarryCodeAndOnlyNonEmptyTextAndDetails) {
  // Code 0 with no message and no details yields grpc-status alone.
  EXPECT_EQ(status_fields(Status(StatusCode::kOk, "")), (Metadata{{"grpc-status", "0"}}));

  Status status(StatusCode::kUnimplemented, "Content is compressed with `gzip` which isn't supported");
  // Every reserved name appears here once and must vanish. grpc-accept-encoding and x-kept must
  // keep their order ahead of the computed fields.
  status.metadata = {{"grpc-accept-encoding", "identity"},
                     {"content-type", "text/plain"},
                     {"grpc-status", "99"},
                     {"grpc-message", "x"},
                     {"grpc-message-type", "x"},
                     {"te", "trailers"},
                     {"x-kept", "1"}};
  // Two detail bytes check the unpadded base64 path: "fo" gives "Zm8".
  status.details = "fo";
  EXPECT_EQ(status_fields(status),
            (Metadata{{"grpc-accept-encoding", "identity"},
                      {"x-kept", "1"},
                      {"grpc-status", "12"},
                      {"grpc-message",
                       "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported"},
                      {"grpc-status-details-bin", "Zm8"}}));
}

TEST(TrailersOnlyFields, StartWithTheGrpcContentType) {
  // No metadata or details here, so the head is content-type, then grpc-status 5 and the encoded
  // message.
  EXPECT_EQ(trailers_only_fields(Status(StatusCode::kNotFound, "measurement job not found")),
            (Metadata{{"content-type", "application/grpc"},
                      {"grpc-status", "5"},
                      {"grpc-message", "measurement%20job%20not%20found"}}));
}

}  // namespace
}  // namespace tolv::grpc::h2
