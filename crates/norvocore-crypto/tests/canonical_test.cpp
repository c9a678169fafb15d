/*
 * Tests the canonical JSON layer: text normalisation that composes only listed base-and-mark
 * pairs, string escaping, and canonical serialisation of value trees and records. Canonical output
 * is compact, with keys normalised and then sorted. Floats, and keys that collide after
 * normalisation, are refused with messages that name where they occur. Cross-checks require
 * canonical_bytes_of_value, canonical_bytes and write_value over canonicalize to agree byte for
 * byte, refusals included, over hand-written documents and the reference vector file.
 */
#include "norvocore/crypto/canonical.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "norvo/json/json.hpp"
#include "norvo/testing/test_util.hpp"

namespace norvocore {
namespace {

using namespace std::string_view_literals;

TEST(NormalizeTextTest, ComposesOnlyListedPairs) {
  struct Case {
    std::string_view name, input, want;
  };
  // SecondMarkStays shows that one base takes only one mark: the second acute stays.
  // LeadingMarkStays and BaseAfterMultibyte show that a mark with no listed base before it stays,
  // even right after an already composed letter.
  const Case cases[] = {
      {"AsciiUnchanged", "plain text", "plain text"},
      {"TildeOverN", "n\u0303", "\u00f1"},
      {"SecondMarkStays", "e\u0301\u0301", "\u00e9\u0301"},
      {"UnlistedPairStays", "N\u0301", "N\u0301"},
      {"LeadingMarkStays", "\u0301e", "\u0301e"},
      {"DiaeresisOverYComposesButNotOverCapitalY", "y\u0308Y\u0308", "\u00ffY\u0308"},
      {"CaronRow", "C\u030cs\u030cz\u030c", "\u010c\u0161\u017e"},
      {"RingAbove", "A\u030aa\u030a", "\u00c5\u00e5"},
      {"CedillaOutsideTable", "c\u0327", "c\u0327"},
      {"NonLatinUnchanged", "日本\u0301", "日本\u0301"},
      {"BaseAfterMultibyte", "é\u0301a\u0300", "é\u0301\u00e0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_text(c.input), c.want);
  }
}

TEST(WriteEscapedStrTest, EscapesAsTheCanonicalTable) {
  std::string out;
  // The sv suffix keeps the embedded NUL; a plain literal would end there and the rest would go
  // unchecked.
  write_escaped_str("\t\f\0\x1f\b\n\r\"\\"sv, out);
  EXPECT_EQ(out, R"("\t\f\u0000\u001f\b\n\r\"\\")");
  out.clear();
  // DEL, the slash, U+2028 and non-ASCII letters pass through unescaped.
  write_escaped_str("\x7f/\u2028é", out);
  EXPECT_EQ(out, "\"\x7f/\u2028é\"");
}

using norvo::json::Value;

Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Value::Object(members));
}

std::string canonical(const Value& v) {
  auto bytes = canonical_bytes_of_value(v);
  EXPECT_TRUE(bytes) << bytes.error();
  // On refusal EXPECT_TRUE has already recorded the error, and the empty string makes the caller's
  // comparison fail too.
  return bytes.value_or("");
}

TEST(CanonicalJsonTest, WritesCompactSortedText) {
  EXPECT_EQ(
      canonical(object(
          {{"b", Value(1)}, {"a", Value(Value::Array{Value(true), Value(nullptr), Value("x")})}})),
      R"({"a":[true,null,"x"],"b":1})");
  // Keys sort by byte value: 'B' (0x42) comes before 'a' (0x61), and "a" before its extension
  // "aa".
  EXPECT_EQ(canonical(object({{"a", Value(1)}, {"B", Value(2)}, {"aa", Value(3)}})),
            R"({"B":2,"a":1,"aa":3})");
  // Both 64-bit extremes print exactly, with no float conversion.
  EXPECT_EQ(canonical(Value(Value::Array{Value(std::numeric_limits<std::uint64_t>::max()),
                                         Value(std::numeric_limits<std::int64_t>::min())})),
            "[18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(canonical(Value(Value::Object{})), "{}");
  EXPECT_EQ(canonical(Value(Value::Array{})), "[]");
  EXPECT_EQ(canonical(Value("n\u0303\t")), "\"\u00f1\\t\"");
  // Keys are normalised, and sorted after normalisation.
  EXPECT_EQ(canonical(object({{"e\u0301", Value(1)}, {"f", Value(2)}})), "{\"f\":2,\"\u00e9\":1}");
}

TEST(CanonicalJsonTest, RefusesFloatsWithTheirPath) {
  struct Case {
    std::string_view name;
    Value value;
    std::string_view path;
  };
  // WholeFloat shows that a float is refused even when it is integral. Paths join keys and array
  // indices with dots, the root reads <root>, an empty key leaves a trailing dot, and keys are
  // reported in normalised form.
  const Case cases[] = {
      {"Root", Value(2.5), "<root>"},
      {"WholeFloat", Value(1.0), "<root>"},
      {"Nested", object({{"a", object({{"b", Value(Value::Array{Value(1), Value(2.5)})}})}}),
       "a.b.1"},
      {"EmptyKey", object({{"a", object({{"", Value(0.0)}})}}), "a."},
      {"NormalisedKey", object({{"e\u0301", Value(0.5)}}), "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = canonical_bytes_of_value(c.value);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(),
              "canonical serialization failed: floating-point number at " + std::string(c.path) +
                  " cannot be canonicalised; use an integer or a decimal string in signed "
                  "contracts");
  }
}

TEST(CanonicalJsonTest, RefusesKeysEqualAfterNormalisation) {
  auto bytes = canonical_bytes_of_value(object({{"\u00e9", Value(1)}, {"e\u0301", Value(2)}}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            "canonical serialization failed: duplicate object key \"\u00e9\" after Unicode "
            "normalisation");
  // A float among the members is found before the duplicate.
  bytes = canonical_bytes_of_value(
      object({{"\u00e9", Value(1)}, {"e\u0301", Value(2)}, {"z", Value(0.5)}}));
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().text().find("floating-point number at z"), std::string::npos);
}

// A minimal record: json_fields maps members to JSON names, and size is optional, so an empty
// value is omitted rather than written as null.
struct Payload {
  std::string name;
  std::optional<std::uint64_t> size;
  static constexpr std::string_view json_name = "Payload";
  static constexpr auto json_fields() {
    return std::tuple{norvo::json::field("name", &Payload::name),
                      norvo::json::optional_field("size", &Payload::size)};
  }
};

TEST(CanonicalJsonTest, RecordsKeepTheirFileFormOmissions) {
  // z plus caron normalises to ž inside a record field, and the absent size leaves no member at
  // all.
  auto bytes = canonical_bytes(Payload{"z\u030c", std::nullopt});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"name\":\"\u017e\"}");
  bytes = canonical_bytes(Payload{"a", 5});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"name":"a","size":5})");
}

