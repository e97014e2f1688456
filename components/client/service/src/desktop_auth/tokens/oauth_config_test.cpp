#include "desktop_auth/tokens/oauth_config.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <ostream>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop_auth/tokens/oauth_messages.hpp"
#include "util/ascii.hpp"
#include "util/url_check.hpp"
#include "util/url_host.hpp"

namespace tolv::desktop_auth {
namespace {

DesktopOAuthConfig good_input() {
  return DesktopOAuthConfig{.client_id = " client ",
                            .issuer_url = " https://issuer.test/tenant/ ",
                            .redirect_uri = " app://callback ",
                            .scopes = " openid email ",
                            .api_base_url = " https://api.test/// "};
}

TEST(ValidateDesktopOAuthConfig, TrimsAndDropsTheApiBaseUrlsTrailingSlashes) {
  const auto config = validate_desktop_oauth_config(good_input());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, (PersistedAuthConfig{.client_id = "client",
                                          .issuer_url = "https://issuer.test/tenant/",
                                          .redirect_uri = "app://callback",
                                          .scopes = "openid email",
                                          .api_base_url = "https://api.test"}));
}

TEST(ValidateDesktopOAuthConfig, AnswersTheFirstFailureInFieldOrder) {
  struct Case {
    void (*change)(DesktopOAuthConfig&);
    const char* result;  // the error, or the issuer_url / api_base_url accepted
  };
  const Case cases[] = {
      {[](DesktopOAuthConfig& c) { c.redirect_uri = "  "; }, "https://issuer.test/tenant/"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://127.0.0.1:8080"; }, "http://127.0.0.1:8080"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "HTTP://LocalHost/x"; }, "HTTP://LocalHost/x"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://[::1]:1/"; }, "http://[::1]:1/"},
      {[](DesktopOAuthConfig& c) {
         c.client_id = "\t";
         c.issuer_url = "ftp://x";
       },
       "client_id must not be empty"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = " "; }, "issuer_url must not be empty"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "ftp://issuer.test"; }, "issuer_url must be an http(s) URL"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "mailto:someone@issuer.test"; }, "issuer_url must be an http(s) URL"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://"; }, "issuer_url: empty host"},
      // No host as written, whatever the parser makes of the slashes.
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https:////issu/t"; }, "issuer_url must be an http(s) URL"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https:issuer.test/t"; }, "issuer_url must be an http(s) URL"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https:\\\\issuer.test\\t"; }, "issuer_url must be an http(s) URL"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "issuer.test/oauth"; }, "issuer_url: relative URL without a base"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test:99999"; }, "issuer_url: invalid port number"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://issuer.test"; },
       "issuer_url must use https unless the host is loopback"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://127.0.0.1.issuer.test"; },
       R"(issuer_url host must not begin with an IPv4 address: "http://127.0.0.1.issuer.test")"},
      // Credentials and characters that could end a header line: refused by their own rule,
      // before the loopback rule and before the parser could drop tabs and line ends.
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://u:pw-SECRET@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://user@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://:pw@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      // A user part even when empty, or one the HTTP client reads where the parser sees a path.
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://:@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test\\@evil.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://u\\@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://u:p@127.0.0.1:9/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "http://u:p@issuer.test/t"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/t\r\nX-Injected: 1"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = std::string("https://issuer.test/t\0", 22); },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/a\tb"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/a b"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/a\xC2\x85" "b"; },  // U+0085
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/a\xE2\x80\x83" "b"; },  // U+2003
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/a\x7F"; },
       "issuer_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = " https://issuer.test/t\r\n"; }, "https://issuer.test/t"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/mail@here"; }, "https://issuer.test/mail@here"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test?to=a@b"; }, "https://issuer.test?to=a@b"},
      {[](DesktopOAuthConfig& c) { c.issuer_url = "https://issuer.test/%0D%0A"; }, "https://issuer.test/%0D%0A"},
      {[](DesktopOAuthConfig& c) { c.scopes = ""; }, "scopes must not be empty"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "///"; }, "api_base_url: relative URL without a base"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "http://api.test/"; },
       "api_base_url must use https unless the host is loopback"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "http://localhost:9/v1/"; }, "http://localhost:9/v1"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "https://key@api.test"; },
       "api_base_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "https://@api.test"; },
       "api_base_url must not carry credentials or control characters"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "https:////api.test/v1"; }, "api_base_url must be an http(s) URL"},
      {[](DesktopOAuthConfig& c) { c.api_base_url = "https://api.test/v1\nHost: x"; },
       "api_base_url must not carry credentials or control characters"},
  };
  for (const Case& c : cases) {
    DesktopOAuthConfig input = good_input();
    c.change(input);
    const auto config = validate_desktop_oauth_config(input);
    if (!config) {
      EXPECT_EQ(config.error(), c.result) << input.issuer_url << " " << input.api_base_url;
    } else {
      EXPECT_TRUE(config->issuer_url == c.result || config->api_base_url == c.result) << input.issuer_url;
      EXPECT_EQ(config->redirect_uri, input.redirect_uri == "  " ? "" : "app://callback");
    }
  }
}

