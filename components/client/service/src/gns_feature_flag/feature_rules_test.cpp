// Tables written from GrowthBook's documented evaluation rules. Hash vectors were
// computed with an independent FNV-1a (Python, over UTF-16 code units); the first
// three are the published FNV-1a test vectors.

#include <new>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "gns_feature_flag/feature_flag_test_support.hpp"
#include "gns_feature_flag/feature_rules.hpp"
#include "proto/json/json_value.hpp"

namespace tolv::gns_feature_flag {
namespace {

namespace json = boost::json;

// Checks fnv1a32 against fixed 32-bit values, then bucket_hash for versions 1 and 2 on seven seed
// and value pairs, and checks that other versions give none.
TEST(FeatureHash, Fnv1aAndBucketsMatchIndependentVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(fnv1a32("\xc3\xa9"), 0x6c0b6c44u) << "one UTF-16 unit, not two bytes";
  EXPECT_EQ(fnv1a32("\xf0\x9f\x98\x80"), 0xcb31c4b8u) << "a surrogate pair";
  struct Case {
    std::string seed;
    std::string value;
    double v1;
    // The version 1 values carry three decimals and the version 2 values four. EXPECT_DOUBLE_EQ
    // allows only a few ULPs of difference, so bucket_hash must return these short decimals
    // exactly, not values near them.
    double v2;
  };
  const Case cases[] = {
      {"", "a", 0.22, 0.0216},        {"", "b", 0.077, 0.9054},           {"b", "a", 0.946, 0.665},
      {"ef", "d", 0.652, 0.8601},     {"asdf", "a", 0.306, 0.4394},       {"", "123", 0.011, 0.4547},
      {"seed", "user-1", 0.657, 0.4232},
  };
  for (const auto& c : cases) {
    // The message joins seed and value with "|", so a failing pair can be told from the others.
    EXPECT_DOUBLE_EQ(*bucket_hash(c.seed, c.value, 1), c.v1) << c.seed << "|" << c.value;
    EXPECT_DOUBLE_EQ(*bucket_hash(c.seed, c.value, 2), c.v2) << c.seed << "|" << c.value;
  }
  // bucket_hash gives none for 0, even though a rule's hash_version of 0 stands for a default
  // version.
  EXPECT_FALSE(bucket_hash("", "a", 3));
  EXPECT_FALSE(bucket_hash("", "a", 0));
}

// Each numeric part is padded to five characters and the parts are joined by "-". A leading "v"
// and a "+build" suffix are dropped, and a version with no pre-release gets "-~". Byte order then
// follows release order: "-~" sorts after "-rc" because '~' is above every letter, and "beta.2"
// sorts before "beta.11" because "    2" starts with a space, which is below '1'.
TEST(FeatureVersions, PaddedVersionsOrderAsReleasesDo) {
  EXPECT_EQ(padded_version_string("v1.2.3+build.5"), "    1-    2-    3-~");
  EXPECT_EQ(padded_version_string("1.2.3-rc.1"), "    1-    2-    3-rc-    1");
  // An empty version reads as a single part 0.
  EXPECT_EQ(padded_version_string(""), "    0");
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.9.0",       "1.10.0",
                             "2.0.0"};
  // Only neighbours are compared; because string ordering is transitive, that orders the whole
  // list.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(padded_version_string(ascending[i]), padded_version_string(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
}

// The "$v..." operators read both versions in place, part by part, and stop at the first
// difference: they must order every pair as the padded forms do, long parts (read
// in place) and the "-~" of a release included.
TEST(FeatureVersions, ComparedInPlaceAsTheirPaddedForms) {
  // long_a is longer than the five-character padding, so the in-place comparison must handle parts
  // that padding does not line up.
  const std::string long_a = std::string(40, 'a');
  // The pairs differ past one side's end, in over-long parts, in letter case, or by a "v" or
  // "+build". For "10000.1" against "9999.1" the padded parts are "10000" and " 9999", so the
  // first is greater even though its text starts with a lower digit. The same holds for "12345"
  // against " 1234".
  const std::string pairs[][2] = {
      {"1.2.3", "1.2.3+build"},   {"1.2.3", "1.2.3.0"},        {"v1.2", "1.2"},
      {"", "0"},                  {"", "v"},                   {"+x", ""},
      {"1.0.0-rc.1", "1.0.0"},    {"10000.1", "9999.1"},       {"1..2", "1.0.2"},
      {"1.2.3.", "1.2.3"},        {"1.2.3-" + long_a, "1.2.3-" + long_a + "b"},
      {long_a + ".1", long_a},    {"1." + long_a + "x.2", "1." + long_a + "y.1"},
      {"1.2.3", "1.2.3-" + long_a}, {"12345.1", "1234.1"},      {"1.2-beta", "1.2-Beta"},
  };
  for (const auto& [a, b] : pairs) {
    const std::string pa = padded_version_string(a);
    const std::string pb = padded_version_string(b);
    // The version under test sits in attribute "v", and b is the operand of each $v operator.
    const json::value attributes = json::object{{"v", a}};
    const auto holds = [&](const char* op) {
      // No saved groups are needed for version operators.
      return evaluate_condition(attributes, json::object{{"v", json::object{{op, b}}}}, {});
    };
    // Each of the six operators must agree with the same comparison on the padded forms, so no
    // pair may be ordered differently in place.
    EXPECT_EQ(holds("$vlt"), pa < pb) << a << " ? " << b;
    EXPECT_EQ(holds("$veq"), pa == pb) << a << " ? " << b;
    EXPECT_EQ(holds("$vgt"), pa > pb) << a << " ? " << b;
    EXPECT_EQ(holds("$vlte"), pa <= pb) << a << " ? " << b;
    EXPECT_EQ(holds("$vgte"), pa >= pb) << a << " ? " << b;
    EXPECT_EQ(holds("$vne"), pa != pb) << a << " ? " << b;
  }
}

TEST(FeatureConditions, OperatorsFollowThePublishedRules) {
  // The attributes cover the kinds of value conditions meet: texts, numbers, a bool, null, nested
  // objects, arrays of texts, objects and mixed values, an empty array, and a one-element array
  // holding " 5 ".
  const json::value attributes = json::parse(R"({"id":"u1","n":5,"s":"abc","v":"1.2.3","tags":["a","b"],
    "o":{"x":{"y":2}},"b":true,"nil":null,"arr":[{"k":1},{"k":2}],"one":[" 5 "],"nest":[["ab",2],null,3.5],
    "empty":[],"pair":["ab","c"],"flags":[true],"two":{"p":1,"q":[1,{"r":2,"s":3}]}})");
  // Saved group "g" holds "u1" and "u9", so $inGroup "g" holds for id "u1", and "none" names no
  // group at all.
  const SavedGroups groups{{"g", json::array{"u1", "u9"}}};
  struct Case {
    const char* condition;
    bool expected;
  };
  // Each case pairs one condition with whether it holds for the attributes above. The groups of
  // cases cover equality, paths, comparison and list operators, logic, versions, saved groups, and
  // arrays read as text or as a number.
  const Case cases[] = {
      {R"({})", true},
      {R"({"id":"u1"})", true},
      {R"({"id":"u2"})", false},
      {R"({"n":"5"})", true},  // a text condition compares the value's text
      {R"({"n":5,"id":"u1"})", true},
      {R"({"s":1})", false},
      {R"({"missing":0})", true},  // null times 1 is 0
      {R"({"o.x.y":2})", true},
      {R"({"o.x.z":null})", true},  // a missing step reads as null
      {R"({"tags.1":"b"})", true},
      {R"({"tags":["a","b"]})", true},
      {R"({"tags":["b","a"]})", false},
      {R"({"o":{"x":{"y":2}}})", true},
      {R"({"two":{"q":[1,{"s":3,"r":2}],"p":1}})", true},  // members in any order
      {R"({"two":{"p":1,"r":2}})", false},
      {R"({"b":true})", true},
      {R"({"n":true})", true},
      {R"({"nil":false})", false},
      {R"({"missing":{"$exists":false}})", true},
      {R"({"nil":{"$exists":true}})", false},
      {R"({"n":{"$exists":true}})", true},
      {R"({"n":{"$eq":5}})", true},
      {R"({"n":{"$eq":"5"}})", false},
      {R"({"n":{"$ne":4}})", true},
      {R"({"n":{"$gt":4,"$lt":6}})", true},
      {R"({"n":{"$gte":5,"$lte":5}})", true},
      {R"({"n":{"$gt":5}})", false},
      {R"({"s":{"$gt":"abb"}})", true},
      {R"({"s":{"$lt":5}})", false},
      {R"({"missing":{"$lt":1}})", true},  // null compares as 0
      {R"({"s":{"$in":["x","abc"]}})", true},
      {R"({"tags":{"$in":["z","b"]}})", true},
      {R"({"s":{"$in":"abc"}})", false},
      {R"({"s":{"$nin":["x"]}})", true},
      {R"({"tags":{"$nin":["a"]}})", false},
      {R"({"tags":{"$all":["a","b"]}})", true},
      {R"({"tags":{"$all":["a","c"]}})", false},
      {R"({"s":{"$all":["a"]}})", false},
      {R"({"tags":{"$size":2}})", true},
      {R"({"tags":{"$size":{"$gt":2}}})", false},
      {R"({"s":{"$size":3}})", false},
      {R"({"arr":{"$elemMatch":{"k":2}}})", true},
      {R"({"arr":{"$elemMatch":{"k":3}}})", false},
      {R"({"tags":{"$elemMatch":{"$eq":"b"}}})", true},
      {R"({"n":{"$type":"number"}})", true},
      {R"({"tags":{"$type":"array"}})", true},
      {R"({"nil":{"$type":"null"}})", true},
      {R"({"o":{"$type":"string"}})", false},
      {R"({"s":{"$regex":"^a.c$"}})", true},
      {R"({"n":{"$regex":"^5$"}})", true},
      {R"j({"s":{"$regex":"a(?=b)"}})j", false},  // RE2 refuses look-ahead, which would match
      {R"({"s":{"$regex":"["}})", false},
      {R"({"s":{"$not":{"$regex":"^x"}}})", true},
      {R"({"$not":{"id":"u1"}})", false},
      {R"({"$or":[{"id":"x"},{"n":5}]})", true},
      {R"({"$or":[]})", true},
      {R"({"$or":[{"id":"x"}]})", false},
      {R"({"$nor":[{"id":"x"}]})", true},
      {R"({"$and":[{"id":"u1"},{"n":{"$gt":9}}]})", false},
      {R"({"$and":[{"id":"u1"},{"n":{"$gt":1}}]})", true},
      {R"({"n":{"$foo":1}})", false},
      {R"({"v":{"$vgt":"1.2.2"}})", true},
      {R"({"v":{"$vlt":"1.10.0"}})", true},
      {R"({"v":{"$veq":"v1.2.3+build"}})", true},
      {R"({"v":{"$vne":"1.2.3"}})", false},
      {R"({"v":{"$vgte":"1.2.3-rc.1"}})", true},
      {R"({"v":{"$vlte":"1.2.3"}})", true},
      {R"({"id":{"$inGroup":"g"}})", true},
      {R"({"id":{"$notInGroup":"g"}})", false},
      {R"({"id":{"$inGroup":"none"}})", false},
      {R"({"id":{"$notInGroup":"none"}})", true},
      // An array reads as its text (elements joined by ",", null empty), read in place.
      {R"({"tags":"a,b"})", true},
      {R"({"tags":"a,b,"})", false},
      {R"({"nest":"ab,2,,3.5"})", true},
      {R"({"arr":"[object Object],[object Object]"})", true},
      {R"({"empty":""})", true},
      {R"({"tags":{"$lt":"a,c"}})", true},
      {R"({"tags":{"$gte":"a,b"}})", true},
      {R"({"tags":{"$gt":"a,b"}})", false},
      {R"({"pair":{"$gte":"ab,c"}})", true},  // pieces that split where the other's do not
      {R"({"pair":{"$lt":"a,bc"}})", false},
      {R"({"pair":{"$lt":"ab,d"}})", true},
      {R"({"tags":{"$gt":["a"]}})", true},
      {R"({"nest":{"$lt":[["ab",2],null,4]}})", true},
      {R"({"tags":{"$regex":"^a,b$"}})", true},
      {R"({"nest":{"$regex":"^ab,2,,3\\.5$"}})", true},
      {R"({"b":{"$regex":"^true$"}})", true},
      // As a number: one element reads as that element's text, two hold a ",".
      {R"({"one":5})", true},
      {R"({"one":{"$lt":6}})", true},
      {R"({"one":{"$gt":5}})", false},
      {R"({"empty":0})", true},
      {R"({"tags":{"$lt":6}})", false},
      {R"({"tags":{"$gte":6}})", false},
      {R"({"flags":1})", false},  // "true" is no number
      {R"({"s":{"$gt":4}})", false},
      {R"({"n":{"$gt":"4"}})", true},
      // Versions of numbers and of other values.
      {R"({"n":{"$veq":"5"}})", true},
      {R"({"n":{"$vgt":"4.9"}})", true},
      {R"({"arr":{"$veq":""}})", true},
      {R"({"tags":{"$vgt":"0"}})", false},
  };
  // Each condition is parsed, and as_object requires it to be an object. The condition text is
  // printed when a case fails.
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_condition(attributes, json::parse(c.condition).as_object(), groups), c.expected) << c.condition;
  }
}

