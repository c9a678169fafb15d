#include "norvobackup/storage/local_filesystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/json/json.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"
#include "norvo/testing/test_util.hpp"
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
  const std::span<const std::uint8_t> bytes = norvo::byte_view(content);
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

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Caps the size of files this process writes, as a full file system would, for as long as it
// lives: a write past the cap fails with EFBIG instead of raising SIGXFSZ.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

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

TEST(LocalFilesystemAdapterTest, CreateRefusesAPathHoldingANulAndCreatesNothing) {
  TempDir dir;
  // Cut at the NUL, the path would name "objects" beside the intended one.
  const fs::path root = (dir / "objects").string() + std::string("\0-elsewhere", 11);
  auto r = LocalFilesystemAdapter::create(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(r.error().message(), "failed to create target directory at " + root.string() +
                                     ": path contains a NUL character");
  EXPECT_TRUE(names_in(dir.path()).empty());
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
  const std::uint64_t size = object.payload.ciphertext.size();
  auto within = adapter->get_within(object.object_reference.object_id, size);
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(*within, Bounded<StoredObject>(object));
  auto digest = adapter->get_payload_digest(object.object_reference.object_id,
                                            norvocore::HashAlgorithm::Blake3, size);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, Bounded<PayloadDigest>(
                         PayloadDigest{size, norvocore::blake3_hash(object.payload.ciphertext)}));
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
    auto digest = adapter->get_payload_digest(id, norvocore::HashAlgorithm::Blake3,
                                              object.payload.ciphertext.size());
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(), c.want_message);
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
  auto missing_digest = adapter->get_payload_digest(id, norvocore::HashAlgorithm::Blake3, 0);
  ASSERT_FALSE(missing_digest);
  EXPECT_EQ(missing_digest.error().kind(), StorageError::Kind::NotFound);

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
    // The temporary file is gone again.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{blocker.filename()});
  }
  {
    SCOPED_TRACE("file system full while writing: the partial temporary file is removed");
    TempDir dir;
    auto adapter = LocalFilesystemAdapter::create(dir.path());
    auto r = [&] {
      FileSizeCap cap(64);
      return adapter->put(object);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().op(), "write object bytes");
    EXPECT_TRUE(r.error().message().ends_with(": File too large (os error 27)"));
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

// Tries a put into a read-only target directory in a child process that, when the tests run as
// root (who may write anywhere), first gives up its privileges. Exits 0 when the put failed as
// it should and left nothing behind.
[[noreturn]] void put_into_read_only_directory(const fs::path& dir, const StoredObject& object) {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::cerr << "cannot drop privileges\n";
    std::_Exit(2);
  }
  auto adapter = LocalFilesystemAdapter::create(dir);
  if (!adapter) {
    std::cerr << adapter.error().message() << "\n";
    std::_Exit(3);
  }
  auto r = adapter->put(object);
  if (r) std::_Exit(4);
  if (r.error().op() != "create temp file" ||
      !r.error().message().ends_with(": Permission denied (os error 13)")) {
    std::cerr << r.error().message() << "\n";
    std::_Exit(5);
  }
  std::_Exit(names_in(dir).empty() ? 0 : 6);
}

TEST(LocalFilesystemAdapterDeathTest, PutIntoReadOnlyDirectoryFailsAsAnyUser) {
  TempDir dir;
  const fs::path ro = dir / "ro";
  ASSERT_TRUE(LocalFilesystemAdapter::create(ro));
  // The unprivileged child must reach the directory but not write into it.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(ro.c_str(), 0555);
  const StoredObject object = make_object();
  EXPECT_EXIT(put_into_read_only_directory(ro, object), ::testing::ExitedWithCode(0), "");
  ::chmod(ro.c_str(), 0755);
}

