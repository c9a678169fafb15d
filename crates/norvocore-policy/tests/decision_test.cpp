/*
 * Checks the Decision and PolicyActorType name tables and the severity that each decision maps to.
 */
#include "norvocore/policy/decision.hpp"

#include <gtest/gtest.h>

namespace norvocore::policy {
namespace {

TEST(DecisionTest, NamesFollowTheTable) {
  // file_name gives the snake_case spelling and message_form the CamelCase one, and both work at
  // compile time.
  static_assert(norvo::file_name(Decision::RequireReauthentication) == "require_reauthentication");
  static_assert(message_form(Decision::NotApplicable) == "NotApplicable");
  static_assert(message_form(Decision::RequireException) == "RequireException");
  EXPECT_EQ(norvo::enum_table<Decision>().size(), 10u);
  EXPECT_EQ(norvo::enum_table<PolicyActorType>().size(), 8u);
  for (const auto& row : norvo::enum_table<Decision>()) {
    EXPECT_EQ(norvo::from_file_name<Decision>(row.file), row.value) << row.file;
  }
  for (const auto& row : norvo::enum_table<PolicyActorType>()) {
    EXPECT_EQ(norvo::from_file_name<PolicyActorType>(row.file), row.value) << row.file;
  }
  // from_file_name is exact, with no case folding, trimming or alternate separators.
  for (auto text : {"Allow", "ALLOW", " allow", "not-applicable", "notapplicable"}) {
    EXPECT_EQ(norvo::from_file_name<Decision>(text), std::nullopt) << text;
  }
  EXPECT_EQ(norvo::from_file_name<PolicyActorType>("admin"), std::nullopt);
}

// Every other decision, including Warn and the require kinds, maps to Info.
TEST(DecisionTest, OnlyDenyAndFailAreCritical) {
  for (const auto& row : norvo::enum_table<Decision>()) {
    const bool critical = row.value == Decision::Deny || row.value == Decision::Fail;
    EXPECT_EQ(severity_for(row.value), critical ? PolicySeverity::Critical : PolicySeverity::Info)
        << row.file;
  }
}

}  // namespace
}  // namespace norvocore::policy