// Checks that a condition nested deeper than evaluation follows gives false rather than
// overflowing the stack.
TEST(FeatureConditions, NestingBeyondTheJsonLimitIsFalseNotACrash) {
  std::string deep = R"({"id":"u1"})";
  // Each round wraps the condition in two more $not levels, so after 200 rounds 400 negations
  // cancel out. A true result would mean every level was followed; false shows evaluation stopped
  // at its own depth limit.
  for (int i = 0; i < 200; ++i) deep = R"({"$not":{"$not":)" + deep + "}}";
  json::parse_options options;
  // Set above boost::json's default parse depth, so the parser accepts the 400-level condition.
  options.max_depth = 10'000;
  const auto condition = json::parse(deep, {}, options);
  // Without its wrappers, {"id":"u1"} would hold for these attributes.
  EXPECT_FALSE(evaluate_condition(json::parse(R"({"id":"u1"})"), condition.as_object(), {}));
}

// Each payload is either accepted or refused with the stated error. The cases show which members
// refuse a payload by their type and which are ignored: savedGroups of another type, and null
// rules or forcedVariations.
TEST(FeaturePayload, RefusedPayloadsNameTheirReason) {
  struct Case {
    const char* payload;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"features":{}})", ""},
      {R"({"features":{"a":{"defaultValue":true}},"savedGroups":"x"})", ""},
      {R"({"features":{"a":{"rules":null}},"forcedVariations":null})", ""},
      {R"({"features":{},"encryptedFeatures":null})", kUnsupportedPayload},
      {R"({"features":{},"encryptedSavedGroups":"x"})", kUnsupportedPayload},
      {R"({"features":[]})", kUnsupportedPayload},
      {R"({"x":1})", kUnsupportedPayload},
      {R"([])", kUnsupportedPayload},
      {R"("features")", kUnsupportedPayload},
      {R"({"features":{"a":{"rules":[{"coverage":"x"}]}}})", kInvalidPayload},
      {R"({"features":{"a":{"rules":{}}}})", kInvalidPayload},
      {R"({"features":{"a":true}})", kInvalidPayload},
      {R"({"features":{"a":{"rules":[{"parentConditions":[{"condition":{}}]}]}}})", kInvalidPayload},
      {R"({"features":{"a":{"rules":[{"namespace":["n",0]}]}}})", kInvalidPayload},
      {R"({"features":{"a":{"rules":[{"range":[0,"1"]}]}}})", kInvalidPayload},
      {R"({"features":{"a":{"rules":[{"filters":[{"seed":"s"}]}]}}})", kInvalidPayload},
      {R"({"features":{"a":{"rules":[{"hashVersion":1.5}]}}})", kInvalidPayload},
      {R"({"features":{},"savedGroups":{"g":"x"}})", kInvalidPayload},
      {R"({"features":{},"forcedVariations":{"e":"1"}})", kInvalidPayload},
  };
  for (const auto& c : cases) {
    // Parsed into the default storage, so only type checks can refuse a payload here, never the
    // storage bound.
    const auto rules = parse_feature_payload(json::parse(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(rules) << c.payload;
    } else {
      // ASSERT rather than EXPECT, because error() may only be read from a refused result.
      ASSERT_FALSE(rules) << c.payload;
      EXPECT_EQ(rules.error(), c.error) << c.payload;
    }
  }
}

