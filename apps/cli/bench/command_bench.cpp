// The whole program against the engine it drives, each ratio measured in one run of this
// program with the two sides interleaved (median of the rounds):
//
//   run of one 256 MiB file      `zirirariduvudu run` beside run_backup + put of the same bytes
//                                in memory, and beside the same after reading the file whole
//   verify of that snapshot      `zirirariduvudu verify` beside get + verify_snapshot
//   run of 1,000 files of 4 KiB  `zirirariduvudu run` beside the flush floor (seal, hash, write
//                                the ciphertext as JSON digits, flush, rename, flush the directory)
//
// and the peak resident memory of the program's run of the 256 MiB file.
//
//   zirirariduvudu_bench [rounds (default 3)]
//
// Files go under NORVO_BENCH_DIR when it is set (it should lie on the disk under test), else
// under the system temporary directory.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_world.hpp"
#include "floor.hpp"
#include "norvo/os/file.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

extern char** environ;

namespace {

using namespace norvobackup;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBytes = std::size_t{256} << 20;
constexpr std::size_t kSmallBytes = 4096;
constexpr int kSmallFiles = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zirirariduvudu_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Child {
  double seconds = 0;
  double peak_mib = 0;
  std::string out;
};

// Runs the program with `args`, its standard output captured; fails unless it exits with 0.
Child run_program(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path out_path = dir / "stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> all{ZIRIRARIDUVUDU_PATH, "--state", (dir / "state.json").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn");
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
  Child child;
  child.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  child.out = text.str();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("`" + args.front() + "` failed:\n" + child.out);
  }
  child.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  return child;
}

