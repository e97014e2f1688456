#include "util/url_check.hpp"

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(CheckUrl, ParsesLikeTheUrlStandard) {
  struct Case {
    std::string_view input;
    std::string_view scheme;
    bool has_host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api", "http", true},
      {"HTTPS://Example.COM", "https", true},
      {"  http://host\t/x  ", "http", true},
      {"http:host", "http", true},  // special schemes ignore missing slashes
      {"http://user:pass@host:1", "http", true},
      {"http://[::1]:80", "http", true},
      {"http://1.2.3.4", "http", true},
      {"http://0x7f.1", "http", true},
      {"ftp://example.com", "ftp", true},
      {"mailto:someone@example.com", "mailto", false},
      {"localhost:8080", "localhost", false},
      {"file:///tmp/x", "file", false},
      {"foo://bar", "foo", true},
  };
  for (const auto& c : cases) {
    auto facts = check_url(c.input);
    ASSERT_TRUE(facts.has_value()) << c.input << ": " << facts.error();
    EXPECT_EQ(facts->scheme, c.scheme) << c.input;
    EXPECT_EQ(facts->has_host, c.has_host) << c.input;
  }
}

TEST(CheckUrl, Failures) {
  struct Case {
    std::string_view input;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"example.com/api", "relative URL without a base"},
      {"/api", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://:443", "empty host"},
      {"http://user@", "empty host"},
      {"http://host:99999", "invalid port number"},
      {"http://host:8o", "invalid port number"},
      {"http://256.1.1.1", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3]", "invalid IPv6 address"},
      {"http://exa mple.com", "invalid domain character"},
      {"http://exa%25mple.com", "invalid domain character"},
      {"http://%ff", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto facts = check_url(c.input);
    ASSERT_FALSE(facts.has_value()) << c.input;
    EXPECT_EQ(facts.error(), c.reason) << c.input;
  }
}

}  // namespace
}  // namespace tolv::util
