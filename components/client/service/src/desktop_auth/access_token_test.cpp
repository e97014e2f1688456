/*
 * Tests access_token_subject: the claim is returned exactly as written, including surrounding
 * spaces, and a token with no dots, one dot, an undecodable middle segment, non-JSON claims, a
 * non-object, a non-string or blank "sub", or no "sub" gives nullopt.
 */
#include "desktop_auth/access_token.hpp"
#include "desktop_auth/test_tokens.hpp"

#include <gtest/gtest.h>

namespace tolv::desktop_auth {
namespace {

TEST(AccessTokenSubject, ReadsTheSubjectClaim) {
  EXPECT_EQ(access_token_subject(token_with_claims(R"({"sub":"user-42","exp":1})")), "user-42");
  EXPECT_EQ(access_token_subject(token_with_claims(R"({"sub":" padded "})")), " padded ");
}

TEST(AccessTokenSubject, NoSubjectWhenTheClaimsCannotBeRead) {
  for (const std::string& token : {std::string("opaque-token"), std::string("a.b"), std::string("a.!!!.c"),
                                  token_with_claims("not json"), token_with_claims(R"(["sub"])"),
                                  token_with_claims(R"({"sub":7})"), token_with_claims(R"({"sub":" \t"})"),
                                  token_with_claims(R"({"iss":"x"})")}) {
    EXPECT_FALSE(access_token_subject(token)) << token;
  }
}

}  // namespace
}  // namespace tolv::desktop_auth