TEST(LocalFilesystemAdapterTest, ObjectsAndDirectoriesAreMadePrivate) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  auto adapter = LocalFilesystemAdapter::create(dir / "new/target");
  const StoredObject object = make_object();
  const bool stored = adapter && adapter->put(object);
  ::umask(saved);
  ASSERT_TRUE(stored);
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "new/target"), 0700u);
  EXPECT_EQ(mode_of(adapter->object_path(object.object_reference.object_id)), 0600u);
}

TEST(LocalFilesystemAdapterTest, GetRefusesAFifoWithoutBlocking) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  const norvocore::ObjectId id = norvocore::ObjectId::create();
  ASSERT_EQ(::mkfifo(adapter->object_path(id).c_str(), 0600), 0);
  auto r = adapter->get(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(r.error().message(), "failed to read object at " + adapter->object_path(id).string() +
                                     ": not a regular file");
}

TEST(LocalFilesystemAdapterTest, GetReportsAReadFailureAfterACorruptPrefix) {
  // A pipe with a corrupt start and no end yet: reading on past what the decoder refused fails
  // (the pipe does not wait), and that read failure is what get reports.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string prefix(100, 'x');
  ASSERT_EQ(::write(fds[1], prefix.data(), prefix.size()), 100);
  const norvocore::ObjectId id = norvocore::ObjectId::create();
  auto r = internal::read_object_file(fds[0], "object", id, 16);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read object at object: Resource temporarily unavailable (os error 11)");
}

TEST(LocalFilesystemAdapterTest, ProbeLeavesNothingBehind) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  ASSERT_TRUE(adapter->test_target());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(LocalFilesystemAdapterTest, ProbeThatCannotBeWrittenIsRemoved) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  auto r = [&] {
    FileSizeCap cap(0);
    return adapter->test_target();
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().op(), "write probe file");
  EXPECT_TRUE(r.error().message().ends_with(": File too large (os error 27)"));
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

// ---- Reads bounded by the signed ciphertext size -------------------------------------------

// `text` with CR LF line ends.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TEST(BoundedReadTest, EveryFormAWriterMakesFitsWellWithinTheLimit) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  for (const std::size_t content : {0u, 1u, 4000u}) {
    const StoredObject object = make_object(std::string(content, 'x'));
    const norvocore::ObjectId id = object.object_reference.object_id;
    const std::uint64_t size = object.payload.ciphertext.size();
    const std::string pretty = norvo::json::to_string_pretty(object);
    for (const std::string& text : {norvo::json::to_string(object), pretty, with_crlf(pretty)}) {
      SCOPED_TRACE(testing::Message()
                   << size << " bytes of ciphertext in " << text.size() << " bytes of text");
      // Room to spare: each ciphertext byte takes under three quarters of its allowance.
      EXPECT_LT(text.size() * 4, object_file_limit(size) * 3);
      write_file(adapter->object_path(id), text);
      auto got = adapter->get_within(id, size);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, Bounded<StoredObject>(object));
      auto digest = adapter->get_payload_digest(id, norvocore::HashAlgorithm::Blake3, size);
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_TRUE(std::holds_alternative<PayloadDigest>(*digest));
    }
  }
  EXPECT_EQ(object_file_limit(0), 64u * 1024);
  EXPECT_EQ(object_file_limit(1000), 64u * 1024 + 16000);
  EXPECT_EQ(object_file_limit(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

// What a bounded read of the object file `text` (or of `text` followed by a hole that reads as
// `hole` zero bytes, taking no space) finds, and how much of the file it read.
struct BoundedOutcome {
  std::string found;  // "object", "exceeds", or the error
  std::uint64_t read = 0;
};

BoundedOutcome read_bounded(const std::string& text, std::uint64_t hole,
                            const norvocore::ObjectId& id, std::uint64_t signed_size,
                            std::size_t threads = 1) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  const int fd = fileno(file);
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(text.size() + hole)), 0);
  const auto r = internal::read_object_within(fd, "object", id, norvo::json::kStreamWindow,
                                              object_file_limit(signed_size), signed_size, threads);
  BoundedOutcome out;
  out.read = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_CUR));
  if (!r) {
    out.found = r.error().message();
  } else {
    out.found = std::holds_alternative<StoredObject>(*r) ? "object" : "exceeds";
  }
  std::fclose(file);
  return out;
}

