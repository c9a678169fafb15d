// The state file a user meets after a few large backups: 10 snapshots of 5,000 files each, built
// with the libraries, the files named like the paths of a source tree. Nearly all of its text is
// the sealed path labels, byte arrays written one number per line. Reading and writing it are
// reported as bytes of state text per second:
//
//   BM_StateLoadFile     State::load from the file (in the page cache): read, UTF-8 check, parse
//   BM_StateParse        the parse alone, from text in memory (with the UTF-8 check)
//   BM_JsonValueRead     the JSON layer's general reader (the value tree) on the same text
//   BM_StateSave         the serialisation into the file's chunks (counted and dropped)
//   BM_StateSaveFile     the whole save: temporary file, full flush, rename, directory flush
//   BM_LoadAndSave       lock and load, then save with its flush: the floor of a command that
//                        changes it
//   BM_Doctor            `doctor` in process
//
// and as whole processes, the program as a user runs it beside what the file costs any program:
//
//   BM_ProcessDoctor     `zirirariduvudu doctor` on the file
//   BM_ProcessWcL        `wc -l` on the same file
//   BM_ProcessJobCreate  `zirirariduvudu job create` on a copy of it (load, add a job, save)
//   BM_StartupDoctor     `doctor` on a fresh state, beside /bin/true (BM_StartupTrue)
//
// Google Benchmark runs each of these in turn; for ratios between processes, compare runs
// interleaved on a quiet machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "common/document.hpp"
#include "norvo/json/json.hpp"
#include "norvo/text/utf8.hpp"
#include "state/session.hpp"
#include "state/state.hpp"
#include "support/state_fixture.hpp"

extern char** environ;

namespace {

namespace cli = norvobackup::cli;
namespace fs = std::filesystem;

constexpr cli::testing::StateShape kShape{.snapshots = 10, .files_per_run = 5'000};

struct Fixture {
  fs::path dir;
  fs::path state_path;
  fs::path changed_path;
  fs::path fresh_path;
  std::string target_id;
  std::string text;

  Fixture() {
    dir = fs::temp_directory_path() / ("norvo-state-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    state_path = dir / "state.json";
    changed_path = dir / "changed.json";
    fresh_path = dir / "fresh.json";
    const cli::State state = cli::testing::make_state(kShape);
    target_id = state.targets.begin()->first.to_string();
    text = cli::internal::serialise_state(state);
    if (!cli::testing::save_state(state, state_path) ||
        !cli::testing::save_state(state, changed_path) ||
        !cli::testing::save_state(cli::testing::make_initialised_state(), fresh_path)) {
      std::abort();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void set_bytes(benchmark::State& st, std::size_t per_iteration) {
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(per_iteration));
  st.counters["text_MB"] = static_cast<double>(per_iteration) / 1e6;
}

void BM_StateLoadFile(benchmark::State& st) {
  const fs::path& path = fixture().state_path;  // built before the clock starts
  for (auto _ : st) {
    auto state = cli::State::load(path);
    if (!state) std::abort();
    benchmark::DoNotOptimize(state);
  }
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_StateLoadFile)->Unit(benchmark::kMillisecond);

void BM_StateParse(benchmark::State& st) {
  const std::string& text = fixture().text;
  for (auto _ : st) {
    if (!norvo::text::is_valid_utf8(text)) std::abort();
    auto state = cli::internal::parse_state(text);
    if (!state) std::abort();
    benchmark::DoNotOptimize(state);
  }
  set_bytes(st, text.size());
}
BENCHMARK(BM_StateParse)->Unit(benchmark::kMillisecond);

void BM_JsonValueRead(benchmark::State& st) {
  const std::string& text = fixture().text;
  for (auto _ : st) {
    auto value = norvo::json::from_str<norvo::json::Value>(text);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
  set_bytes(st, text.size());
}
BENCHMARK(BM_JsonValueRead)->Unit(benchmark::kMillisecond);

class CountingSink final : public norvo::json::Sink {
 public:
  void write(std::string_view chunk) override { bytes += chunk.size(); }
  std::size_t bytes = 0;
};

void BM_StateSave(benchmark::State& st) {
  const auto state = cli::internal::parse_state(fixture().text);
  if (!state) std::abort();
  std::size_t size = 0;
  for (auto _ : st) {
    CountingSink sink;
    norvo::json::write_pretty(sink, *state);
    size = sink.bytes;
  }
  set_bytes(st, size);
}
BENCHMARK(BM_StateSave)->Unit(benchmark::kMillisecond);

void BM_StateSaveFile(benchmark::State& st) {
  const auto state = cli::internal::parse_state(fixture().text);
  if (!state) std::abort();
  const fs::path path = fixture().dir / "saved.json";
  if (!cli::testing::save_state(*state, path)) std::abort();
  // One session saves again and again, as a changing command saves once: each save writes the
  // temporary file, flushes it and renames it over the file saved before.
  std::ostringstream notices;
  auto session = cli::StateSession::load(path, notices);
  if (!session) std::abort();
  session->state() = *state;
  for (auto _ : st) {
    if (!session->save()) std::abort();
  }
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_StateSaveFile)->Unit(benchmark::kMillisecond);

void BM_LoadAndSave(benchmark::State& st) {
  const fs::path path = fixture().dir / "load-and-save.json";
  if (!cli::testing::save_state(*cli::State::load(fixture().state_path), path)) std::abort();
  for (auto _ : st) {
    std::ostringstream notices;
    auto session = cli::StateSession::load(path, notices);
    if (!session || !session->save()) std::abort();
  }
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_LoadAndSave)->Unit(benchmark::kMillisecond);

void BM_Doctor(benchmark::State& st) {
  const cli::Cli command{.state = fixture().state_path, .command = cli::DoctorArgs{}};
  for (auto _ : st) {
    std::ostringstream out;
    if (!cli::run_command(command, out, out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_Doctor)->Unit(benchmark::kMillisecond);

void spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

void BM_ProcessDoctor(benchmark::State& st) {
  const std::vector<std::string> args{ZIRIRARIDUVUDU_BIN, "doctor", "--state",
                                      fixture().state_path.string()};
  for (auto _ : st) spawn_and_wait(args);
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_ProcessDoctor)->Unit(benchmark::kMillisecond);

void BM_ProcessWcL(benchmark::State& st) {
  const std::vector<std::string> args{"wc", "-l", fixture().state_path.string()};
  for (auto _ : st) spawn_and_wait(args);
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_ProcessWcL)->Unit(benchmark::kMillisecond);

void BM_ProcessJobCreate(benchmark::State& st) {
  const std::vector<std::string> args{
      ZIRIRARIDUVUDU_BIN, "job",   "create",   "--state",          fixture().changed_path.string(),
      "--name",           "bench", "--target", fixture().target_id};
  for (auto _ : st) spawn_and_wait(args);
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_ProcessJobCreate)->Unit(benchmark::kMillisecond);

void BM_StartupDoctor(benchmark::State& st) {
  const std::vector<std::string> args{ZIRIRARIDUVUDU_BIN, "doctor", "--state",
                                      fixture().fresh_path.string()};
  for (auto _ : st) spawn_and_wait(args);
}
BENCHMARK(BM_StartupDoctor)->Unit(benchmark::kMicrosecond);

void BM_StartupTrue(benchmark::State& st) {
  const std::vector<std::string> args{"/bin/true"};
  for (auto _ : st) spawn_and_wait(args);
}
BENCHMARK(BM_StartupTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
