// A sweep of damage to a stored snapshot: single bits flipped in every kind of byte that
// describes it (the payload ciphertext, the sealed path label, the manifest's signature and
// hashes, the punctuation of an object file) and object files cut short. `verify` must answer
// each with Failed or with a clear error, never with Passed, and never crash. `verify` holds no
// key material, so damage to a wrapped content key is restore's to find (restore_test.cpp); here
// it must only never crash the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup_fixture.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

class FaultSweep : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    init();
    dir_ = tmp() / "objects";
    const std::string job = this->job(target("local-filesystem", dir_));
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back(tmp() / ("file-" + std::to_string(i)));
      write(files.back(), "content of file " + std::to_string(i) + std::string(40, 'x'));
    }
    manifest_ = run_job(job, files);
    object_ = first_object(dir_);
    object_file_ = dir_ / (object_ + ".norvoobj");
    pristine_object_ = read(object_file_);
    pristine_state_ = state_text();
    ASSERT_EQ(cli({"verify", "--manifest", manifest_}).status, 0);
  }

  // Verifies with the damage in place, then puts the pristine bytes back.
  void expect_caught(const std::string& what) {
    SCOPED_TRACE(what);
    auto r = cli({"verify", "--manifest", manifest_});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Passed")));
    if (r.err.empty()) {
      EXPECT_THAT(r.out, ::testing::HasSubstr(": Failed\n"));
      EXPECT_THAT(r.out, ::testing::HasSubstr("  reasons:        ["));
    } else {
      EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
      EXPECT_EQ(r.out, "");
    }
    write(object_file_, pristine_object_);
    write_state(pristine_state_);
  }

  // Positions of a few bytes spread over [begin, end).
  static std::vector<std::size_t> spread(std::size_t begin, std::size_t end, std::size_t n) {
    std::vector<std::size_t> at;
    if (end <= begin) return at;
    for (std::size_t i = 0; i < n; ++i) at.push_back(begin + (end - begin - 1) * i / (n - 1));
    return at;
  }

  // The extent of the JSON value of member `name` within `text`, searched from `from`.
  static std::pair<std::size_t, std::size_t> member(const std::string& text,
                                                    const std::string& name, std::size_t from = 0) {
    std::size_t start = text.find("\"" + name + "\"", from);
    EXPECT_NE(start, std::string::npos) << name;
    start = text.find(':', start) + 1;
    while (text[start] == ' ') ++start;
    std::size_t end = start;
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (in_string) {
        if (c == '\\')
          ++end;
        else if (c == '"')
          in_string = false;
        if (!in_string && depth == 0) return {start, end + 1};
        continue;
      }
      if (c == '"')
        in_string = true;
      else if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return {start, end + 1};
      } else if (depth == 0 && (c == ',' || c == '\n'))
        return {start, end};
    }
    return {start, end};
  }

  void flip_object_bytes(const std::string& what, std::pair<std::size_t, std::size_t> range) {
    for (std::size_t at : spread(range.first, range.second, 3)) {
      std::string damaged = pristine_object_;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
      write(object_file_, damaged);
      expect_caught(what + " byte " + std::to_string(at));
    }
  }

  void flip_state_bytes(const std::string& what, std::pair<std::size_t, std::size_t> range) {
    for (std::size_t at : spread(range.first, range.second, 3)) {
      std::string damaged = pristine_state_;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
      write_state(damaged);
      expect_caught(what + " byte " + std::to_string(at));
    }
  }

  fs::path dir_;
  std::string manifest_;
  std::string object_;
  fs::path object_file_;
  std::string pristine_object_;
  std::string pristine_state_;
};

TEST_F(FaultSweep, FlippedPayloadCiphertextIsCaught) {
  const auto payload = member(pristine_object_, "payload");
  auto range = member(pristine_object_, "ciphertext", payload.first);
  flip_object_bytes("payload ciphertext", {range.first + 1, range.second - 1});
}

TEST_F(FaultSweep, FlippedWrappedKeyNeverCrashesVerify) {
  const auto wrapped = member(pristine_object_, "wrapped_content_key");
  for (std::size_t at : spread(wrapped.first + 1, wrapped.second - 1, 5)) {
    SCOPED_TRACE("wrapped key byte " + std::to_string(at));
    std::string damaged = pristine_object_;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    write(object_file_, damaged);
    const auto r = cli({"verify", "--manifest", manifest_});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    write(object_file_, pristine_object_);
  }
}

TEST_F(FaultSweep, FlippedPathLabelIsCaught) {
  const auto manifest = member(pristine_state_, "manifests");
  const auto label = member(pristine_state_, "path_encrypted", manifest.first);
  flip_state_bytes("path label", {label.first + 1, label.second - 1});
}

TEST_F(FaultSweep, FlippedManifestSignatureIsCaught) {
  const auto manifest = member(pristine_state_, "manifests");
  const auto signature = member(pristine_state_, "signature", manifest.first);
  flip_state_bytes("signature", {signature.first + 1, signature.second - 1});
}

TEST_F(FaultSweep, FlippedManifestHashesAreCaught) {
  const auto manifest = member(pristine_state_, "manifests");
  const auto entry_hash = member(pristine_state_, "hash", manifest.first);
  flip_state_bytes("entry hash", {entry_hash.first + 8, entry_hash.second - 1});
  const auto content_hash = member(pristine_state_, "content_hash", manifest.first);
  flip_state_bytes("content hash", {content_hash.first + 8, content_hash.second - 1});
}

TEST_F(FaultSweep, FlippedObjectFilePunctuationIsCaught) {
  std::vector<std::size_t> punctuation;
  for (std::size_t at = 0; at < pristine_object_.size(); ++at) {
    if (std::string_view("{}[]:,\"").find(pristine_object_[at]) != std::string_view::npos) {
      punctuation.push_back(at);
    }
  }
  // Six of them, spread from the first to the last.
  for (std::size_t i : spread(0, punctuation.size(), 6)) {
    const std::size_t at = punctuation[i];
    std::string damaged = pristine_object_;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    write(object_file_, damaged);
    expect_caught("punctuation byte " + std::to_string(at));
  }
}

TEST_F(FaultSweep, TruncatedObjectFilesAreCaught) {
  const std::size_t n = pristine_object_.size();
  for (std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{17}, n / 3, n / 2, n - 2, n - 1}) {
    write(object_file_, pristine_object_.substr(0, length));
    expect_caught("truncated to " + std::to_string(length));
  }
}

}  // namespace
}  // namespace norvobackup::cli::e2e
