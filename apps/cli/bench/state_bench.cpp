// The state file of a busy control plane: 10,000 snapshots with their runs and signed manifests,
// built with the libraries. Loading and saving it, reported as bytes of state text per second,
// beside the JSON layer's general reader (the value tree) on the same text in the same run;
// `doctor` on that file beside reading and parsing the file with the JSON layer alone; and the
// start-up cost of the program (`doctor` on a fresh state) beside /bin/true.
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
#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvo/os/file.hpp"
#include "norvo/text/utf8.hpp"
#include "state/state.hpp"
#include "support/state_fixture.hpp"

extern char** environ;

namespace {

namespace cli = norvobackup::cli;
namespace fs = std::filesystem;

constexpr std::size_t kSnapshots = 10'000;

struct Fixture {
  fs::path dir;
  fs::path state_path;
  fs::path fresh_path;
  std::string text;

  Fixture() {
    dir = fs::temp_directory_path() / ("norvo-state-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    state_path = dir / "state.json";
    fresh_path = dir / "fresh.json";
    const cli::State state = cli::testing::make_state({.snapshots = kSnapshots});
    text = cli::internal::serialise_state(state);
    if (!state.save(state_path) || !cli::testing::make_initialised_state().save(fresh_path)) {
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

// Loading from memory: the UTF-8 check and the typed parse, as State::load does after reading.
void BM_StateLoad(benchmark::State& st) {
  const std::string& text = fixture().text;
  for (auto _ : st) {
    if (!norvo::text::is_valid_utf8(text)) std::abort();
    auto state = cli::internal::parse_state(text);
    if (!state) std::abort();
    benchmark::DoNotOptimize(state);
  }
  set_bytes(st, text.size());
}
BENCHMARK(BM_StateLoad)->Unit(benchmark::kMillisecond);

// The JSON layer's general reader on the same text: the generic value tree.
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

// Saving, before the flush: the whole record serialised into the chunks that go to the file
// (here counted and dropped, so that only the serialisation is measured).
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

// Saving to the file: temporary file, full flush, rename, directory flush.
void BM_StateSaveFile(benchmark::State& st) {
  const auto state = cli::internal::parse_state(fixture().text);
  if (!state) std::abort();
  const fs::path path = fixture().dir / "saved.json";
  for (auto _ : st) {
    if (!state->save(path)) std::abort();
  }
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_StateSaveFile)->Unit(benchmark::kMillisecond);

// `doctor` on the large file, in process: read, check, parse, count, print.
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

// The floor for doctor: read the same file and parse it with the JSON layer alone.
void BM_ReadAndParseWithJsonLayer(benchmark::State& st) {
  for (auto _ : st) {
    auto bytes = norvo::os::read_file(fixture().state_path);
    if (!bytes) std::abort();
    auto value = norvo::json::from_str<norvo::json::Value>(norvo::text_view(*bytes));
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
  set_bytes(st, fixture().text.size());
}
BENCHMARK(BM_ReadAndParseWithJsonLayer)->Unit(benchmark::kMillisecond);

void spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

// Process start-up: `zirirariduvudu doctor` on a fresh state, beside /bin/true.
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
