// Our JSON against libprotobuf's own JSON util on filled messages of every body the
// service sends (libprotobuf's parser must read what we write) and of every document it
// receives (we must read what a standard writer writes).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "corvan_routing_v1.pb.h"
#include "proto/json/message_json.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_json {
namespace {

namespace gp = google::protobuf;
namespace pb = tolv::api::v1;
using gp::FieldDescriptor;
using gp::Message;

// Fills every kind of field with values both mappings can carry: named enumeration
// values, valid timestamps, finite doubles, distinct map keys and Struct values that
// always have a kind.
class JsonSafeFiller {
 public:
  // Each seed gives a repeatable sequence, so the seed number printed by a failing assertion is
  // enough to rebuild the exact message.
  explicit JsonSafeFiller(std::uint32_t seed) : rng_(seed) {}

  void fill(Message& m, int depth = 0) {
    const gp::Descriptor& d = *m.GetDescriptor();
    // Timestamp and Struct are checked by full name before generic reflection because JSON writes
    // them as an RFC 3339 string and a plain object. Random field values could make them
    // unwritable.
    if (d.full_name() == "google.protobuf.Timestamp") return fill_timestamp(static_cast<gp::Timestamp&>(m));
    if (d.full_name() == "google.protobuf.Struct") return fill_struct(static_cast<gp::Struct&>(m), depth);
    const gp::Reflection& r = *m.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
      const FieldDescriptor* f = d.field(i);
      // Each field is set with probability 0.7, so runs mix present and absent fields.
      if (!chance(0.7)) continue;
      const bool nested = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
      // Message fields stop at depth 5, which bounds recursion through self-referencing types.
      if (nested && depth >= 5) continue;
      if (f->is_map()) {
        const int n = static_cast<int>(uniform(0, 2));
        for (int k = 0; k < n; ++k) {
          Message& entry = *r.AddMessage(&m, f);
          // Keys k0, k1 are distinct, so no entry overwrites another and the entry count survives
          // the round trip.
          entry.GetReflection()->SetString(&entry, entry.GetDescriptor()->map_key(), key('k', k));
          set(entry, entry.GetDescriptor()->map_value(), depth);
        }
      } else if (f->is_repeated()) {
        // Repeated fields get 0 to 2 elements, so empty lists are covered too.
        const int n = static_cast<int>(uniform(0, 2));
        for (int k = 0; k < n; ++k) set(m, f, depth);
      } else {
        set(m, f, depth);
      }
    }
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Both bounds are inclusive, so uniform(0, 2) yields 0, 1 or 2.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  // Integer bits come from four buckets: zero, small positives, values near the 64-bit maximum,
  // and raw generator output.
  std::uint64_t bits() {
    switch (uniform(0, 3)) {
      case 0: return 0;
      case 1: return uniform(1, 1000);
      // Near the top, ~0 - 2 cast to int32 becomes -3. Narrowed signed fields therefore get small
      // negatives.
      case 2: return ~std::uint64_t{0} - uniform(0, 2);
      // mt19937 yields 32-bit results, so this bucket never exceeds 2^32 - 1.
      default: return rng_();
    }
  }
  double real() {
    // The fixed table mixes signed zero, extremes and 0.1, which has no exact binary form. It
    // tests whether doubles print and parse back to the same bits.
    static constexpr double kReals[] = {0.0, -0.0, 1.5, -2.25, 1e300, 1e-7, 100.0, 0.1};
    if (chance(0.5)) return kReals[uniform(0, std::size(kReals) - 1)];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
  }
  std::string text() {
    // The pieces cover multi-byte UTF-8, a quote, a backslash, a tab and a control byte, all of
    // which JSON must escape or carry intact.
    static constexpr std::string_view kPieces[] = {"", "a", "fra-ams", "Zürich", "東京", "🎮",
                                                   "q\"uote", "back\\slash", "tab\t", "\x01"};
    std::string s;
    // Zero to three pieces are joined, so the empty string occurs too.
    for (auto n = uniform(0, 3); n > 0; --n) s += kPieces[uniform(0, std::size(kPieces) - 1)];
    return s;
  }
  // Distinct by `n`.
  std::string key(char prefix, std::uint64_t n) {
    // No piece starts with a digit, so prefix plus the decimal n stays distinct across different n
    // whatever text follows.
    std::string k(1, prefix);
    k += std::to_string(n);
    k += text();
    return k;
  }
  void fill_timestamp(gp::Timestamp& t) {
    // 500'000'000 fits in 3 fractional digits and 1'000 in 6, while 1 and 123'456'789 need 9. This
    // exercises each fraction length.
    static constexpr std::int32_t kNanos[] = {0, 500'000'000, 1'000, 1, 123'456'789};
    // Seconds are never negative and have a fixed upper bound, which keeps the timestamp in the
    // range both mappings accept.
    t.set_seconds(static_cast<std::int64_t>(uniform(0, 4'102'444'800)));
    t.set_nanos(kNanos[uniform(0, std::size(kNanos) - 1)]);
  }
  void fill_value(gp::Value& v, int depth) {
    // At depth 5 or more, only kinds 0 to 3 (null, number, string, bool) are drawn. This ends
    // Struct/ListValue recursion and ensures every Value has a kind.
    switch (uniform(0, depth >= 5 ? 3 : 5)) {
      case 0: v.set_null_value(gp::NULL_VALUE); break;
      case 1: v.set_number_value(real()); break;
      case 2: v.set_string_value(text()); break;
      case 3: v.set_bool_value(chance(0.5)); break;
      case 4: fill_struct(*v.mutable_struct_value(), depth + 1); break;
      default: {
        gp::ListValue& list = *v.mutable_list_value();
        // A list gets 0 to 2 items, each one level deeper.
        for (auto n = uniform(0, 2); n > 0; --n) fill_value(*list.add_values(), depth + 1);
      }
    }
  }
  void fill_struct(gp::Struct& s, int depth) {
    for (auto n = uniform(0, 3); n > 0; --n) {
      // n counts down from the drawn count to 1, so each key differs and operator[] always creates
      // a new entry.
      fill_value((*s.mutable_fields())[key('f', n)], depth);
    }
  }
  void set(Message& m, const FieldDescriptor* f, int depth) {
    const gp::Reflection& r = *m.GetReflection();
    const bool add = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        // The cast keeps the low 32 bits, so near-maximum inputs become negative int32 values.
        const auto v = static_cast<std::int32_t>(bits());
        add ? r.AddInt32(&m, f, v) : r.SetInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = static_cast<std::int64_t>(bits());
        add ? r.AddInt64(&m, f, v) : r.SetInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<std::uint32_t>(bits());
        add ? r.AddUInt32(&m, f, v) : r.SetUInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64:
        add ? r.AddUInt64(&m, f, bits()) : r.SetUInt64(&m, f, bits());
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        add ? r.AddDouble(&m, f, real()) : r.SetDouble(&m, f, real());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // 0.5 is exact in both float and double, so no precision is lost when a writer widens or
        // narrows it.
        add ? r.AddFloat(&m, f, 0.5F) : r.SetFloat(&m, f, 0.5F);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        add ? r.AddBool(&m, f, chance(0.5)) : r.SetBool(&m, f, chance(0.5));
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto& e = *f->enum_type();
        // Drawing from the declared values means the writer can always emit an enum name instead
        // of a bare number.
        const int v = e.value(static_cast<int>(uniform(0, static_cast<std::uint64_t>(e.value_count() - 1))))->number();
        add ? r.AddEnumValue(&m, f, v) : r.SetEnumValue(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = text();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          // Bytes fields take 0 to 7 arbitrary octets instead of text, so the base64 path sees
          // non-UTF-8 data.
          v.assign(uniform(0, 7), '\0');
          for (char& c : v) c = static_cast<char>(uniform(0, 255));
        }
        add ? r.AddString(&m, f, std::move(v)) : r.SetString(&m, f, std::move(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Repeated message fields add a new element, while singular ones fill the existing
        // sub-message one level deeper.
        fill(add ? *r.AddMessage(&m, f) : *r.MutableMessage(&m, f), depth + 1);
        break;
    }
  }

  std::mt19937 rng_;
};

// Each message type is checked with seeds 1 to 120.
constexpr std::uint32_t kSeeds = 120;

// A double without presence holding -0.0 is left out like 0.0 and reads back as 0.0.
void clear_negative_zeros(Message& m) {
  const gp::Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only set fields, so unset sub-messages are not created while recursing.
  r.ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r.FieldSize(m, f); ++i) clear_negative_zeros(*r.MutableRepeatedMessage(&m, f, i));
      } else {
        clear_negative_zeros(*r.MutableMessage(&m, f));
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && !f->is_repeated() &&
               !f->has_presence() && r.GetDouble(m, f) == 0.0) {
      // The equality test matches both 0.0 and -0.0 because they compare equal. Both are cleared
      // to match a parser that leaves the field unset.
      r.ClearField(&m, f);
    }
  }
}

// Empty when equal, else what differs.
std::string differences(const Message& want, const Message& got) {
  std::string report;
  gp::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&report);
  // Compare fills the report only when the messages differ. Equal messages therefore yield an
  // empty string, which the EXPECT_EQ checks below rely on.
  return differencer.Compare(want, got) ? std::string() : report;
}

class WrittenBody : public testing::TestWithParam<const Message*> {};

TEST_P(WrittenBody, LibprotobufParsesWhatWeWrite) {
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    // New() on the parameter's default instance gives an empty message of the same concrete type.
    std::unique_ptr<Message> message(GetParam()->New());
    JsonSafeFiller(seed).fill(*message);
    auto json = encode_message(*message);
    // encode_message returns either JSON or an error with display(). A failure stops this
    // parameter's loop.
    ASSERT_TRUE(json.has_value()) << "seed " << seed << ": " << json.error().display();
    std::unique_ptr<Message> theirs(message->New());
    const auto status = gp::util::JsonStringToMessage(*json, theirs.get());
    ASSERT_TRUE(status.ok()) << "seed " << seed << ": " << status.ToString() << "\n" << *json;
    // Zeros are cleared only after encoding, so the JSON is written from the unmodified message,
    // including any -0.0.
    clear_negative_zeros(*message);
    EXPECT_EQ(differences(*message, *theirs), "") << "seed " << seed << "\n" << *json;
  }
}

// Each instance is named after its message's descriptor name, so a failure names the body type.
INSTANTIATE_TEST_SUITE_P(
    Bodies, WrittenBody,
    testing::Values(&pb::AnalyticsBatchRequest::default_instance(),
                    &pb::UpsertLiveSessionRequest::default_instance(),
                    &pb::FinalizeLiveSessionRequest::default_instance(),
                    &pb::RouteByDestinationAddrRequest::default_instance(),
                    &pb::RouteByDestinationPopRequest::default_instance(),
                    &pb::RouteByValveSdrRequest::default_instance(),
                    &pb::UpsertDesktopMessagingRegistrationRequest::default_instance(),
                    &pb::AcknowledgeDesktopMessagingDeliveriesRequest::default_instance(),
                    &pb::InitiateDiagnosticBundleUploadRequest::default_instance(),
                    &pb::PendraObservationRequest::default_instance(),
                    &pb::Cs2GnsWireStats::default_instance()),
    [](const testing::TestParamInfo<const Message*>& info) { return info.param->GetDescriptor()->name(); });

class ReceivedDocument : public testing::TestWithParam<const Message*> {};

TEST_P(ReceivedDocument, WeReadWhatLibprotobufWrites) {
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::unique_ptr<Message> message(GetParam()->New());
    JsonSafeFiller(seed).fill(*message);
    std::string theirs;
    // libprotobuf writes with default print options here, which is the standard writer's output we
    // must accept.
    ASSERT_TRUE(gp::util::MessageToJsonString(*message, &theirs).ok()) << "seed " << seed;
    std::unique_ptr<Message> ours(message->New());
    // decode_message fills ours in place and returns an expected-like status whose error has
    // display().
    auto status = decode_message(theirs, *ours);
    ASSERT_TRUE(status.has_value()) << "seed " << seed << ": " << status.error().display() << "\n" << theirs;
    EXPECT_EQ(differences(*message, *ours), "") << "seed " << seed << "\n" << theirs;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReceivedDocument,
    testing::Values(&pb::GetClientBootstrapResponse::default_instance(),
                    &pb::GetAppBootstrapResponse::default_instance(),
                    &pb::ClientWebSocketMessage::default_instance(),
                    &pb::RouteByDestinationAddrResponse::default_instance(),
                    &pb::RouteByDestinationPopResponse::default_instance(),
                    &pb::RouteByValveSdrResponse::default_instance(),
                    &pb::UpsertLiveSessionResponse::default_instance(),
                    &pb::InitiateDiagnosticBundleUploadResponse::default_instance(),
                    &pb::ListDesktopMessagingDeliveriesResponse::default_instance(),
                    &pb::UpsertDesktopMessagingRegistrationResponse::default_instance(),
                    &pb::AcknowledgeDesktopMessagingDeliveriesResponse::default_instance(),
                    &pb::PendraMatchStateSnapshot::default_instance()),
    [](const testing::TestParamInfo<const Message*>& info) { return info.param->GetDescriptor()->name(); });

}  // namespace
}  // namespace tolv::proto_json
