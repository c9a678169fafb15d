// The typed layer: records (object and array forms, optional and default members), enumerations,
// text-valued types and maps. Records shaped like the system's own are also run against their
// reference vectors, which pins messages and positions of every rule.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "norvo/base/enum_table.hpp"
#include "norvo/json/json.hpp"
#include "norvo/json/vectors.hpp"

namespace typed_test {

namespace json = norvo::json;

// A text-valued type that accepts any text but "bad" (the vectors hold only valid texts).
template <int Tag>
struct Text {
  // The decoded text as read, written back verbatim by append_json_text; the writer adds the
  // quotes and escapes around it, so t"2 comes out as "t\"2".
  std::string text;
  // Names the expected kind in type errors: a number where a Time belongs gives "expected a
  // string", one where an Id belongs "expected a formatted UUID string".
  static constexpr std::string_view json_expected =
      Tag == 0 ? std::string_view("a formatted UUID string") : std::string_view("a string");
  static norvo::Result<Text, std::string> from_json_text(std::string_view t) {
    if (t == "bad") return norvo::fail(std::string("text refused: bad"));
    return Text{std::string(t)};
  }
  void append_json_text(std::string& out) const { out += text; }
  friend bool operator==(const Text&, const Text&) = default;
  // The ordering lets Id key the std::map in Keyed, so by_id entries are written in ascending text
  // order whatever order they were inserted in.
  friend auto operator<=>(const Text&, const Text&) = default;
};
using Id = Text<0>;
using Time = Text<1>;

// Reads its text as a plain string and checks it afterwards.
struct LateText {
  std::string text;
  static constexpr std::string_view json_expected = "a string";
  // With this flag a refusal is positioned only after the enclosing list has read past the
  // element: in ["bad", "x"] it lands on column 16, after the comma and space, where a Text value
  // stops at its closing quote.
  static constexpr bool json_checked_after_read = true;
  static norvo::Result<LateText, std::string> from_json_text(std::string_view t) {
    if (t == "bad") return norvo::fail(std::string("text refused: bad"));
    return LateText{std::string(t)};
  }
  void append_json_text(std::string& out) const { out += text; }
};

enum class AeadAlgorithm : std::uint8_t { XChaCha20Poly1305 };
constexpr auto enum_rows(AeadAlgorithm) {
  // The single row gives this value's JSON spelling; a text that matches no row is refused with an
  // "unknown variant" message listing the spellings, as EnumTest shows for Pair.
  return std::array{norvo::EnumRow<AeadAlgorithm>{AeadAlgorithm::XChaCha20Poly1305,
                                                  "xchacha20-poly1305", "", ""}};
}

enum class Decision : std::uint8_t {
  Allow,
  Deny,
  Warn,
  RequireApproval,
  RequireReauthentication,
  RequireException,
  Pass,
  Fail,
  NotApplicable,
  Unknown
};
constexpr auto enum_rows(Decision) {
  using R = norvo::EnumRow<Decision>;
  return std::array{R{Decision::Allow, "allow", "", ""},
                    R{Decision::Deny, "deny", "", ""},
                    R{Decision::Warn, "warn", "", ""},
                    R{Decision::RequireApproval, "require_approval", "", ""},
                    R{Decision::RequireReauthentication, "require_reauthentication", "", ""},
                    R{Decision::RequireException, "require_exception", "", ""},
                    R{Decision::Pass, "pass", "", ""},
                    R{Decision::Fail, "fail", "", ""},
                    R{Decision::NotApplicable, "not_applicable", "", ""},
                    R{Decision::Unknown, "unknown", "", ""}};
}

enum class TargetType : std::uint8_t { NorvoCloud, S3Compatible, LocalFilesystem, TestFixture };
constexpr auto enum_rows(TargetType) {
  using R = norvo::EnumRow<TargetType>;
  return std::array{R{TargetType::NorvoCloud, "norvo_cloud", "", ""},
                    R{TargetType::S3Compatible, "s3_compatible", "", ""},
                    R{TargetType::LocalFilesystem, "local_filesystem", "", ""},
                    R{TargetType::TestFixture, "test_fixture", "", ""}};
}

enum class Pair : std::uint8_t { A, B };
constexpr auto enum_rows(Pair) {
  return std::array{norvo::EnumRow<Pair>{Pair::A, "a", "", ""},
                    norvo::EnumRow<Pair>{Pair::B, "b", "", ""}};
}

// The field table fixes the member order when the record is written; expires_at and
// associated_data use optional_field, so they are left out of the written text when none or empty.
struct EncryptedEnvelope {
  std::uint16_t format_version = 0;
  Id envelope_id;
  AeadAlgorithm algorithm = AeadAlgorithm::XChaCha20Poly1305;
  Id key_id;
  Time created_at;
  std::optional<Time> expires_at;
  std::vector<std::string> associated_data;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;

