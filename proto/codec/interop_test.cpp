// Our codec against libprotobuf's own parser and serializer, and our paths against each
// other, on random messages of every type and on damaged input.

#include <thread>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "codec_test.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "proto/codec/codec.hpp"
#include "proto/codec/engine.hpp"
#include "proto/codec/test_messages.hpp"
#include "proto/codec/test_support.hpp"
#include "util/utf8.hpp"

namespace tolv::proto_codec {
namespace {

using namespace test_support;
namespace gp = google::protobuf;
namespace st = corvan::client::session_telemetry::v1;
using gp::util::MessageDifferencer;

// One message type under test. The flag says whether libprotobuf's serializer is expected to match
// the codec byte for byte.
struct TypeCase {
  const char* name;
  const gp::Message* prototype;
  bool serializer_writes_our_bytes;  // no packed numbers, no maps
};

class Interop : public ::testing::TestWithParam<TypeCase> {
 protected:
  // Each seed reproduces the same randomly filled message of the parameter's type.
  std::unique_ptr<gp::Message> random_message(std::uint32_t seed, RandomFiller::Options options = {}) {
    std::unique_ptr<gp::Message> m(GetParam().prototype->New());
    RandomFiller(seed, options).fill(*m);
    return m;
  }
};

TEST_P(Interop, LibprotobufReadsOurOutput) {
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    auto m = random_message(seed);
    const Bytes ours = encode(*m);
    std::unique_ptr<gp::Message> parsed(m->New());
    // libprotobuf must parse the codec's output into an equal message, and for flagged types its
    // own serialization must also be byte-identical.
    ASSERT_TRUE(parsed->ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << "seed " << seed;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *parsed)) << "seed " << seed;
    if (GetParam().serializer_writes_our_bytes) {
      EXPECT_EQ(to_hex(ours), to_hex(span_of(m->SerializeAsString()))) << "seed " << seed;
    }
  }
}

TEST_P(Interop, WeReadLibprotobufOutput) {
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    auto m = random_message(seed);
    // The reverse direction: libprotobuf's serialization must decode through the codec into an
    // equal message.
    const std::string theirs = m->SerializeAsString();
    std::unique_ptr<gp::Message> ours(m->New());
    auto r = decode_into(span_of(theirs), *ours);
    ASSERT_TRUE(r.has_value()) << "seed " << seed << ": " << r.error().display();
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *ours)) << "seed " << seed;
  }
}

TEST_P(Interop, EncodePathsAgreeAlsoWithNegativeZeros) {
  RandomFiller::Options options;
  // With negative zeros in the random values, the three encode paths must still agree on which
  // fields to omit.
  options.negative_zero = true;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    auto m = random_message(seed, options);
    const Bytes automatic = detail::encode_with(detail::EncodePath::kAuto, *m);
    ASSERT_EQ(to_hex(detail::encode_with(detail::EncodePath::kInPlace, *m)), to_hex(automatic)) << seed;
    ASSERT_EQ(to_hex(detail::encode_with(detail::EncodePath::kReflection, *m)), to_hex(automatic)) << seed;
    ASSERT_EQ(encoded_length(*m), automatic.size()) << seed;
    // Decoding and encoding again changes nothing, maps included.
    std::unique_ptr<gp::Message> back(m->New());
    // Re-encoding the decoded message must reproduce the bytes, which also requires map entries to
    // come out in the same order.
    ASSERT_TRUE(decode_into(automatic, *back).has_value()) << seed;
    EXPECT_EQ(to_hex(encode(*back)), to_hex(automatic)) << seed;
  }
}

