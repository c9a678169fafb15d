/*
 * Tests the identifier types: UUID-based identifiers parsed from every accepted text form, printed
 * lowercase and hyphenated, refused with the parser's diagnosis under two prefixes, minted as
 * version 4, and ordered and hashed by bytes; then slugs checked rule by rule in a fixed order,
 * and a slug-based identifier's error and JSON forms.
 */
#include "norvocore/contracts/ids.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

namespace norvocore {
namespace {

constexpr std::string_view kCanonical = "3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d";

TEST(ObjectIdTest, ParsesEveryTextFormToTheSameId) {
  // Uppercase hex and the simple, braced and urn forms all print back as the lowercase hyphenated
  // form.
  for (std::string_view text : {
           "3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d",
           "3F2C9A10-7B4E-4D21-9C8A-5E6F7A8B9C0D",
           "3f2c9a107b4e4d219c8a5e6f7a8b9c0d",
           "{3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d}",
           "urn:uuid:3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d",
       }) {
    SCOPED_TRACE(text);
    auto id = ObjectId::from_str(text);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->to_string(), kCanonical);
  }
}

TEST(ObjectIdTest, ParsesNilUuid) {
  auto id = BackupId::from_str("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(id);
  // The all-zero text equals a default-constructed BackupId.
  EXPECT_EQ(*id, BackupId());
}

TEST(UuidTest, Version4FromRandomBytesSetsOnlyVersionAndVariant) {
  Uuid::Bytes ones;
  ones.fill(0xFF);
  // Only the high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10: all ones
  // give 4fff and bfff, all zeros give 4000 and 8000.
  EXPECT_EQ(Uuid::v4_from(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v4_from(Uuid::Bytes{}).to_string(), "00000000-0000-4000-8000-000000000000");
  const Uuid fresh = Uuid::new_v4();
  // Applying v4_from to a fresh id changes nothing, so new_v4 already set the version and variant.
  EXPECT_EQ(Uuid::v4_from(fresh.bytes()), fresh);
}

struct RefusalCase {
  std::string_view input;
  std::string_view description;
};

TEST(ObjectIdTest, RefusesWithTheParserDescription) {
  // URN:UUID: does not match the case-sensitive urn prefix, so the input is read as the simple
  // form and U is reported at position 1. For é, index 34 in the braced body, plus one for the
  // brace and one for counting from 1, gives 36.
  const RefusalCase cases[] = {
      {"3f2c9a107b4e4d219c8a5e6f7a8b9c0", "invalid length: found 31"},
      {"3f2c9a107b4e4d219c8a5e6f7a8b9c0dd12", "invalid length: found 35"},
      {"", "invalid length: found 0"},
      {"URN:UUID:3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d", "invalid character: found `U` at 1"},
      {"3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0g", "invalid character: found `g` at 36"},
      {"{3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9cé}", "invalid character: found `é` at 36"},
      {"3f2c9a10-7b4e-4d21-9c8a5e6f7a8b9c0d", "invalid group count: expected 5, found 4"},
      {"{3f2c9a107b4e4d219c8a5e6f7a8b9c0d}", "invalid group count: expected 5, found 1"},
      {"3f2c9a1-07b4e-4d21-9c8a-5e6f7a8b9c0d",
       "invalid group length in group 0: expected 8, found 7"},
      {"3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0",
       "invalid group length in group 4: expected 12, found 11"},
      // The last group is measured on the whole input, braces included.
      {"{3f2c9a10-7b4e-4d21-9c8a-5e6f7a8b9c0d0}",
       "invalid group length in group 4: expected 12, found 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto id = ObjectId::from_str(c.input);
    ASSERT_FALSE(id);
    // The same diagnosis reaches from_str with the kind prefix and from_json_text with the UUID
    // parsing prefix.
    EXPECT_EQ(id.error().message(), "invalid ObjectId identifier: " + std::string(c.description));
    auto json = BackupId::from_json_text(c.input);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "UUID parsing failed: " + std::string(c.description));
  }
}

TEST(ObjectIdTest, CreatesDistinctVersion4Ids) {
  const ObjectId a = ObjectId::create();
  const ObjectId b = ObjectId::create();
  EXPECT_NE(a, b);
  for (const ObjectId& id : {a, b}) {
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 holds the version digit, and index 19 the variant digit, which must be 8, 9, a or
    // b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
  }
}

TEST(ObjectIdTest, OrdersByBytesLikeItsText) {
  auto low = ObjectId::from_str("0f000000-0000-4000-8000-000000000000");
  auto high = ObjectId::from_str("f0000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(low && high);
  // Byte order decides, so a first byte of 0x0f sorts before 0xf0; the map needs the ordering, the
  // set needs hashing, and the duplicate low collapses.
  EXPECT_LT(*low, *high);
  std::map<ObjectId, int> m{{*high, 2}, {*low, 1}};
  EXPECT_EQ(m.begin()->first, *low);
  std::unordered_set<ObjectId> s{*low, *high, *low};
  EXPECT_EQ(s.size(), 2u);
}

struct SlugCase {
  std::string input;
  std::string_view want;  // empty: accepted
};

TEST(SlugTest, AppliesRulesInOrder) {
  // Length is checked before characters, and characters before hyphen placement: 65 A's report
  // their length, and -a--b reports its leading hyphen rather than the double hyphen. The two
  // bytes of é fail the character rule.
  const SlugCase cases[] = {
      {"x1", ""},
      {"norvobackup", ""},
      {std::string(64, 'a'), ""},
      {"", "must not be empty"},
      {std::string(65, 'a'), "must be at most 64 bytes, got 65"},
      {std::string(65, 'A'), "must be at most 64 bytes, got 65"},
      {"Backup", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"\xc3\xa9", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"a_b", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"-abc", "must not start or end with a hyphen"},
      {"-a--b", "must not start or end with a hyphen"},
      {"-", "must not start or end with a hyphen"},
      {"abc-", "must not start or end with a hyphen"},
      {"a--b", "must not contain consecutive hyphens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto slug = Slug::from(c.input);
    if (c.want.empty()) {
      ASSERT_TRUE(slug) << slug.error();
      EXPECT_EQ(slug->as_str(), c.input);
    } else {
      ASSERT_FALSE(slug);
      EXPECT_EQ(slug.error(), CoreError::invalid_identifier("Slug", std::string(c.want)));
    }
  }
}

TEST(SlugTest, ProductIdReportsSlugKindAndPrintsUnquoted) {
  auto bad = ProductId::from_json_text("");
  ASSERT_FALSE(bad);
  // The JSON error is the CoreError message, which names the Slug kind rather than ProductId.
  EXPECT_EQ(bad.error(), "invalid Slug identifier: must not be empty");
  auto good = ProductId::from("norvobackup");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->to_string(), "norvobackup");
  std::string json;
  good->append_json_text(json);
  // The JSON text is the bare slug, with no quotes added.
  EXPECT_EQ(json, "norvobackup");
}

}  // namespace
}  // namespace norvocore