TEST(BoundedReadTest, StopsAsSoonAsAFileOutgrowsItsSignedSize) {
  const StoredObject object = make_object(std::string(1000, 'x'));
  const norvocore::ObjectId id = object.object_reference.object_id;
  const std::uint64_t size = object.payload.ciphertext.size();
  const std::string compact = norvo::json::to_string(object);
  const std::string cipher_key = "\"ciphertext\":[";
  const std::size_t payload_cipher = compact.find(cipher_key, compact.find("\"payload\""));
  // The payload ciphertext with `n` more elements after its first.
  const auto inflated = [&](std::size_t n) {
    std::string extra;
    for (std::size_t i = 0; i < n; ++i) extra += "0,";
    std::string out = compact;
    return out.insert(payload_cipher + cipher_key.size(), extra);
  };
  const std::string undecodable =
      "object " + id.to_string() +
      " is corrupt on this target: stored bytes do not decode as a stored object";
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t hole;
    std::string want;
  };
  const Case cases[] = {
      {"the object", compact, 0, "object"},
      {"a few elements more: read whole, the ciphertext held no further than its size",
       inflated(10), 0, "exceeds"},
      {"a few elements more and another id: read whole, the id refused",
       inflated(10).replace(compact.find(id.to_string()), 36,
                            norvocore::ObjectId::create().to_string()),
       0,
       "object " + id.to_string() +
           " is corrupt on this target: on-disk contents identify as a different object"},
      {"inflated to a million elements more", inflated(1000000), 0, "exceeds"},
      {"a megabyte of blanks after the object", compact + std::string(1 << 20, ' '), 0, "exceeds"},
      {"a fault before the limit, in an inflated file", "x" + inflated(1000000), 0, undecodable},
      {"a sparse file of 8 GiB", "", 8 * kGiB, undecodable},
      {"the object, then a hole of 8 GiB", compact, 8 * kGiB, undecodable},
      {"the object cut in its ciphertext, then a hole of 8 GiB", compact.substr(0, 500), 8 * kGiB,
       undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundedOutcome got = read_bounded(c.text, c.hole, id, size);
    EXPECT_EQ(got.found, c.want);
    // Never more than the limit, and one byte to learn whether the file goes on.
    EXPECT_LE(got.read, object_file_limit(size) + 1);
  }
}

// ---- Large objects on several threads ----------------------------------------------------

// A stored object whose payload ciphertext's text is long enough to be written and read on
// several threads.
StoredObject make_large_object() {
  std::string content(5 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  return make_object(content);
}

// Put on several threads, the object file is byte for byte the one-thread put's; it reads back
// on several threads as on one, whole, bounded or as its digest.
TEST(LargeObjectTest, PutAndGetOnThreadsAgreeWithOneThread) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  ASSERT_TRUE(adapter);
  const StoredObject object = make_large_object();
  const norvocore::ObjectId id = object.object_reference.object_id;
  const std::uint64_t size = object.payload.ciphertext.size();
  ASSERT_TRUE(adapter->put(object, 1));
  const std::string one_thread = read_file(adapter->object_path(id));
  ASSERT_GE(one_thread.size(), norvo::json::kByteArrayMinInput);
  EXPECT_EQ(one_thread, norvo::json::to_string(object));
  for (const std::size_t threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(adapter->put(object, threads));
    EXPECT_EQ(read_file(adapter->object_path(id)), one_thread);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{adapter->object_path(id).filename()});
    auto got = adapter->get_within(id, size, threads);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == Bounded<StoredObject>(object));
    // The ciphertext is held in one block of its signed size.
    EXPECT_EQ(std::get<StoredObject>(*got).payload.ciphertext.capacity(), size);
    auto digest = adapter->get_payload_digest(id, norvocore::HashAlgorithm::Blake3, size, threads);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, Bounded<PayloadDigest>(
                           PayloadDigest{size, norvocore::blake3_hash(object.payload.ciphertext)}));
  }
}

