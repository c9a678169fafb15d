// The fixture of the backup-road tests: a temporary directory with a state file in it, the
// built program run as a child process, and small helpers that set up targets, jobs and runs
// through the program itself and read what it leaves on disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "norvo/testing/temp_dir.hpp"

extern char** environ;

namespace norvobackup::cli::e2e {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; 128 + the signal number when a signal ended it
};

class BackupFixture : public ::testing::Test {
 protected:
  const std::filesystem::path& tmp() const { return dir_.path(); }
  std::filesystem::path state_path() const { return tmp() / "state" / "state.json"; }

  // Runs the program with `--state <state_path()>` and `args`.
  Outcome cli(const std::vector<std::string>& args) { return spawn(args, std::nullopt); }

  // As cli, with the files the program writes limited to `bytes` each (a write past it fails).
  Outcome cli_with_file_size_limit(const std::vector<std::string>& args, std::size_t bytes) {
    return spawn(args, bytes);
  }

  void init() { ASSERT_EQ(cli({"init"}).status, 0); }

  // Creates a target of `type` (with `path` when given) and returns its id.
  std::string target(const std::string& type,
                     const std::optional<std::filesystem::path>& path = std::nullopt) {
    std::vector<std::string> args{"target", "create", "--name", "t", "--type", type};
    if (path) {
      args.push_back("--path");
      args.push_back(path->string());
    }
    const Outcome r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return after(r.out, "created target ");
  }

  // Creates a job on `target_id` and returns its id.
  std::string job(const std::string& target_id, const std::string& backup_type = "full",
                  const std::string& retention_class = "operational") {
    const Outcome r = cli({"job", "create", "--name", "j", "--target", target_id, "--backup-type",
                           backup_type, "--retention-class", retention_class});
    EXPECT_EQ(r.status, 0) << r.err;
    return after(r.out, "created job ");
  }

  // Runs `job` over `files` and returns the new manifest's id.
  std::string run(const std::string& job_id, const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> args{"run", "--job", job_id};
    for (const auto& f : files) {
      args.push_back("--file");
      args.push_back(f.string());
    }
    const Outcome r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return after(r.out, "  manifest:       ");
  }

  std::string state_text() const { return read(state_path()); }
  void write_state(const std::string& text) const { write(state_path(), text); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  // The rest of the first line of `text` that begins with `prefix` (or holds it after the
  // line's start), without the line feed.
  static std::string after(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no `" << prefix << "` in:\n" << text;
      return {};
    }
    const auto start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
  }
  static std::vector<std::string> lines_starting(const std::string& text,
                                                 const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  static std::string line_starting(const std::string& text, const std::string& prefix) {
    const auto lines = lines_starting(text, prefix);
    return lines.empty() ? std::string() : lines.front();
  }
  static std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }
  static int count_files(const std::filesystem::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
  // The id of the first object file in `dir`, in name order.
  static std::string first_object(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".norvoobj") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_FALSE(names.empty());
    return names.empty() ? std::string() : names.front();
  }
  // The id of the first object kept in the state file.
  std::string object_in_state() const {
    const std::string text = state_text();
    const auto at = text.find("\"objects\": {");
    EXPECT_NE(at, std::string::npos);
    const auto start = text.find('"', at + 12) + 1;
    return text.substr(start, 36);
  }
  // An object file's compact JSON with its payload ciphertext emptied.
  static std::string empty_payload_ciphertext(const std::string& object) {
    const auto payload = object.find("\"payload\":");
    const auto start = object.find("\"ciphertext\":[", payload) + 14;
    const auto end = object.find(']', start);
    return object.substr(0, start) + object.substr(end);
  }

 private:
  Outcome spawn(const std::vector<std::string>& args, std::optional<std::size_t> limit) {
    const std::filesystem::path out_path = tmp() / ".stdout";
    const std::filesystem::path err_path = tmp() / ".stderr";
    std::vector<std::string> all{ZIRIRARIDUVUDU_PATH, "--state", state_path().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (limit) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{static_cast<rlim_t>(*limit), static_cast<rlim_t>(*limit)};
        ::setrlimit(RLIMIT_FSIZE, &rl);
      }
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.out = read(out_path);
    r.err = read(err_path);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  norvo::testing::TempDir dir_;
};

}  // namespace norvobackup::cli::e2e
