/*
 * Checks RetentionClass against its reference JSON vectors and pins which spelling each path uses.
 * JSON reads and writes only the snake-case file names and refuses the kebab-case spelling with a
 * message listing the accepted names and the position. from_cli_name matches only the exact
 * kebab-case spelling, and display text is snake case.
 */
#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include "norvo/json/json.hpp"
#include "norvocore/retention/retention.hpp"

namespace norvocore {
namespace {

TEST(RetentionVectors, MatchReference) {
  norvo::json_vectors::Registry reg;
  reg.add("RetentionClass", norvo::json_vectors::codec_for<RetentionClass>());
  norvo::json_vectors::expect_all_pass(reg);
}

TEST(RetentionClassTest, KebabCaseBelongsToTheCommandLineOnly) {
  auto read = norvo::json::from_str<RetentionClass>("\"legal-hold\"");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "unknown variant `legal-hold`, expected one of `ephemeral`, `operational`, `security`, "
            "`compliance`, `privacy_sensitive`, `debug`, `user_controlled`, `legal_hold` at line 1 "
            "column 12");
  EXPECT_EQ(norvo::from_cli_name<RetentionClass>("legal-hold"), RetentionClass::LegalHold);
  // The command-line lookup is exact, so the file spelling is not found there.
  EXPECT_EQ(norvo::from_cli_name<RetentionClass>("legal_hold"), std::nullopt);
  // Shown everywhere in its snake-case form.
  EXPECT_EQ(to_string(RetentionClass::PrivacySensitive), "privacy_sensitive");
  EXPECT_EQ(norvo::json::to_string(RetentionClass::PrivacySensitive), "\"privacy_sensitive\"");
}

}  // namespace
}  // namespace norvocore
