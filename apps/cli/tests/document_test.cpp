/*
 * Tests the JSON document reader and writer on two small types. The tests cover round trips and
 * exact pretty layout, the messages for missing, empty, trailing and too deeply nested input, and
 * the file modes of written documents. Doc carries the trust store's type name, which the expected
 * parse messages quote. SecretDoc sets document_owner_only to get a file only its owner can read
 * and write.
 */
#include "common/document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "norvo/testing/test_util.hpp"

namespace norvobackup::cli {
namespace {

namespace fs = std::filesystem;
using norvo::testing::read_file;
using norvo::testing::TempDir;
using norvo::testing::write_file;

struct Doc {
  std::string name;
  std::vector<std::string> items;
  // This is the name each parse failure below quotes.
  static constexpr std::string_view document_type_name = "zirirariduvudu::trust_store::TrustStore";
  static constexpr std::string_view json_name = "Doc";
  static constexpr auto json_fields() {
    return std::tuple{norvo::json::field("name", &Doc::name),
                      norvo::json::field("items", &Doc::items)};
  }
  friend bool operator==(const Doc&, const Doc&) = default;
};

struct SecretDoc {
  std::string sealed;
  // Only written here, so nothing reads its name.
  [[maybe_unused]] static constexpr std::string_view document_type_name =
      "zirirariduvudu::keystore::SealedSigningKeyFile";
  // This makes write_json_file create the file with mode 0600.
  static constexpr bool document_owner_only = true;
  static constexpr std::string_view json_name = "SecretDoc";
  static constexpr auto json_fields() {
    return std::tuple{norvo::json::field("sealed", &SecretDoc::sealed)};
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

TEST(DocumentTest, WritesPrettyAndReadsBack) {
  TempDir dir;
  // Two parent directories are missing, so writing must create them.
  const auto path = dir / "a" / "b" / "store.json";
  const Doc doc{"x", {}};
  ASSERT_TRUE(write_json_file(path, doc));
  // Two-space indentation, with no trailing newline.
  EXPECT_EQ(read_file(path), "{\n  \"name\": \"x\",\n  \"items\": []\n}");
  EXPECT_EQ(read_json_file<Doc>(path).value(), doc);
  const Doc bigger{"y", {"p", "q"}};
  ASSERT_TRUE(write_json_file(path, bigger));
  EXPECT_EQ(read_json_file<Doc>(path).value(), bigger);
  // After two writes the directory holds only store.json, so no other file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
}

TEST(DocumentTest, ReadMessages) {
  TempDir dir;
  const auto path = dir / "store.json";
  EXPECT_EQ(read_json_file<Doc>(path).error(),
            "reading " + path.string() + ": No such file or directory (os error 2)");
  write_file(path, "");
  EXPECT_EQ(read_json_file<Doc>(path).error(),
            "parsing " + path.string() +
                " as zirirariduvudu::trust_store::TrustStore: EOF while parsing a value at line 1 "
                "column 0");
  // White space after the value is accepted; any other trailing text is refused.
  write_file(path, "{\"name\": \"x\", \"items\": []}\n\n");
  EXPECT_TRUE(read_json_file<Doc>(path));
  write_file(path, "{\"name\": \"x\", \"items\": []} {}");
  EXPECT_EQ(read_json_file<Doc>(path).error(),
            "parsing " + path.string() +
                " as zirirariduvudu::trust_store::TrustStore: trailing characters at line 1 "
                "column 28");
  // A skipped member counts towards the nesting limit: the 128th opening bracket is refused.
  const std::string head = "{\"name\": \"x\", \"items\": [], \"z\": ";
  write_file(path, head + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(read_json_file<Doc>(path));
  // head is 32 characters long, and its own brace is the first level. The 127th bracket here is
  // the 128th level, at column 32 + 127 = 159.
  write_file(path, head + std::string(127, '[') + std::string(127, ']') + "}");
  EXPECT_EQ(read_json_file<Doc>(path).error(),
            "parsing " + path.string() +
                " as zirirariduvudu::trust_store::TrustStore: recursion limit exceeded at line 1 "
                "column 159");
}

TEST(DocumentTest, WriteMessagesAndModes) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A regular file where a parent directory should be makes the directory creation fail with
  // EEXIST.
  EXPECT_EQ(write_json_file(dir / "file" / "store.json", Doc{}).error(),
            "failed to create " + (dir / "file").string() + ": File exists (os error 17)");
  ASSERT_TRUE(write_json_file(dir / "key.json", SecretDoc{"s"}));
  EXPECT_EQ(mode_of(dir / "key.json"), 0600u);
  ASSERT_TRUE(write_json_file(dir / "store.json", Doc{}));
  EXPECT_EQ(
      mode_of(dir / "store.json"), 0666u & ~[] {
        // umask can only be read by setting it, so it is set to 0 and restored at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

}  // namespace
}  // namespace norvobackup::cli
