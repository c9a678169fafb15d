// The reader on what the conformance vectors do not reach: number classification, UTF-8
// checks, very long numbers and exponents, deep documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvo/json/json.hpp"
#include "norvo/text/utf8.hpp"

namespace {

namespace json = norvo::json;

struct Case {
  std::string_view name;
  std::string input;
  std::string want;  // compact text of the value read, or the error message
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ValueReadTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValueReadTest, ReadsLikeTheReference) {
  auto v = json::from_str<json::Value>(GetParam().input);
  EXPECT_EQ(v ? json::to_string(*v) : v.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueReadTest,
    ::testing::Values(
        Case{"LargestSignedStaysSigned", "-9223372036854775808", "-9223372036854775808"},
        Case{"BeyondSignedIsAFloat", "-9223372036854775809", "-9.223372036854776e+18"},
        Case{"BeyondUnsignedIsAFloat", "18446744073709551616", "1.8446744073709552e+19"},
        Case{"LongFractionKeepsLeadingDigits", "0.1000000000000000000000000001", "0.1"},
        Case{"HugeNegativeExponentOfNonZeroIsZero", "1e-99999999999", "0.0"},
        Case{"HugePositiveExponentOfZeroIsZero", "0e99999999999", "0.0"},
        Case{"HugePositiveExponentIsOutOfRange", "1e99999999999",
             "number out of range at line 1 column 12"},
        Case{"NegativeExponentBelowTable", "-1.5e-320", "-1.5e-320"},
        Case{"InvalidUtf8InAString", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Case{"OverlongUtf8InAString", "\"\xc0\xaf\"",
             "invalid unicode code point at line 1 column 4"},
        Case{"RawLineSeparatorIsText", "\"\xe2\x80\xa8\"", "\"\xe2\x80\xa8\""},
        Case{"EscapedSlashAndControls", R"("\/\b\f\u001B")", "\"/\\b\\f\\u001b\""},
        Case{"SurrogatePairInAKeyAndValue", R"({"\ud83d\ude00":"\uD83D\uDE00"})",
             "{\"\xf0\x9f\x98\x80\":\"\xf0\x9f\x98\x80\"}"},
        Case{"EofInsideAnEscape", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        Case{"EofAfterABackslash", "\"\\", "EOF while parsing a string at line 1 column 2"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ReaderTest, DeepDocumentsStopAtTheRecursionLimitWithoutCrashing) {
  const std::string deep(100000, '[');
  auto v = json::from_str<json::Value>(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 128");
}

struct Skips {
  int a = 0;
  static constexpr std::string_view json_name = "Skips";
  static constexpr auto json_fields() { return std::tuple{norvo::json::field("a", &Skips::a)}; }
};

TEST(ReaderTest, SkippingAnUnknownMemberHasNoDepthLimit) {
  // Unknown members are skipped without a depth limit and without recursion.
  const std::string doc = "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"a\":1}";
  auto v = json::from_str<Skips>(doc);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->a, 1);
}

// With limit_skipped_depth, the brackets of a skipped member count from the depth at which the
// member stands: the 128th opening bracket of the document is refused wherever it stands, at
// its own position, and a skipped value of any depth is skipped without recursion.
TEST(ReaderTest, SkippedMembersCountTowardsTheDepthLimitWhenAsked) {
  struct DepthCase {
    std::string doc;
    std::string want;  // "" when the document reads
    bool reads_without_limit = true;
  };
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  const auto objects = [](std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"d\":";
    return out + "null" + std::string(depth, '}');
  };
  const DepthCase cases[] = {
      // The record's own object is the first level: 126 more levels read, 127 are refused.
      {"{\"x\":" + nested(126, '[', ']') + ",\"a\":1}", ""},
      {"{\"x\":" + nested(127, '[', ']') + ",\"a\":1}",
       "recursion limit exceeded at line 1 column 132"},
      {"{\"a\":1,\"x\":[{\"y\":" + objects(124) + "}]}", ""},
      {"{\"a\":1,\"x\":[{\"y\":" + objects(125) + "}]}",
       "recursion limit exceeded at line 1 column 638"},
      // Objects count as arrays do; closing brackets give the depth back.
      {"{\"x\":[" + nested(120, '[', ']') + "," + nested(120, '[', ']') + "],\"a\":1}", ""},
      {"{\"x\":\n  " + nested(200'000, '[', ']') + ",\"a\":1}",
       "recursion limit exceeded at line 2 column 129"},
      // The limit is met before a fault further in.
      {"{\"x\":" + std::string(200'000, '[') + "}", "recursion limit exceeded at line 1 column 132",
       false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 40));
    auto limited = json::from_str<Skips>(c.doc, {.limit_skipped_depth = true});
    EXPECT_EQ(limited ? "" : limited.error().message(), c.want);
    // Without the option only the values read count.
    auto unlimited = json::from_str<Skips>(c.doc);
    EXPECT_EQ(unlimited.has_value(), c.reads_without_limit);
  }
}

// A streaming reader asked to check UTF-8 sees every byte it reads, also those of strings it
// only skips, and a character cut by the end of its window counts as whole once the rest
// arrives: after a whole document, utf8_valid() is the check of the whole text.
TEST(ReaderTest, AStreamingReaderChecksTheUtf8OfAllItReadsAcrossItsWindows) {
  const std::string payloads[] = {
      "plain",
      "\xc3\xa9t\xc3\xa9",              // two-byte characters
      "\xe2\x82\xac \xf0\x9f\x98\x80",  // three and four bytes
      "\xff",                           // never in UTF-8
      "\x80"
      "abc",                   // a lone continuation byte
      "\xe2\x82",              // a character cut short
      "\xe2\x82\xe2\x82\xac",  // cut short, then a whole one
      "\xc0\xaf",              // overlong
      "\xed\xa0\x80",          // a surrogate
      "\xf4\x90\x80\x80",      // past U+10FFFF
      "\xf0\x9f\x98",          // four bytes cut short before the closing quote
  };
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  for (const std::string& payload : payloads) {
    for (std::size_t pad = 0; pad < 5; ++pad) {
      const std::string doc = "{\"x\":\"" + std::string(pad, ' ') + payload + "\",\"a\":1}\n";
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, doc.data(), doc.size(), 0), static_cast<ssize_t>(doc.size()));
      for (std::size_t window = 1; window <= 12; ++window) {
        SCOPED_TRACE(testing::Message() << payload << " pad " << pad << " window " << window);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        json::Reader r(fd, window, {.check_utf8 = true, .wipe_window = true});
        auto v = json::read_document<Skips>(r);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(v->a, 1);
        EXPECT_EQ(r.utf8_valid(), norvo::text::is_valid_utf8(doc));
      }
    }
  }
  std::fclose(file);
}

// A streaming reader holds a whole string token in its window before reading it, so it must
// find where the string ends as reading it will: a `\u` takes the four bytes after it whatever
// they are, a quote among them too. Every escape, whole, malformed or cut at any byte, then reads
// through a window of any size as from memory: the same value, or the same message, at the same
// position while the window starts where the document does (it does while the first string is
// read), and otherwise on the same line no further on.
TEST(StreamTest, EscapesReadAsFromMemoryThroughEveryWindow) {
  const std::string_view escapes[] = {
      // `\u` with zero to four hex digits, then a quote or another byte.
      R"(\u)", R"(\u0)", R"(\u00)", R"(\u004)", R"(\u0041)", R"(\u"0000)", R"(\u0"000)",
      R"(\u00"00)", R"(\u004"0)", R"(\u00x1)", R"(\u\u0041)", R"(\u\\\\)", R"(\u""""x)",
      // A backslash before each kind of byte.
      R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)", R"(\x)", R"(\U0041)",
      "\\ ", "\\\x01", "\\\xff", R"(\\\")",
      // Surrogates, paired, lone, and pairs cut or broken in the middle.
      R"(\ud83d\ude00)", R"(\ud800)", R"(\udc00)", R"(\ud800x)", R"(\ud800\)", R"(\ud800\")",
      R"(\ud800\x)", R"(\ud800\u)", R"(\ud800\udc)", R"(\ud800\u"c00)", R"(\ud800\ud800)",
      R"(\ud800\u00e9)", R"(\ud83d\ude0"0)"};
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  // The outcome of reading `doc` as T, from memory or (window > 0) streamed: the compact text of
  // the value, or the error.
  using Outcome = std::variant<std::string, json::Error>;
  const auto outcome = [&]<class T>(const std::string& doc, std::size_t window) -> Outcome {
    std::optional<norvo::Result<T, json::Error>> v;
    if (window == 0) {
      v.emplace(json::from_str<T>(doc));
    } else {
      EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
      json::Reader r(fd, window);
      v.emplace(json::read_document<T>(r));
    }
    if (!*v) return std::move(*v).error();
    return json::to_string(**v);
  };
  for (const std::string_view escape : escapes) {
    const std::string e(escape);
    // The string alone, read as a value; inside an object, as the element of a skipped member,
    // a member name and a string value, read as a value and as a record that skips all but `a`.
    const std::string alone = "\"" + e + "\"";
    const std::string inside = R"({"x":[")" + e + R"("],")" + e + R"(":")" + e + R"(","a":1})";
    for (const std::string* whole : {&alone, &inside}) {
      for (std::size_t cut = 0; cut <= whole->size(); ++cut) {
        const std::string doc = whole->substr(0, cut);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, doc.data(), doc.size(), 0), static_cast<ssize_t>(doc.size()));
        const auto check = [&]<class T>() {
          const Outcome want = outcome.template operator()<T>(doc, 0);
          for (std::size_t window = 1; window <= doc.size() + 1; ++window) {
            SCOPED_TRACE(::testing::Message() << doc << " through a window of " << window);
            const Outcome got = outcome.template operator()<T>(doc, window);
            ASSERT_EQ(got.index(), want.index())
                << (got.index() == 0 ? std::get<0>(got) : std::get<1>(got).message());
            if (want.index() == 0) {
              EXPECT_EQ(std::get<0>(got), std::get<0>(want));
              continue;
            }
            const json::Error& w = std::get<1>(want);
            const json::Error& g = std::get<1>(got);
            if (whole == &alone) {
              EXPECT_EQ(g.message(), w.message());
            } else {
              EXPECT_EQ(g.text, w.text);
              EXPECT_EQ(g.line, w.line);
              EXPECT_LE(g.column, w.column);
            }
          }
        };
        check.template operator()<json::Value>();
        if (whole == &inside) check.template operator()<Skips>();
      }
    }
  }
  std::fclose(file);
}

TEST(ReaderTest, NumbersAreClassified) {
  json::Reader r("-0");
  r.eat();
  auto n = r.parse_integer(false);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, json::Number::Kind::F64);
  EXPECT_TRUE(std::signbit(n->f));
}

TEST(ErrorTest, MessageWithoutPositionIsTheBareText) {
  EXPECT_EQ(json::custom_error("x").message(), "x");
  EXPECT_EQ((json::Error{"x", 3, 0}).message(), "x at line 3 column 0");
}

// A streaming reader with a limit reads the file as if it were cut there, and tells whether it
// stood at the cut with more of the file beyond (then what it made of the input depended on the
// cut) or stopped before it (then it read what it would have read from the whole file).
TEST(StreamLimitTest, ReadsAsIfCutAndTellsWhetherTheCutMattered) {
  struct LimitCase {
    std::string_view name;
    std::string text;
    std::size_t limit;
    std::string
        want;  // the array read, or the error's text (a stream's positions are its window's)
    bool exceeded;
  };
  const LimitCase cases[] = {
      {"within the limit", "[1, 2, 3]  ", 11, "[1,2,3]", false},
      {"limit past the end", "[1, 2, 3]", 1000, "[1,2,3]", false},
      {"blanks go on past the limit", "[1, 2, 3]  ", 10, "[1,2,3]", true},
      {"cut inside the document", "[1, 2, 3]", 5, "EOF while parsing a list", true},
      {"cut inside a number", "[1, 234]", 6, "EOF while parsing a list", true},
      {"fault before the cut", "[1, x, 3]", 6, "expected value", false},
      {"nothing allowed", "[]", 0, "EOF while parsing a value", true},
  };
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  for (const LimitCase& c : cases) {
    for (const std::size_t window : {1u, 4u, 1024u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", window " << window);
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, c.text.data(), c.text.size(), 0), static_cast<ssize_t>(c.text.size()));
      ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
      json::Reader r(fd, window, c.limit);
      auto v = json::read_document<std::vector<int>>(r);
      EXPECT_EQ(v ? json::to_string(*v) : v.error().text, c.want);
      EXPECT_EQ(r.limit_exceeded(), c.exceeded);
      r.skip_rest();
      EXPECT_EQ(r.read_error(), 0);
      // Not a byte past the limit, and one more only to learn whether the file goes on.
      EXPECT_LE(static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR)),
                std::min(c.text.size(), c.limit + 1));
    }
  }
  std::fclose(file);
}

}  // namespace