// Labels of 63 bytes joined to a name of at least `bytes` bytes, cut to exactly that.
std::string long_name(std::size_t bytes) {
  std::string name;
  while (name.size() < bytes) name += std::string(63, 'a') + ".";
  name.resize(bytes);
  if (name.back() == '.') name.back() = 'b';
  return name;
}

// Where a reader sends a request to: the host in lower case (an IPv6 address in its
// shortest form) and the port, the scheme's when none is written.
struct Destination {
  std::string host;
  unsigned port = 0;
  friend bool operator==(const Destination&, const Destination&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Destination& d) { return out << d.host << " " << d.port; }
};

Destination destination(std::string_view scheme, std::string host, std::string_view port) {
  host = util::ascii_lower(host);
  if (host.starts_with('[')) {
    in6_addr address{};
    const std::string inside = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, inside.c_str(), &address) == 1) {
      char text[INET6_ADDRSTRLEN];
      host = std::string("[") + ::inet_ntop(AF_INET6, &address, text, sizeof text) + "]";
    }
  }
  const unsigned fallback = util::ascii_lower(scheme) == "https" ? 443 : 80;
  return {std::move(host), port.empty() ? fallback : static_cast<unsigned>(std::stoul(std::string(port)))};
}

// The URL standard's reading, which the configuration check takes.
std::optional<Destination> checked_destination(std::string_view url) {
  const auto facts = util::check_url(url);
  if (!facts || !facts->has_host) return std::nullopt;
  return destination(facts->scheme, facts->host, facts->port ? std::to_string(*facts->port) : "");
}

// Boost.URL's, which builds the token endpoint and the API's addresses.
std::optional<Destination> boost_destination(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // It takes "8.8.8.8x/t" for the host 8.8.8.8 and the path "x/t".
  if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) return std::nullopt;
  return destination(parsed->scheme(), std::string(parsed->encoded_host()), parsed->port());
}

// libcurl's, which sends the requests.
std::optional<Destination> curl_destination(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
  };
  return destination(part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT));
}