TEST_P(Interop, DecodePathsAgreeOnDamagedInput) {
  // A fixed seed makes the damage sequence repeatable across runs.
  std::mt19937 rng(7);
  int failures = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    const Bytes valid = encode(*random_message(seed));
    for (int round = 0; round < 40; ++round) {
      Bytes input = valid;
      // Each round makes one to three edits: overwrite, insert or delete a byte, or truncate at a
      // random position.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // On empty input the position is 0, so insert and truncate still work while overwrite and
        // delete do nothing.
        const std::size_t at = input.empty() ? 0 : rng() % input.size();
        switch (rng() % 4) {
          case 0: if (!input.empty()) input[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
          case 2: if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: input.resize(at); break;
        }
      }
      std::unique_ptr<gp::Message> fast(GetParam().prototype->New());
      std::unique_ptr<gp::Message> slow(GetParam().prototype->New());
      // Giving the automatic-path target an unknown field set beforehand checks that decoding
      // leaves none behind. The target must be empty after a failure and must have no unknown
      // fields after a success.
      fast->GetReflection()->MutableUnknownFields(fast.get());  // something to be cleared
      auto a = detail::decode_with(detail::DecodePath::kAuto, input, *fast);
      auto b = detail::decode_with(detail::DecodePath::kReflection, input, *slow);
      // Both paths must fail on exactly the same inputs and report the same error text.
      ASSERT_EQ(a.has_value(), b.has_value()) << to_hex(input);
      if (!a) {
        ++failures;
        ASSERT_EQ(a.error().display(), b.error().display()) << to_hex(input);
        EXPECT_EQ(fast->ByteSizeLong(), 0u);
        continue;
      }
      EXPECT_TRUE(same(*fast, *slow)) << to_hex(input);
      EXPECT_TRUE(fast->GetReflection()->GetUnknownFields(*fast).empty()) << to_hex(input);
    }
  }
  // Guards against damage so mild that nothing fails, which would leave the failure comparisons
  // untested.
  EXPECT_GT(failures, 0) << "the damage should break some inputs";
}

// The last three types are flagged false, so only parse equality, not byte identity, is checked
// for them.
INSTANTIATE_TEST_SUITE_P(
    Types, Interop,
    ::testing::Values(
        TypeCase{"TrafficSessionSnapshot", &st::TrafficSessionSnapshot::default_instance(), true},
        TypeCase{"SessionNetworkTelemetryRecord", &st::SessionNetworkTelemetryRecord::default_instance(), true},
        TypeCase{"CompletedSessionOutcome", &st::CompletedSessionOutcome::default_instance(), true},
        TypeCase{"LocalClientPreferences", &st::LocalClientPreferences::default_instance(), true},
        TypeCase{"Scalars", &codec_test::Scalars::default_instance(), true},
        TypeCase{"Repeated", &codec_test::Repeated::default_instance(), false},
        TypeCase{"Choice", &codec_test::Choice::default_instance(), false},
        TypeCase{"Struct", &gp::Struct::default_instance(), false}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

TEST(InteropText, Utf8RulesMatchLibprotobufs) {
  // Where we accept a string libprotobuf's parser must too, or the fast decode path
  // would not be taken.
  const std::vector<std::string> samples = {
      "", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xae", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
      std::string("\0", 1), "\xed\x9f\xbf", "\xee\x80\x80",
      // invalid
      "\xc3", "\xc3\x28", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80",
      "\xed\xbf\xbf", "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80", "\xff", "\x80", "abc\xe2\x82", "0123456789abcdef\xe2\x82\xac\xff"};
  // Silences libprotobuf's logging while it parses the invalid samples.
  gp::LogSilencer quiet;
  for (const std::string& s : samples) {
    codec_test::Scalars m;
    m.set_text(s);
    const std::string bytes = m.SerializeAsString();
    // libprotobuf's parser and the codec's decode must each accept a string exactly when
    // util::is_valid_utf8 does.
    const bool ours = util::is_valid_utf8(s);
    codec_test::Scalars parsed;
    EXPECT_EQ(parsed.ParseFromString(bytes), ours) << to_hex(span_of(s));
    EXPECT_EQ(decode<codec_test::Scalars>(std::string_view(bytes)).has_value(), ours) << to_hex(span_of(s));
  }
}

TEST(InteropThreads, FirstUseAndSharedMessagesAcrossThreads) {
  // Tables are built on first use from any thread; a shared const message may be
  // encoded by many threads at once.
  const st::TrafficSessionSnapshot shared = large_snapshot(20);
  // The reference encoding is computed before any thread starts. Each thread then counts
  // mismatches only in its own slot of failures, so the counters need no synchronization.
  const Bytes expected = encode(shared);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (encode(shared) != expected) ++failures[t];
        auto back = decode<st::TrafficSessionSnapshot>(expected);
        if (!back || encode(*back) != expected) ++failures[t];
        // A Value holding a list also forces first-use table building for the well-known types
        // from several threads at once.
        gp::Value v;
        v.mutable_list_value()->add_values()->set_string_value("x");
        if (!decode<gp::Value>(encode(v))) ++failures[t];
      }
    });
  }
  // Joining before reading the counters makes every thread's writes visible.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tolv::proto_codec
