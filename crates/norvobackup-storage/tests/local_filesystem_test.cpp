#include "norvobackup/storage/local_filesystem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "norvo/json/json.hpp"
#include "norvo/testing/temp_dir.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {
namespace {

namespace fs = std::filesystem;
using norvo::testing::read_file;
using norvo::testing::TempDir;
using norvo::testing::write_file;

// A small but complete stored object: two real envelopes and a reference naming their id.
StoredObject make_object(std::string_view content = "hello") {
  const std::array<std::uint8_t, 32> key{7};
  const auto now = *norvocore::Timestamp::from_str("2024-05-01T12:00:00Z");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  auto payload = norvocore::EncryptedEnvelope::seal(bytes, key, norvocore::KeyId::create(), now,
                                                    std::nullopt, {"norvobackup", "payload"});
  auto wrapped = norvocore::EncryptedEnvelope::seal(key, key, norvocore::KeyId::create(), now,
                                                    std::nullopt, {"norvobackup", "key"});
  StoredObject object;
  object.object_reference.object_id = norvocore::ObjectId::create();
  object.object_reference.tenant_id = norvocore::TenantId::create();
  object.object_reference.workspace_id = norvocore::WorkspaceId::create();
  object.object_reference.product_id = *norvocore::ProductId::from("norvobackup");
  object.object_reference.object_kind = norvocore::ObjectKind::BackupObject;
  object.object_reference.content_hash = norvocore::blake3_hash(payload->ciphertext);
  object.object_reference.ciphertext_size = payload->ciphertext.size();
  object.object_reference.created_at = now;
  object.payload = std::move(*payload);
  object.wrapped_content_key = std::move(*wrapped);
  return object;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool running_as_root() { return ::geteuid() == 0; }

TEST(LocalFilesystemAdapterTest, CreateMakesMissingParentsAndAcceptsExisting) {
  TempDir dir;
  const fs::path root = dir / "a/b/c";
  ASSERT_TRUE(LocalFilesystemAdapter::create(root));
  EXPECT_TRUE(fs::is_directory(root));
  write_file(root / "other", "kept");
  auto again = LocalFilesystemAdapter::create(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->root(), root);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"other"});
}

TEST(LocalFilesystemAdapterTest, CreateOverRegularFileFails) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto r = LocalFilesystemAdapter::create(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(r.error().message(), "failed to create target directory at " + (dir / "file").string() +
                                     ": File exists (os error 17)");
}

TEST(LocalFilesystemAdapterTest, PutThenGetRoundTripsAndLeavesOnlyTheObjectFile) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  ASSERT_TRUE(adapter);
  const StoredObject object = make_object();
  ASSERT_TRUE(adapter->put(object));

  const std::string name = object.object_reference.object_id.to_string() + ".norvoobj";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
  const std::string text = read_file(dir / name);
  EXPECT_EQ(text, norvo::json::to_string(object));
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

  auto back = adapter->get(object.object_reference.object_id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, object);
}

TEST(LocalFilesystemAdapterTest, PutReplacesEarlierFileOfSameId) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  StoredObject first = make_object("first");
  StoredObject second = make_object("second");
  second.object_reference.object_id = first.object_reference.object_id;
  ASSERT_TRUE(adapter->put(first));
  ASSERT_TRUE(adapter->put(second));
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  EXPECT_EQ(*adapter->get(first.object_reference.object_id), second);
}

