// End-to-end test harness: runs the built `zirirariduvudu` as a child process, the way a user
// runs it, and hands back its standard output, standard error and exit status.
//
//   class TargetTest : public e2e::ProgramTest {};
//   TEST_F(TargetTest, CreatesATarget) {
//     ASSERT_EQ(run({"init"}).status, 0);                 // --state is added: state_path()
//     const auto r = run({"target", "create", "--name", "t", "--type", "test-fixture"});
//     EXPECT_EQ(e2e::mask(r.out), "created target <uuid>\n");
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/testing/test_util.hpp"

namespace norvobackup::cli::e2e {

// What a finished run left behind. `status` is the exit status, or 128 plus the signal number
// when a signal ended the process.
struct Transcript {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables added to the child's environment (which is the test's own, less
  // NORVOBACKUP_RULESET_PASSPHRASE).
  std::vector<std::pair<std::string, std::string>> env = {};
  // The child's working directory; empty: the test's.
  std::filesystem::path cwd = {};
  // Resource limits set in the child before the program starts (RLIMIT_AS, RLIMIT_FSIZE,
  // RLIMIT_CORE...), each as both its soft and hard limit.
  std::vector<std::pair<decltype(RLIMIT_AS), rlim_t>> limits = {};
  // The child's standard output: this descriptor (the test keeps it and closes it), or none at
  // all when negative. Unset: captured into the Transcript.
  std::optional<int> stdout_fd = std::nullopt;
  // The user and group the child runs as, with no supplementary groups (the test must be
  // root). Unset: the test's own.
  std::optional<std::pair<uid_t, gid_t>> user = std::nullopt;
  // The child's file-creation mask. Unset: the test's own.
  std::optional<mode_t> umask = std::nullopt;
};

// A started child process; wait() collects it.
class Child {
 public:
  Child(pid_t pid, int out_fd, int err_fd) noexcept : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // Whether the process has ended, without waiting for it.
  bool exited();
  // What the process has written to standard error so far.
  std::string err_so_far() const;
  Transcript wait();

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::optional<int> status_;  // the wait status, once exited() saw the end
};

// Polls `done` every few milliseconds until it holds; false when `limit` passes first. The limit
// only keeps a program that never gets there from hanging the test.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The path of the program under test.
std::filesystem::path program_path();

// Starts `program` (the program under test by default) with `args` (without the program name).
Child start(const std::vector<std::string>& args, const RunOptions& options = {},
            const std::filesystem::path& program = program_path());

// Runs the program to its end.
Transcript run_program(const std::vector<std::string>& args, const RunOptions& options = {});

// Replaces what changes from run to run: UUIDs by "<uuid>", 64-digit hex keys by "<key>", RFC
// 3339 times by "<time>".
std::string mask(std::string_view text);

// Whole files read and written, failing the test when they cannot be.
using norvo::testing::read_file;
using norvo::testing::write_file;

// A fixture with a fresh temporary directory and a state path inside it.
class ProgramTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const noexcept { return dir_.path(); }
  std::filesystem::path path(std::string_view name) const { return dir_ / name; }
  // Where `run` points --state: <dir>/state.json unless changed.
  std::filesystem::path state_path() const { return state_path_; }
  void set_state_path(std::filesystem::path p) { state_path_ = std::move(p); }

  // Runs the program with `args`, then "--state" and state_path() (when with_state).
  Transcript run(std::initializer_list<std::string_view> args, const RunOptions& options = {},
                 bool with_state = true) const;
  Transcript run(const std::vector<std::string>& args, const RunOptions& options = {},
                 bool with_state = true) const;

 private:
  norvo::testing::TempDir dir_;
  std::filesystem::path state_path_ = dir_ / "state.json";
};

}  // namespace norvobackup::cli::e2e