// canonical_bytes_of_value writes straight from the tree; it must give exactly the bytes, or the
// refusal, of write_value over canonicalize. Every generic document of the reference vectors
// that reads, plus documents that exercise normalisation, ordering and each refusal.
TEST(CanonicalBytesTest, MatchesWritingTheCanonicalTree) {
  // These cover composed keys, nested floats, keys colliding after normalisation and escaped
  // controls, so that both success and each refusal path are compared.
  std::vector<std::string> documents = {
      R"({"b":[1,{"z\u0301":"e\u0301","a":null}],"a":[-1,true,"x"]})",
      R"({"k":[0,1,255,[2,{"y":1.5}]]})",
      R"([[{"e\u0301":1,"\u00e9":2}]])",
      R"({"a":{"b":[1,2.0]},"c\u0301":1,"\u0107":2})",
      R"({"\u00e9":[],"e":{},"E":"\u0000\u001f\"\\"})",
  };
  std::ifstream vectors(norvo::testing::testdata_dir() / "json" / "vectors.jsonl");
  for (std::string line; std::getline(vectors, line);) {
    auto vector = norvo::json::from_str<norvo::json::Value>(line);
    ASSERT_TRUE(vector.has_value());
    const auto& v = vector->as_object();
    // Only vectors of type Value marked ok contribute, each adding its input text as a document.
    if (v.at("type").as_string() == "Value" && v.at("ok").as_bool()) {
      documents.push_back(v.at("input").as_string());
    }
  }
  // Guards against a missing or unread vector file, which would leave only the five hand-written
  // documents and still pass.
  ASSERT_GT(documents.size(), 40u);
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    auto value = norvo::json::from_str<norvo::json::Value>(document);
    ASSERT_TRUE(value.has_value());
    auto direct = canonical_bytes_of_value(*value);
    // canonical_bytes writes the value through the canonical writer, not as a tree.
    auto written = canonical_bytes(*value);
    auto tree = canonicalize(*value);
    // Success has to agree first, so that the dereferences below are valid in either branch.
    ASSERT_EQ(direct.has_value(), tree.has_value());
    ASSERT_EQ(written.has_value(), tree.has_value());
    if (tree) {
      std::string want;
      write_value(*tree, want);
      EXPECT_EQ(*direct, want);
      EXPECT_EQ(*written, want);
    } else {
      EXPECT_EQ(direct.error().message(), tree.error().message());
      EXPECT_EQ(written.error().message(), tree.error().message());
    }
  }
}

