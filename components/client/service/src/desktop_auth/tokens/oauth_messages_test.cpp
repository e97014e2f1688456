/*
 * Tests the OAuth message helpers with table-driven cases: issuer endpoints and their error texts,
 * the refresh form's encoding, the success and error JSON bodies, and the session-rejection rule.
 * Each row carries either the expected value or the expected error text. The loops stream the
 * input into each failure message so that a failing row can be told apart from the others.
 */
#include "desktop_auth/tokens/oauth_messages.hpp"

#include <gtest/gtest.h>

namespace tolv::desktop_auth {
namespace {

TEST(IssuerEndpoint, ResolvesBelowTheIssuersPath) {
  struct Case {
    const char* issuer;
    const char* token_url;  // or the error
  };
  // The rows cover a bare host, surrounding blanks, a tenant path with and without a slash, a
  // query that resolution drops, and repeated slashes kept as given. Two unparsable issuers expect
  // texts that carry the "issuer_url: " prefix.
  const Case cases[] = {
      {"https://issuer.test", "https://issuer.test/oauth/token"},
      {" https://issuer.test/ ", "https://issuer.test/oauth/token"},
      {"https://issuer.test/tenant", "https://issuer.test/tenant/oauth/token"},
      {"https://issuer.test/tenant/", "https://issuer.test/tenant/oauth/token"},
      {"http://127.0.0.1:8080/a/b?x=1", "http://127.0.0.1:8080/a/b/oauth/token"},
      {"https://api.test///", "https://api.test///oauth/token"},
      {"issuer.test", "issuer_url: relative URL without a base"},
      {"https://iss uer.test", "issuer_url: invalid domain character"},
  };
  for (const Case& c : cases) {
    const auto url = issuer_endpoint(c.issuer, "oauth/token");
    // A failing row must be an issuer failure, so the issuer flag is checked along with the text.
    if (url) {
      EXPECT_EQ(*url, c.token_url) << c.issuer;
    } else {
      EXPECT_TRUE(url.error().issuer) << c.issuer;
      EXPECT_EQ(url.error().text, c.token_url) << c.issuer;
    }
  }
  // token_endpoint_url returns the base itself, with its added slash.
  EXPECT_EQ(token_endpoint_url("https://issuer.test/tenant"), "https://issuer.test/tenant/");
  EXPECT_EQ(issuer_endpoint("https://issuer.test/t", "oauth/userinfo"), "https://issuer.test/t/oauth/userinfo");
}

TEST(SerializeOAuthRefreshForm, EncodesByTheFormRules) {
  // Reaches every branch of the encoder. The space in "client id" becomes '+'. '+', '/', '=', '&'
  // and '~' are percent-encoded, while "*._-" are kept. Each byte of the two-byte UTF-8 character
  // is escaped on its own.
  EXPECT_EQ(serialize_oauth_refresh_form("refresh_token", "client id", "a+b/c=d&e~f*g.h_i-j\xC3\xA9"),
            "grant_type=refresh_token&client_id=client+id&refresh_token=a%2Bb%2Fc%3Dd%26e%7Ef*g.h_i-j%C3%A9");
}

TEST(DecodeOAuthTokenResponse, ReadsTheSuccessBody) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: reads as the fields below
    const char* access_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
  };
  // Objects read in any member order, with unknown members skipped and null read as absent. The
  // array form reads by position, so ["at",0] gives expires_in 0. Error rows pin the reader's
  // exact texts with line and column: a missing or null access_token, a negative, fractional or
  // string expires_in, a repeated member, trailing text and an empty array.
  const Case cases[] = {
      {R"({"access_token":"at","expires_in":3600,"refresh_token":"rt","token_type":"bearer"})", nullptr, "at", 3600,
       "rt"},
      {R"({"refresh_token":null,"expires_in":null,"access_token":"at"})", nullptr, "at", std::nullopt, std::nullopt},
      {R"(["at",0])", nullptr, "at", 0, std::nullopt},
      {R"(["at",null,"rt"])", nullptr, "at", std::nullopt, "rt"},
      {R"({"expires_in":5})", "missing field `access_token` at line 1 column 16", "", std::nullopt, std::nullopt},
      {R"({"access_token":null})", "missing field `access_token` at line 1 column 21", "", std::nullopt, std::nullopt},
      {R"({"access_token":"at","expires_in":-1})", "invalid value: expected a non-negative integer at line 1 column 36",
       "", std::nullopt, std::nullopt},
      {R"({"access_token":"at","expires_in":1.5})",
       "invalid value: expected a non-negative integer at line 1 column 37", "", std::nullopt, std::nullopt},
      {R"({"access_token":"at","expires_in":"60"})", "invalid type: string, expected u64 at line 1 column 34", "",
       std::nullopt, std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token` at line 1 column 34", "",
       std::nullopt, std::nullopt},
      {R"({"access_token":"at"}x)", "trailing characters at line 1 column 22", "", std::nullopt, std::nullopt},
      {R"([])", "invalid length 0, expected 3 elements at line 1 column 2", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto response = decode_oauth_token_response(c.body);
    // Error rows skip the field checks, since there is no response to inspect.
    if (c.error != nullptr) {
      ASSERT_FALSE(response) << c.body;
      EXPECT_EQ(response.error(), c.error) << c.body;
      continue;
    }
    // If a row fails unexpectedly, the reader's error text is printed after the body.
    ASSERT_TRUE(response) << c.body << ": " << response.error();
    EXPECT_EQ(response->access_token, c.access_token) << c.body;
    EXPECT_EQ(response->expires_in, c.expires_in) << c.body;
    EXPECT_EQ(response->refresh_token, c.refresh_token) << c.body;
  }
}

TEST(DecodeOAuthErrorResponse, BothMembersAreOptional) {
  const auto empty = decode_oauth_error_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->error, std::nullopt);
  EXPECT_EQ(empty->error_description, std::nullopt);
  const auto full = decode_oauth_error_response(R"({"error_description":"gone","error":"invalid_grant"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error, "invalid_grant");
  EXPECT_EQ(full->error_description, "gone");
  // A non-JSON body such as an HTML error page fails to decode rather than reading as an empty
  // response.
  EXPECT_FALSE(decode_oauth_error_response("<html>503</html>"));
}

TEST(IsSessionRejected, ByTheOAuthCodeThenByTheStatus) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> error;
    bool rejected;
  };
  // The code wins over the status. "INVALID_GRANT" at 400 and "invalid_token" at 500 reject.
  // "invalid_request" rejects only alongside 401. "invalid_grant_type" at 200 does not match,
  // because the comparison is exact after trimming and lowercasing.
  const Case cases[] = {
      {400, "INVALID_GRANT", true},   {403, " Invalid_Token ", true}, {500, "invalid_token", true},
      {401, "invalid_request", true}, {403, std::nullopt, true},      {400, "invalid_request", false},
      {400, std::nullopt, false},     {503, std::nullopt, false},     {200, "invalid_grant_type", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_session_rejected(c.status, c.error), c.rejected) << c.status << " " << c.error.value_or("-");
  }
}

}  // namespace
}  // namespace tolv::desktop_auth