  static constexpr std::string_view json_name = "EncryptedEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{json::field("format_version", &EncryptedEnvelope::format_version),
                      json::field("envelope_id", &EncryptedEnvelope::envelope_id),
                      json::field("algorithm", &EncryptedEnvelope::algorithm),
                      json::field("key_id", &EncryptedEnvelope::key_id),
                      json::field("created_at", &EncryptedEnvelope::created_at),
                      json::optional_field("expires_at", &EncryptedEnvelope::expires_at),
                      json::optional_field("associated_data", &EncryptedEnvelope::associated_data),
                      json::field("nonce", &EncryptedEnvelope::nonce),
                      json::field("ciphertext", &EncryptedEnvelope::ciphertext)};
  }
};

struct TrustedSigner {
  std::string name;
  std::string pubkey_hex;
  Time added_at;
  static constexpr std::string_view json_name = "TrustedSigner";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &TrustedSigner::name),
                      json::field("pubkey_hex", &TrustedSigner::pubkey_hex),
                      json::field("added_at", &TrustedSigner::added_at)};
  }
};

struct TrustStore {
  std::vector<TrustedSigner> signers;
  static constexpr std::string_view json_name = "TrustStore";
  static constexpr auto json_fields() {
    return std::tuple{json::field("signers", &TrustStore::signers)};
  }
};

// Each codec reads a vector's input as the named type and writes it back pretty and compact;
// expect_all_pass compares both texts, or the error message, and also fails if any of these six
// types has no vector in the file.
TEST(TypedVectors, RecordsAndEnumerationsMatchTheReference) {
  namespace jv = norvo::json_vectors;
  jv::Registry registry;
  registry.add("EncryptedEnvelope", jv::codec_for<EncryptedEnvelope>());
  registry.add("TrustedSigner", jv::codec_for<TrustedSigner>());
  registry.add("TrustStore", jv::codec_for<TrustStore>());
  registry.add("AeadAlgorithm", jv::codec_for<AeadAlgorithm>());
  registry.add("Decision", jv::codec_for<Decision>());
  registry.add("TargetType", jv::codec_for<TargetType>());
  jv::expect_all_pass(registry);
}

// A record with every kind of member, for the rules the vectors above do not reach.
struct Sample {
  std::string name;
  std::optional<std::string> note;              // field: null/missing → none, written null
  std::optional<std::string> hint;              // optional_field: left out when none
  std::vector<std::string> tags;                // optional_field: left out when empty
  std::map<std::string, std::uint32_t> counts;  // optional_field
  // When missing, this member is read as false, not as the initializer's true: the successful
  // cases below without "enabled" all expect false, while the Sample built in ToValueTest keeps
  // true.
  bool enabled = true;                          // default_field
  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Sample::name),
                      json::field("note", &Sample::note),
                      json::optional_field("hint", &Sample::hint),
                      json::optional_field("tags", &Sample::tags),
                      json::optional_field("counts", &Sample::counts),
                      json::default_field("enabled", &Sample::enabled)};
  }
};

struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view want;  // compact text written back, or the error message
  // Makes gtest print only the case name for a failing parameter instead of the struct's bytes.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class SampleTest : public ::testing::TestWithParam<Case> {};

TEST_P(SampleTest, ReadsAndWritesAsTheFieldTableSays) {
  const Case& c = GetParam();
  auto v = json::from_str<Sample>(c.input);
  // Folding success and failure into one string lets each case check either outcome with a single
  // comparison; a document that should fail but parses shows its written text in the mismatch.
  const std::string got = v ? json::to_string(*v) : v.error().message();
  EXPECT_EQ(got, c.want);
}

// Positions are one-based and name the last character read. In {"name":"a","tags":null} column 23
// is the final l of null; in ["a"] column 5 is the closing bracket, reached while note was still
// due; a tab is reported at column 7, the byte before it; the seventh array element is reported at
// its own column 27.
INSTANTIATE_TEST_SUITE_P(
    Rules, SampleTest,
    ::testing::Values(
        Case{"MissingOptionalsReadAsNoneOrEmpty", R"({"name":"a"})",
             R"({"name":"a","note":null,"enabled":false})"},
        Case{
            "PresentMembersAreWrittenInDeclarationOrder",
            R"({"enabled":true,"counts":{"b":2,"a":1},"tags":["x"],"hint":"h","note":"n","name":"a"})",
            R"({"name":"a","note":"n","hint":"h","tags":["x"],"counts":{"a":1,"b":2},"enabled":true})"},
        Case{"NullReadsAsNoneForOptionalValues", R"({"name":"a","note":null,"hint":null})",
             R"({"name":"a","note":null,"enabled":false})"},
        Case{"NullIsRefusedForALIst", R"({"name":"a","tags":null})",
             "invalid type: null, expected a sequence at line 1 column 23"},
        Case{"NullIsRefusedForAMap", R"({"name":"a","counts":null})",
             "invalid type: null, expected a map at line 1 column 25"},
        Case{"ALaterRepeatedMapKeyWins", R"({"name":"a","counts":{"k":1,"k":2}})",
             R"({"name":"a","note":null,"counts":{"k":2},"enabled":false})"},
        Case{"UnknownMembersAreSkippedButMustBeWellFormed", R"({"x":[1,{"y":null}],"name":"a"})",
             R"({"name":"a","note":null,"enabled":false})"},
        Case{"ABadUnknownMemberIsASyntaxError", R"({"x":[1,],"name":"a"})",
             "expected value at line 1 column 9"},
        Case{"TrailingCommaInsideASkippedObjectNeedsAKey", R"({"x":{"a":1,},"name":"a"})",
             "key must be a string at line 1 column 13"},
        Case{"ASkippedStringChecksControlCharacters", "{\"x\":\"a\tb\",\"name\":\"a\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        Case{"ArrayFormMayStopBeforeNonRequiredMembers", R"(["a",null])",
             R"({"name":"a","note":null,"enabled":false})"},
        Case{"ArrayFormNeedsEveryPlainField", R"(["a"])",
             "invalid length 1, expected struct Sample with 6 elements at line 1 column 5"},
        Case{"ArrayFormRefusesExtraElements", R"(["a",null,null,[],{},true,1])",
             "trailing characters at line 1 column 27"},
        Case{"IntegerWidthIsChecked", R"({"name":"a","counts":{"k":4294967296}})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        Case{"NegativeIntegerIsAnInvalidValue", R"({"name":"a","counts":{"k":-1}})",
             "invalid value: integer `-1`, expected u32 at line 1 column 28"},
        Case{"FloatIsAnInvalidType", R"({"name":"a","counts":{"k":1e2}})",
             "invalid type: floating point `100.0`, expected u32 at line 1 column 29"},
        Case{"WrongTypeForTheRecord", R"("a")",
             "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
        Case{"TypeErrorBeatsALaterSyntaxError", R"({"name":1,"x":[})",
             "invalid type: integer `1`, expected a string at line 1 column 9"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Both members are optional_field, so either may be absent; the map's keys and values are
// text-valued types, read and written through their texts.
struct Keyed {
  std::map<Id, Time> by_id;
  std::vector<LateText> late;
  static constexpr std::string_view json_name = "Keyed";
  static constexpr auto json_fields() {
    return std::tuple{json::optional_field("by_id", &Keyed::by_id),
                      json::optional_field("late", &Keyed::late)};
  }
};

TEST(TextValuedTest, RefusalIsPositionedAfterTheString) {
  // Column 20 is the closing quote of "bad": the value is refused right after its string, before
  // the following space.
  auto v = json::from_str<Keyed>(R"({"by_id":{"k": "bad" }})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "text refused: bad at line 1 column 20");
}

TEST(TextValuedTest, RefusedKeyIsPositionedWhereTheMapReadingStopped) {
  // Column 16 is the space after the key's closing quote at 15: the reader has already skipped
  // whitespace towards the colon when the key is refused.
  auto v = json::from_str<Keyed>(R"({"by_id":{"bad" : "t"}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "text refused: bad at line 1 column 16");
}

TEST(TextValuedTest, CheckedAfterReadIsPositionedByTheEnclosingList) {
  // Here the opening quote of "bad" is column 10, its closing quote 14, the comma 15 and the space
  // 16.
  auto v = json::from_str<Keyed>(R"({"late":["bad", "x"]})");
  ASSERT_FALSE(v);
  // As the vector file (testdata/json/vectors.jsonl) expects: the list reads on to its next
  // element before positioning.
  EXPECT_EQ(v.error().message(), "text refused: bad at line 1 column 16");
}

TEST(TextValuedTest, OtherJsonTypesNameTheExpectedText) {
  // The 5 sits at column 15; the expected kind comes from Time's json_expected, since by_id's
  // values are Times.
  auto v = json::from_str<Keyed>(R"({"by_id":{"k":5}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "invalid type: integer `5`, expected a string at line 1 column 15");
}

TEST(TextValuedTest, KeysAndValuesAreWrittenThroughTheirText) {
  Keyed k;
  // b is inserted first, but std::map orders by Id, so a is written first; the quote inside t"2 is
  // escaped by the writer.
  k.by_id[Id{"b"}] = Time{"t\"2"};
  k.by_id[Id{"a"}] = Time{"t1"};
  EXPECT_EQ(json::to_string(k), R"({"by_id":{"a":"t1","b":"t\"2"}})");
}

TEST(EnumTest, ListsTwoNamesWithOr) {
  auto v = json::from_str<Pair>(R"("c")");
  ASSERT_FALSE(v);
  // Column 3 is the closing quote of "c"; the spellings come from Pair's rows.
  EXPECT_EQ(v.error().message(), "unknown variant `c`, expected `a` or `b` at line 1 column 3");
}

TEST(ToValueTest, KeepsTheWritersOmissionsAndNumberKinds) {
  Sample s;
  s.name = "n";
  s.counts["z"] = 7;
  // to_value builds a generic Value from the same field table, so what the writer omits (hint when
  // none, tags when empty) is absent, while note, a plain field, is present as null.
  const json::Value v = json::to_value(s);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.find("hint"), nullptr);
  ASSERT_NE(v.find("note"), nullptr);
  EXPECT_TRUE(v.find("note")->is_null());
  EXPECT_TRUE(v.find("counts")->find("z")->is_u64());
  // Written from the Value, the members come out in key order (counts, enabled, name, note), not
  // in the record's declaration order.
  EXPECT_EQ(json::to_string(v), R"({"counts":{"z":7},"enabled":true,"name":"n","note":null})");
  // A non-negative signed 64-bit value is kept as U64; only a negative one becomes I64.
  EXPECT_EQ(json::Value(std::int64_t{5}).kind(), json::Value::Kind::U64);
  EXPECT_EQ(json::Value(std::int64_t{-5}).kind(), json::Value::Kind::I64);
}

}  // namespace typed_test
