/*
 * Table-driven tests of the endpoint parser. Each good input must parse, format to an expected
 * canonical text, and parse back to an equal endpoint. Each bad input must fail with a given error
 * kind and payload. Further tests pin the message and debug texts, and check the address carried
 * by TCP endpoints, including its loopback test.
 */
#include "grpc/local_control_endpoint.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tolv::grpc {
namespace {

using Kind = LocalControlEndpointError::Kind;

struct GoodCase {
  std::string input;
  std::string text_form;
};

class ParsesEndpoint : public ::testing::TestWithParam<GoodCase> {};

// Round-trips through the formatter, so the canonical text must itself parse to the same value.
TEST_P(ParsesEndpoint, GivesTextFormThatParsesBackToTheSameEndpoint) {
  const auto& c = GetParam();
  auto parsed = parse_local_control_endpoint(c.input);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const std::string text = format_local_control_endpoint(*parsed);
  EXPECT_EQ(text, c.text_form);
  auto again = parse_local_control_endpoint(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsesEndpoint,
    ::testing::Values(
        GoodCase{"tcp://127.0.0.1:50051", "tcp://127.0.0.1:50051"},
        GoodCase{"  tcp://127.0.0.1:50051 \n", "tcp://127.0.0.1:50051"},
        GoodCase{"\u3000\u00a0tcp://127.0.0.1:50051\u2029", "tcp://127.0.0.1:50051"},
        GoodCase{"127.0.0.1:50051", "tcp://127.0.0.1:50051"},
        GoodCase{"http://127.0.0.1:50051", "tcp://127.0.0.1:50051"},
        GoodCase{"tcp://[::1]:50051", "tcp://[::1]:50051"},
        GoodCase{"tcp://[0:0:0:0:0:0:0:1]:7", "tcp://[::1]:7"},
        GoodCase{"tcp://[2001:DB8:0:0:1:0:0:1]:80", "tcp://[2001:db8::1:0:0:1]:80"},
        GoodCase{"tcp://[::ffff:127.0.0.1]:80", "tcp://[::ffff:127.0.0.1]:80"},
        GoodCase{"tcp://[fe80::1%3]:80", "tcp://[fe80::1%3]:80"},
        GoodCase{"tcp://[1:2:3:4:5:6:7::]:1", "tcp://[1:2:3:4:5:6:7:0]:1"},
        GoodCase{"tcp://0.0.0.0:50051", "tcp://0.0.0.0:50051"},
        GoodCase{"tcp://192.168.1.2:50051", "tcp://192.168.1.2:50051"},
        GoodCase{"tcp://127.0.0.1:0", "tcp://127.0.0.1:0"},
        GoodCase{"tcp://127.0.0.1:065535", "tcp://127.0.0.1:65535"},
        GoodCase{"npipe://ctl", "npipe://ctl"},
        GoodCase{"npipe://TOLV.Core_v1-x", "npipe://TOLV.Core_v1-x"},
        GoodCase{"npipe://" + std::string(200, 'a'), "npipe://" + std::string(200, 'a')},
        GoodCase{"unix:///tmp/ctl.sock", "unix:///tmp/ctl.sock"},
        GoodCase{"unix:///" + std::string(102, 'p'), "unix:///" + std::string(102, 'p')}));

struct BadCase {
  std::string input;
  Kind kind;
  std::string payload;
};

class RefusesEndpoint : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusesEndpoint, WithKindAndPayload) {
  const auto& c = GetParam();
  auto parsed = parse_local_control_endpoint(c.input);
  // The streamed text dereferences `parsed` and is built only when the assertion fails, that is,
  // when a value is present.
  ASSERT_FALSE(parsed.has_value()) << format_local_control_endpoint(*parsed);
  EXPECT_EQ(parsed.error().kind, c.kind);
  EXPECT_EQ(parsed.error().payload, c.payload);
}

// The cases cover an unbracketed IPv6 address, a missing or too-large port, host names, an IPv4
// part with a leading zero, a signed port, and a "::" that would make more than eight groups. They
// also show that schemes are case-sensitive and that the unsupported-scheme payload is the trimmed
// text. The length limits are exceeded by one, and a path holds an embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusesEndpoint,
    ::testing::Values(
        BadCase{"", Kind::kEmpty, ""}, BadCase{" \t \t", Kind::kEmpty, ""},
        BadCase{"tcp://::1:50051", Kind::kInvalidTcp, "::1:50051"},
        BadCase{"tcp://127.0.0.1", Kind::kInvalidTcp, "127.0.0.1"},
        BadCase{"tcp://127.0.0.1:65536", Kind::kInvalidTcp, "127.0.0.1:65536"},
        BadCase{"tcp://localhost:50051", Kind::kInvalidTcp, "localhost:50051"},
        BadCase{"tcp://127.0.0.01:1", Kind::kInvalidTcp, "127.0.0.01:1"},
        BadCase{"tcp://256.0.0.1:1", Kind::kInvalidTcp, "256.0.0.1:1"},
        BadCase{"tcp://127.0.0.1:+1", Kind::kInvalidTcp, "127.0.0.1:+1"},
        BadCase{"tcp://[1:2:3:4:5:6:7::8]:1", Kind::kInvalidTcp, "[1:2:3:4:5:6:7::8]:1"},
        BadCase{"tcp://[1.2.3.4::]:1", Kind::kInvalidTcp, "[1.2.3.4::]:1"},
        BadCase{"tcp://[::1]", Kind::kInvalidTcp, "[::1]"},
        BadCase{"localhost:50051", Kind::kInvalidTcp, "localhost:50051"},
        BadCase{"tcp://", Kind::kInvalidTcp, ""}, BadCase{"abc", Kind::kInvalidTcp, "abc"},
        BadCase{"TCP://127.0.0.1:50051", Kind::kUnsupportedScheme, "TCP://127.0.0.1:50051"},
        BadCase{" https://127.0.0.1:50051 ", Kind::kUnsupportedScheme, "https://127.0.0.1:50051"},
        BadCase{"://", Kind::kUnsupportedScheme, "://"},
        BadCase{"npipe://", Kind::kInvalidNamedPipe, ""},
        BadCase{"npipe://" + std::string(201, 'a'), Kind::kInvalidNamedPipe, std::string(201, 'a')},
        BadCase{"npipe://a b", Kind::kInvalidNamedPipe, "a b"},
        BadCase{"npipe://a\\b", Kind::kInvalidNamedPipe, "a\\b"},
        BadCase{"npipe:///x", Kind::kInvalidNamedPipe, "/x"},
        BadCase{"npipe://caf\u00e9", Kind::kInvalidNamedPipe, "caf\u00e9"},
        BadCase{"unix://ctl.sock", Kind::kInvalidUnixSocket, "ctl.sock"},
        BadCase{"unix://", Kind::kInvalidUnixSocket, ""},
        BadCase{"unix:///" + std::string(103, 'p'), Kind::kInvalidUnixSocket, "/" + std::string(103, 'p')},
        BadCase{std::string("unix:///a\0b", 11), Kind::kInvalidUnixSocket, std::string("/a\0b", 4)}));