// A large object file that is cut, edited far into its ciphertext or longer than its signed size
// allows reads on several threads exactly as on one, and no further than the limit.
TEST(LargeObjectTest, FaultyFilesReadOnThreadsAsOnOneThread) {
  const StoredObject object = make_large_object();
  const norvocore::ObjectId id = object.object_reference.object_id;
  const std::uint64_t size = object.payload.ciphertext.size();
  const std::string compact = norvo::json::to_string(object);
  const std::size_t deep = compact.size() * 2 / 3;
  const std::size_t element = compact.find(',', deep) + 1;
  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t signed_size;
  };
  const Case cases[] = {
      {"the object", compact, size},
      {"signed smaller than stored", compact, size / 8},
      {"a blank deep in the ciphertext", std::string(compact).insert(deep, " "), size},
      {"a value over 255", std::string(compact).replace(element, 1, "9999"), size},
      {"a comma missing", std::string(compact).erase(element - 1, 1), size},
      {"cut deep in the ciphertext", compact.substr(0, deep), size},
      {"the closing bracket early", std::string(compact).replace(element - 1, 1, "]"), size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundedOutcome one = read_bounded(c.text, 0, id, c.signed_size, 1);
    const BoundedOutcome several = read_bounded(c.text, 0, id, c.signed_size, 4);
    EXPECT_EQ(several.found, one.found);
    EXPECT_LE(several.read, object_file_limit(c.signed_size) + 1);
  }
}

// ---- Streaming reads agree with whole-text reads -----------------------------------------