// Every reader reads a configured URL alike: what the check takes goes, by the URL parser,
// the token endpoint's builder, the API's address resolution and the HTTP client alike, to
// the host and port the check read; anything else is refused at once with its reason. A
// file is held to the same rules as a configuration handed in.
TEST(ValidateDesktopOAuthConfig, TakesOnlyWhatEveryReaderReadsAlike) {
  const std::string name_70000 = long_name(70'000);
  const std::string name_254 = long_name(254);
  const std::string name_253 = long_name(253);
  const std::string label_64 = std::string(64, 'a') + ".test";
  const std::string label_63 = std::string(63, 'a') + ".test";
  struct Case {
    std::string url;
    std::string error;  // after the field's name; empty: accepted
  };
  const Case cases[] = {
      {R"(https://issuer.test\x/t)", R"( must not hold a backslash before its path: "https://issuer.test\\x/t")"},
      {R"(https://issuer.test:443\/t)", R"( must not hold a backslash before its path: "https://issuer.test:443\\/t")"},
      {R"(https://\/u@t/t)", " must not carry credentials or control characters"},
      {R"(https://\/user:pw@api.test/v1)", " must not carry credentials or control characters"},
      {"htt;ps://api.test/v1", ": relative URL without a base"},
      {"https://[]//issuer.test/", ": invalid IPv6 address"},
      {"https://" + name_70000 + "/t",
       R"( host is longer than 253 bytes: "https://)" + name_70000.substr(0, 248) + "\"..."},
      {"https://" + name_254, R"( host is longer than 253 bytes: "https://)" + name_254.substr(0, 248) + "\"..."},
      {"https://" + label_64 + "/t", R"( host has a label longer than 63 bytes: "https://)" + label_64 + "/t\""},
      // Spellings of a host that some reader takes for another host, or refuses.
      {"https://8.8.8.8x'/t", R"( host must be a DNS name or an IP address: "https://8.8.8.8x'/t")"},
      {"https://127.1/t", R"( host must be a DNS name or an IP address: "https://127.1/t")"},
      {"https://010.0.0.1/t", R"( host must be a DNS name or an IP address: "https://010.0.0.1/t")"},
      {"https://1.2.3.4./t", R"( host must be a DNS name or an IP address: "https://1.2.3.4./t")"},
      {"http://127.0.0.0x1/t", R"( host must be a DNS name or an IP address: "http://127.0.0.0x1/t")"},
      {"https://api%2Etest/v1", R"( host must be a DNS name or an IP address: "https://api%2Etest/v1")"},
      {"https://a_b.test", R"( host must be a DNS name or an IP address: "https://a_b.test")"},
      {"https://b\xC3\xBC" "cher.test", " host must be a DNS name or an IP address: \"https://b\xC3\xBC" "cher.test\""},
      {"https://api..test", R"( host must be a DNS name or an IP address: "https://api..test")"},
      {"https://-issuer.test/t", R"( host must be a DNS name or an IP address: "https://-issuer.test/t")"},
      {"https://issuer-.test/t", R"( host must be a DNS name or an IP address: "https://issuer-.test/t")"},
      {"https://issuer.-test/t", R"( host must be a DNS name or an IP address: "https://issuer.-test/t")"},
      // Boost.URL reads a dotted quad at the start of a name as the host, the rest as the path.
      {"https://8.8.8.8x/t", R"( host must not begin with an IPv4 address: "https://8.8.8.8x/t")"},
      {"https://127.0.0.1h/t", R"( host must not begin with an IPv4 address: "https://127.0.0.1h/t")"},
      {"https://192.168.1.1-x/t", R"( host must not begin with an IPv4 address: "https://192.168.1.1-x/t")"},
      {"https://8.8.8.8.x/t", R"( host must not begin with an IPv4 address: "https://8.8.8.8.x/t")"},
      {"https://1.2.3.4a:8443/t", R"( host must not begin with an IPv4 address: "https://1.2.3.4a:8443/t")"},
      {"https://1.2.3.45a.test/t", R"( host must not begin with an IPv4 address: "https://1.2.3.45a.test/t")"},
      {"https://issuer.test:0/t",
       R"( port must be a number from 1 to 65535 without a leading zero: "https://issuer.test:0/t")"},
      {"https://issuer.test:0443/t",
       R"( port must be a number from 1 to 65535 without a leading zero: "https://issuer.test:0443/t")"},
      {"https://issuer.test:99999", ": invalid port number"},
      // What the token endpoint's builder refuses after the URL standard took it.
      {"https://b/[", R"( holds a character that must be percent-escaped: "https://b/[")"},
      {"https://r/%", R"( holds a character that must be percent-escaped: "https://r/%")"},
      {"https://r/%4g/t", R"( holds a character that must be percent-escaped: "https://r/%4g/t")"},
      {"https://h/a\\b", R"( holds a character that must be percent-escaped: "https://h/a\\b")"},
      {"https://h/a|b{c}", R"( holds a character that must be percent-escaped: "https://h/a|b{c}")"},
      {"https://h/t?a[]=1", R"( holds a character that must be percent-escaped: "https://h/t")"},
      {"https://h/b\xC3\xBC" "cher", " holds a character that must be percent-escaped: \"https://h/b\xC3\xBC" "cher\""},
      {"https://h/p?a=1#frag", " must not carry a fragment"},
      {"https://issuer.test#@evil.test/t", " must not carry a fragment"},
      {"https://issuer.test/t#", " must not carry a fragment"},
      // The query and fragment stay out of the text.
      {R"(https://api.test\v1?key=k#f)", R"( must not hold a backslash before its path: "https://api.test\\v1")"},
      {"https://" + label_63 + "/t", ""},
      {"https://" + name_253, ""},
      {"https://" + name_253 + ".", ""},
      {"https://ISSUER-1.test:8443/tenant", ""},
      {"https://x-1.y--2.test/t", ""},
      {"https://issuer.test:/t", ""},
      {"https://issuer.test:65535/t", ""},
      {"https://8.8.8.8/t", ""},
      {"https://8.8.8.8:8443", ""},
      {"https://a.8b/t", ""},
      {"https://[2001:DB8::1]:8443/v1", ""},
      {"https://[::ffff:1.2.3.4]/v1", ""},
      {"http://127.0.0.1:9/t", ""},
      {"http://[::1]:9/t/", ""},
      {"http://LocalHost:9/v1/", ""},
      {"https://issuer.test/%0D%0A/%c3%bc", ""},
      {"https://issuer.test?to=a@b&x=/?", ""},
      {"https://issuer.test/a;b=c/(d)*!$&'+,~_.-:@", ""},
      {"https://issuer.test/t?", ""},
  };
  for (const Case& c : cases) {
    for (const bool api : {false, true}) {
      const std::string_view field = api ? "api_base_url" : "issuer_url";
      SCOPED_TRACE(fmt::format("{} {}", field, c.url.substr(0, 300)));
      DesktopOAuthConfig input = good_input();
      (api ? input.api_base_url : input.issuer_url) = c.url;
      const auto config = validate_desktop_oauth_config(input);
      const PersistedAuthConfig stored{.client_id = "c",
                                       .issuer_url = api ? "https://issuer.test" : c.url,
                                       .redirect_uri = "",
                                       .scopes = "s",
                                       .api_base_url = api ? c.url : "https://api.test"};
      if (!c.error.empty()) {
        const std::string error = std::string(field) + c.error;
        EXPECT_EQ(config ? std::string() : config.error(), error);
        const auto read = read_persisted_auth_config(encode_persisted_auth_config(stored));
        EXPECT_EQ(read ? std::string() : read.error(), error) << "a stored file is checked as a new configuration is";
        continue;
      }
      ASSERT_TRUE(config) << config.error();
      EXPECT_TRUE(read_persisted_auth_config(encode_persisted_auth_config(stored)));
      const auto expected = checked_destination(c.url);
      ASSERT_TRUE(expected);
      EXPECT_EQ(boost_destination(c.url), expected);
      EXPECT_EQ(curl_destination(c.url), expected);
      // The addresses the requests go to, each as the parser that builds it and the HTTP
      // client that sends it read it.
      std::vector<std::string> used;
      if (api) {
        const auto resolved = util::url_with_path(config->api_base_url, "/v1/analytics/events:batch");
        ASSERT_TRUE(resolved) << resolved.error();
        used = {*resolved, config->api_base_url + "/v1/me/live-session"};
      } else {
        const auto endpoint = issuer_endpoint(config->issuer_url, "oauth/token");
        ASSERT_TRUE(endpoint) << endpoint.error().text;
        used = {*endpoint};
      }
      for (const std::string& url : used) {
        EXPECT_EQ(boost_destination(url), expected) << url;
        EXPECT_EQ(curl_destination(url), expected) << url;
        EXPECT_EQ(checked_destination(url), expected) << url;
      }
    }
  }
}

TEST(PersistedAuthConfigFile, WritesFiveMembersInOrderAndReadsThemBackStrictly) {
  const PersistedAuthConfig config{.client_id = "c\"1",
                                   .issuer_url = "https://issuer.test/",
                                   .redirect_uri = "",
                                   .scopes = "openid email",
                                   .api_base_url = "https://api.test"};
  const std::string bytes = encode_persisted_auth_config(config);
  EXPECT_EQ(bytes,
            R"({"client_id":"c\"1","issuer_url":"https://issuer.test/","redirect_uri":"","scopes":"openid email",)"
            R"("api_base_url":"https://api.test"})");
  EXPECT_EQ(decode_persisted_auth_config(bytes), config);

  struct Case {
    std::string document;
    const char* error;  // nullptr: reads as `config`
  };
  const Case cases[] = {
      {R"( {"api_base_url":"https://api.test","scopes":"openid email","extra":{"x":[1]},"redirect_uri":"",)"
       R"("issuer_url":"https://issuer.test/","client_id":"c\"1"} )",
       nullptr},
      {R"(["c\"1","https://issuer.test/","","openid email","https://api.test"])", nullptr},
      {R"({"client_id":"c","issuer_url":"i","redirect_uri":"","scopes":"s"})",
       "missing field `api_base_url` at line 1 column 65"},
      {R"({"client_id":"c","client_id":"d","issuer_url":"i","redirect_uri":"","scopes":"s","api_base_url":"a"})",
       "duplicate field `client_id` at line 1 column 28"},
      {R"({"client_id":"c","issuer_url":"i","redirect_uri":"","scopes":"s","api_base_url":"a"} {})",
       "trailing characters at line 1 column 86"},
      {R"({"client_id":null,"issuer_url":"i","redirect_uri":"","scopes":"s","api_base_url":"a"})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"client_id":7,"issuer_url":"i","redirect_uri":"","scopes":"s","api_base_url":"a"})",
       "invalid type: number, expected a string at line 1 column 13"},
      {R"(["c","i","","s"])", "invalid length 4, expected 5 elements at line 1 column 16"},
      {R"(["c","i","","s","a","b"])", "invalid length 5, expected 5 elements at line 1 column 20"},
      {R"("c")", "invalid type: string, expected a record at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"client_id":"c",)", "EOF while parsing an object at line 1 column 17"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_persisted_auth_config(c.document);
    if (c.error == nullptr) {
      EXPECT_EQ(decoded, config) << c.document;
    } else {
      ASSERT_FALSE(decoded) << c.document;
      EXPECT_EQ(decoded.error(), c.error) << c.document;
    }
  }
}

// What the file reader takes is what a configure would store from those texts, and the
// writer gives it back to read the same, also after one member changed.
TEST(ReadPersistedAuthConfig, ReadsTheFormAConfigureStoresAndWritesItBackToReadTheSame) {
  const PersistedAuthConfig normal{.client_id = "client",
                                   .issuer_url = "https://issuer.test/tenant/",
                                   .redirect_uri = "app://callback",
                                   .scopes = "openid email",
                                   .api_base_url = "https://api.test"};
  PersistedAuthConfig unicode = normal;
  unicode.scopes = "openid \xC3\xA9t\xC3\xA9 \xF0\x9F\x94\x91";
  unicode.redirect_uri = "app://cb?a=\"b\"\\c";
  struct Case {
    const char* name;
    std::string document;
    PersistedAuthConfig read;
  };
  const Case cases[] = {
      {"as written", encode_persisted_auth_config(normal), normal},
      {"members in another order, one unknown, blanks around",
       R"( { "scopes" : "openid email", "v" : [1, {"x": null}], "api_base_url" : "https://api.test",)"
       R"( "redirect_uri" : "app://callback", "issuer_url" : "https://issuer.test/tenant/", "client_id" : "client" } )",
       normal},
      {"the array form", R"(["client","https://issuer.test/tenant/","app://callback","openid email","https://api.test"])",
       normal},
      {"escapes", R"({"client_id":"\u0063lient","issuer_url":"https:\/\/issuer.test\/tenant\/",)"
                  R"("redirect_uri":"app:\/\/callback","scopes":"openid\u0020email","api_base_url":"https://api.test"})",
       normal},
      {"texts a configure trims, slashes it drops",
       R"({"client_id":" client ","issuer_url":" https://issuer.test/tenant/ ","redirect_uri":"\tapp://callback ",)"
       R"("scopes":" openid email\n","api_base_url":"https://api.test///"})",
       normal},
      {"UTF-8, quotes and backslashes",
       R"({"client_id":"client","issuer_url":"https://issuer.test/tenant/","redirect_uri":"app://cb?a=\"b\"\\c",)"
       R"("scopes":"openid \u00e9t\u00E9 \ud83d\udd11","api_base_url":"https://api.test"})",
       unicode},
      {"raw UTF-8", encode_persisted_auth_config(unicode), unicode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_persisted_auth_config(c.document);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.read);
    EXPECT_EQ(read_persisted_auth_config(encode_persisted_auth_config(*read)), *read);
    PersistedAuthConfig changed = *read;
    changed.scopes += " profile";
    EXPECT_EQ(read_persisted_auth_config(encode_persisted_auth_config(changed)), changed);
  }
}

}  // namespace
}  // namespace tolv::desktop_auth