// One feature "f" (or more) evaluated for a user. Bucket values of the users, from the
// independent hash: seed "f" v1: u1 0.935, u2 0.152, u3 0.197; seed "s" v1: u1 0.936,
// u2 0.151; seed "s" v2: u1 0.9481, u2 0.0165; filter seed "flt" v2: u1 0.3449,
// u2 0.4838; seed "exp" v1: u1 0.418, u2 0.905, u3 0.596; namespace "__n" v1: u1 0.173,
// u3 0.675.
TEST(FeatureEvaluation, RulesGiveTheDocumentedValue) {
  // user is the id attribute and expected is the serialized result. extra is appended after the
  // "features" member inside the payload object, so it starts with a comma.
  struct Case {
    const char* name;
    const char* features;
    // Coverage reads the bucket of seed "f", version 1. u2's 0.152 lies within 0.5, and also
    // within 0.152 since the bound is inclusive, while u1's 0.935 is outside. Coverage 0 excludes
    // even u2. With seed "s" and version 2, u1 at 0.9481 is out and u2 at 0.0165 is in. With range
    // [0.9,1] and seed "s" version 1, u1 at 0.936 is in and u2 at 0.151 is out.
    const char* user;
    // Experiments on key "exp" split [0,1) evenly: u1 at 0.418 gets variation 0 (false) and u2 at
    // 0.905 gets variation 1 (true). Weights [0.1,0.9] move u1 into variation 1. Weights [0.1,0.6]
    // do not sum to 1, so equal weights put u1 back in variation 0. Coverage 0.5 shrinks the
    // ranges to [0,0.25) and [0.5,0.75), so u1's 0.418 falls in neither and gets the default,
    // while u3's 0.596 gets variation 1.
    const char* expected;
    // Explicit ranges [[0,0.1],[0.4,0.5]] place u1's 0.418 in the second range, variation 1.
    // Namespace ["n",0,0.5] hashes "__n": u1 at 0.173 is inside and goes on to variation 0, while
    // u3 at 0.675 is outside and gets the default. Filters with seed "flt", version 2, let u1
    // (0.3449) into [0,0.4] and keep u2 (0.4838) out.
    const char* extra = "";  // further payload members
  };
  // Without a key the experiment hashes with seed "f": u2's 0.152 lies in [0,0.25) and gets "a".
  // Under passthrough, u2 lands in variation 1, whose meta passes it on to the next rule's "next".
  // forcedVariations {"exp":1} gives u1 true although the rule's condition names u9, while index 2
  // of two variations gives the default. Cycles and self prerequisites give null, and a
  // prerequisite shared by two parents is no cycle.
  const Case cases[] = {
      {"default value", R"({"f":{"defaultValue":"d"}})", "u1", R"("d")"},
      {"no default", R"({"f":{}})", "u1", "null"},
      {"unknown feature", R"({"g":{"defaultValue":true}})", "u1", "null"},
      {"force", R"({"f":{"defaultValue":false,"rules":[{"force":true}]}})", "u1", "true"},
      {"force null", R"({"f":{"defaultValue":false,"rules":[{"force":null}]}})", "u1", "null"},
      {"force under a condition", R"({"f":{"defaultValue":0,"rules":[{"condition":{"id":"u2"},"force":1},
        {"condition":{"app":"tolv-service","deployment_env":"prod"},"force":2}]}})", "u1", "2"},
      {"condition on the environment", R"({"f":{"defaultValue":0,"rules":[{"condition":{"deployment_env":"dev"},
        "force":1}]}})", "u1", "0"},
      {"coverage out", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":0.5}]}})", "u1", R"("d")"},
      {"coverage in", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":0.5}]}})", "u2", R"("on")"},
      {"coverage bound is inclusive", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":0.152}]}})",
       "u2", R"("on")"},
      {"coverage zero", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":0}]}})", "u2", R"("d")"},
      {"seed, version 2 out", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":0.5,"seed":"s",
        "hashVersion":2}]}})", "u1", R"("d")"},
      {"seed, version 2 in", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":0.5,"seed":"s",
        "hashVersion":2}]}})", "u2", R"("on")"},
      {"unknown hash version", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":1,
        "hashVersion":3}]}})", "u2", R"("d")"},
      {"range in", R"({"f":{"defaultValue":"d","rules":[{"force":"on","range":[0.9,1],"seed":"s"}]}})", "u1",
       R"("on")"},
      {"range out", R"({"f":{"defaultValue":"d","rules":[{"force":"on","range":[0.9,1],"seed":"s"}]}})", "u2",
       R"("d")"},
      {"hash attribute missing", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":1,
        "hashAttribute":"device"}]}})", "u2", R"("d")"},
      {"fallback needs a sticky-bucket store", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":1,
        "hashAttribute":"device","fallbackAttribute":"id"}]}})", "u2", R"("d")"},
      {"hash attribute given", R"({"f":{"defaultValue":"d","rules":[{"force":"on","coverage":1,
        "hashAttribute":"app"}]}})", "u2", R"("on")"},
      {"filter passes", R"({"f":{"defaultValue":"d","rules":[{"force":"on","filters":[{"seed":"flt",
        "ranges":[[0,0.4]]}]}]}})", "u1", R"("on")"},
      {"filter refuses", R"({"f":{"defaultValue":"d","rules":[{"force":"on","filters":[{"seed":"flt",
        "ranges":[[0,0.4]]}]}]}})", "u2", R"("d")"},
      {"experiment, variation 0", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true]}]}})",
       "u1", "false"},
      {"experiment, variation 1", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true]}]}})",
       "u2", "true"},
      {"experiment key defaults to the feature", R"({"f":{"defaultValue":"d","rules":[{"variations":["a","b"],
        "coverage":0.5}]}})", "u2", R"("a")"},
      {"experiment weights", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true],
        "weights":[0.1,0.9]}]}})", "u1", "true"},
      {"weights not summing to one are equal", R"({"f":{"defaultValue":"d","rules":[{"key":"exp",
        "variations":[false,true],"weights":[0.1,0.6]}]}})", "u1", "false"},
      {"experiment coverage, outside", R"({"f":{"defaultValue":"d","rules":[{"key":"exp",
        "variations":[false,true],"coverage":0.5}]}})", "u1", R"("d")"},
      {"experiment coverage, inside", R"({"f":{"defaultValue":"d","rules":[{"key":"exp",
        "variations":[false,true],"coverage":0.5}]}})", "u3", "true"},
      {"explicit ranges", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true],
        "ranges":[[0,0.1],[0.4,0.5]]}]}})", "u1", "true"},
      {"namespace in", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true],
        "namespace":["n",0,0.5]}]}})", "u1", "false"},
      {"namespace out", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true],
        "namespace":["n",0,0.5]}]}})", "u3", R"("d")"},
      {"experiment condition", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true],
        "condition":{"id":"u9"}}]}})", "u1", R"("d")"},
      {"one variation is no experiment", R"({"f":{"defaultValue":"d","rules":[{"key":"exp",
        "variations":[true]}]}})", "u1", R"("d")"},
      {"passthrough goes on to the next rule", R"({"f":{"defaultValue":"d","rules":[{"key":"exp",
        "variations":[false,true],"meta":[{},{"passthrough":true}]},{"force":"next"}]}})", "u2", R"("next")"},
      {"forced variation", R"({"f":{"defaultValue":"d","rules":[{"key":"exp","variations":[false,true],
        "condition":{"id":"u9"}}]}})", "u1", "true", R"(,"forcedVariations":{"exp":1})"},
      {"forced variation out of range", R"({"f":{"defaultValue":"d","rules":[{"key":"exp",
        "variations":[false,true]}]}})", "u1", R"("d")", R"(,"forcedVariations":{"exp":2})"},
      {"pattern", R"({"f":{"defaultValue":"d","rules":[{"condition":{"id":{"$regex":"^u[0-9]$"}},"force":"on"}]}})",
       "u1", R"("on")"},
      {"pattern RE2 refuses", R"({"f":{"defaultValue":"d","rules":[{"condition":{"id":{"$regex":"(u)\\1"}},
        "force":"on"}]}})", "uu", R"("d")"},  // a back-reference would match
      {"pattern in a prerequisite", R"({"p":{"defaultValue":"v2"},"f":{"defaultValue":"d","rules":[{"parentConditions":
        [{"id":"p","condition":{"value":{"$regex":"^v"}}}],"force":"on"}]}})", "u1", R"("on")"},
      {"saved group", R"({"f":{"defaultValue":false,"rules":[{"condition":{"id":{"$inGroup":"testers"}},
        "force":true}]}})", "u2", "true", R"(,"savedGroups":{"testers":["u2","u3"]})"},
      {"prerequisite met", R"({"p":{"defaultValue":true},"f":{"defaultValue":"d","rules":[{"parentConditions":
        [{"id":"p","condition":{"value":true}}],"force":"on"}]}})", "u1", R"("on")"},
      {"prerequisite unmet skips the rule", R"({"p":{"defaultValue":false},"f":{"defaultValue":"d","rules":
        [{"parentConditions":[{"id":"p","condition":{"value":true}}],"force":"on"}]}})", "u1", R"("d")"},
      {"prerequisite unmet with gate is off", R"({"p":{"defaultValue":false},"f":{"defaultValue":"d","rules":
        [{"parentConditions":[{"id":"p","condition":{"value":true},"gate":true}],"force":"on"}]}})", "u1",
       "null"},
      {"missing prerequisite reads null", R"({"f":{"defaultValue":"d","rules":[{"parentConditions":
        [{"id":"p","condition":{"value":{"$exists":false}}}],"force":"on"}]}})", "u1", R"("on")"},
      {"prerequisite cycle is off", R"({"a":{"defaultValue":true,"rules":[{"parentConditions":[{"id":"f",
        "condition":{"value":true}}],"force":true}]},"f":{"defaultValue":true,"rules":[{"parentConditions":
        [{"id":"a","condition":{"value":true}}],"force":true}]}})", "u1", "null"},
      {"a shared prerequisite is no cycle", R"({"p":{"defaultValue":true},"q":{"defaultValue":false,"rules":
        [{"parentConditions":[{"id":"p","condition":{"value":true}}],"force":true}]},"f":{"defaultValue":"d",
        "rules":[{"parentConditions":[{"id":"p","condition":{"value":true}},{"id":"q","condition":{"value":true}}],
        "force":"on"}]}})", "u1", R"("on")"},
      {"self prerequisite is off", R"({"f":{"defaultValue":true,"rules":[{"parentConditions":[{"id":"f",
        "condition":{}}],"force":true}]}})", "u1", "null"},
  };
  // Each case builds {"features":...} plus its extra members and parses it into the default
  // storage.
  for (const auto& c : cases) {
    const std::string payload = std::string(R"({"features":)") + c.features + c.extra + "}";
    const auto rules = parse_feature_payload(json::parse(payload));
    ASSERT_TRUE(rules) << c.name;
    // The fixed app and deployment_env attributes are what the environment conditions match. There
    // is no "device" attribute, so hashAttribute "device" leaves the rule without a hash value and
    // the default applies, even with a fallbackAttribute.
    json::object attributes{{"app", "tolv-service"}, {"deployment_env", "prod"}, {"id", c.user}};
    // evaluate_feature returns a copy of its own, and a null result serializes as "null".
    const json::value got = evaluate_feature(*rules, "f", json::value(std::move(attributes)));
    EXPECT_EQ(json::serialize(got), c.expected) << c.name;
  }
}

