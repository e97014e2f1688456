#include "desktop_auth/tokens/oauth_config.hpp"

#include <gtest/gtest.h>

#include "desktop_auth/tokens/oauth_messages.hpp"
#include "util/url_check.hpp"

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
       "issuer_url must use https unless the host is loopback"},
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

// The host the checks read is the host every request goes to: the URL parser, the token
// endpoint's resolver and the HTTP client read a name, dotted quad or IPv6 literal alike,
// and a file is held to the same rules as a configuration handed in.
TEST(ValidateDesktopOAuthConfig, TakesOnlyAHostEveryReaderReadsAlike) {
  const std::string name_70000 = long_name(70'000);
  const std::string name_254 = long_name(254);
  const std::string name_253 = long_name(253);
  const std::string label_64 = std::string(64, 'a') + ".test";
  const std::string label_63 = std::string(63, 'a') + ".test";
  struct Case {
    bool api;  // the URL is the api_base_url, else the issuer_url
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {false, R"(https://issuer.test\x/t)",
       R"(issuer_url must not hold a backslash before its path: "https://issuer.test\\x/t")"},
      {false, R"(https://issuer.test:443\/t)",
       R"(issuer_url must not hold a backslash before its path: "https://issuer.test:443\\/t")"},
      {false, "https://8.8.8.8x'/t", R"(issuer_url host must be a DNS name or an IP address: "https://8.8.8.8x'/t")"},
      {false, R"(https://\/u@t/t)", "issuer_url must not carry credentials or control characters"},
      {true, R"(https://\/user:pw@api.test/v1)", "api_base_url must not carry credentials or control characters"},
      {true, "htt;ps://api.test/v1", "api_base_url: relative URL without a base"},
      {false, "https://[]//issuer.test/", "issuer_url: invalid IPv6 address"},
      {false, "https://" + name_70000 + "/t",
       R"(issuer_url host is longer than 253 bytes: "https://)" + name_70000.substr(0, 248) + "\"..."},
      {true, "https://" + name_254,
       R"(api_base_url host is longer than 253 bytes: "https://)" + name_254.substr(0, 248) + "\"..."},
      {false, "https://" + label_64 + "/t",
       R"(issuer_url host has a label longer than 63 bytes: "https://)" + label_64 + "/t\""},
      // Spellings that some reader takes for another host, or refuses.
      {false, "https://127.1/t", R"(issuer_url host must be a DNS name or an IP address: "https://127.1/t")"},
      {false, "https://010.0.0.1/t", R"(issuer_url host must be a DNS name or an IP address: "https://010.0.0.1/t")"},
      {false, "https://1.2.3.4./t", R"(issuer_url host must be a DNS name or an IP address: "https://1.2.3.4./t")"},
      {false, "http://127.0.0.0x1/t", R"(issuer_url host must be a DNS name or an IP address: "http://127.0.0.0x1/t")"},
      {true, "https://api%2Etest/v1",
       R"(api_base_url host must be a DNS name or an IP address: "https://api%2Etest/v1")"},
      {true, "https://a_b.test", R"(api_base_url host must be a DNS name or an IP address: "https://a_b.test")"},
      {true, "https://b\xC3\xBC" "cher.test",
       "api_base_url host must be a DNS name or an IP address: \"https://b\xC3\xBC" "cher.test\""},
      {true, "https://api..test", R"(api_base_url host must be a DNS name or an IP address: "https://api..test")"},
      // The query and fragment stay out of the text.
      {true, R"(https://api.test\v1?key=k#f)",
       R"(api_base_url must not hold a backslash before its path: "https://api.test\\v1")"},
      {false, "https://" + label_63 + "/t", ""},
      {true, "https://" + name_253, ""},
      {true, "https://" + name_253 + ".", ""},
      {false, "https://ISSUER-1.test:8443/tenant", ""},
      {false, "https://issuer.test:/t", ""},
      {false, "https://8.8.8.8/t", ""},
      {true, "https://[2001:DB8::1]:8443/v1", ""},
      {true, "https://[::ffff:1.2.3.4]/v1", ""},
      {false, "http://127.0.0.1:9/t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 300));
    DesktopOAuthConfig input = good_input();
    (c.api ? input.api_base_url : input.issuer_url) = c.url;
    const auto config = validate_desktop_oauth_config(input);
    const PersistedAuthConfig stored{.client_id = "c",
                                     .issuer_url = c.api ? "https://issuer.test" : c.url,
                                     .redirect_uri = "",
                                     .scopes = "s",
                                     .api_base_url = c.api ? c.url : "https://api.test"};
    if (!c.error.empty()) {
      EXPECT_EQ(config ? std::string() : config.error(), c.error);
      EXPECT_EQ(refused_config_url(stored), c.error) << "a stored file is checked as a new configuration is";
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(refused_config_url(stored), std::nullopt);
    // Where the requests go: the token endpoint below the issuer, a path after the API base.
    const std::string used = c.api ? config->api_base_url + "/v1/sessions"
                                   : issuer_endpoint(config->issuer_url, "oauth/token").value_or("");
    const auto checked = util::check_url(c.url);
    const auto requested = util::check_url(used);
    ASSERT_TRUE(checked && requested) << used;
    EXPECT_EQ(requested->host, checked->host) << used;
    EXPECT_EQ(requested->port, checked->port) << used;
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

TEST(RefusedConfigUrl, AppliesTheUrlRulesToAStoredConfiguration) {
  PersistedAuthConfig config{.client_id = "c",
                             .issuer_url = "https://issuer.test",
                             .redirect_uri = "",
                             .scopes = "s",
                             .api_base_url = "http://127.0.0.1:1"};
  EXPECT_EQ(refused_config_url(config), std::nullopt);
  config.api_base_url = "http://api.test";
  EXPECT_EQ(refused_config_url(config), "api_base_url must use https unless the host is loopback");
  config.api_base_url = "https://u:pw@api.test";
  EXPECT_EQ(refused_config_url(config), "api_base_url must not carry credentials or control characters");
  config.issuer_url = "https://issuer.test/\r\nX: 1";
  EXPECT_EQ(refused_config_url(config), "issuer_url must not carry credentials or control characters");
  config.issuer_url = " http://issuer.test";
  EXPECT_EQ(refused_config_url(config), "issuer_url must use https unless the host is loopback");
  config.issuer_url = "https:////issu/t";
  EXPECT_EQ(refused_config_url(config), "issuer_url must be an http(s) URL");
  config.issuer_url = "https://:@issuer.test/t";
  EXPECT_EQ(refused_config_url(config), "issuer_url must not carry credentials or control characters");
}

}  // namespace
}  // namespace tolv::desktop_auth
