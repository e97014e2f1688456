/*
 * Checks the reader's failure texts and positions through decode_json_value and decode_message.
 * Each syntax case in the table runs three ways: as a whole document, as the value of a member the
 * message has no field for, and as the value of a number member. Further tests pin line and column
 * counting, the display text, the nesting budget for arrays and for nested messages, unlimited
 * depth for skipped values, and what the decoded value tree keeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "testdata/json_mapping_test.pb.h"
#include "proto/json/json_value.hpp"
#include "proto/json/message_json.hpp"

namespace tolv::proto_json {
namespace {

// One malformed input with its expected message and column. The line is derived in the test from
// whether the input has a line feed.
struct SyntaxCase {
  std::string input;
  std::string message;
  std::size_t column;  // on line 1, for the value at the start of the document
};

// Every syntax failure, each with the column of its offending byte.
const SyntaxCase kSyntaxCases[] = {
    {"", "EOF while parsing a value", 0},
    {"   ", "EOF while parsing a value", 3},
    {"[", "EOF while parsing a list", 1},
    {"[1", "EOF while parsing a list", 2},
    {"[1,", "EOF while parsing a value", 3},
    {"{", "EOF while parsing an object", 1},
    {R"({"a")", "EOF while parsing an object", 4},
    {R"({"a":)", "EOF while parsing a value", 5},
    {R"({"a":1)", "EOF while parsing an object", 6},
    {R"({"a":1,)", "EOF while parsing an object", 7},
    {R"("abc)", "EOF while parsing a string", 4},
    {R"("\)", "EOF while parsing a string", 2},
    {R"({"a" 1})", "expected `:`", 6},
    {"[1 2]", "expected `,` or `]`", 4},
    {R"({"a":1 "b":2})", "expected `,` or `}`", 8},
    {"tru", "EOF while parsing a value", 3},
    {"trux", "expected ident", 4},
    {"nul", "EOF while parsing a value", 3},
    {"nulx", "expected ident", 4},
    {"falze", "expected ident", 4},
    {"x", "expected value", 1},
    {"[x]", "expected value", 2},
    {R"({"a":})", "expected value", 6},
    {R"("\x")", "invalid escape", 3},
    {R"("\u12G4")", "invalid escape", 6},
    {R"("\u12)", "EOF while parsing a string", 5},
    {"01", "invalid number", 2},
    {"-", "EOF while parsing a value", 1},
    {"-x", "invalid number", 2},
    {"1.", "EOF while parsing a value", 2},
    {"1.x", "invalid number", 3},
    {"[1.]", "invalid number", 4},
    {"1e", "EOF while parsing a value", 2},
    {"1e+", "EOF while parsing a value", 3},
    {"1ex", "invalid number", 3},
    {"1e400", "number out of range", 5},
    {"-1e400", "number out of range", 6},
    {"1" + std::string(400, '0'), "number out of range", 401},
    {"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
    {"\"a\nz\"", "control character (\\u0000-\\u001F) found while parsing a string", 0},
    {"{1:2}", "key must be a string", 2},
    {R"({"a":1,2})", "key must be a string", 8},
    {R"("\uDC00")", "lone leading surrogate in hex escape", 7},
    {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 13},
    {R"("\uD800x")", "unexpected end of hex escape", 8},
    {R"("\uD800\n")", "unexpected end of hex escape", 9},
    {"[1,]", "trailing comma", 4},
    {R"({"a":1,})", "trailing comma", 8},
    {"\"\xC3\x28\"", "invalid unicode code point", 2},
    {"\"ok\xED\xA0\x80\"", "invalid unicode code point", 4},  // an encoded surrogate
    {"\"\xF8\x88\x80\x80\x80\"", "invalid unicode code point", 2},
    {"\"\xC3", "EOF while parsing a string", 2},
};

class SyntaxFailure : public testing::TestWithParam<SyntaxCase> {};

// The whole-document run must match message, line and column exactly.
TEST_P(SyntaxFailure, IsReportedAtTheOffendingByte) {
  const auto& c = GetParam();
  // The control character test with a line feed reports line 2.
  const std::size_t line = c.input.find('\n') != std::string::npos ? 2 : 1;

  auto value = decode_json_value(c.input);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), (JsonError{c.message, line, c.column}));
}

// Under the prefix, the same failure should surface from skip_json_value, with the column shifted
// by the prefix's 11 bytes. "[x]" becomes column 13.
TEST_P(SyntaxFailure, IsTheSameInsideASkippedMember) {
  const auto& c = GetParam();
  const std::string prefix = R"({"unknown":)";
  jsontest::Kinds message;
  auto status = decode_message(prefix + c.input, message);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, c.message);
  // Column 0 cases and cases with a line feed have no shift to check, so only their message is
  // compared.
  if (c.input.find('\n') == std::string::npos && c.column > 0) {
    EXPECT_EQ(status.error().column, prefix.size() + c.column);
  }
}

// For a number member only the message is compared; the position is not asserted.
TEST_P(SyntaxFailure, IsTheSameInsideANumberMemberReadWhole) {
  const auto& c = GetParam();
  const std::string prefix = R"({"bigCount":)";
  jsontest::Kinds message;
  auto status = decode_message(prefix + c.input, message);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, SyntaxFailure, testing::ValuesIn(kSyntaxCases));

TEST(JsonReaderPosition, CountsLinesAndTheBytesOfTheFailingLine) {
  auto value = decode_json_value("[\n1,\n  x]");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), (JsonError{"expected value", 3, 3}));
  EXPECT_EQ(value.error().display(), "expected value at line 3 column 3");

  auto trailing = decode_json_value("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 1 column 4");

  auto empty = decode_json_value("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonReaderPosition, ErrorWithoutPositionDisplaysTheMessageAlone) {
  EXPECT_EQ((JsonError{"Invalid variant 7"}).display(), "Invalid variant 7");
  EXPECT_EQ(fmt::format("{}", JsonError{"x", 2, 5}), "x at line 2 column 5");
}

// depth "[" followed by depth "]", e.g. 2 gives "[[]]".
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// 127 levels fit the budget of 128. The 128th bracket, at index 127, fails with column 128.
TEST(JsonReaderNesting, ReadsLevel127AndRefusesLevel128) {
  EXPECT_TRUE(decode_json_value(nested_arrays(127)).has_value());

  auto deep = decode_json_value(nested_arrays(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), (JsonError{"recursion limit exceeded", 1, 128}));
}

// Skipped members take nothing from the budget: 200 levels under an unknown key pass, and the
// members after them are still decoded.
TEST(JsonReaderNesting, SkippedValuesNestToAnyDepth) {
  jsontest::Kinds message;
  EXPECT_TRUE(decode_message(R"({"unknown":)" + nested_arrays(200) + R"(,"flag":true})", message));
  EXPECT_TRUE(message.flag());
  EXPECT_TRUE(decode_message(R"({"x":[{"y":[[{"z":{}}]]}],"smallCount":2})", message));
  EXPECT_EQ(message.small_count(), 2U);
}

TEST(JsonReaderNesting, NumberMembersCountTheLevelsOfTheWholeValue) {
  jsontest::Kinds message;
  const std::string prefix = R"({"bigCount":)";
  auto status = decode_message(prefix + nested_arrays(200) + "}", message);
  ASSERT_FALSE(status.has_value());
  // The message object is level 1, so the 127th array is level 128.
  EXPECT_EQ(status.error(), (JsonError{"recursion limit exceeded", 1, prefix.size() + 127}));

  // Three arrays fit the budget, so the failure is the member's type check, with the message
  // asserted here.
  auto shallow = decode_message(prefix + nested_arrays(3) + "}", message);
  ASSERT_FALSE(shallow.has_value());
  EXPECT_EQ(shallow.error().message, "data did not match any variant of untagged enum Content");
}

// depth nested objects, each holding the next under "child": 3 gives {"child":{"child":{}}}.
std::string nested_children(int depth) {
  std::string doc;
  for (int i = 1; i < depth; ++i) doc += R"({"child":)";
  doc += "{}";
  doc.append(static_cast<std::size_t>(depth - 1), '}');
  return doc;
}

// The message object at each depth counts as one level, so 127 pass and 128 fail with the tree
// left empty.
TEST(JsonReaderNesting, MessageLevelsCountTowardsTheLimit) {
  jsontest::Tree tree;
  EXPECT_TRUE(decode_message(nested_children(127), tree));

  auto status = decode_message(nested_children(128), tree);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "recursion limit exceeded");
  EXPECT_EQ(tree.ByteSizeLong(), 0U);  // no partial message

  // A list and its message elements are one level each.
  auto lists = decode_message(R"({"children":[{"children":[{}]}]})", tree);
  EXPECT_TRUE(lists.has_value());
  ASSERT_EQ(tree.children_size(), 1);
  EXPECT_EQ(tree.children(0).children_size(), 1);
}

TEST(JsonValue, KeepsKindsOfValuesAndTheLaterOfTwoEqualKeys) {
  auto value = decode_json_value(
      R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":"x\u00e9","f":[true,null],"a":3})");
  ASSERT_TRUE(value.has_value()) << value.error().display();
  const auto& object = value->as_object();
  EXPECT_EQ(object.size(), 6U);
  EXPECT_EQ(object.at("a").as_int64(), 3);
  EXPECT_EQ(object.at("b").as_int64(), -2);
  EXPECT_EQ(object.at("c").as_uint64(), 18446744073709551615ULL);
  EXPECT_DOUBLE_EQ(object.at("d").as_double(), 1.5);
  EXPECT_EQ(object.at("e").as_string(), "x\xC3\xA9");
  EXPECT_TRUE(object.at("f").as_array()[0].as_bool());
  EXPECT_TRUE(object.at("f").as_array()[1].is_null());
}

// D83D DE00 combine into U+1F600, written as the four bytes F0 9F 98 80. The simple escapes map to
// their single bytes.
TEST(JsonValue, ResolvesSurrogatePairs) {
  auto value = decode_json_value(R"("\ud83d\ude00 \/ \b\f\n\r\t")");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->as_string(), "\xF0\x9F\x98\x80 / \b\f\n\r\t");
}

// "-0" is excluded from the integer kinds, so it arrives as a double with its sign bit set.
TEST(JsonValue, NegativeZeroIsFloatingPoint) {
  auto value = decode_json_value("-0");
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->is_double());
  EXPECT_TRUE(std::signbit(value->as_double()));
}

}  // namespace
}  // namespace tolv::proto_json