// Builds chains f0 → f1 → ... → fn in which only fn defaults to true and each fi forces true when
// its parent is true. At 64 prerequisite levels f0 is true; one level more, or far more, makes f0
// null rather than false.
TEST(FeatureEvaluation, PrerequisiteChainsEndAtSixtyFourLevels) {
  // f0 needs f1, ... f(n-1) needs fn; every one is on when its parent is.
  const auto chain = [](int n) {
    json::object features;
    for (int i = 0; i < n; ++i) {
      // Each feature's single rule has one parent condition requiring the next feature's value to
      // be true.
      json::object parent{{"id", "f" + std::to_string(i + 1)}, {"condition", json::object{{"value", true}}}};
      json::object rule{{"parentConditions", json::array{parent}}, {"force", true}};
      features["f" + std::to_string(i)] = json::object{{"defaultValue", false}, {"rules", json::array{rule}}};
    }
    // The last feature has no rules, and its default true is what the chain passes up.
    features["f" + std::to_string(n)] = json::object{{"defaultValue", true}};
    // Dereferenced unchecked, because these payloads have the expected shape and parse.
    return *parse_feature_payload(json::object{{"features", features}});
  };
  const json::value attributes = json::object{{"id", "u1"}};
  // chain(64) nests exactly kMaxPrerequisiteDepth levels below f0.
  EXPECT_EQ(evaluate_feature(chain(64), "f0", attributes), json::value(true));
  EXPECT_TRUE(evaluate_feature(chain(65), "f0", attributes).is_null());
  EXPECT_TRUE(evaluate_feature(chain(500), "f0", attributes).is_null());
}

