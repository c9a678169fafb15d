#include "commands/restore_files.hpp"

#include <gtest/gtest.h>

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

RestoredObject object(std::optional<std::string> path) {
  return RestoredObject{norvocore::ObjectId::create(), std::move(path), norvo::SecretBytes()};
}

TEST(PlanFilesTest, NamesByLabelOrByObjectId) {
  std::vector<RestoredObject> restored;
  restored.push_back(object("/x/a.txt"));
  restored.push_back(object(std::nullopt));
  auto plan = plan_files(restored);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].name, "x_a.txt");
  EXPECT_EQ((*plan)[1].name, restored[1].object_id.to_string());
}

TEST(PlanFilesTest, RefusesTwoObjectsLandingOnOneFile) {
  std::vector<RestoredObject> restored;
  restored.push_back(object("a/b"));
  restored.push_back(object("a\\b"));
  auto plan = plan_files(restored);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "objects " + restored[0].object_id.to_string() + " and " +
                              restored[1].object_id.to_string() +
                              " would both be restored to the file name \"a_b\", one overwriting "
                              "the other; nothing was written");
}

TEST(PlanFilesTest, RefusesALabelHoldingNul) {
  std::vector<RestoredObject> restored;
  restored.push_back(object(std::string("a\0b", 3)));
  auto plan = plan_files(restored);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "object " + restored[0].object_id.to_string() +
                              " has a path label holding a NUL byte, which cannot name a file; "
                              "nothing was written");
}

}  // namespace
}  // namespace norvobackup::cli
