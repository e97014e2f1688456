/*
 * Table-driven tests that pin the exact results and error texts of the access-token readers. They
 * cover payload extraction and strict base64url decoding, the sub lookup, and building a
 * DesktopSession with its exp fallback and session-id order. They also cover the role search over
 * eight paths. Each row holds either the expected value or the whole error string, so a change to
 * any message wording has to be mirrored in these tables.
 */
#include "desktop_auth/tokens/access_token.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "desktop_auth/test_tokens.hpp"

namespace tolv::desktop_auth {
namespace {

// The claims `{"sub":"user_1","exp":1700000000}` in base64url without padding.
constexpr std::string_view kPayload = "eyJzdWIiOiJ1c2VyXzEiLCJleHAiOjE3MDAwMDAwMDB9";

TEST(AccessTokenClaims, ThePayloadIsStrictBase64urlOfOneJsonValue) {
  struct Case {
    std::string token;
    const char* claims_or_error;  // the claims' JSON, or the whole error text
  };
  const std::string payload(kPayload);
  // Offsets in payload errors count from the payload's first character, not the token's: the '='
  // after the 44-character kPayload sits at offset 44. The offending symbol is printed as its byte
  // value, not as a character.
  const Case cases[] = {
      {"h." + payload + ".sig", R"({"sub":"user_1","exp":1700000000})"},
      {"h." + payload, R"({"sub":"user_1","exp":1700000000})"},  // one dot: the payload runs to the end
      {"." + payload + "..", R"({"sub":"user_1","exp":1700000000})"},
      {token_with_claims("[1,2]"), "[1,2]"},
      {"no-dots-at-all", "clerk access token is not a jwt"},
      {"h." + payload + "=.sig", "clerk access token payload: invalid symbol 61 at offset 44"},
      {"h.eyJzdWIiOiJ1In0=.s", "clerk access token payload: invalid symbol 61 at offset 15"},
      // "+" and "/" are the other alphabet's.
      {"h.e+/.s", "clerk access token payload: invalid symbol 43 at offset 1"},
      {"h.eyJ.s", "clerk access token payload: invalid last symbol at offset 2"},
      {"h.e.s", "clerk access token payload: invalid input length"},
      {"h..s", "clerk access token claims: EOF while parsing a value at line 1 column 0"},
      {token_with_claims(R"({"sub":"a"} x)"), "clerk access token claims: trailing characters at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const auto claims = decode_access_token_claims(c.token);
    // Success rows are compared as parsed JSON values, so key order and spacing in the expected
    // text do not matter.
    if (claims) {
      EXPECT_EQ(*claims, boost::json::parse(c.claims_or_error));
    } else {
      EXPECT_EQ(claims.error(), c.claims_or_error);
    }
  }
}

TEST(AccessTokenSubject, IsANonBlankSubClaimAsWritten) {
  EXPECT_EQ(access_token_subject(token_with_claims(R"({"sub":"user-42","exp":1})")), "user-42");
  // A blank-only sub is refused, but the surrounding spaces of a non-blank sub are kept as
  // written.
  EXPECT_EQ(access_token_subject(token_with_claims(R"({"sub":" padded "})")), " padded ");
  EXPECT_EQ(access_token_subject("h." + std::string(kPayload)), "user_1");
  // Each token fails for a different reason: no dot, bad symbols, padding, unparsable JSON, a
  // non-object, a non-text sub, a blank sub, and no sub at all.
  for (const std::string& token : {std::string("opaque-token"), std::string("a.!!!.c"),
                                   "a." + std::string(kPayload) + "==", token_with_claims("not json"),
                                   token_with_claims(R"(["sub"])"), token_with_claims(R"({"sub":42})"),
                                   token_with_claims(R"({"sub":"   "})"), token_with_claims(R"({"iss":"x"})")}) {
    EXPECT_FALSE(access_token_subject(token)) << token;
  }
}

TEST(SessionFromClaims, ReadsUserExpirySessionAndRoles) {
  struct Case {
    const char* name;
    std::string claims;
    std::uint64_t fallback;
    const char* user;
    const char* session_id;
    std::uint64_t expires_at;
    bool admin;
    bool developer;
  };
  // Rows without an exp pass a nonzero fallback, so only the field a row is about decides its
  // outcome.
  const Case cases[] = {
      {"plain", R"({"sub":"user_1","exp":1700000000})", 0, "user_1", "", 1700000000, false, false},
      {"exp wins over the fallback", R"({"sub":"u","exp":5})", 9, "u", "", 5, false, false},
      {"exp 0 counts", R"({"sub":"u","exp":0})", 9, "u", "", 0, false, false},
      {"largest exp", R"({"sub":"u","exp":18446744073709551615})", 0, "u", "", 18446744073709551615ull, false, false},
      {"fallback for a fraction", R"({"sub":"u","exp":1700000000.5})", 9, "u", "", 9, false, false},
      {"sub as written, sid first", R"({"sub":" u ","sid":"s1","session_id":"s2","jti":"s3"})", 7, " u ", "s1", 7,
       false, false},
      {"a present sid decides even when null", R"({"sub":"u","sid":null,"session_id":"abc"})", 7, "u", "", 7, false,
       false},
      {"jti last", R"({"sub":"u","jti":"j"})", 7, "u", "j", 7, false, false},
      {"roles with blanks and capitals", R"({"sub":"u","roles":[" User ","Admin "]})", 7, "u", "", 7, true, true},
      {"dev in public metadata", R"({"sub":"u","public_metadata":{"role":"DEV"}})", 7, "u", "", 7, false, true},
  };
  for (const Case& c : cases) {
    const std::string token = token_with_claims(c.claims);
    // The whitespace around the token checks that it is trimmed before decoding, and that the
    // stored access_token equals the bare token.
    auto session = session_from_claims(" \t" + token + "\n", c.fallback);
    ASSERT_TRUE(session) << c.name << ": " << session.error();
    // refresh_token stays none because session_from_claims never sets it.
    EXPECT_EQ(*session, (DesktopSession{.access_token = token,
                                        .user_id = c.user,
                                        .session_id = c.session_id,
                                        .expires_at = c.expires_at,
                                        .admin_enabled = c.admin,
                                        .developer_menu_enabled = c.developer,
                                        .refresh_token = std::nullopt}))
        << c.name;
  }
}

TEST(SessionFromClaims, RefusesTokensWithoutUserOrExpiry) {
  struct Case {
    std::string token;
    std::uint64_t fallback;
    const char* error;
  };
  // The fraction, text, null, negative and missing exp rows all pass fallback 0, which means no
  // fallback. The sub rows pass 7, so the sub check alone fails them.
  const Case cases[] = {
      {" \t ", 7, "access_token must not be empty"},
      {"opaque", 7, "clerk access token is not a jwt"},
      {token_with_claims("[1]"), 7, "clerk access token is missing sub"},
      {token_with_claims(R"({"sub":"   "})"), 7, "clerk access token is missing sub"},
      {token_with_claims(R"({"sub":42})"), 7, "clerk access token is missing sub"},
      {token_with_claims(R"({"sub":"u","exp":1700000000.5})"), 0, "clerk access token is missing exp"},
      {token_with_claims(R"({"sub":"u","exp":"1700000000"})"), 0, "clerk access token is missing exp"},
      {token_with_claims(R"({"sub":"u","exp":null})"), 0, "clerk access token is missing exp"},
      {token_with_claims(R"({"sub":"u","exp":-1})"), 0, "clerk access token is missing exp"},
      {token_with_claims(R"({"sub":"u"})"), 0, "clerk access token is missing exp"},
  };
  for (const Case& c : cases) {
    auto session = session_from_claims(c.token, c.fallback);
    ASSERT_FALSE(session) << c.token;
    EXPECT_EQ(session.error(), c.error) << c.token;
  }
  // The fallback stands in for an unusable exp.
  EXPECT_EQ(session_from_claims(token_with_claims(R"({"sub":"u","exp":-1})"), 9)->expires_at, 9u);
}

TEST(HasRoleClaim, ReadsEightPathsOneLevelDeep) {
  struct Case {
    const char* claims;
    bool admin;
    bool developer;
  };
  // The admin flag needs the role "admin". The developer flag accepts "admin" or "dev", so every
  // row true for admin is also true for developer.
  const Case cases[] = {
      {R"({"role":"admin"})", true, true},
      {R"({"roles":["x",7,"dev"]})", false, true},
      {R"({"metadata":{"roles":"ADMIN"}})", true, true},
      {R"({"publicMetadata":{"roles":[["admin"]]}})", false, false},  // nested arrays are not entered
      {R"({"publicMetadata":{"role":" dev "}})", false, true},
      {R"({"role":"administrator","roles":"  "})", false, false},
      {R"({"role":{"admin":true}})", false, false},
      {R"(["admin"])", false, false},
  };
  // Each row is checked against both lists, the admin roles and the developer-menu roles.
  for (const Case& c : cases) {
    const boost::json::value claims = boost::json::parse(c.claims);
    EXPECT_EQ(has_role_claim(claims, kAdminRoles), c.admin) << c.claims;
    EXPECT_EQ(has_role_claim(claims, kDeveloperMenuRoles), c.developer) << c.claims;
  }
}

}  // namespace
}  // namespace tolv::desktop_auth
