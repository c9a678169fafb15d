/*
 * Checks every message template through a parameterised suite with one case per kind, plus a
 * validation case with empty text showing that the prefix is kept. A second test checks that the
 * accessors return the kind, identifier type and text they were given. It also checks that errors
 * differing only in identifier type are unequal.
 */
#include "norvocore/error/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace norvocore {
namespace {

struct RenderCase {
  std::string_view name;
  CoreError error;
  std::string_view want;
  // gtest prints a failing parameter through this, so only the case name is shown, not the error's
  // contents.
  friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
};

class CoreErrorRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(CoreErrorRenderTest, RendersTemplateWithPayload) {
  EXPECT_EQ(GetParam().error.message(), GetParam().want);
}

// The final lambda turns each case's name into its test name. gtest requires these names to be
// unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Messages, CoreErrorRenderTest,
    ::testing::Values(
        RenderCase{"InvalidIdentifier", CoreError::invalid_identifier("Slug", "must not be empty"),
                   "invalid Slug identifier: must not be empty"},
        RenderCase{"UnsupportedVersion", CoreError::unsupported_version("2", "1", "1"),
                   "unsupported contract version: 2 (supported 1..=1)"},
        RenderCase{"Canonicalization", CoreError::canonicalization("x"),
                   "canonical serialization failed: x"},
        RenderCase{"SignatureVerification", CoreError::signature_verification(),
                   "signature verification failed"},
        RenderCase{"UnknownAlgorithm", CoreError::unknown_algorithm("md5"),
                   "unknown or rejected algorithm: md5"},
        RenderCase{"EnvelopeExpired", CoreError::envelope_expired("2025-03-01T08:15:00Z"),
                   "envelope expired at 2025-03-01T08:15:00Z"},
        RenderCase{"EnvelopeNotYetValid", CoreError::envelope_not_yet_valid("t"),
                   "envelope is not yet valid until t"},
        RenderCase{"Encryption", CoreError::encryption(), "encryption failed"},
        RenderCase{"Decryption", CoreError::decryption(), "decryption failed"},
        RenderCase{"Validation", CoreError::validation("bad"), "validation failed: bad"},
        RenderCase{"ValidationWithEmptyText", CoreError::validation(""), "validation failed: "},
        RenderCase{"UnknownProduct", CoreError::unknown_product("p"), "unknown product: p"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CoreErrorTest, KeepsKindAndPayload) {
  const CoreError e = CoreError::invalid_identifier("ObjectId", "invalid length: found 35");
  EXPECT_EQ(e.kind(), CoreError::Kind::InvalidIdentifier);
  EXPECT_EQ(e.identifier_kind(), "ObjectId");
  EXPECT_EQ(e.text(), "invalid length: found 35");
  // Equality includes the identifier type, so the same message under another type compares
  // unequal.
  EXPECT_NE(e, CoreError::invalid_identifier("BackupId", "invalid length: found 35"));
}

}  // namespace
}  // namespace norvocore