// The value after `label` on its line of `text`.
std::string field(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) die("no `" + label + "` in:\n" + text);
  const auto start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  if (!norvo::os::write_file(path, bytes)) die("write " + path.string());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds_of(F body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A control plane made by the program itself, with one local-filesystem target and one job.
struct ControlPlane {
  explicit ControlPlane(const fs::path& root) : dir(root) {
    fs::create_directories(dir);
    run_program(dir, {"init"});
    const Child target =
        run_program(dir, {"target", "create", "--name", "bench", "--type", "local-filesystem",
                          "--path", (dir / "objects").string()});
    const std::string target_id = field(target.out, "created target ");
    job = field(run_program(dir, {"job", "create", "--name", "bench", "--target", target_id}).out,
                "created job ");
  }
  fs::path dir;
  std::string job;
};

// What the engine needs for the same work, made once.
struct Engine : bench::BenchWorld {
  BackupRunOutcome run(std::span<const InputFile> files) const {
    auto r = run_backup(request(files));
    if (!r) die(r.error().message());
    return std::move(*r);
  }
};

LocalFilesystemAdapter open_adapter(const fs::path& dir) {
  auto a = LocalFilesystemAdapter::create(dir);
  if (!a) die(a.error().message());
  return std::move(*a);
}

void report(const char* what, double base, double program, const char* base_name) {
  std::printf("%-28s %-30s %9.1f ms   program %9.1f ms   ratio %.3f\n", what, base_name, base * 1e3,
              program * 1e3, program / base);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("sodium_init");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* base = std::getenv("NORVO_BENCH_DIR");
  const fs::path root =
      (base ? fs::path(base) : fs::temp_directory_path()) / "zirirariduvudu-bench";
  fs::remove_all(root);
  fs::create_directories(root);
  const Engine engine;

  // ---- one 256 MiB file: run, then verify --------------------------------------------------
  {
    ControlPlane cp(root / "big");
    const fs::path file = root / "big.bin";
    {
      // Written in pieces, so that this process stays small while the program's peak is
      // measured: a child's peak counts the memory of the process that spawned it.
      norvo::os::FileHandle out = *norvo::os::FileHandle::create(file);
      for (std::size_t at = 0; at < kBigBytes; at += std::size_t{1} << 20) {
        const auto piece =
            bench::content_of(std::size_t{1} << 20, static_cast<std::uint8_t>(at >> 20));
        if (!norvo::os::write_all(out.fd(), piece)) die("write " + file.string());
      }
    }
    const Child measured = run_program(cp.dir, {"run", "--job", cp.job, "--file", file.string()});
    const double peak = measured.peak_mib;
    auto read_back = norvo::os::read_file(file);
    if (!read_back) die("read " + file.string());
    const norvo::os::FileBytes content = std::move(*read_back);
    const InputFile input{"big.bin", content};
    const LocalFilesystemAdapter adapter = open_adapter(root / "big-engine");

    std::vector<double> engine_run, engine_read_run, program_run, engine_verify, program_verify;
    for (int i = 0; i < rounds; ++i) {
      std::optional<BackupRunOutcome> outcome;
      engine_run.push_back(seconds_of([&] {
        outcome.emplace(engine.run(std::span(&input, 1)));
        if (!adapter.put(outcome->objects[0])) die("put");
      }));
      const norvocore::ObjectId id = outcome->objects[0].object_reference.object_id;
      outcome->objects.clear();

      // The same with the file read first, as the program must.
      engine_read_run.push_back(seconds_of([&] {
        auto bytes = norvo::os::read_file(file);
        if (!bytes) die("read " + file.string());
        const InputFile from_disk{"big.bin", *bytes};
        BackupRunOutcome again = engine.run(std::span(&from_disk, 1));
        if (!adapter.put(again.objects[0])) die("put");
        fs::remove(adapter.object_path(again.objects[0].object_reference.object_id));
      }));

      const Child run = run_program(cp.dir, {"run", "--job", cp.job, "--file", file.string()});
      program_run.push_back(run.seconds);
      const std::string manifest = field(run.out, "  manifest:       ");

      engine_verify.push_back(seconds_of([&] {
        StoredObjectMap objects;
        auto got = adapter.get(id);
        if (!got) die(got.error().message());
        objects.emplace(id, std::move(*got));
        const VerificationResult v = verify_snapshot(
            outcome->manifest, engine.signing_key.verifying_key(), objects, engine.now);
        if (v.outcome != VerificationOutcome::Passed) die("engine verification failed");
      }));
      program_verify.push_back(run_program(cp.dir, {"verify", "--manifest", manifest}).seconds);
      fs::remove(adapter.object_path(id));
      fs::remove_all(cp.dir / "objects");
    }
    report("256 MiB file: run", median(engine_run), median(program_run), "run_backup + put");
    report("256 MiB file: run", median(engine_read_run), median(program_run),
           "read_file + run_backup + put");
    report("256 MiB file: verify", median(engine_verify), median(program_verify),
           "get + verify_snapshot");
    std::printf("%-28s peak %.1f MiB = %.3fx the file\n", "256 MiB file: run memory", peak,
                peak / static_cast<double>(kBigBytes >> 20));
    fs::remove(file);
  }

  // ---- 1,000 files of 4 KiB in one run -----------------------------------------------------
  {
    ControlPlane cp(root / "small");
    const fs::path inputs = root / "small-files";
    fs::create_directories(inputs);
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<std::string> args{"run", "--job", cp.job};
    for (int i = 0; i < kSmallFiles; ++i) {
      contents.push_back(bench::content_of(kSmallBytes, static_cast<std::uint8_t>(i)));
      const fs::path p = inputs / ("file-" + std::to_string(i));
      write_bytes(p, contents.back());
      args.push_back("--file");
      args.push_back(p.string());
    }
    const fs::path floor_dir = root / "small-floor";
    fs::create_directories(floor_dir);
    std::vector<double> floor, program;
    for (int i = 0; i < rounds; ++i) {
      // Every round writes new objects under fresh names, as a run does.
      floor.push_back(seconds_of([&] {
        for (const auto& c : contents) {
          bench::FloorObject sealed = bench::floor_seal(c, engine.master.expose().data());
          bench::floor_store(floor_dir, norvocore::Uuid::new_v4().to_string() + ".norvoobj",
                             sealed);
        }
      }));
      program.push_back(run_program(cp.dir, args).seconds);
    }
    report("1,000 files of 4 KiB: run", median(floor), median(program), "flush floor");
  }
  fs::remove_all(root);
  return 0;
}
