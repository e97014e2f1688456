#include "desktop_auth/access_token.hpp"

#include <gtest/gtest.h>

namespace tolv::desktop_auth {
namespace {

// Base64url of the given claims between a header and a signature.
std::string token_with_claims(std::string_view claims) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : claims) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      encoded.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) encoded.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2ln";
}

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
