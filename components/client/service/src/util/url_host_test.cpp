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
      {"http://127.0.0.1.example.com/api", false, true},
      {"http://127.0.0.1.5:80", false, true},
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

TEST(UrlHost, DisplayedUrlShowsNoCredential) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://user:secret@api.example.com:8443/v1?token=secret#secret", "https://api.example.com:8443/v1"},
      {"http://user:secret@127.0.0.1:9/v1/routing/by-valve-sdr", "http://127.0.0.1:9/v1/routing/by-valve-sdr"},
      {"http://user:secret@[::1]:9", "http://[::1]:9"},
      {"https://a@b:secret@host/p", "https://host/p"},
      {"https://secret@host", "https://host"},
      {"https://api.example.com/a@b", "https://api.example.com/a@b"},
      {"https://api.example.com/base/", "https://api.example.com/base/"},
      // Spellings a URL parser takes for the same authority.
      {"  http://user:secret@host/x \n", "http://host/x"},
      {"http://us\ter:sec\nret@host", "http://host"},
      {"HTTP:user:secret@host/x", "HTTP:host/x"},
      {"http:\\\\user:secret@host\\x", "http:\\\\host\\x"},
      {"http:///user:secret@host", "http:///host"},
      {"foo://user:sec\\ret@host/x", "foo://host/x"},
      // Not a URL at all: whatever sits before an "@" still goes.
      {"user:secret@host", "user:host"},
      {"secret@host/x", "host/x"},
      {"tolv-api", "tolv-api"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_display(c.url), c.shown);
  }
}

// The base's own path, query and fragment give way to the absolute path; its scheme,
// host and port stay as written.
TEST(UrlHost, UrlWithPathKeepsTheBasesOriginAlone) {
  struct Case {
    std::string_view base;
    std::string_view path;
    std::string_view result;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://api.test", "/v1/x:batch", "https://api.test/v1/x:batch", true},
      {"https://API.test:8443/prefix/v2?x=1", "/v1/x", "https://API.test:8443/v1/x", true},
      {"http://[::1]:9/", "/v1/x?y=2", "http://[::1]:9/v1/x?y=2", true},
      {"https://api.test/a", "/v1/a/../b", "https://api.test/v1/b", true},
      {"mailto:a@api.test", "/v1/x", "base URL has no host", false},
      {"https://", "/v1/x", "base URL has no host", false},
  };
  for (const Case& c : cases) {
    const auto url = url_with_path(c.base, c.path);
    ASSERT_EQ(url.has_value(), c.ok) << c.base;
    EXPECT_EQ(c.ok ? *url : url.error(), c.result) << c.base;
  }
  EXPECT_FALSE(url_with_path("https://api.test/[", "/v1/x"));
  EXPECT_FALSE(url_with_path("https://api.test", "/v1/%"));
}

}  // namespace
}  // namespace tolv::util