// Decodes `text` as the object file of `id` both from memory and streamed through windows of
// several sizes (the file's token edges then fall everywhere), and checks that all agree on
// accepting it, on the object read and on the error. Returns whether it was accepted.
bool decodes_alike(const std::string& text, const norvocore::ObjectId& id,
                   std::initializer_list<std::size_t> windows = {1, 2, 3, 7, 64, 1 << 20}) {
  const auto whole = internal::decode_object_file(norvo::byte_view(text), id);
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return false;
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::fflush(file);
  for (const std::size_t window : windows) {
    SCOPED_TRACE(testing::Message() << "window " << window);
    ::lseek(fileno(file), 0, SEEK_SET);
    const auto streamed = internal::read_object_file(fileno(file), "object", id, window);
    EXPECT_EQ(streamed.has_value(), whole.has_value());
    if (streamed && whole) {
      EXPECT_TRUE(*streamed == Bounded<StoredObject>(*whole));
    } else if (!streamed && !whole) {
      EXPECT_EQ(streamed.error().message(), whole.error().message());
    }
    // Reading only the payload digest accepts and refuses exactly the same files (checked
    // through the largest window; under SHA-256 too with the full list of windows).
    if (window != *(windows.end() - 1)) continue;
    for (const auto algorithm :
         {norvocore::HashAlgorithm::Blake3, norvocore::HashAlgorithm::Sha256}) {
      if (algorithm == norvocore::HashAlgorithm::Sha256 && windows.size() < 4) break;
      ::lseek(fileno(file), 0, SEEK_SET);
      const auto digest =
          internal::read_object_digest(fileno(file), "object", id, algorithm, window);
      EXPECT_EQ(digest.has_value(), whole.has_value());
      if (digest && whole) {
        const auto& ciphertext = whole->payload.ciphertext;
        EXPECT_EQ(*digest, Bounded<PayloadDigest>(PayloadDigest{
                               ciphertext.size(), algorithm == norvocore::HashAlgorithm::Blake3
                                                      ? norvocore::blake3_hash(ciphertext)
                                                      : norvocore::sha256(ciphertext)}));
      } else if (!digest && !whole) {
        EXPECT_EQ(digest.error().message(), whole.error().message());
      }
    }
  }
  // Read no further than a limit, the file either exceeds it (only when longer) or reads
  // exactly as whole.
  for (const std::size_t limit : {std::size_t{0}, text.size() / 2, text.size() - 1, text.size()}) {
    if (limit > text.size()) continue;
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    ::lseek(fileno(file), 0, SEEK_SET);
    const auto bounded =
        internal::read_object_file(fileno(file), "object", id, *(windows.end() - 1), limit);
    if (bounded && std::holds_alternative<ExceedsSignedSize>(*bounded)) {
      EXPECT_LT(limit, text.size());
    } else if (bounded) {
      EXPECT_TRUE(whole && *bounded == Bounded<StoredObject>(*whole));
    } else {
      EXPECT_EQ(bounded.error().message(), whole ? "" : whole.error().message());
    }
  }
  // Holding no more of the payload ciphertext than it has, the file reads exactly as whole; with
  // a byte less room, an object is found too long, and a refusal is the same.
  const std::uint64_t size = whole ? whole->payload.ciphertext.size() : 0;
  for (const std::uint64_t room : {size, size == 0 ? 0 : size - 1}) {
    SCOPED_TRACE(testing::Message() << "room " << room);
    ::lseek(fileno(file), 0, SEEK_SET);
    const auto held = internal::read_object_within(fileno(file), "object", id, *(windows.end() - 1),
                                                   internal::kNoLimit, room);
    EXPECT_EQ(held.has_value(), whole.has_value());
    if (held.has_value() != whole.has_value()) continue;
    if (!whole) {
      EXPECT_EQ(held.error().message(), whole.error().message());
    } else if (room == size) {
      EXPECT_TRUE(*held == Bounded<StoredObject>(*whole));
    } else {
      EXPECT_EQ(*held, Bounded<StoredObject>(ExceedsSignedSize{}));
    }
  }
  std::fclose(file);
  return whole.has_value();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Blanks of every kind around every structural byte of compact text.
std::string spread_out(const std::string& compact) {
  std::string out = " \r\n";
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ']' || c == '}' || c == ',' || c == ':') out += "\t \n";
    out.push_back(c);
    if (c == '[' || c == '{' || c == ',' || c == ':') out += " \r\n ";
  }
  return out + "\n\t ";
}

TEST(ObjectFileStreamingTest, TrickyFilesDecodeAsTheyDoFromMemory) {
  StoredObject object = make_object(std::string(300, 'x'));
  object.payload.associated_data = {"norvobackup", "label with \"quotes\" and \\ and \xc3\xa9"};
  const norvocore::ObjectId id = object.object_reference.object_id;
  const std::string compact = norvo::json::to_string(object);
  const std::string pretty = norvo::json::to_string_pretty(object);
  const std::string nonce_key = "\"nonce\":";
  const std::string ref_key = "\"object_reference\":";

  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"compact", compact, true},
      {"pretty", pretty, true},
      {"blanks everywhere", spread_out(compact), true},
      {"escaped member names and texts",
       replace_all(replace_all(compact, "\"nonce\"", "\"n\\u006fnce\""), "label with",
                   "l\\u0061bel\\/\\ud83d\\ude00\\t with"),
       true},
      {"escape in a member name", replace_all(compact, "\"payload\"", "\"payl\\u006fad\""), true},
      {"elements with blanks, long numbers and tiny values",
       replace_all(compact, nonce_key + "[", nonce_key + "[ 0 ,\t1,00000000000000000000002,"),
       false},
      {"element above a byte", replace_all(compact, nonce_key + "[", nonce_key + "[256,"), false},
      {"element with leading zero", replace_all(compact, nonce_key + "[", nonce_key + "[01,"),
       false},
      {"fraction element", replace_all(compact, nonce_key + "[", nonce_key + "[1.5e0,"), false},
      {"version with exponent",
       replace_all(compact, "\"format_version\":1", "\"format_version\":1e0"), false},
      {"unknown members",
       replace_all(compact, ref_key,
                   "\"extra\":{\"a\":[1,-2.5e-3,true,false,null,{\"b\":\"\\\"\"}]},"
                   "\"more\":12345678901234567890123," +
                       ref_key),
       true},
      {"malformed unknown member", replace_all(compact, ref_key, "\"extra\":[1,]," + ref_key),
       false},
      {"unknown member with a broken keyword",
       replace_all(compact, ref_key, "\"x\":nul," + ref_key), false},
      {"invalid UTF-8 in a text",
       replace_all(compact, "norvobackup\"",
                   "norvo\xff"
                   "backup\""),
       false},
      {"overlong UTF-8 in a name", replace_all(compact, "\"payload\"", "\"p\xc0\xaf\""), false},
      {"lone surrogate escape", replace_all(compact, "norvobackup\"", "\\ud800\""), false},
      {"control character in a text", replace_all(compact, "norvobackup\"", "norvo\nbackup\""),
       false},
      {"trailing blanks", compact + " \n\t\r ", true},
      {"trailing characters", compact + " x", false},
      {"trailing number", compact + "1", false},
      {"two objects", compact + compact, false},
      {"empty", "", false},
      {"blanks only", " \n ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodes_alike(c.text, id), c.accepted);
  }
}

