/*
 * Checks the codec's encoder byte for byte against hand-written wire encodings, and checks its
 * encode paths against each other. The helper encoded_hex runs the automatic, in-place and
 * reflection paths and every length function on one message, then returns their shared result as
 * hex. As a result, every golden row and every later test exercises all paths at once. Golden rows
 * are also decoded from the expected bytes and encoded again. The remaining tests cover map order
 * independent of fill order, appending to a buffer, writing a message as a field, nested negative
 * zeros, stored unknown fields and dynamic messages.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <limits>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "codec_test.pb.h"
#include "proto/codec/codec.hpp"
#include "proto/codec/engine.hpp"
#include "proto/codec/test_support.hpp"

namespace tolv::proto_codec {
namespace {

using namespace test_support;
using tolv::codec_test::Choice;
using tolv::codec_test::Repeated;
using tolv::codec_test::Scalars;

// The encoding on every encode path, which must agree with each other and with
// encoded_length().
std::string encoded_hex(const google::protobuf::Message& m) {
  // The automatic path is the reference. The other two paths must produce identical bytes, and
  // each length function must predict the size without encoding.
  const Bytes automatic = detail::encode_with(detail::EncodePath::kAuto, m);
  EXPECT_EQ(detail::encode_with(detail::EncodePath::kInPlace, m), automatic);
  EXPECT_EQ(detail::encode_with(detail::EncodePath::kReflection, m), automatic);
  EXPECT_EQ(detail::encoded_length_with(detail::EncodePath::kInPlace, m), automatic.size());
  EXPECT_EQ(detail::encoded_length_with(detail::EncodePath::kReflection, m), automatic.size());
  EXPECT_EQ(encoded_length(m), automatic.size());
  // Requiring capacity equal to size means the encoder allocates its buffer exactly once, at the
  // computed length, instead of growing it.
  EXPECT_EQ(automatic.capacity(), automatic.size());
  return to_hex(automatic);
}

// Each GoldenRow supplies a test name, a builder that returns a filled message, and the expected
// encoding as spaced hex.
class EncodeGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(EncodeGolden, WritesTheExpectedBytes) {
  const auto m = GetParam().build();
  EXPECT_EQ(encoded_hex(*m), GetParam().expected);
  // ...which decode back to the same message.
  std::unique_ptr<google::protobuf::Message> back(m->New());
  // Decoding the expected bytes, rather than the encoder's output, and encoding them again must
  // reproduce them exactly, so decode and encode are inverses on every row.
  ASSERT_TRUE(decode_into(hex(GetParam().expected), *back).has_value());
  EXPECT_EQ(encoded_hex(*back), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EncodeGolden,
    ::testing::Values(
        GoldenRow{"DefaultsWriteNothing", make<Scalars>([](Scalars& m) {
                     // Setting implicit-presence fields to their defaults leaves nothing to write,
                     // so the expected encoding is empty.
                     m.set_i32(0);
                     m.set_text("");
                     m.set_d(0.0);
                     m.set_flag(false);
                   }),
                   ""},
        GoldenRow{"NegativeInt32TakesTenBytes", make<Scalars>([](Scalars& m) { m.set_i32(-1); }),
                   "08 ff ff ff ff ff ff ff ff ff 01"},
        GoldenRow{"NegativeEnumTakesTenBytes",
                   make<Scalars>([](Scalars& m) { m.set_color(static_cast<codec_test::Color>(-2)); }),
                   "40 fe ff ff ff ff ff ff ff ff 01"},
        GoldenRow{"Uint32IsZeroExtended", make<Scalars>([](Scalars& m) { m.set_u32(4294967295u); }),
                   "18 ff ff ff ff 0f"},
        GoldenRow{"ZigZag", make<Scalars>([](Scalars& m) {
                     // A sint32 of -1 zigzags to 1 (key 28, value 01). The int64 minimum zigzags
                     // to the largest uint64, which needs all ten varint bytes.
                     m.set_s32(-1);
                     m.set_s64(std::numeric_limits<std::int64_t>::min());
                   }),
                   "28 01 30 ff ff ff ff ff ff ff ff ff 01"},
        GoldenRow{"BoolIsWrittenAsOne", make<Scalars>([](Scalars& m) { m.set_flag(true); }), "38 01"},
        GoldenRow{"FixedWidthLittleEndian", make<Scalars>([](Scalars& m) {
                     // Fixed-width values are written little endian rather than as varints: fx64
                     // 0x0102030405060708 appears as 08 07 06 05 04 03 02 01, and sfx32 -2 as fe
                     // ff ff ff.
                     m.set_fx32(1);
                     m.set_sfx32(-2);
                     m.set_f(1.0f);
                     m.set_fx64(0x0102030405060708ull);
                     m.set_d(1.0);
                   }),
                   "4d 01 00 00 00 55 fe ff ff ff 5d 00 00 80 3f 61 08 07 06 05 04 03 02 01 "
                   "71 00 00 00 00 00 00 f0 3f"},
        GoldenRow{"NegativeZeroIsLeftOut", make<Scalars>([](Scalars& m) {
                     // Negative zero compares equal to zero, so for implicit-presence fields it
                     // counts as the default and is omitted, just like 0.0.
                     m.set_d(-0.0);
                     m.set_f(-0.0f);
                   }),
                   ""},
        GoldenRow{"NaNIsWritten", make<Scalars>([](Scalars& m) { m.set_d(kNaN); }),
                   "71 00 00 00 00 00 00 f8 7f"},
        GoldenRow{"PresentOptionalsAreWrittenAtTheirDefault", make<Scalars>([](Scalars& m) {
                     // Explicit presence means each field is written even at its default. The -0.0
                     // in opt_d keeps its sign bit, visible as the final 80 byte of its double.
                     m.set_opt_i32(0);
                     m.set_opt_d(-0.0);
                     m.set_opt_text("");
                     m.set_opt_flag(false);
                   }),
                   "88 01 00 91 01 00 00 00 00 00 00 00 80 9a 01 00 a0 01 00"},
        GoldenRow{"EmptyNestedMessageIsKeyAndZeroLength",
                   make<Scalars>([](Scalars& m) { m.mutable_child(); }), "aa 01 00"},
        GoldenRow{"KeysOfTwoAndThreeBytes", make<Scalars>([](Scalars& m) {
                     // Field numbers above 15 need multi-byte keys: far's key f8 7f is two bytes
                     // and farther's 80 80 01 is three.
                     m.set_far(1);
                     m.set_farther(2);
                   }),
                   "f8 7f 01 80 80 01 02"},
        GoldenRow{"FieldsInNumberOrder", make<Scalars>([](Scalars& m) {
                     // The fields are set out of order, but the expected bytes list them by
                     // ascending field number, with the nested child in its slot between text and
                     // farther.
                     m.set_farther(2);
                     m.mutable_child()->set_i32(1);
                     m.set_text("a");
                     m.set_i32(3);
                   }),
                   "08 03 7a 01 61 aa 01 02 08 01 80 80 01 02"},
        GoldenRow{"RepeatedNumbersAreUnpacked", make<Repeated>([](Repeated& m) {
                     // Repeated number fields get one key per element, false and 0.0 included,
                     // rather than a single packed run.
                     m.add_i32(1);
                     m.add_i32(-1);
                     m.add_flags(true);
                     m.add_flags(false);
                     m.add_d(0.0);
                     m.add_unpacked(7);
                   }),
                   "08 01 08 ff ff ff ff ff ff ff ff ff 01 38 01 38 00 "
                   "71 00 00 00 00 00 00 00 00 90 01 07"},
        GoldenRow{"RepeatedEmptyElementsAreWritten", make<Repeated>([](Repeated& m) {
                     // Empty strings and empty messages inside repeated fields are still written
                     // as key plus zero length, since dropping them would change the element
                     // count.
                     m.add_texts("");
                     m.add_items();
                     m.add_texts("b");
                   }),
                   "7a 00 7a 01 62 8a 01 00"},
        GoldenRow{"OneofScalarIsWrittenAtItsDefault",
                   make<Choice>([](Choice& m) { m.set_ratio(0.0); }), "29 00 00 00 00 00 00 00 00"},
        GoldenRow{"OneofEmptyMessage", make<Choice>([](Choice& m) { m.mutable_scalars(); }), "1a 00"},
        GoldenRow{"MapEntryWritesKeyAndValueAlways", make<Choice>([](Choice& m) {
                     (*m.mutable_counts())[""] = 0;
                   }),
                   "32 04 0a 00 10 00"},
        GoldenRow{"MapOfMessages", make<Choice>([](Choice& m) {
                     (*m.mutable_by_id())[-1].set_i32(3);
                   }),
                   "3a 0f 08 ff ff ff ff ff ff ff ff ff 01 12 02 08 03"},
        GoldenRow{"MapEntriesInKeyOrder", make<Choice>([](Choice& m) {
                     (*m.mutable_counts())["b"] = 1;
                     (*m.mutable_counts())["a"] = 2;
                     (*m.mutable_counts())["\xc3\xa9"] = 3;  // bytes above 0x7f sort last
                     (*m.mutable_by_id())[5];
                     (*m.mutable_by_id())[-1];
                     (*m.mutable_flags())[true] = "";
                     (*m.mutable_flags())[false] = "";
                   }),
                   "32 05 0a 01 61 10 02 32 05 0a 01 62 10 01 32 06 0a 02 c3 a9 10 03 "
                   "3a 0d 08 ff ff ff ff ff ff ff ff ff 01 12 00 3a 04 08 05 12 00 "
                   "4a 04 08 00 12 00 4a 04 08 01 12 00"},
        GoldenRow{"TimestampNegativeSeconds", make<google::protobuf::Timestamp>([](auto& m) {
                     // Timestamp seconds is an int64, so -1 takes ten varint bytes, while nanos 5
                     // fits in one.
                     m.set_seconds(-1);
                     m.set_nanos(5);
                   }),
                   "08 ff ff ff ff ff ff ff ff ff 01 10 05"},
        GoldenRow{"StructAttributes", make<Choice>([](Choice& m) {
                     (*m.mutable_attributes()->mutable_fields())["k"].set_number_value(30.0);
                   }),
                   "42 10 0a 0e 0a 01 6b 12 09 11 00 00 00 00 00 00 3e 40"}),
    [](const ::testing::TestParamInfo<GoldenRow>& info) { return std::string(info.param.name); });

// The same maps, including maps nested inside Struct values, are built from shuffled key orders,
// and every encoding must match the first. This only holds if map entries are ordered by key
// before writing.
TEST(Encode, MapsGiveTheSameBytesWhateverTheFillOrder) {
  // Forty keys in four fill orders, nested Structs included: a hash map's iteration
  // order differs between them.
  std::vector<std::string> keys;
  // Multiplying by 7919 modulo 1000 scatters the numbers (i=1 gives k919, i=2 gives k838), so the
  // string order differs from the creation order.
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i * 7919 % 1000));
  std::string first;
  for (std::uint32_t seed = 0; seed < 4; ++seed) {
    std::vector<std::string> order = keys;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    Choice m;
    auto& fields = *m.mutable_attributes()->mutable_fields();
    for (const std::string& k : order) {
      // Each outer key gets a nested Struct holding its own key with an empty Value plus a key
      // prefixed with z, so the nested maps must be ordered as well.
      fields[k].mutable_struct_value()->mutable_fields()->insert({k, {}});
      (*fields[k].mutable_struct_value()->mutable_fields())["z" + k].set_string_value(k);
      (*m.mutable_counts())[k] = static_cast<int>(k.size());
    }
    // Seed 0 records the reference encoding, and the later seeds compare against it.
    const std::string bytes = encoded_hex(m);
    if (seed == 0) {
      first = bytes;
    } else {
      EXPECT_EQ(bytes, first) << "fill order " << seed;
    }
  }
}

TEST(Encode, AppendGrowsOnceAndKeepsThePrefix) {
  Scalars m;
  m.set_text("hello");
  std::vector<std::uint8_t> out = {0x00, 0x00, 0x00, 0x00, 0x07};
  // The encoding must follow the five existing bytes without disturbing them.
  encode_append(m, out);
  EXPECT_EQ(to_hex(out), "00 00 00 00 07 7a 05 68 65 6c 6c 6f");

  std::vector<std::uint8_t> empty;
  // An empty message appends nothing, and the test requires that not even an allocation happens on
  // the empty vector.
  encode_append(Scalars(), empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.capacity(), 0u) << "an empty encoding allocates nothing";
}

TEST(Encode, FieldAppendWritesKeyLengthAndBody) {
  Scalars m;
  m.set_text("hi");
  Choice with_map;
  (*with_map.mutable_counts())["a"] = 1;
  struct Row {
    std::uint32_t number;
    const google::protobuf::Message* message;
    std::string expected;
  };
  // Field 3 gets the one-byte key 1a and field 16 the two-byte key 82 01. The default instance
  // writes key 62 with length 0. Each body carries its own length before it.
  const Row rows[] = {
      {3, &m, "1a 04 7a 02 68 69"},
      {16, &m, "82 01 04 7a 02 68 69"},
      {12, &Scalars::default_instance(), "62 00"},
      {6, &with_map, "32 07 32 05 0a 01 61 10 01"},  // through our own encoder
  };
  for (const Row& row : rows) {
    // Starting from a vector holding ff checks that the prefix survives. The fresh vector then
    // checks that the capacity is exact.
    std::vector<std::uint8_t> out = {0xff};
    encode_field_append(row.number, *row.message, out);
    EXPECT_EQ(to_hex(out), "ff " + row.expected);
    std::vector<std::uint8_t> fresh;
    encode_field_append(row.number, *row.message, fresh);
    EXPECT_EQ(to_hex(fresh), row.expected);
    EXPECT_EQ(fresh.capacity(), fresh.size());
  }
}

TEST(Encode, NegativeZeroDeepInsideIsLeftOutOnEveryPath) {
  // libprotobuf's own serializer would write these; the codec must not.
  Scalars m;
  // Negative zeros one and two levels deep are omitted, leaving present but empty children: the
  // outer child holds only its own empty child, three bytes long.
  m.mutable_child()->set_d(-0.0);
  m.mutable_child()->mutable_child()->set_f(-0.0f);
  EXPECT_EQ(encoded_hex(m), "aa 01 03 aa 01 00");
  Repeated r;
  // A repeated element holding only -0.0 is still written, as an empty element.
  r.add_items()->set_d(-0.0);
  EXPECT_EQ(encoded_hex(r), "8a 01 00");
}

TEST(Encode, StoredUnknownFieldsAreNotWritten) {
  // A message parsed by libprotobuf directly keeps unknown fields; we never write them.
  Scalars m;
  // The input carries keys that Scalars does not define, so libprotobuf keeps them as unknown
  // fields, as the next assertion confirms.
  ASSERT_TRUE(m.ParseFromString(std::string("\x08\x01\x90\x03\x05\xaa\x01\x03\x98\x03\x01", 11)));
  ASSERT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
  // Only known fields appear, and the nested child is written empty, because its stored unknown
  // content is dropped too.
  EXPECT_EQ(encoded_hex(m), "08 01 aa 01 00");
}

TEST(Encode, DynamicMessagesOfGeneratedTypesAreReadThroughReflection) {
  // Same descriptor as the generated class, different object layout.
  google::protobuf::DynamicMessageFactory factory;
  // A DynamicMessage shares Choice's descriptor but not the generated object layout. Twenty random
  // fills are copied into it through libprotobuf's serializer and parser.
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    Choice generated;
    RandomFiller(seed).fill(generated);
    std::unique_ptr<google::protobuf::Message> dynamic(factory.GetPrototype(Choice::descriptor())->New());
    ASSERT_TRUE(dynamic->ParseFromString(generated.SerializeAsString()));
    // The encoding must match encoded_length and decode into both the generated class and a fresh
    // dynamic message, each equal to its source.
    const Bytes bytes = encode(*dynamic);
    EXPECT_EQ(bytes.size(), encoded_length(*dynamic));
    auto back = decode<Choice>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, generated)) << seed;

    std::unique_ptr<google::protobuf::Message> dynamic_back(dynamic->New());
    ASSERT_TRUE(decode_into(bytes, *dynamic_back).has_value());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*dynamic_back, *dynamic)) << seed;
  }
}

}  // namespace
}  // namespace tolv::proto_codec
