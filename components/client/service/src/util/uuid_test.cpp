/*
 * Checks 64 fresh identifiers for length, hyphen positions, version and variant digits, lower-case
 * hex and uniqueness.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolv::util {
namespace {

TEST(Uuid, VersionFourInLowerCaseHyphenatedText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // Variant bits 10 leave the first digit of the fourth group among 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tolv::util