TEST(ObjectFileStreamingTest, EveryTruncationAndByteChangeDecodesAsFromMemory) {
  const StoredObject object = make_object("hi");
  const norvocore::ObjectId id = object.object_reference.object_id;
  const std::string compact = norvo::json::to_string(object);
  const std::string spread = spread_out(compact);
  // Each case parses the whole file again for each window, so the cases are chosen to keep the
  // parsing affordable: every end of the compact form, in windows of 3 and 7 (ending on and off
  // a window's end); of the form with blanks everywhere, the ends up to its first array of
  // numbers (every kind of place a blank stands in is met by then) and its last ones.
  const auto ends_alike = [&](const std::string& text, std::size_t n,
                              std::initializer_list<std::size_t> windows) {
    SCOPED_TRACE(testing::Message() << "first " << n << " of " << text.size() << " bytes");
    EXPECT_EQ(decodes_alike(text.substr(0, n), id, windows), n > text.rfind('}'));
  };
  for (std::size_t n = 0; n < compact.size(); ++n) ends_alike(compact, n, {3, 7});
  const std::size_t numbers_end = spread.find(']', spread.find("\"nonce\"")) + 1;
  for (std::size_t n = 0; n <= numbers_end; ++n) ends_alike(spread, n, {7});
  for (std::size_t n = spread.size() - 16; n < spread.size(); ++n) ends_alike(spread, n, {7});
  // One byte changed at every place, to a byte that starts, ends or breaks tokens, taken in
  // turn so that each of them lands in every kind of token; at every eighth place the file is
  // also read a byte at a time.
  constexpr std::array<char, 10> kBytes{' ', '"', '\\', '0', '9', ',', ']', '}', 'e', '\x80'};
  for (std::size_t at = 0; at < compact.size(); ++at) {
    const char b = kBytes[at % kBytes.size()];
    if (compact[at] == b) continue;
    std::string changed = compact;
    changed[at] = b;
    SCOPED_TRACE(testing::Message() << "byte " << at << " now " << int{b});
    if (at % 8 == 0) {
      decodes_alike(changed, id, {1, 7, 64});
    } else {
      decodes_alike(changed, id, {7, 64});
    }
  }
}

// ---- batches ---------------------------------------------------------------------------------