// Fields are declared out of alphabetical order, zed first, so that the output shows the writer
// sorting members; ratio is a double so that the float refusal can be reached.
struct Labelled {
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::uint8_t> bytes;
  std::optional<double> ratio;
  std::string zed;
  std::vector<Payload> payloads;
  static constexpr std::string_view json_name = "Labelled";
  static constexpr auto json_fields() {
    return std::tuple{norvo::json::field("zed", &Labelled::zed),
                      norvo::json::optional_field("counts", &Labelled::counts),
                      norvo::json::field("bytes", &Labelled::bytes),
                      norvo::json::optional_field("ratio", &Labelled::ratio),
                      norvo::json::field("payloads", &Labelled::payloads)};
  }
};

// Records are written straight from their fields: members sorted, texts and names normalised,
// byte arrays as numbers; the bytes and refusals are those of their value tree.
TEST(CanonicalBytesTest, RecordsWrittenStraightMatchTheirValueTree) {
  // The cases are an empty record, one exercising sorting, normalisation and nested records, a
  // finite float, an infinite float, and map keys that collide after normalisation; each is
  // checked only for agreement between the two paths.
  const Labelled cases[] = {
      {{}, {}, std::nullopt, "", {}},
      {{{"b", 1}, {"a\u0301", 2}, {"\u00e0", 3}, {"A", 4}},
       {0, 9, 10, 99, 100, 255},
       std::nullopt,
       "z\u030c",
       {{"n\u0303", 5}, {"x", std::nullopt}}},
      {{}, {7}, 0.5, "float refused", {}},
      {{}, {}, std::numeric_limits<double>::infinity(), "infinity is null", {}},
      {{{"\u00e9", 1}, {"e\u0301", 2}}, {}, std::nullopt, "duplicate names", {}},
  };
  for (const Labelled& record : cases) {
    SCOPED_TRACE(record.zed);
    auto written = canonical_bytes(record);
    // to_value builds the generic tree, so the direct record writer is checked against the tree
    // writer for both bytes and refusal message.
    auto tree = canonical_bytes_of_value(norvo::json::to_value(record));
    ASSERT_EQ(written.has_value(), tree.has_value());
    if (tree) {
      EXPECT_EQ(*written, *tree);
    } else {
      EXPECT_EQ(written.error().message(), tree.error().message());
    }
  }
  // In counts, a with an acute becomes á (U+00E1) and sorts after A, b and à (U+00E0); the second
  // payload's absent size is omitted, and the byte vector stays a plain array of numbers.
  EXPECT_EQ(canonical_bytes(cases[1]).value(),
            "{\"bytes\":[0,9,10,99,100,255],\"counts\":{\"A\":4,\"b\":1,\"\u00e0\":3,\"\u00e1\":2},"
            "\"payloads\":[{\"name\":\"\u00f1\",\"size\":5},{\"name\":\"x\"}],\"zed\":\"\u017e\"}");
}

}  // namespace
}  // namespace norvocore