TEST(LocalFilesystemAdapterTest, GetReportsMissingCorruptAndForeignFiles) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  const StoredObject object = make_object();
  const StoredObject other = make_object();
  const norvocore::ObjectId id = object.object_reference.object_id;
  const std::string id_text = id.to_string();
  const std::string json = norvo::json::to_string(object);

  struct Case {
    std::string_view name;
    std::string content;
    StorageError::Kind want;
    std::string want_message;
  };
  const std::string undecodable =
      "object " + id_text +
      " is corrupt on this target: stored bytes do not decode as a stored object";
  const Case cases[] = {
      {"empty file", "", StorageError::Kind::Undecodable, undecodable},
      {"empty object", "{}", StorageError::Kind::Undecodable, undecodable},
      {"not json", "garbage", StorageError::Kind::Undecodable, undecodable},
      {"trailing characters", json + "x", StorageError::Kind::Undecodable, undecodable},
      {"two objects", json + json, StorageError::Kind::Undecodable, undecodable},
      {"another object's file", norvo::json::to_string(other), StorageError::Kind::IdentityMismatch,
       "object " + id_text +
           " is corrupt on this target: on-disk contents identify as a different object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(adapter->object_path(id), c.content);
    auto r = adapter->get(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want);
    EXPECT_EQ(r.error().message(), c.want_message);
  }

  for (const std::string& padded : {json + "\n", " \t\r\n" + json + " \n"}) {
    write_file(adapter->object_path(id), padded);
    EXPECT_TRUE(adapter->get(id));
  }

  fs::remove(adapter->object_path(id));
  auto missing = adapter->get(id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "object " + id_text + " not found on this target");

  fs::create_directory(adapter->object_path(id));
  auto unreadable = adapter->get(id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to read object at " +
                                              adapter->object_path(id).string() +
                                              ": Is a directory (os error 21)");
}

TEST(LocalFilesystemAdapterTest, PutFailsAtEachStepWithItsOwnWords) {
  const StoredObject object = make_object();
  const std::string id_text = object.object_reference.object_id.to_string();

  {
    SCOPED_TRACE("directory gone after opening: the temporary file cannot be created");
    TempDir dir;
    auto adapter = LocalFilesystemAdapter::create(dir / "target");
    fs::remove(dir / "target");
    auto r = adapter->put(object);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().op(), "create temp file");
    EXPECT_EQ(fs::path(r.error().path()).parent_path(), dir / "target");
    EXPECT_TRUE(fs::path(r.error().path()).filename().string().starts_with(".tmp-"));
    EXPECT_TRUE(r.error().path().ends_with("-" + id_text));
    EXPECT_TRUE(r.error().message().ends_with(": No such file or directory (os error 2)"));
  }
  {
    SCOPED_TRACE("object file name taken by a directory: the rename fails");
    TempDir dir;
    auto adapter = LocalFilesystemAdapter::create(dir.path());
    const fs::path blocker = adapter->object_path(object.object_reference.object_id);
    fs::create_directories(blocker / "inside");
    auto r = adapter->put(object);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().op(), "atomically install object");
    EXPECT_EQ(r.error().path(), blocker.string());
    // The complete temporary file stays behind.
    auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(".tmp-"));
    EXPECT_EQ(read_file(dir / names[0]), norvo::json::to_string(object));
  }
  if (!running_as_root()) {
    SCOPED_TRACE("read-only directory");
    TempDir dir;
    auto adapter = LocalFilesystemAdapter::create(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    auto r = adapter->put(object);
    ::chmod((dir / "ro").c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().op(), "create temp file");
    EXPECT_TRUE(r.error().message().ends_with(": Permission denied (os error 13)"));
    EXPECT_TRUE(names_in(dir / "ro").empty());
  }
}

TEST(LocalFilesystemAdapterTest, ProbeLeavesNothingBehind) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  ASSERT_TRUE(adapter->test_target());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(LocalFilesystemAdapterTest, ProbeFailsWhereFilesCannotBeCreated) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir / "target");
  fs::remove(dir / "target");
  auto r = adapter->test_target();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().op(), "write probe file");
  EXPECT_TRUE(fs::path(r.error().path()).filename().string().starts_with(".probe-"));
  EXPECT_TRUE(r.error().message().starts_with("failed to write probe file at " +
                                              (dir / "target").string() + "/.probe-"));
}

TEST(StorageErrorTest, ShowsPathsThatAreNotUtf8WithReplacementCharacters) {
  const fs::path path(
      std::string("/tmp/a\xFF"
                  "b\xE2\x82"
                  "c\xC3\xA9"));
  StorageError e = StorageError::io("read object", path, norvo::os::OsError::from_errno(2));
  EXPECT_EQ(e.message(),
            "failed to read object at /tmp/a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xC3\xA9: No such "
            "file or directory (os error 2)");
  EXPECT_EQ(StorageError::probe_mismatch().message(),
            "target probe failed: wrote a probe payload but read back different bytes");
}

}  // namespace
}  // namespace norvobackup