// The names of the object files in `dir`, sorted; temporary and probe files left out.
std::vector<std::string> object_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : names_in(dir)) {
    if (name.ends_with(LocalFilesystemAdapter::kObjectSuffix) && fs::is_regular_file(dir / name)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> object_file_names(const std::vector<StoredObject>& objects) {
  std::vector<std::string> names;
  for (const StoredObject& object : objects) {
    names.push_back(object.object_reference.object_id.to_string() +
                    std::string(LocalFilesystemAdapter::kObjectSuffix));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BatchPutTest, PutsEveryObjectAndReleasesEachCiphertext) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  std::vector<StoredObject> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(make_object("content " + std::to_string(i)));
  const std::vector<StoredObject> originals = objects;
  ASSERT_TRUE(adapter->put_all(objects));
  EXPECT_EQ(names_in(dir.path()), object_file_names(originals));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(objects[i].payload.ciphertext.empty());
    EXPECT_EQ(objects[i].object_reference, originals[i].object_reference);
    auto back = adapter->get(originals[i].object_reference.object_id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, originals[i]);
  }
}

// However the threads meet the failure, the target holds the objects before the failed one and
// none after it, and the error is that object's.
TEST(BatchPutTest, AFailureLeavesWhatPuttingInTurnWouldHave) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  std::vector<StoredObject> objects;
  for (int i = 0; i < 16; ++i) objects.push_back(make_object("content " + std::to_string(i)));
  const std::vector<StoredObject> before(objects.begin(), objects.begin() + 5);
  // A directory at its name: the sixth object's rename fails.
  const fs::path blocker = adapter->object_path(objects[5].object_reference.object_id);
  fs::create_directories(blocker / "inside");
  auto r = adapter->put_all(objects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to atomically install object at " + blocker.string() +
                                     ": Is a directory (os error 21)");
  EXPECT_EQ(object_files_in(dir.path()), object_file_names(before));
}

