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

TEST(CheckUrl, GivesTheSerializedParts) {
  struct Case {
    std::string_view input;
    std::string_view host;
    std::optional<std::uint16_t> port;
    std::string_view username;
    std::string_view password;
    std::string_view path;
    std::vector<std::string> segments;
    bool has_query;
    bool has_fragment;
  };
  const Case cases[] = {
      {"https://Pendra.Example/", "pendra.example", {}, "", "", "/", {""}, false, false},
      {"https://pendra.example:443", "pendra.example", {}, "", "", "/", {""}, false, false},
      {"https://pendra.example:8443/x", "pendra.example", 8443, "", "", "/x", {"x"}, false, false},
      {"http://u:p@127.1:80/a/./b/../c?", "127.0.0.1", {}, "u", "p", "/a/c", {"a", "c"}, true, false},
      {"http://0x7f.0.0.1/api/features/k#", "127.0.0.1", {}, "", "", "/api/features/k", {"api", "features", "k"},
       false, true},
      {"http://[0:0::1]:8080/api/features/", "[::1]", 8080, "", "", "/api/features/", {"api", "features", ""},
       false, false},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", {}, "", "", "/", {""}, false, false},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", {}, "", "", "/", {""}, false, false},
      {"http://h/a/..", "h", {}, "", "", "/", {""}, false, false},
      {"http://h\\a\\%2E%2e\\b?q#f", "h", {}, "", "", "/b", {"b"}, true, true},
      {"https://u@h", "h", {}, "u", "", "/", {""}, false, false},
      {"mailto:someone@example.com?x", "", {}, "", "", "someone@example.com", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto facts = check_url(c.input);
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_EQ(facts->host, c.host);
    EXPECT_EQ(facts->port, c.port);
    EXPECT_EQ(facts->username, c.username);
    EXPECT_EQ(facts->password, c.password);
    EXPECT_EQ(facts->path, c.path);
    EXPECT_EQ(facts->path_segments, c.segments);
    EXPECT_EQ(facts->has_query, c.has_query);
    EXPECT_EQ(facts->has_fragment, c.has_fragment);
  }
  const auto parts = check_url("https://h/p?a=1#frag").value();
  EXPECT_EQ(parts.query, "a=1");
  EXPECT_EQ(parts.fragment, "frag");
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