// "a\"b" has no "://", so it is parsed as a bare TCP address. The debug form escapes the quote
// inside the quoted payload.
TEST(LocalControlEndpointError, MessagesAndDebugForms) {
  EXPECT_EQ(parse_local_control_endpoint("  ").error().message(),
            "local control endpoint must not be empty");
  EXPECT_EQ(parse_local_control_endpoint("tcp://").error().message(),
            "invalid TCP local control endpoint: ");
  EXPECT_EQ(parse_local_control_endpoint("npipe://a/b").error().message(),
            "invalid Windows named-pipe local control endpoint: a/b");
  EXPECT_EQ(parse_local_control_endpoint("unix://x").error().message(),
            "invalid Unix-socket local control endpoint: x");
  EXPECT_EQ(parse_local_control_endpoint("ws://x").error().message(),
            "unsupported local control endpoint scheme: ws://x");

  EXPECT_EQ(parse_local_control_endpoint("").error().debug(), "Empty");
  EXPECT_EQ(parse_local_control_endpoint("a\"b").error().debug(), "InvalidTcp(\"a\\\"b\")");
}

TEST(LocalControlEndpoint, TcpPayloadCarriesTheAddress) {
  auto v4 = parse_local_control_endpoint("tcp://127.0.0.1:50051");
  ASSERT_TRUE(v4 && v4->tcp());
  EXPECT_EQ(v4->tcp()->address, util::SocketAddress::v4({127, 0, 0, 1}, 50051));
  EXPECT_TRUE(v4->tcp()->address.is_loopback_excluding_v4_mapped());

  auto v6 = parse_local_control_endpoint("tcp://[::1]:50051");
  ASSERT_TRUE(v6 && v6->tcp());
  EXPECT_FALSE(v6->tcp()->address.is_v4());
  EXPECT_TRUE(v6->tcp()->address.is_loopback_excluding_v4_mapped());

  auto mapped = parse_local_control_endpoint("tcp://[::ffff:127.0.0.1]:50051");
  ASSERT_TRUE(mapped && mapped->tcp());
  EXPECT_FALSE(mapped->tcp()->address.is_loopback_excluding_v4_mapped());

  auto pipe = parse_local_control_endpoint("npipe://ctl");
  ASSERT_TRUE(pipe && pipe->named_pipe());
  EXPECT_EQ(pipe->named_pipe()->name, "ctl");
}

}  // namespace
}  // namespace tolv::grpc