// Objects stored after the failed one whose removal fails stay behind, and the error counts
// them and names the directory. The failed put waits until every later one is stored, so they
// all have to be removed; the later objects' files are put and removed for real, and one that
// must fail to go is turned into a directory of its name once it is stored.
TEST(BatchPutTest, RemovalsThatFailAreCountedAndNamedInTheError) {
  struct Case {
    std::string_view name;
    std::vector<std::size_t> stuck;  // objects whose removal fails
  };
  for (const Case& c : {Case{"every removal succeeds", {}}, Case{"one removal fails", {3}},
                        Case{"two removals fail", {2, 4}}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto adapter = LocalFilesystemAdapter::create(dir.path());
    std::vector<StoredObject> objects;
    for (int i = 0; i < 5; ++i) objects.push_back(make_object("content " + std::to_string(i)));
    const auto path = [&](std::size_t i) {
      return adapter->object_path(objects[i].object_reference.object_id);
    };
    const StorageError failure = StorageError::io("write object bytes", dir / ".tmp-failed",
                                                  norvo::os::OsError::from_errno(ENOSPC));
    constexpr std::size_t kFailed = 1;
    std::mutex mutex;
    std::condition_variable stored;
    std::size_t later_stored = 0;
    auto r = internal::put_in_order(
        objects.size(), norvo::ThreadSplit{.across = 2, .within = 1},
        [&](std::size_t i, std::size_t threads) -> norvo::Result<void, StorageError> {
          if (i == kFailed) {
            std::unique_lock lock(mutex);
            stored.wait(lock, [&] { return later_stored == objects.size() - kFailed - 1; });
            return norvo::fail(failure);
          }
          NORVO_TRY(adapter->put(objects[i], threads));
          if (std::find(c.stuck.begin(), c.stuck.end(), i) != c.stuck.end()) {
            fs::remove(path(i));
            fs::create_directories(path(i) / "inside");
          }
          if (i > kFailed) {
            std::lock_guard lock(mutex);
            ++later_stored;
            stored.notify_all();
          }
          return {};
        },
        [&](std::size_t i) { return norvo::os::remove_file(path(i)); }, dir.path());
    ASSERT_FALSE(r);
    if (c.stuck.empty()) {
      EXPECT_EQ(r.error().message(), failure.message());
    } else {
      EXPECT_EQ(r.error().message(), failure.message() + "; " + std::to_string(c.stuck.size()) +
                                         " object file(s) stored after it could not be removed "
                                         "from " +
                                         dir.path().string() + ": Is a directory (os error 21)");
    }
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
    // The first object stays; of the later ones only those that could not be removed.
    std::vector<std::string> left{objects[0].object_reference.object_id.to_string() +
                                  std::string(LocalFilesystemAdapter::kObjectSuffix)};
    for (const std::size_t i : c.stuck) left.push_back(path(i).filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

// A batch read gives each object in the order asked, leaves a missing one's place empty, and
// ends at the first other failure in that order, naming its object.
TEST(BatchReadTest, ReadsInOrderSkipsMissingFilesAndStopsAtTheFirstFailure) {
  TempDir dir;
  auto adapter = LocalFilesystemAdapter::create(dir.path());
  std::vector<StoredObject> objects;
  for (int i = 0; i < 20; ++i) objects.push_back(make_object("content " + std::to_string(i)));
  for (const StoredObject& object : objects) ASSERT_TRUE(adapter->put(object));
  const auto id = [&](std::size_t i) { return objects[i].object_reference.object_id; };
  const auto size = [&](std::size_t i) { return objects[i].payload.ciphertext.size(); };
  fs::remove(adapter->object_path(id(3)));
  fs::remove(adapter->object_path(id(11)));
  std::vector<ObjectToRead> reads;
  std::vector<DigestToRead> digests;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The seventh is read as if its manifest signed a far smaller size than it has.
    const std::uint64_t signed_size = i == 7 ? 0 : size(i);
    reads.push_back(ObjectToRead{.id = id(i), .signed_size = signed_size});
    digests.push_back(DigestToRead{.id = id(i),
                                   .algorithm = i % 2 == 0 ? norvocore::HashAlgorithm::Blake3
                                                           : norvocore::HashAlgorithm::Sha256,
                                   .signed_size = signed_size});
  }
  // Padding that no writer makes takes the seventh object's file past what size 0 allows.
  write_file(adapter->object_path(id(7)),
             std::string(object_file_limit(0), ' ') + norvo::json::to_string(objects[7]));

  auto found = adapter->get_all_within(reads);
  ASSERT_TRUE(found) << found.error().error.message();
  auto found_digests = adapter->get_payload_digests(digests);
  ASSERT_TRUE(found_digests) << found_digests.error().error.message();
  ASSERT_EQ(found->size(), objects.size());
  ASSERT_EQ(found_digests->size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& object = (*found)[i];
    const auto& digest = (*found_digests)[i];
    if (i == 3 || i == 11) {
      EXPECT_FALSE(object);
      EXPECT_FALSE(digest);
    } else if (i == 7) {
      EXPECT_EQ(object, Bounded<StoredObject>(ExceedsSignedSize{}));
      EXPECT_EQ(digest, Bounded<PayloadDigest>(ExceedsSignedSize{}));
    } else {
      EXPECT_EQ(object, Bounded<StoredObject>(objects[i]));
      norvocore::ContentHasher hasher(digests[i].algorithm);
      hasher.update(objects[i].payload.ciphertext);
      EXPECT_EQ(digest, Bounded<PayloadDigest>(PayloadDigest{size(i), hasher.finish()}));
    }
  }

  // Two corrupt files: the first in the order asked is the one reported, whichever thread met it.
  write_file(adapter->object_path(id(9)), "garbage");
  write_file(adapter->object_path(id(15)), "{}");
  auto failed = adapter->get_all_within(reads);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().id, id(9));
  EXPECT_EQ(failed.error().error.message(), StorageError::undecodable(id(9)).message());
  auto failed_digests = adapter->get_payload_digests(digests);
  ASSERT_FALSE(failed_digests);
  EXPECT_EQ(failed_digests.error().id, id(9));
  EXPECT_EQ(failed_digests.error().error.message(), StorageError::undecodable(id(9)).message());

  auto none = adapter->get_all_within({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace norvobackup
