#include "util/url_host.hpp"

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(UrlHost, LoopbackAndPlainHttpOffHost) {
  struct Case {
    std::string_view url;
    bool loopback;
    bool plain_http_off_host;
  };
  const Case cases[] = {
      {"http://localhost:8080", true, false},
      {"http://LocalHost/api", true, false},
      {"http://127.0.0.1:1", true, false},
      {"http://127.254.3.9", true, false},
      {"http://[::1]:9000/x", true, false},
      {"HTTP://[0:0:0:0:0:0:0:1]", true, false},
      {"http://128.0.0.1", false, true},
      {"http://localhost.example.com", false, true},
      {"http://api.example.com", false, true},
      {"http://user:pw@127.0.0.1", true, false},
      {"http://[::2]", false, true},
      {"http://exa mple.com", false, true},  // does not parse: refused as well
      {"https://api.example.com", false, false},
      {"https://localhost", true, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_host(c.url), c.loopback) << c.url;
    EXPECT_EQ(is_plain_http_off_host(c.url), c.plain_http_off_host) << c.url;
  }
}

TEST(UrlHost, UserInformationLeftOut) {
  EXPECT_EQ(url_without_userinfo("https://user:secret@api.example.com:8443/v1?x=@"),
            "https://api.example.com:8443/v1?x=@");
  EXPECT_EQ(url_without_userinfo("https://a@b@host/p"), "https://host/p");
  EXPECT_EQ(url_without_userinfo("https://api.example.com/a@b"), "https://api.example.com/a@b");
  EXPECT_EQ(url_without_userinfo("tolv-api"), "tolv-api");
}

TEST(UrlOrigin, KeepsSchemeHostAndPortOnly) {
  EXPECT_EQ(url_origin("https://user:secret@api.example.com:8443/v1?token=x#frag"), "https://api.example.com:8443");
  EXPECT_EQ(url_origin("http://127.0.0.1:9/"), "http://127.0.0.1:9");
  EXPECT_EQ(url_origin("https://a@b@host?q=@"), "https://host");
  EXPECT_EQ(url_origin("no scheme at all"), "<unparsable>");
}

}  // namespace
}  // namespace tolv::util