// Payloads built to make evaluation explode: each finishes within the step budget or
// is cut off by it, never runs for seconds.
TEST(FeatureEvaluation, HostilePayloadsAreBoundedByTheirSize) {
  // f0 ... f(n-1), each rule naming the next feature `parents` times; the last is on.
  const auto chain = [](int n, int parents) {
    // In chain(n, parents), rule i names feature i+1 `parents` times. Evaluating every mention
    // afresh would take parents^n evaluations (10^64 for the second case). The cases finish only
    // because a prerequisite is evaluated once, however many rules name it.
    json::object features;
    for (int i = 0; i < n; ++i) {
      json::array list;
      for (int p = 0; p < parents; ++p) {
        list.push_back(json::object{{"id", "f" + std::to_string(i + 1)}, {"condition", json::object{{"value", true}}}});
      }
      features["f" + std::to_string(i)] = json::object{
          {"defaultValue", false}, {"rules", json::array{json::object{{"parentConditions", list}, {"force", true}}}}};
    }
    features["f" + std::to_string(n)] = json::object{{"defaultValue", true}};
    return json::value(json::object{{"features", features}});
  };
  // One prerequisite of `n` elements, compared with `n` wanted ones by "$all": n * n steps.
  const auto quadratic = [](int n) {
    // In quadratic(n), feature p's value is the numbers 0..n-1, and f0 requires that value to
    // contain all of them. They are listed in reverse, so the search for the first wanted numbers
    // runs through nearly all values.
    json::array values;
    for (int i = 0; i < n; ++i) values.push_back(i);
    json::array wanted;
    for (int i = 0; i < n; ++i) wanted.push_back(n - 1 - i);
    json::object parent{{"id", "p"}, {"condition", json::object{{"value", json::object{{"$all", wanted}}}}}};
    return json::value(json::object{
        {"features", json::object{{"p", json::object{{"defaultValue", values}}},
                                  {"f0", json::object{{"defaultValue", false},
                                                      {"rules", json::array{json::object{
                                                                    {"parentConditions", json::array{parent}},
                                                                    {"force", true}}}}}}}}});
  };
  // `features` features whose rule looks the user up in one saved group of `ids` ids.
  const auto groups = [](int features, int ids) {
    // groups(features, ids) makes saved group "g" of ids "user-0" onward, and features f0..f(n-1)
    // chained by always-true empty parent conditions, each rule forcing false when the id is in
    // "g". "u1" is in no group, so each feature keeps its default true after searching the whole
    // group.
    json::array group;
    for (int i = 0; i < ids; ++i) group.push_back(json::string("user-" + std::to_string(i)));
    json::object all;
    for (int i = 0; i < features; ++i) {
      json::array parents;
      // The last feature has no parent, which ends the chain.
      if (i + 1 < features) {
        parents.push_back(json::object{{"id", "f" + std::to_string(i + 1)}, {"condition", json::object{}}});
      }
      all["f" + std::to_string(i)] = json::object{
          {"defaultValue", true},
          {"rules", json::array{json::object{{"parentConditions", parents},
                                             {"condition", json::object{{"id", json::object{{"$inGroup", "g"}}}}},
                                             {"force", false}}}}};
    }
    return json::value(json::object{{"features", all}, {"savedGroups", json::object{{"g", group}}}});
  };
  struct Case {
    const char* name;
    json::value payload;
    // When over budget the value is a JSON null, so those cases expect "null".
    const char* expected;  // the value when within budget
    bool over_budget;
  };
  // 500 × 500 = 250,000 element steps fit the default 1,000,000, but 3,000 × 3,000 = 9,000,000
  // does not. 60 lookups in 1,000 ids are about 60,000 element steps; in 20,000 ids they are about
  // 1,200,000. The chain of 10,000 ends as null through the depth limit, not the budget.
  const Case cases[] = {
      {"diamond of 40 levels, two parents each", chain(40, 2), "true", false},
      {"diamond of 64 levels, ten parents each", chain(64, 10), "true", false},
      {"chain of 10,000 features, two parents each", chain(10'000, 2), "null", false},
      {"all of 500 in 500", quadratic(500), "true", false},
      {"all of 3,000 in 3,000", quadratic(3'000), "null", true},
      {"60 lookups in a group of 1,000", groups(60, 1'000), "true", false},
      {"60 lookups in a group of 20,000", groups(60, 20'000), "null", true},
  };
  const json::value attributes = json::object{{"id", "u1"}};
  for (const auto& c : cases) {
    // Parsed into the default storage, because these cases exercise the step budget, not the
    // storage bound.
    const auto rules = parse_feature_payload(c.payload);
    ASSERT_TRUE(rules) << c.name;
    const FeatureEvaluation got = evaluate_feature_within(*rules, "f0", attributes);
    // got.value is never a null pointer; when over budget it points at a JSON null.
    EXPECT_EQ(json::serialize(*got.value), c.expected) << c.name;
    EXPECT_EQ(got.over_budget, c.over_budget) << c.name;
  }
  // The budget is what cuts the evaluation off: with a larger one the same payload finishes.
  const auto rules = parse_feature_payload(quadratic(3'000));
  // 20,000,000 steps cover the 9,000,000 element comparisons, so this payload finishes, which
  // shows it was the budget that stopped it above.
  EXPECT_FALSE(evaluate_feature_within(*rules, "f0", attributes, 20'000'000).over_budget);
}

// Patterns are compiled when an evaluation needs them and kept for the next ones: the
// values and the steps charged are the same in both rounds, for short and long texts alike.
TEST(FeatureEvaluation, PatternsMatchAsBeforeWhenCompiledOnDemand) {
  // f tries five pattern rules in order and forces the first that matches. Its first pattern "["
  // does not compile, so that condition is false for every id. g is true only when f's value
  // matches ^(admin|staff)$, so patterns are also evaluated inside a prerequisite.
  const auto rules = parse_feature_payload(json::parse(R"({"features":{
    "f":{"defaultValue":"other","rules":[
      {"condition":{"id":{"$regex":"["}},"force":"broken"},
      {"condition":{"id":{"$regex":"^admin-[0-9]+$"}},"force":"admin"},
      {"condition":{"id":{"$regex":"@corvan\\.com$"}},"force":"staff"},
      {"condition":{"id":{"$regex":"^\\pL+$"}},"force":"letters"},
      {"condition":{"$or":[{"id":{"$regex":"^admin-[0-9]+$"}},{"id":{"$regex":"(?i)^GUEST"}}]},"force":"guest"}]},
    "g":{"defaultValue":false,"rules":[{"parentConditions":[{"id":"f","condition":{"value":{"$regex":"^(admin|staff)$"}}}],
      "force":true}]}}})"));
  ASSERT_TRUE(rules);
  struct Case {
    std::string id;
    const char* f;
    bool g;
  };
  // "x[y" matches nothing, not even the broken "[", and keeps "other". "guest-1" matches only the
  // case-insensitive (?i)^GUEST inside the $or. The long id pairs a 16 KiB text with a short
  // pattern.
  const Case cases[] = {
      {"admin-12", "admin", true},
      {"maria@corvan.com", "staff", true},
      {"Zo\xc3\xab", "letters", false},
      {"guest-1", "guest", false},
      {"x[y", "other", false},
      {std::string(16'384, 'a') + "@corvan.com", "staff", true},  // a long text, a small pattern
  };
  // Holds the steps of each case in round 0, compared one to one in round 1.
  std::vector<std::size_t> first_round;
  // Round 0 compiles the patterns, and round 1 finds them in the pattern cache. Equal steps in
  // both rounds show that a pattern's compile is charged at its first use in each evaluation, not
  // only when it is built.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      const json::value attributes = json::object{{"id", c.id}};
      const auto f = evaluate_feature_within(*rules, "f", attributes);
      // Only the first 20 characters of an id go into messages, so the 16 KiB id does not flood
      // them.
      EXPECT_FALSE(f.over_budget) << c.id.substr(0, 20) << " round " << round;
      EXPECT_EQ(*f.value, json::value(c.f)) << c.id.substr(0, 20) << " round " << round;
      if (round == 0) {
        first_round.push_back(f.steps);
      } else {
        EXPECT_EQ(f.steps, first_round[i]) << c.id.substr(0, 20);
      }
      // Evaluating g evaluates f again, as g's prerequisite.
      EXPECT_EQ(evaluate_feature(*rules, "g", attributes), json::value(c.g)) << c.id.substr(0, 20);
    }
  }
}

// Payloads that set a cost of their own: patterns to compile and to match, texts to
// compare, a long key hashed by every rule, many small rules. Each is refused or over
// budget before it has cost more than its bound, and ordinary payloads and the same
// shapes within the bounds still evaluate.
TEST(FeatureEvaluation, PayloadCostsStayWithinTheirBounds) {
  // `n` distinct short patterns: the compiled total holds about 170.
  const auto patterns = [](int n) {
    // patterns(n) builds one rule whose $or holds the n patterns ^x0$ to ^x(n-1)$, none of which
    // match "user-1", followed by a plain id condition that does match. A result of "matched"
    // means every pattern was compiled and tried.
    std::string out = R"({"features":{"f":{"defaultValue":"none","rules":[{"condition":{"$or":[)";
    for (int i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + std::string(R"({"id":{"$regex":"^x)") + std::to_string(i) + "$\"}}";
    }
    return out + R"(,{"id":"user-1"}]},"force":"matched"}]}}})";
  };
  struct Case {
    const char* name;
    std::string payload;
    const char* feature;
    const char* expected;  // the value, "over budget", or "refused" by the payload check
    // Raised only where the case must show that the compiled-pattern limit, not the step budget,
    // is what stops the evaluation.
    std::size_t steps = kEvaluationStepBudget;
  };
  // Each shape appears at a size within its bound, giving a value, and at one beyond it, giving
  // "over budget", or "refused" when the parsed rules do not fit the tree's storage.
  const Case cases[] = {
      {"6,000 patterns of 1,000 repetitions", test::many_patterns_payload(6'000), "cs2-gns-wire-stats", "over budget"},
      {"one pattern RE2 refuses within its memory", test::letter_patterns_payload(1), "packet-buffering", "null"},
      {"200 of them", test::letter_patterns_payload(200), "packet-buffering", "over budget"},
      {"a 4,000-byte pattern", R"({"features":{"f":{"rules":[{"condition":{"id":{"$regex":")" +
           std::string(4'000, 'u') + R"("}},"force":true}]}}})", "f", "null"},
      {"10 patterns", patterns(10), "f", R"("matched")"},
      {"40 patterns", patterns(40), "f", R"("matched")"},
      {"40 patterns with steps to spare", patterns(40), "f", R"("matched")", 100'000'000},
      {"200 patterns beyond the compiled total", patterns(200), "f", "over budget", 100'000'000},
      {"50 patterns of 20 to 300 bytes, 100 rules under nested parents", test::ordinary_patterns_payload(),
       "cs2-gns-wire-stats", "true"},
      {"1,000 such patterns", test::ordinary_patterns_payload(1'000, 1'000), "cs2-gns-wire-stats", "over budget"},
      {"3 patterns of a Unicode class", test::distinct_patterns_payload(3, R"(^\\pL+=#$)"), "cs2-gns-wire-stats",
       "false"},
      {"20 of them", test::distinct_patterns_payload(20, R"(^\\pL+=#$)"), "cs2-gns-wire-stats", "over budget"},
      {"a chain of 1,000 optional copies", test::distinct_patterns_payload(1, "x{0,1000}=#"), "cs2-gns-wire-stats",
       "false"},
      {"20 of them", test::distinct_patterns_payload(20, "x{0,1000}=#"), "cs2-gns-wire-stats", "over budget"},
      {"a{1000} 257 times in one pattern", test::distinct_patterns_payload(1, [] {
         // One pattern made of 257 copies of a{1000}, ended by "#".
         std::string shape;
         for (int i = 0; i < 257; ++i) shape += "a{1000}";
         return shape + "#";
       }()),
       "cs2-gns-wire-stats", "over budget"},
      {"16 KiB matched by a pattern of 2^21 states, 60 times", test::backtracking_payload(), "packet-buffering",
       "over budget"},
      {"1 KiB matched by a pattern of 2^61 states, 10 times", test::backtracking_payload(60, 1'024, 10),
       "packet-buffering", "null"},
      {"100 times", test::backtracking_payload(60, 1'024, 100), "packet-buffering", "over budget"},
      {"8 texts of 100,000 bytes looked up in a group of 8 by 4,000 rules", test::long_texts_payload(),
       "cs2-gns-wire-stats", "over budget"},
      {"by 10 rules", test::long_texts_payload(10), "cs2-gns-wire-stats", "null"},
      {"texts of another length, by 4,000 rules", test::long_texts_payload(4'000, 99'999), "cs2-gns-wire-stats",
       "null"},
      {"a 64 KiB key hashed by 2,000 rules", test::long_key_payload(64 * 1024, 2'000), "packet-buffering",
       "over budget"},
      {"a 512 KiB key hashed by 20,000 rules (rules beyond the tree's bound)",
       test::long_key_payload(512 * 1024, 20'000), "packet-buffering", "refused"},
      {"a 64-byte key hashed by 2,000 rules", test::long_key_payload(64, 2'000), "packet-buffering", "true"},
      {"200,000 empty rules", test::empty_rules_payload(200'000), "packet-buffering", "refused"},
      {"10,000 empty rules", test::empty_rules_payload(10'000), "packet-buffering", "true"},
  };
  // id "user-1" is what the final plain condition of patterns(n) matches.
  const json::value attributes = json::object{{"app", "tolv-service"}, {"deployment_env", "dev"}, {"id", "user-1"}};
  for (const auto& c : cases) {
    // Decoded into bounded storage, so rules beyond the tree's bound are refused while they are
    // parsed.
    auto decoded = proto_json::decode_json_value(c.payload, bounded_payload_storage());
    ASSERT_TRUE(decoded) << c.name;
    const auto rules = parse_feature_payload(std::move(*decoded));
    // A refusal must be kInvalidPayload, which is what std::bad_alloc from the bounded storage
    // becomes.
    if (std::string_view(c.expected) == "refused") {
      ASSERT_FALSE(rules) << c.name;
      EXPECT_EQ(rules.error(), kInvalidPayload) << c.name;
      continue;
    }
    ASSERT_TRUE(rules) << c.name;
    // c.steps replaces the default budget in the cases that raise it.
    const FeatureEvaluation got = evaluate_feature_within(*rules, c.feature, attributes, c.steps);
    EXPECT_EQ(got.over_budget ? "over budget" : json::serialize(*got.value), c.expected) << c.name;
  }
}

// Operands that make one operation do much work, per kind of operation: each is charged
// at least a step per unit of its work before doing it (under a budget of that many
// steps it is over budget), and still ends within its bound, some within far less: a
// value that many rules read is read up to its first difference, not prepared again
// for each.
TEST(FeatureEvaluation, CostlyOperandsAreChargedByTheirWork) {
  // Wraps a text in JSON quotes without escaping; the texts used here need none.
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  // read_by builds a payload from test::prerequisite_rules_payload with `value` and `rules` rules,
  // each rule given the same `condition`.
  const auto read_by = [](const std::string& value, int rules, const std::string& condition) {
    return test::prerequisite_rules_payload(value, rules, [&](int) { return condition; });
  };
  // "cs2-gns-wire-stats" with `rules` rules of the condition `condition` on the attributes.
  const auto rules_of = [](int rules, const std::string& rule) {
    // rules_of builds one feature, default false, with `rules` copies of `rule`.
    std::string out = R"({"features":{"cs2-gns-wire-stats":{"defaultValue":false,"rules":[)";
    for (int i = 0; i < rules; ++i) out += (i > 0 ? "," : "") + rule;
    return out + "]}}}";
  };
  // repeated joins n copies of item with ",", replacing the last copy with `last` when it is
  // given.
  const auto repeated = [](const std::string& item, int n, const std::string& last = "") {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + (i + 1 == n && !last.empty() ? last : item);
    return out;
  };
  // 20 texts of 20,000 'x' joined by "," have their final byte changed to 'y'. A comparison with
  // the array's text must therefore read all 400,019 bytes before it meets the difference.
  std::string texts_but_last = repeated(std::string(20'000, 'x'), 20);
  texts_but_last.back() = 'y';
  // 19 members with two-character names, in which a long name is looked up.
  const std::string object_19 = R"({"a0":1,"a1":1,"a2":1,"a3":1,"a4":1,"a5":1,"a6":1,"a7":1,"a8":1,"a9":1,)"
                                R"("b0":1,"b1":1,"b2":1,"b3":1,"b4":1,"b5":1,"b6":1,"b7":1,"b8":1})";
  struct Case {
    const char* name;
    std::string payload;
    std::size_t work;    // units of work, each worth a step at least
    std::size_t within;  // the evaluation takes at most this many steps
    const char* value;   // with this value
  };
  // work comes from each case's size. For $vgt it is 10 rules × 20,000 parts × 2 sides = 400,000.
  // For digits scanned 8 bytes a step it is 5 × 2 × 100,000 / 8 = 125,000. For texts compared 256
  // bytes a step it is 2 × 20 × 20,000 / 256 = 3,125. For a text built 4 bytes a step it is 5 × 64
  // × 1,000 / 4 = 80,000.
  const Case cases[] = {
      // Versions: a step a part of each side, a byte at a time for long parts.
      {"$vgt: 20,000 parts against 20,000 parts but the last, 10 rules",
       read_by(quoted(test::long_version(20'000)), 10,
               R"({"value":{"$vgt":")" + test::long_version(20'000, 2) + R"("}})"),
       10 * 20'000 * 2, kEvaluationStepBudget, "false"},
      {"$veq: parts of 100,000 digits, 5 rules", read_by(quoted(std::string(100'000, '1')), 5,
                                                         R"({"value":{"$veq":")" + std::string(99'999, '1') + R"(2"}})"),
       5 * 2 * 100'000 / 8, kEvaluationStepBudget, "false"},
      {"$vlt 0: a prerequisite of 100,000 parts read by 300 rules", read_by(quoted(test::long_version(100'000)), 300,
                                                                            R"({"value":{"$vlt":0}})"),
       300, 10'000, "false"},
      // Texts as JavaScript compares them: a step an element, the bytes compared.
      {"$gt: 20 texts of 20,000 bytes against their text but the last byte, 2 rules",
       read_by(test::long_texts_array(20, 20'000), 2, R"({"value":{"$gt":")" + texts_but_last + R"("}})"),
       2 * 20 * 20'000 / 256, kEvaluationStepBudget, "false"},
      {"$gt: 50,000 numbers against their text but the last, 2 rules",
       read_by("[" + repeated("1", 50'000) + "]", 2, R"({"value":{"$gt":")" + repeated("1", 50'000, "2") + R"("}})"),
       2 * 50'000, kEvaluationStepBudget, "false"},
      {"equal to a text: 64 texts of 1,000 bytes read by 15 rules", read_by(test::long_texts_array(64, 1'000), 15,
                                                                            R"({"value":"y"})"),
       15, 2'000, "false"},
      {"$lt 5: one text of 100,000 digits, 10 rules", read_by("[\"" + std::string(100'000, '1') + "\"]", 10,
                                                              R"({"value":{"$lt":5}})"),
       10 * 100'000 / 8, kEvaluationStepBudget, "false"},
      {"$regex: the text of 64 texts of 1,000 bytes, built by 5 rules", read_by(test::long_texts_array(64, 1'000), 5,
                                                                                R"({"value":{"$regex":"^y"}})"),
       5 * 64 * 1'000 / 4, kEvaluationStepBudget, "false"},
      // Member names: compared with each member of their length, or hashed.
      {"$elemMatch: 20 objects of 18 members of 4 KiB names, 10 rules",
       read_by(test::long_names_objects(20, 18, 4'096), 10,
               R"({"value":{"$elemMatch":{")" + std::string(4'092, 'n') + R"(9999":1}}})"),
       10 * 20 * 18 * 4'096 / 256, kEvaluationStepBudget, "false"},
      {"a 64 KiB name looked up in 19 members, 20 rules",
       read_by(object_19, 20, R"({"value.)" + std::string(65'536, 'n') + R"(":1})"), 20 * 65'536 / 8,
       kEvaluationStepBudget, "false"},
      // Paths: a step a part, as far as the path reaches.
      {"$elemMatch of 120 parts over 100 objects 120 deep, 8 rules",
       read_by(test::nested_values_array(100, 120, false), 8,
               R"({"value":{"$elemMatch":{")" + test::nested_path(120, false) + R"(":2}}})"),
       8 * 100 * 120, kEvaluationStepBudget, "false"},
      {"$elemMatch of 120 parts over 100 arrays 120 deep, 8 rules",
       read_by(test::nested_values_array(100, 120, true), 8,
               R"({"value":{"$elemMatch":{")" + test::nested_path(120, true) + R"(":2}}})"),
       8 * 100 * 120, kEvaluationStepBudget, "false"},
      // Deep values: a step a level.
      {"equal to 109 levels: 100 objects 110 deep, 8 rules",
       read_by(test::nested_values_array(100, 110, false), 8,
               R"({"value":{"$elemMatch":{"a":)" + test::nested_value(109, false, "2") + "}}}"),
       8 * 100 * 109, kEvaluationStepBudget, "false"},
      {"$gt \"2\": the texts of 100 arrays 120 deep, 8 rules",
       read_by(test::nested_values_array(100, 120, true), 8, R"({"value":{"$elemMatch":{"$gt":"2"}}})"),
       8 * 100 * 120, kEvaluationStepBudget, "false"},
      {"$gt 2: the numbers of 100 arrays 120 deep, 8 rules",
       read_by(test::nested_values_array(100, 120, true), 8, R"({"value":{"$elemMatch":{"$gt":2}}})"),
       8 * 100 * 120, kEvaluationStepBudget, "false"},
      // Lists: a step an element, conditions or not, whatever they are looked for in.
      {"$and of 100 $nin [] over 1,000 numbers", read_by(test::zeros_array(1'000), 1,
                                                         R"({"$and":[)" + repeated(R"({"value":{"$nin":[]}})", 100) + "]}"),
       100 * 1'000, kEvaluationStepBudget, "true"},
      {"$elemMatch of 1,000 operators in 100 empty arrays",
       read_by("[" + repeated("[]", 100) + "]", 1,
               R"({"value":{"$elemMatch":{"$elemMatch":)" + test::unknown_operators(1'000) + "}}}"),
       100 * 1'000, kEvaluationStepBudget, "false"},
      // Prerequisites: a step a parent condition, and one per feature it is compared with
      // among those under evaluation.
      {"20,000 empty parent conditions", test::empty_parents_payload(20'000), 20'000, kEvaluationStepBudget, "true"},
      {"500 prerequisites under a chain of 63", test::deep_prerequisites_payload(63, 500), 500 * 63,
       kEvaluationStepBudget, "true"},
      // Lists: a step an element, conditions or not.
      {"$or of 40,000 numbers, 5 rules", rules_of(5, R"({"condition":{"$or":[)" + repeated("1", 40'000) + R"(]},"force":true})"),
       5 * 40'000, kEvaluationStepBudget, "false"},
      {"experiments of 40,000 variations, 5 rules",
       rules_of(5, R"({"key":"e","coverage":0,"variations":[)" + repeated("0", 40'000) + "]}"), 5 * 40'000,
       kEvaluationStepBudget, "false"},
      // Payloads as servers send them stay well within the budget.
      {"7 features, 65 patterns with 83 (?i:Region), $in, $inGroup, 5 parents", test::realistic_payload(), 1,
       700'000, "true"},
      {"50 patterns of 20 to 300 bytes, 100 rules under nested parents", test::ordinary_patterns_payload(), 1, 500'000,
       "true"},
  };
  const json::value attributes = json::object{{"app", "tolv-service"}, {"deployment_env", "dev"}, {"id", "user-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounded storage means the large operands must also fit the tree's bound.
    auto decoded = proto_json::decode_json_value(c.payload, bounded_payload_storage());
    ASSERT_TRUE(decoded) << c.name;
    const auto rules = parse_feature_payload(std::move(*decoded));
    ASSERT_TRUE(rules) << c.name;
    // Under the default budget each case finishes within its step ceiling and with its value.
    const FeatureEvaluation full = evaluate_feature_within(*rules, "cs2-gns-wire-stats", attributes);
    EXPECT_FALSE(full.over_budget) << c.name;
    EXPECT_LE(full.steps, c.within) << c.name;
    EXPECT_EQ(json::serialize(*full.value), c.value) << c.name;
    // With a budget of exactly `work` steps the same evaluation must be over budget, which holds
    // only if each unit of work is charged at least one step. "$vlt 0" read by 300 rules is
    // charged at least 300 steps, yet stays within 10,000, so it cannot prepare the 100,000-part
    // value again for each rule.
    EXPECT_TRUE(evaluate_feature_within(*rules, "cs2-gns-wire-stats", attributes, c.work).over_budget)
        << c.name << ": charged " << full.steps << " steps for " << c.work << " units of work";
  }
}

// A dotted path is charged a step per 64 bytes read for its dots, and each part it
// looks up: two steps a member (its name lies apart from it), one an array's element,
// as far as the path reaches.
TEST(FeatureEvaluation, EachPartOfAPathIsChargedItsLookup) {
  // o nests members, l mixes arrays and an object, and deep and rows nest 120 levels of objects
  // and of arrays.
  const auto attributes = proto_json::decode_json_value(
      R"({"o":{"a":{"b":1}},"l":[[0,1],{"x":[5]}],"deep":)" + test::nested_value(120, false) +
      R"(,"rows":)" + test::nested_value(120, true) + "}");
  ASSERT_TRUE(attributes);
  // Steps of {path: {"$exists": true}}, which costs the same whatever the path finds.
  const auto steps = [&](const std::string& path) {
    std::string payload = R"({"features":{"f":{"rules":[{"condition":{)";
    proto_json::append_json_string(payload, path);
    payload += R"(:{"$exists":true}},"force":true}]}}})";
    const auto rules = parse_feature_payload(json::parse(payload));
    return evaluate_feature_within(*rules, "f", *attributes).steps;
  };
  // "none" costs one missing member lookup, which is two steps, on top of the fixed cost of the
  // evaluation. Subtracting 2 leaves only that fixed cost.
  const std::size_t base = steps("none") - 2;  // one member looked up, and missing
  struct Case {
    std::string path;
    std::size_t members;
    std::size_t indexes;
  };
  // Each case gives its count of member lookups and of index lookups. "l.1.x.0" looks up l, index
  // 1, x and index 0, for 2 × 2 + 2 = 6 steps. "l.01" is not read as an index, so only l is looked
  // up. "o.a.b.c" stops at the number that b holds.
  const Case cases[] = {
      {"o", 1, 0},
      {"o.a.b", 3, 0},
      {"l.0.1", 1, 2},
      {"l.1.x.0", 2, 2},
      {"o.missing.b.c", 2, 0},  // the rest after a missing member is not looked up
      {"l.5.x", 1, 1},          // nor after an index out of range
      {"l.01", 1, 0},           // no index
      {"o.a.b.c", 3, 0},        // into a number
      {"deep." + test::nested_path(120, false), 121, 0},
      {"rows." + test::nested_path(120, true), 1, 120},
      {"deep." + test::nested_path(60, false) + ".0.a", 62, 0},  // "0" names a member of an object
  };
  for (const auto& c : cases) {
    // The expected cost is two steps a member, one an index, and one per whole 64 bytes of the
    // path; a 5-byte path such as "o.a.b" adds nothing for its dots.
    EXPECT_EQ(steps(c.path) - base, 2 * c.members + c.indexes + c.path.size() / 64) << c.path.substr(0, 20);
  }
}

// Case folding is charged where it reaches ("(?i:...)" inside its group) and by what it
// costs RE2: little for most letters, much for k and s (whose folds reach beyond ASCII)
// and for classes. Ratios of a pattern's charge to the same without folding, as RE2's
// compile times measure them (1.05, 1.08, 6.1 and 4.7, in turn).
TEST(FeatureEvaluation, FoldedGroupsAreChargedAsTheirCompileMeasures) {
  const json::value attributes = json::object{{"id", "user-1"}};
  // steps_of returns the steps for one rule matching "user-1" against the pattern, which
  // append_json_string quotes and escapes.
  const auto steps_of = [&](const std::string& pattern) {
    std::string payload = R"({"features":{"f":{"rules":[{"condition":{"id":{"$regex":)";
    proto_json::append_json_string(payload, pattern);
    payload += R"(}},"force":true}]}}})";
    const auto rules = parse_feature_payload(json::parse(payload));
    return static_cast<double>(evaluate_feature_within(*rules, "f", attributes).steps);
  };
  // Subtracting base, the steps for the one-character pattern "x", makes each ratio compare only
  // what the patterns themselves cost.
  const double base = steps_of("x");
  const auto times = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string folded;
    std::string plain;
    double at_least;
    double at_most;
  };
  // Each folded pattern is paired with the same pattern without folding. (?:...) keeps the group
  // and drops the (?i), so only the folding differs between the two.
  const Case cases[] = {
      {"one (?i:Region) among 250 other letters", "(?i:Region)" + std::string(250, 'e'),
       "(?:Region)" + std::string(250, 'e'), 1.0, 1.1},
      {"26 (?i:Region)", times("(?i:Region)", 26), times("(?:Region)", 26), 1.0, 1.5},
      {"(?i) over 290 letters e", "(?i)" + std::string(290, 'e'), std::string(290, 'e'), 1.0, 1.6},
      {"(?i) over 290 letters k", "(?i)" + std::string(290, 'k'), std::string(290, 'k'), 3.0, 10.0},
      {"(?i) over 100 classes [a-z]", "(?i)" + times("[a-z]", 100), times("[a-z]", 100), 2.0, 6.0},
  };
  for (const auto& c : cases) {
    // For letter k, a ratio of at least 3 shows that folds beyond ASCII are charged. For letter e,
    // a ratio of at most 1.6 shows that ordinary letters add little.
    const double ratio = (steps_of(c.folded) - base) / (steps_of(c.plain) - base);
    EXPECT_GE(ratio, c.at_least) << c.name;
    EXPECT_LE(ratio, c.at_most) << c.name;
  }
}

// Checks the storage bound from both sides: large payloads within it decode, parse and evaluate,
// while a tree past it is refused during decoding.
TEST(FeaturePayload, TreesStayWithinTheirStorageBound) {
  // A saved group of 100,000 ids (about 1.3 MB of text) is decoded, checked and
  // evaluated within the bound, its values kept in the bounded storage.
  std::string group = R"({"features":{"f":{"rules":[{"condition":{"id":{"$inGroup":"g"}},"force":true}]}},)"
                      R"("savedGroups":{"g":[)";
  // Builds ids "user-0" to "user-99999", each quoted and separated by commas.
  for (int i = 0; i < 100'000; ++i) group += (i > 0 ? ",\"user-" : "\"user-") + std::to_string(i) + "\"";
  group += "]}}";
  auto decoded = proto_json::decode_json_value(group, bounded_payload_storage());
  ASSERT_TRUE(decoded);
  const auto rules = parse_feature_payload(std::move(*decoded));
  ASSERT_TRUE(rules);
  // "user-99999" is the last id in the group. "user-100000" is in no group, so the rule does not
  // apply, and with no default value the result is null.
  EXPECT_EQ(evaluate_feature(*rules, "f", json::object{{"id", "user-99999"}}), json::value(true));
  EXPECT_TRUE(evaluate_feature(*rules, "f", json::object{{"id", "user-100000"}}).is_null());

  // A value about as large as the room the bound leaves: the evaluation reads it in
  // place, allocating nothing from the tree's full storage.
  for (const int zeros : {130'000, 150'000}) {
    // Decoded into the default 8 MiB bound, which leaves little room beyond the tree itself.
    auto big = proto_json::decode_json_value(test::zeros_payload(zeros), bounded_payload_storage());
    ASSERT_TRUE(big);
    const auto big_rules = parse_feature_payload(std::move(*big));
    ASSERT_TRUE(big_rules);
    // got.value points into the rules, so the array is checked by its size and never copied.
    const auto got = evaluate_feature_within(*big_rules, "cs2-gns-wire-stats", json::object{{"id", "u1"}});
    EXPECT_FALSE(got.over_budget) << zeros;
    ASSERT_TRUE(got.value->is_array()) << zeros;
    EXPECT_EQ(got.value->get_array().size(), static_cast<std::size_t>(zeros));
  }

  // A million tiny values in 2 MB of text would take 16 MB as a tree: refused while decoding.
  std::string tiny = "[0";
  // A million ",0" after "[0" give 2,000,002 bytes of text and 1,000,001 values.
  for (int i = 0; i < 1'000'000; ++i) tiny += ",0";
  tiny += "]";
  // Under the default 8 MiB bound decoding throws std::bad_alloc. A 64 MiB bound accepts the same
  // text, so the bound alone refused it.
  EXPECT_THROW((void)proto_json::decode_json_value(tiny, bounded_payload_storage()), std::bad_alloc);
  EXPECT_TRUE(proto_json::decode_json_value(tiny, bounded_payload_storage(std::size_t{64} << 20)));
}

// Hash versions must be exact int64 values. Integers that fit are accepted even when no hash has
// that version, and integral doubles are accepted. Anything outside int64's range is refused
// rather than converted.
TEST(FeaturePayload, HashVersionsOutsideInt64AreRefusedNotCast) {
  struct Case {
    const char* version;
    bool accepted;
  };
  // "9223372036854775808" and above parse as uint64 and are refused as such. 9.3e18, 1e19 and
  // 1e300 are doubles at or beyond 2^63, about 9.22e18. "2.0" is a double with no fraction and
  // reads as 2.
  const Case cases[] = {
      {"1e19", false},
      {"-1e19", false},
      {"9223372036854775808", false},  // one above int64: read as an unsigned integer
      {"18446744073709551615", false},
      {"9.3e18", false},
      {"1e300", false},
      {"9223372036854775807", true},  // an integer that fits, of a version no hash has
      {"-9223372036854775808", true},
      {"2.0", true},
  };
  for (const auto& c : cases) {
    // Each version is tried on a rule and on a filter. The filter carries an empty ranges array,
    // since a filter without ranges would be refused on that ground alone.
    for (const char* holder : {R"({"features":{"":{"rules":[{"hashVersion":%}]}}})",
                               R"({"features":{"f":{"rules":[{"filters":[{"hashVersion":%,"ranges":[]}]}]}}})"}) {
      std::string payload = holder;
      // The single '%' in each holder is replaced by the version text.
      payload.replace(payload.find('%'), 1, c.version);
      const auto rules = parse_feature_payload(json::parse(payload));
      if (c.accepted) {
        EXPECT_TRUE(rules) << payload;
      } else {
        ASSERT_FALSE(rules) << payload;
        EXPECT_EQ(rules.error(), kInvalidPayload) << payload;
      }
    }
  }
}

}  // namespace
}  // namespace tolv::gns_feature_flag
