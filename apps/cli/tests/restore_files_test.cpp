#include "commands/restore_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "norvo/testing/test_util.hpp"

namespace norvobackup::cli {
namespace {

TEST(SanitizeFileNameTest, ReplacesSeparatorsAndDropsLeadingUnderscores) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"/home/u/report.txt", "home_u_report.txt"},
      {"a\\b", "a_b"},
      {"_notes.txt", "notes.txt"},
      {"__/_x_", "x_"},
      {"/", ""},
      {"__", ""},
      {".", "."},
      {"..", ".."},
      {".hidden", ".hidden"},
      {"d\xC3\xA9j\xC3\xA0/vu", "d\xC3\xA9j\xC3\xA0_vu"},
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(sanitize_file_name(label), want);
  }
}

// Object ids of the table below, fixed so that a label can spell one out.
constexpr std::string_view kId1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kId2 = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kId3 = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kIds[] = {kId1, kId2, kId3};

struct NamingCase {
  std::string_view name;
  std::vector<std::optional<std::string>> labels;  // one object each, ids kId1, kId2, kId3
  std::size_t limit;
  std::vector<std::string> want;
  friend void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }
};

std::string s(std::string_view a, std::string_view b = "", std::string_view c = "") {
  return std::string(a).append(b).append(c);
}

const std::string k200(200, 'a');
// 'é' is two bytes (C3 A9), U+1F600 four (F0 9F 98 80).
const std::string kAcute = "\xC3\xA9";
const std::string kGrin = "\xF0\x9F\x98\x80";

class RestoredFileNamesTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(RestoredFileNamesTest, DecidesDistinctNamesWithinTheLimit) {
  const NamingCase& c = GetParam();
  std::vector<RestoredRecord> records;
  for (std::size_t i = 0; i < c.labels.size(); ++i) {
    auto id = norvocore::ObjectId::from_json_text(kIds[i]);
    ASSERT_TRUE(id);
    records.push_back(RestoredRecord{*id, c.labels[i], 0});
  }
  const std::vector<std::string> names = restored_file_names(records, c.limit);
  EXPECT_EQ(names, c.want);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const std::string& name : names) EXPECT_LE(name.size(), c.limit) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RestoredFileNamesTest,
    ::testing::Values(
        NamingCase{"LabelOrObjectId", {"/x/a.txt", std::nullopt}, 255, {"x_a.txt", s(kId2)}},
        NamingCase{"LaterOfTwoAlikeGetsItsId", {"a/b", "a\\b"}, 255, {"a_b", s("a_b~", kId2)}},
        NamingCase{"SeparatorsThatMoveAlike",
                   {"a/b_c/d", "a/b/c_d", "a/b_c_d"},
                   255,
                   {"a_b_c_d", s("a_b_c_d~", kId2), s("a_b_c_d~", kId3)}},
        // The third label spells out the name made for the second object: it needed no change,
        // so it keeps it, and the second object's made name goes on to "~2".
        NamingCase{"AMadeNameNeverDisplacesAName",
                   {"x", "x", s("x~", kId2)},
                   255,
                   {"x", s("x~", kId2, "~2"), s("x~", kId2)}},
        NamingCase{"NoFileNameGetsTheIdAlone",
                   {"/", ".", ".."},
                   255,
                   {s("~", kId1), s("~", kId2), s("~", kId3)}},
        NamingCase{"UnderscoresOnlyGetTheIdAlone", {"__"}, 255, {s("~", kId1)}},
        NamingCase{"ALabelOfAnotherObjectsIdIsTakenFirst",
                   {s(kId2), std::nullopt},
                   255,
                   {s(kId2), s(kId2, "~", kId2)}},
        NamingCase{"ANameAtTheLimitStays", {std::string(255, 'n')}, 255, {std::string(255, 'n')}},
        NamingCase{"ALongNameIsCutToMakeRoomForTheId",
                   {s(k200, k200)},
                   255,
                   {s(std::string(218, 'a'), "~", kId1)}},
        // A limit of 45 leaves 8 bytes before "~" and the id, which would end inside 'é'.
        NamingCase{"TheCutKeepsWholeTwoByteCharacters",
                   {s("abcdefg", kAcute, std::string(40, 'z'))},
                   45,
                   {s("abcdefg~", kId1)}},
        // And inside the emoji, after its first three bytes.
        NamingCase{"TheCutKeepsWholeFourByteCharacters",
                   {s("abcde", kGrin, std::string(40, 'z'))},
                   45,
                   {s("abcde~", kId1)}},
        NamingCase{"LongNamesAlikeStayApart",
                   {s(k200, k200), s(k200, k200, "b")},
                   255,
                   {s(std::string(218, 'a'), "~", kId1), s(std::string(218, 'a'), "~", kId2)}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// No file can be named by a label holding a NUL byte: refused before the directory is made.
TEST(RestoredFilesTest, RefusesALabelHoldingNulBeforeCreatingAnything) {
  norvo::testing::TempDir dir;
  const std::vector<RestoredRecord> records{
      {norvocore::ObjectId::create(), "fine.txt", 0},
      {norvocore::ObjectId::create(), std::string("a\0b", 3), 0},
  };
  std::ostringstream out;
  auto written = RestoredFiles::create(out, dir / "out", records);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "object " + records[1].object_id.to_string() +
                                 " has a path label holding a NUL byte, which cannot name a "
                                 "file; nothing was written");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
}  // namespace norvobackup::cli
