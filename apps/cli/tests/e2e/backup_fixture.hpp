// The fixture of the backup-road tests: a temporary directory with a state file in it, the
// built program run as a child process, and small helpers that set up targets, jobs and runs
// through the program itself and read what it leaves on disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace norvobackup::cli::e2e {

using Outcome = Transcript;

class BackupFixture : public ProgramTest {
 protected:
  const std::filesystem::path& tmp() const { return dir(); }

  // Runs the program with `args` and `--state <state_path()>`.
  Outcome cli(const std::vector<std::string>& args) { return run(args); }

  // As cli, with every file the program writes limited to `bytes` (a write past that fails).
  Outcome cli_with_file_size_limit(std::vector<std::string> args, std::size_t bytes) {
    std::vector<std::string> shell{
        "-c",
        "ulimit -f " + std::to_string((bytes + 511) / 512) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
        program_path().string()};
    shell.insert(shell.end(), args.begin(), args.end());
    shell.push_back("--state");
    shell.push_back(state_path().string());
    return start(shell, {}, "/bin/sh").wait();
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
  std::string run_job(const std::string& job_id, const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> args{"run", "--job", job_id};
    for (const auto& f : files) {
      args.push_back("--file");
      args.push_back(f.string());
    }
    const Outcome r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return after(r.out, "  manifest:       ");
  }

  // The arguments of a run of `job_id` over twelve new files: eleven of a few bytes, and the
  // second of 16 KiB, whose object file alone is larger than 8 KiB.
  std::vector<std::string> run_of_twelve_files_the_second_large(const std::string& job_id) {
    std::vector<std::string> args{"run", "--job", job_id};
    for (int i = 0; i < 12; ++i) {
      const std::filesystem::path file = tmp() / ("in-" + std::to_string(i));
      write(file, i == 1 ? std::string(16384, 'b') : "small " + std::to_string(i));
      args.insert(args.end(), {"--file", file.string()});
    }
    return args;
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
  static int count_files(const std::filesystem::path& directory) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(directory)) ++n;
    return n;
  }
  // The id of the first object file in `dir`, in name order.
  static std::string first_object(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory)) {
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
};

}  // namespace norvobackup::cli::e2e
