// Memory running out at any point of `verify`, `restore` and `run`, and of every other command:
// the command must then end as it ends for any other failure, with one "error: ..." line that says
// so, status 1 and no temporary file left behind, or succeed exactly as it does with memory to
// spare; never abort, hang, or take the failure for something else (a bad signature, a corrupt
// object). The program runs with a library preloaded (support/testing/src/fail_alloc.c) that makes
// a chosen allocation fail.
//
// Which allocations: each of these commands makes some six thousand, nearly all of them from the
// same few hundred call sites over and over (each record of the state, each member of a
// document). Failing every one by its number would take some forty thousand runs, so each call
// site (the call in the program's own code that led to the allocation, and whether it was made
// on the main thread) is made to fail at its first allocation, in the first of the commands, in
// the order verify, restore, run, that makes it; every fourth of them also with every allocation
// after it failing (memory that stays short: the way out must need none). A snapshot of a few
// small files takes the threaded paths of many files (the reads, the puts, restore's writes); one
// of a file large enough to be sealed, written and read on several threads adds the call sites
// that only those paths have. NORVO_ALLOC_SWEEP=every fails every allocation by its number
// instead, for a thorough run by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/keys.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Empty where the library is not built.
constexpr std::string_view kFailAllocLib = NORVO_FAIL_ALLOC_LIB;

// A run that has not ended by then hangs. Far more than any of these commands takes.
constexpr std::chrono::seconds kRunLimit{60};

// Whether `child` ends within `limit`; it is then collected by Child::wait().
bool ended_within(Child& child, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd < 0) return eventually([&] { return child.exited(); }, limit);
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

// Where a world keeps its files, relative to its directory. Each lies a few directories deep:
// a path of sixteen bytes or more is copied into memory of its own, so only there does a copy of
// a file's directory, once the file has its name, meet memory that has run out.
namespace at {
constexpr std::string_view kState = "plane/control/state-files/state.json";
constexpr std::string_view kTarget = "plane/storage/objects/of/the/target";
constexpr std::string_view kTrust = "plane/documents/trust-stores/trust.json";
constexpr std::string_view kKey = "plane/documents/signing-keys/ruleset-key.json";
constexpr std::string_view kRuleset = "plane/documents/rulesets/allow.json";
constexpr std::string_view kSigned = "plane/documents/rulesets/allow.signed.json";
}  // namespace at

// A control plane in a directory of its own, every path in it relative, so that a copy of the
// directory is a control plane of its own: a local target, a job, one snapshot of the files
// under docs/, what restore needs (a signed allow ruleset and a trust store), and what `ruleset
// sign` needs (a sealed signing key and a plain ruleset).
struct World {
  fs::path dir;
  std::string target;
  std::string job;
  std::string manifest;
  std::string object;  // the id of one object of the snapshot
  std::string master_key;
  std::vector<std::string> files;  // as typed to `run`: docs/NAME
  std::string state;               // the state file right after the snapshot
  std::string trust;               // the trust store
  std::set<std::string> paths;     // every file and directory, relative to dir

  std::vector<std::string> args(std::string_view command) const {
    std::vector<std::string> a;
    if (command == "verify") {
      a = {"verify", "--manifest", manifest};
    } else if (command == "restore") {
      a = {"restore",
           "--manifest",
           manifest,
           "--mode",
           "restore-to-staging",
           "--master-key",
           master_key,
           "--policy-ruleset",
           std::string(at::kSigned),
           "--trust-store",
           std::string(at::kTrust),
           "--out",
           "out"};
    } else {
      a = {"run", "--job", job};
      for (const std::string& f : files) {
        a.push_back("--file");
        a.push_back(f);
      }
    }
    a.push_back("--state");
    a.push_back(std::string(at::kState));
    return a;
  }
};

// The rest of the line of `text` that starts with `prefix`.
std::string line_after(const std::string& text, std::string_view prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  ADD_FAILURE() << "no line starting with \"" << prefix << "\" in:\n" << text;
  return {};
}

Transcript run_in(const fs::path& dir, const std::vector<std::string>& args) {
  return run_program(args, {.cwd = dir});
}

// Every file and directory under `dir`, relative to it.
std::set<std::string> paths_under(const fs::path& dir) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    paths.insert(fs::relative(e.path(), dir));
  }
  return paths;
}

// Makes a world in `dir` with `files` (name and content) under docs/.
World make_world(const fs::path& dir,
                 const std::vector<std::pair<std::string, std::string>>& files) {
  World w;
  w.dir = dir;
  fs::create_directories(dir / "docs");
  for (const auto& [name, content] : files) {
    write_file(dir / "docs" / name, content);
    w.files.push_back("docs/" + name);
  }
  const std::string state(at::kState);
  const Transcript init = run_in(dir, {"init", "--state", state});
  EXPECT_EQ(init.status, 0) << init.err;
  w.master_key = line_after(init.out, "  master key:  ");
  const Transcript target =
      run_in(dir, {"target", "create", "--name", "disk", "--type", "local-filesystem", "--path",
                   std::string(at::kTarget), "--state", state});
  EXPECT_EQ(target.status, 0) << target.err;
  w.target = line_after(target.out, "created target ");
  const Transcript job =
      run_in(dir, {"job", "create", "--name", "nightly", "--target", w.target, "--backup-type",
                   "full", "--retention-class", "operational", "--state", state});
  EXPECT_EQ(job.status, 0) << job.err;
  w.job = line_after(job.out, "created job ");
  const Transcript run = run_in(dir, w.args("run"));
  EXPECT_EQ(run.status, 0) << run.err;
  w.manifest = line_after(run.out, "  manifest:       ");
  for (const auto& e : fs::directory_iterator(dir / at::kTarget)) {
    if (e.path().extension() == ".norvoobj") w.object = e.path().stem();
  }
  const fs::path data = NORVO_E2E_DATA_DIR;
  for (const std::string_view path : {at::kTrust, at::kKey, at::kSigned}) {
    fs::create_directories((dir / path).parent_path());
  }
  fs::copy_file(data / "allow.signed.json", dir / at::kSigned);
  w.trust = data_trust_store();
  write_file(dir / at::kTrust, w.trust);
  fs::copy_file(data / "ruleset-key.json", dir / at::kKey);
  write_file(dir / at::kRuleset, ruleset_json("allow"));
  w.state = read_file(dir / at::kState);
  w.paths = paths_under(dir);
  return w;
}

// Runs `args` in `world` itself, as a step of making it, and takes the state it leaves.
void change_world(World& world, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.insert(all.end(), {"--state", std::string(at::kState)});
  const Transcript t = run_in(world.dir, all);
  EXPECT_EQ(t.status, 0) << t.err;
  world.state = read_file(world.dir / at::kState);
  world.paths = paths_under(world.dir);
}

// Whether a copy of `world` links the file at `path` rather than copying it: every file that no
// command writes in place (the inputs, the objects, the documents other than the trust store). A
// lock file is copied: linked, it would be one lock for every copy.
bool linked_in_copies(const World& world, const std::string& path) {
  return path != at::kState && path != at::kTrust && !path.ends_with(".lock") &&
         !fs::is_directory(world.dir / path);
}

// Whether the file at `path` in `slot` is still the world's own, linked: not replaced by a
// command (an object it rewrote) nor removed.
bool still_linked(const World& world, const fs::path& slot, const std::string& path) {
  std::error_code error;
  return fs::equivalent(world.dir / path, slot / path, error);
}

// Puts `slot`, a copy of `world`, back as the world was after its snapshot: what a command made
// beside the world's own files (restored files, a new state, a key, an object) is removed, and a
// file it replaced (an object it rewrote) is linked again.
void reset(const World& world, const fs::path& slot) {
  write_file(slot / at::kState, world.state);
  write_file(slot / at::kTrust, world.trust);
  std::vector<fs::path> made;
  for (const std::string& path : paths_under(slot)) {
    if (!world.paths.contains(path)) made.push_back(slot / path);
  }
  for (const fs::path& path : made) fs::remove_all(path);
  for (const std::string& path : world.paths) {
    if (linked_in_copies(world, path) && !still_linked(world, slot, path)) {
      fs::remove(slot / path);
      fs::create_hard_link(world.dir / path, slot / path);
    }
  }
}

// A copy of `world` at `slot`, its files linked or copied as linked_in_copies says.
void copy_world(const World& world, const fs::path& slot) {
  for (const std::string& path : world.paths) {
    const fs::path from = world.dir / path;
    const fs::path to = slot / path;
    if (fs::is_directory(from)) {
      fs::create_directories(to);
    } else if (linked_in_copies(world, path)) {
      fs::create_hard_link(from, to);
    } else {
      fs::copy_file(from, to);
    }
  }
}

// The temporary files left anywhere under `dir`: a restored file's (".restore-*.tmp") or an
// atomic write's (".NAME.tmp-*": the state file's, an object's).
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if ((name.starts_with(".restore-") && name.ends_with(".tmp")) ||
        (name.starts_with(".") && name.find(".tmp-") != std::string::npos)) {
      left.push_back(fs::relative(e.path(), dir));
    }
  }
  return left;
}

// The files restore wrote, name and content.
std::map<std::string, std::string> restored_files(const fs::path& slot) {
  std::map<std::string, std::string> files;
  if (!fs::exists(slot / "out")) return files;
  for (const auto& e : fs::directory_iterator(slot / "out")) {
    files[e.path().filename()] = read_file(e.path());
  }
  return files;
}

// The files that a command may replace: a replaced one is told from one left alone even when
// the new file holds the same bytes.
struct Replaceable {
  ino_t state = 0;
  ino_t trust = 0;
};

Replaceable replaceable_in(const fs::path& slot) {
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  };
  return {inode(slot / at::kState), inode(slot / at::kTrust)};
}

// What a run changed of `world` in `slot`, restored files apart: the state or the trust store
// (their bytes, or the file replaced by another), a file made, removed or replaced anywhere (an
// object file rewritten), in the target's directory too. A lock file a command made is its own
// and may stay. With `orphans`, object files that the target did not hold may stay too: a `run`
// that fails once its objects are stored leaves them, listed by no manifest (a user removes
// them).
std::string changes(const World& world, const fs::path& slot, const Replaceable& before,
                    bool orphans) {
  std::string changed;
  if (read_file(slot / at::kState) != world.state) changed += "; changed the state";
  if (read_file(slot / at::kTrust) != world.trust) changed += "; changed the trust store";
  const Replaceable after = replaceable_in(slot);
  if (after.state != before.state) changed += "; replaced the state";
  if (after.trust != before.trust) changed += "; replaced the trust store";
  const std::string objects = std::string(at::kTarget) + "/";
  const std::set<std::string> paths = paths_under(slot);
  for (const std::string& path : paths) {
    const bool orphan = orphans && path.starts_with(objects) && path.ends_with(".norvoobj");
    if (!world.paths.contains(path) && path != "out" && !path.starts_with("out/") &&
        !path.ends_with(".lock") && !orphan) {
      changed += "; made " + path;
    }
  }
  for (const std::string& path : world.paths) {
    if (!paths.contains(path)) {
      changed += "; removed " + path;
    } else if (linked_in_copies(world, path) && !still_linked(world, slot, path)) {
      changed += "; replaced " + path;
    }
  }
  return changed;
}

// One run with a failing allocation and what it left.
struct Outcome {
  std::optional<Transcript> transcript;  // none: it hung
  std::vector<std::string> temporaries;
  std::map<std::string, std::string> restored;
  std::string changes;
  std::size_t objects_made = 0;  // object files the target did not hold
};

std::string describe(const Env& env) {
  std::string text;
  for (const auto& [name, value] : env) text += name + "=" + value + " ";
  return text;
}

// What a command does with memory to spare, to hold its runs with a failure against.
struct Reference {
  std::string command;
  std::vector<std::string> args;
  std::string out;  // masked
  std::map<std::string, std::string> restored;
};

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// Why the audit lines of a `run` that failed with output `out` mislead a reader of the log: once
// its success line was shown, the run must end its output with a second audit line whose result
// is failure; before that, it has shown none. Empty when they are right.
std::string run_audit_fault(const std::string& out) {
  const std::vector<std::string> audits = lines_starting(out, "  audit: ");
  if (audits.empty()) return {};
  const auto is = [](const std::string& line, std::string_view result) {
    return line.find("\"result\":\"" + std::string(result) + "\"") != std::string::npos;
  };
  if (audits.size() == 2 && is(audits[0], "success") && is(audits[1], "failure") &&
      out.ends_with(audits[1] + "\n")) {
    return {};
  }
  if (audits.size() == 1 && is(audits[0], "success")) {
    return "failed after its success audit line with no failure audit line:\n" + out;
  }
  return "failed with other audit lines:\n" + out;
}

// Why `outcome` is not a clean end of `reference`'s command; empty when it is.
std::string fault(const Reference& reference, const Outcome& outcome) {
  if (!outcome.transcript) return "did not end within " + std::to_string(kRunLimit.count()) + " s";
  const Transcript& t = *outcome.transcript;
  std::string why;
  if (t.status == 0) {
    if (!t.err.empty()) why += "succeeded with standard error: " + t.err;
    if (mask(t.out) != reference.out) why += "succeeded with other output:\n" + t.out;
    if (outcome.restored != reference.restored) why += "succeeded with other restored files; ";
  } else if (t.status == 1) {
    const bool one_line = !t.err.empty() && t.err.find('\n') == t.err.size() - 1;
    if (!one_line || !t.err.starts_with("error: ") || t.err.find("memory") == std::string::npos) {
      why +=
          "failed without one error line about memory: \"" + t.err + "\" (output:\n" + t.out + ")";
    }
    if (reference.command == "run") why += run_audit_fault(t.out);
  } else {
    why += "ended with status " + std::to_string(t.status) + ": " + t.err;
  }
  for (const std::string& name : outcome.temporaries) why += "; left " + name;
  return why;
}

// Copies of a world, each working on one run at a time.
class Slots {
 public:
  Slots(const World& world, const fs::path& base, std::size_t count) : world_(world) {
    for (std::size_t k = 0; k < count; ++k) {
      dirs_.push_back(base / ("slot-" + std::to_string(k)));
      copy_world(world, dirs_.back());
    }
  }

  const fs::path& first() const { return dirs_.front(); }

  // Runs `args` once in the first slot, as it was after the snapshot, without any failure.
  Reference reference(const std::string& command) const {
    return reference(command, world_.args(command));
  }
  Reference reference(const std::string& command, std::vector<std::string> args) const {
    Reference r{command, std::move(args), {}, {}};
    reset(world_, first());
    const Transcript t = run_in(first(), r.args);
    EXPECT_EQ(t.status, 0) << command << ": " << t.err;
    r.out = mask(t.out);
    r.restored = restored_files(first());
    return r;
  }

  // Runs `args` in the first slot with the failing library counting, and `env`.
  Transcript counting(const std::vector<std::string>& args, const Env& env) const {
    reset(world_, first());
    Env all = env;
    all.emplace_back("LD_PRELOAD", std::string(kFailAllocLib));
    return run_program(args, {.env = all, .cwd = first()});
  }

  // Runs each of `jobs` (an environment for the failing library) in a slot of its own, several
  // at once; `check` says what is wrong with an outcome. Returns the faults found, each with
  // the job that showed it.
  std::vector<std::string> sweep(const std::vector<std::string>& args, const std::vector<Env>& jobs,
                                 const std::function<std::string(const Outcome&)>& check) const {
    const bool stores_objects = args.front() == "run";
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<std::string> faults;
    const auto work = [&](const fs::path& slot) {
      for (std::size_t i = next++; i < jobs.size(); i = next++) {
        reset(world_, slot);
        const Replaceable before = replaceable_in(slot);
        Env env = jobs[i];
        env.emplace_back("LD_PRELOAD", std::string(kFailAllocLib));
        Child child = start(args, {.env = env, .cwd = slot});
        Outcome outcome;
        if (ended_within(child, kRunLimit)) {
          outcome.transcript = child.wait();
        } else {
          ::kill(child.pid(), SIGKILL);
          (void)child.wait();
        }
        outcome.temporaries = temporaries(slot);
        outcome.restored = restored_files(slot);
        outcome.changes = changes(world_, slot, before, stores_objects);
        for (const auto& e : fs::directory_iterator(slot / at::kTarget)) {
          const std::string path = fs::relative(e.path(), slot);
          if (path.ends_with(".norvoobj") && !world_.paths.contains(path)) ++outcome.objects_made;
        }
        if (std::string why = check(outcome); !why.empty()) {
          const std::lock_guard lock(mutex);
          faults.push_back(describe(jobs[i]) + ": " + why);
        }
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < dirs_.size(); ++k) threads.emplace_back(work, dirs_[k]);
    work(dirs_[0]);
    for (std::thread& t : threads) t.join();
    std::sort(faults.begin(), faults.end());
    return faults;
  }

 private:
  const World& world_;
  std::vector<fs::path> dirs_;
};

// Runs at once: twice the cores (a run spends much of its time waiting for its writes to reach
// the disk), at least two, at most eight.
std::size_t parallel_runs() {
  return std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 8);
}

bool every_allocation() {
  const char* mode = std::getenv("NORVO_ALLOC_SWEEP");
  return mode != nullptr && std::string_view(mode) == "every";
}

// The call sites of the allocations of a run of `args`, in order.
std::vector<std::string> call_sites(const Slots& slots, const std::vector<std::string>& args) {
  const fs::path list = slots.first().parent_path() / "sites";
  const Transcript t = slots.counting(args, {{"NORVO_FAIL_ALLOC_SITES", list}});
  EXPECT_EQ(t.status, 0) << args.front() << " with the failing library: " << t.err;
  std::vector<std::string> sites;
  std::istringstream in(read_file(list));
  for (std::string site; std::getline(in, site);) sites.push_back(site);
  EXPECT_FALSE(sites.empty()) << "the failing library counted nothing";
  return sites;
}

std::vector<std::string> call_sites(const Slots& slots, const World& world,
                                    const std::string& command) {
  return call_sites(slots, world.args(command));
}

// Every how many call sites one is also failed with every allocation after it failing too.
constexpr std::size_t kOnwardStride = 4;

// The runs that fail each of `sites` not in `covered` at its first allocation, and every
// kOnwardStride-th of them with every allocation after it as well; `covered` takes them in.
// Three quarters of the allocations before a site's first are passed over unlooked at: those
// made on other threads meanwhile vary from run to run, but never by so many.
std::vector<Env> first_allocations(const std::vector<std::string>& sites,
                                   std::set<std::string>& covered) {
  std::vector<Env> jobs;
  for (std::size_t at = 0; at < sites.size(); ++at) {
    const std::string& site = sites[at];
    if (!covered.insert(site).second) continue;
    Env env{{"NORVO_FAIL_ALLOC_SITE", site},
            {"NORVO_FAIL_ALLOC_AT", "1"},
            {"NORVO_FAIL_ALLOC_SKIP", std::to_string(at * 3 / 4)}};
    jobs.push_back(env);
    if (covered.size() % kOnwardStride == 0) {
      env.emplace_back("NORVO_FAIL_ALLOC_ONWARD", "1");
      jobs.push_back(std::move(env));
    }
  }
  return jobs;
}

// How many allocations at the end of a command last_allocations makes fail: past the dozen or
// so that the libraries make as the process exits, back to where the command saves.
constexpr std::size_t kLastAllocations = 16;

// The runs that fail each of the last kLastAllocations of the `count` counted, by its number, and
// the first of them with every allocation after it as well: the end of a command, where what it
// changes is put in place, after which nothing may fail for want of memory. The call sites there
// have made their first allocations long before, where failing them proves nothing of the end.
// Everything there happens on the main thread, once every other has ended, so the numbers hold
// from run to run.
std::vector<Env> last_allocations(std::size_t count) {
  std::vector<Env> jobs;
  for (std::size_t n = count > kLastAllocations ? count - kLastAllocations + 1 : 1; n <= count;
       ++n) {
    jobs.push_back({{"NORVO_FAIL_ALLOC_AT", std::to_string(n)}});
    if (jobs.size() == 1) {
      jobs.push_back(
          {{"NORVO_FAIL_ALLOC_AT", std::to_string(n)}, {"NORVO_FAIL_ALLOC_ONWARD", "1"}});
    }
  }
  return jobs;
}

// The runs that fail each allocation by its number, up to a little past the `count` counted.
std::vector<Env> every_allocation_jobs(std::size_t count) {
  std::vector<Env> jobs;
  for (std::size_t n = 1; n <= count + count / 20 + 10; ++n) {
    jobs.push_back({{"NORVO_FAIL_ALLOC_AT", std::to_string(n)}});
  }
  return jobs;
}

// The runs that fail every `stride`-th allocation by its number, up to the `count` counted. A
// library the program calls can make thousands of allocations from one call site (OpenSSL's
// first use sets up its providers so), and a fault deep inside such a call is reached only so.
std::vector<Env> strided_allocations(std::size_t count, std::size_t stride) {
  std::vector<Env> jobs;
  for (std::size_t n = stride; n <= count; n += stride) {
    jobs.push_back({{"NORVO_FAIL_ALLOC_AT", std::to_string(n)}});
  }
  return jobs;
}

std::string random_text(std::size_t size, std::uint32_t seed) {
  std::string text(size, '\0');
  std::uint32_t x = seed;
  for (char& c : text) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

class AllocationSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFailAllocLib.empty()) {
      GTEST_SKIP() << "no allocation-failing library in this build (a sanitizer build)";
    }
  }

  const fs::path& tmp() const { return tmp_.path(); }

  norvo::testing::TempDir tmp_;
};

// Each call site is failed in the first command that makes it, in the snapshot of small files
// first, then in the snapshot of one large file. One that fails leaves the state, the trust
// store and the target as they were, but for the object files a failed `run` may leave; a `run`
// that fails once its success audit line is shown ends its output with its failure audit line.
TEST_F(AllocationSweepTest, VerifyRestoreAndRunEndCleanlyWhereverAnAllocationFails) {
  const World small = make_world(
      tmp() / "small",
      {{"a.txt", "alpha\n"}, {"b.bin", random_text(3000, 1)}, {"c.txt", std::string(200, 'c')}});
  // Above the sizes from which a payload is sealed and opened on several threads (8 MiB), its
  // text written on several (4 MiB) and read on several (16 MiB of text).
  const World large =
      make_world(tmp() / "large", {{"large.bin", random_text((8u << 20) + 123, 2)}});
  ASSERT_FALSE(HasFailure());
  std::set<std::string> covered;
  std::size_t runs = 0;
  for (const World* world : {&small, &large}) {
    const std::string snapshot = world == &small ? "small files" : "one large file";
    const Slots slots(*world, tmp() / (world->dir.filename().string() + "-slots"), parallel_runs());
    for (const std::string command : {"verify", "restore", "run"}) {
      SCOPED_TRACE(command + " of " + snapshot);
      const Reference reference = slots.reference(command);
      const auto sites = call_sites(slots, *world, command);
      std::vector<Env> jobs = every_allocation() ? every_allocation_jobs(sites.size())
                                                 : first_allocations(sites, covered);
      if (command == "run" && !every_allocation()) {
        for (Env& job : last_allocations(sites.size())) jobs.push_back(std::move(job));
      }
      runs += jobs.size();
      const auto faults = slots.sweep(reference.args, jobs, [&](const Outcome& outcome) {
        std::string why = fault(reference, outcome);
        if (outcome.transcript && outcome.transcript->status != 0) why += outcome.changes;
        return why;
      });
      EXPECT_THAT(faults, ::testing::IsEmpty())
          << faults.size() << " of " << jobs.size() << " runs did not end cleanly";
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
}

// A run of twenty files whose memory runs out once its success audit line is shown: part-way
// through storing its objects, or with every object stored and the state not yet saved. It ends
// as any failure after that line ends, memory or not: the summary, the success line, the
// "stored:" line when every object is stored, then the failure audit line, the one error line
// and status 1, with the state as it was. Once with every allocation after the line failing: so
// the failure line needs none to be shown. The first allocation after the line is found by its
// number, halving: with every allocation from the Nth on failing, the line is shown only when N
// is past every allocation made before it.
TEST_F(AllocationSweepTest, ARunThatRunsOutOfMemoryAfterItsSuccessLineEndsWithItsFailureLine) {
  constexpr std::size_t kFiles = 20;
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 1; i <= kFiles; ++i) {
    files.emplace_back("f" + std::to_string(i) + ".txt",
                       random_text(100 + 40 * i, static_cast<std::uint32_t>(50 + i)));
  }
  const World world = make_world(tmp() / "world", files);
  ASSERT_FALSE(HasFailure());
  const Slots slots(world, tmp() / "slots", parallel_runs());
  const Reference reference = slots.reference("run");
  const std::size_t count = call_sites(slots, world, "run").size();
  const auto success_shown = [&](std::size_t n) {
    const Transcript t = slots.counting(reference.args, {{"NORVO_FAIL_ALLOC_AT", std::to_string(n)},
                                                         {"NORVO_FAIL_ALLOC_ONWARD", "1"}});
    return t.out.find("\"result\":\"success\"") != std::string::npos;
  };
  std::size_t before = 1;         // the line is not shown when it fails on
  std::size_t after = count + 1;  // the line is shown
  ASSERT_FALSE(success_shown(before));
  while (after - before > 1) {
    const std::size_t mid = before + (after - before) / 2;
    (success_shown(mid) ? after : before) = mid;
  }
  ASSERT_LT(after, count) << "no allocation after the success line";

  // The output of a run failing after its success line: the reference's up to that line, the
  // "stored:" line when shown, then the failure line (as the success line, but for its result).
  const std::string success_line = line_after(reference.out, "  audit: ");
  const std::string summary = reference.out.substr(0, reference.out.find("  audit: "));
  const std::string stored =
      "  stored:         " + line_after(reference.out, "  stored:         ") + "\n";
  std::string failure_line = success_line;
  const auto swap = [&](std::string_view from, std::string_view to) {
    const auto at = failure_line.find(from);
    ASSERT_NE(at, std::string::npos) << success_line;
    failure_line.replace(at, from.size(), to);
  };
  swap("\"result\":\"success\"", "\"result\":\"failure\"");
  swap("\"severity\":\"info\"", "\"severity\":\"notice\"");
  ASSERT_FALSE(HasFailure());
  const std::string shown = summary + "  audit: " + success_line + "\n";
  const std::string failed = "  audit: " + failure_line + "\n";

  constexpr std::size_t kPoints = 48;
  std::vector<Env> jobs{
      {{"NORVO_FAIL_ALLOC_AT", std::to_string(after)}, {"NORVO_FAIL_ALLOC_ONWARD", "1"}}};
  for (std::size_t k = 0; k < kPoints; ++k) {
    jobs.push_back(
        {{"NORVO_FAIL_ALLOC_AT", std::to_string(after + k * (count - after) / kPoints)}});
  }
  std::atomic<int> part_way{0};
  std::atomic<int> all_stored{0};
  const auto faults = slots.sweep(reference.args, jobs, [&](const Outcome& outcome) {
    std::string why = fault(reference, outcome);
    if (!outcome.transcript || outcome.transcript->status == 0) return why;
    const Transcript& t = *outcome.transcript;
    why += outcome.changes;
    if (t.err != "error: out of memory\n") why += "; standard error: " + t.err;
    const std::string out = mask(t.out);
    // Run out before the line, should a run make more allocations before it than the one that
    // found the line did (fewer threads, for less memory): then no audit line at all (fault).
    if (!out.starts_with(shown)) return why;
    if (out == shown + failed && outcome.objects_made < kFiles) {
      if (outcome.objects_made > 0) ++part_way;
    } else if (out == shown + stored + failed && outcome.objects_made == kFiles) {
      ++all_stored;
    } else {
      why += "; " + std::to_string(outcome.objects_made) + " object(s) stored";
      if (run_audit_fault(t.out).empty()) why += ", output:\n" + t.out;
    }
    return why;
  });
  EXPECT_THAT(faults, ::testing::IsEmpty())
      << faults.size() << " of " << jobs.size() << " runs did not end cleanly";
  // Both were reached: some objects stored and not others, and every one stored.
  EXPECT_GT(part_way.load(), 0);
  EXPECT_GT(all_stored.load(), 0);
}

// A public key the world's trust store does not hold (RFC 8032's first test key).
constexpr std::string_view kOtherPubkey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Every other command, as a user types it in a world of a few small files whose snapshot is
// under a legal hold. One that fails for want of memory also leaves the state, the trust store
// and the directory as they were: memory running short in this process is never recorded as
// something else (a target's health), no key or document is left half made, and none that was
// put in place is reported as a failure (an object that debug-tamper-object rewrote, which a
// script would tamper again, flipping its bit back). A lock file a command made is its own and
// may stay.
// Besides each call site's first allocation, every kStride-th allocation by its number fails.
TEST_F(AllocationSweepTest, EveryOtherCommandEndsCleanlyAndChangesNothingWhereAnAllocationFails) {
  World world =
      make_world(tmp() / "world", {{"a.txt", "alpha\n"}, {"b.bin", random_text(3000, 1)}});
  change_world(world, {"retention", "apply", "--manifest", world.manifest, "--legal-hold"});
  ASSERT_FALSE(HasFailure());
  const std::string passphrase(kPassphrase);
  const std::string key(at::kKey);
  const std::string trust(at::kTrust);
  const std::string documents = fs::path(at::kKey).parent_path().parent_path();
  const std::vector<std::vector<std::string>> commands{
      {"target", "create", "--name", "second", "--type", "local-filesystem", "--path",
       std::string(at::kTarget) + "-second"},
      {"target", "test", "--target", world.target},
      {"target", "disable", "--target", world.target},
      {"job", "create", "--name", "second", "--target", world.target},
      {"job", "disable", "--job", world.job},
      {"retention", "apply", "--manifest", world.manifest, "--legal-hold"},
      {"retention", "release-hold", "--manifest", world.manifest, "--confirm"},
      {"doctor"},
      {"ruleset", "keygen", "--out", documents + "/signing-keys/new-key.json", "--passphrase",
       passphrase},
      {"ruleset", "sign", "--input", std::string(at::kRuleset), "--signing-key", key,
       "--passphrase", passphrase, "--out", documents + "/rulesets/allow.new.json"},
      {"trust", "add", "--store", trust, "--name", "second", "--pubkey", std::string(kOtherPubkey)},
      {"trust", "list", "--store", trust},
      {"debug-tamper-object", "--object", world.object},
      {"init"},
  };
  constexpr std::size_t kStride = 64;
  const Slots slots(world, tmp() / "slots", parallel_runs());
  std::set<std::string> covered;
  std::size_t runs = 0;
  for (std::vector<std::string> args : commands) {
    const std::string command = args.front() + (args.size() > 1 ? " " + args[1] : "");
    SCOPED_TRACE(command);
    // init makes the directories on the way to a new state: a failed one leaves none of them.
    const fs::path state = command == "init"
                               ? fs::path(at::kState).parent_path() / "new" / "plane" / "state.json"
                               : fs::path(at::kState);
    args.insert(args.end(), {"--state", state});
    const Reference reference = slots.reference(command, args);
    const auto sites = call_sites(slots, args);
    std::vector<Env> jobs = every_allocation() ? every_allocation_jobs(sites.size())
                                               : first_allocations(sites, covered);
    if (!every_allocation()) {
      for (Env& job : strided_allocations(sites.size(), kStride)) jobs.push_back(std::move(job));
      for (Env& job : last_allocations(sites.size())) jobs.push_back(std::move(job));
    }
    runs += jobs.size();
    const auto faults = slots.sweep(args, jobs, [&](const Outcome& outcome) {
      std::string why = fault(reference, outcome);
      if (outcome.transcript && outcome.transcript->status != 0) why += outcome.changes;
      return why;
    });
    EXPECT_THAT(faults, ::testing::IsEmpty())
        << faults.size() << " of " << jobs.size() << " runs did not end cleanly";
  }
  RecordProperty("runs", static_cast<int>(runs));
}

// Restore writes its files on several threads and puts them in place in order. Memory running
// out while one of them is written, on whichever thread, ends the restore at that file as any
// failure does: the files before it are in place, none after it is, no temporary file is left,
// every thread has stopped, and the one error line says memory ran out. The call sites that only
// writing the files has (those of restore to staging that a verify-only restore, which does all
// the rest, does not have) are each failed at their first few allocations, which fall on the
// first files each thread writes.
TEST_F(AllocationSweepTest, RestoreStopsAtTheFileWhoseWriterRanOutOfMemory) {
  // More files than threads, so that each thread writes several.
  std::vector<std::pair<std::string, std::string>> files;
  for (unsigned i = 1; i <= 16; ++i) {
    files.emplace_back("f" + std::to_string(i) + ".txt", random_text(300 + 50 * i, 10 + i));
  }
  const World world = make_world(tmp() / "world", files);
  ASSERT_FALSE(HasFailure());
  const Slots slots(world, tmp() / "slots", parallel_runs());
  const Reference reference = slots.reference("restore");
  std::vector<std::string> order;  // the files in the order restore writes them
  {
    std::istringstream in(reference.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  wrote out/")) order.push_back(line.substr(12));
    }
  }
  ASSERT_EQ(order.size(), files.size()) << reference.out;

  std::vector<std::string> verify_only = world.args("restore");
  const auto out = std::find(verify_only.begin(), verify_only.end(), "--out");
  verify_only.erase(out, out + 2);
  *std::find(verify_only.begin(), verify_only.end(), "restore-to-staging") = "verify-only";
  const std::vector<std::string> writing_sites = call_sites(slots, world, "restore");
  const std::vector<std::string> other_sites = call_sites(slots, verify_only);
  const std::set<std::string> others(other_sites.begin(), other_sites.end());
  constexpr std::size_t kOccurrences = 3;
  std::map<std::string, std::size_t> seen;
  std::vector<Env> jobs;
  for (std::size_t at = 0; at < writing_sites.size(); ++at) {
    const std::string& site = writing_sites[at];
    if (others.contains(site) || ++seen[site] > kOccurrences) continue;
    jobs.push_back({{"NORVO_FAIL_ALLOC_SITE", site},
                    {"NORVO_FAIL_ALLOC_AT", std::to_string(seen[site])},
                    {"NORVO_FAIL_ALLOC_SKIP", std::to_string(at / 2)}});
  }
  ASSERT_FALSE(jobs.empty());

  std::atomic<int> stopped_part_way{0};
  const auto faults = slots.sweep(reference.args, jobs, [&](const Outcome& outcome) {
    std::string why = fault(reference, outcome);
    if (!outcome.transcript || outcome.transcript->status != 1) return why;
    // The files in place are the first few of the order, each whole.
    std::size_t written = 0;
    while (written < order.size() && outcome.restored.contains(order[written])) ++written;
    if (written != outcome.restored.size()) why += "; files in place after a missing one";
    for (const auto& [name, content] : outcome.restored) {
      const auto want = reference.restored.find(name);
      if (want == reference.restored.end() || want->second != content) {
        why += "; " + name + " is not whole";
      }
    }
    if (written > 0 && written < order.size()) ++stopped_part_way;
    return why;
  });
  EXPECT_THAT(faults, ::testing::IsEmpty())
      << faults.size() << " of " << jobs.size() << " runs did not end cleanly";
  // Some failures fell between two files: what this test is about was reached.
  EXPECT_GT(stopped_part_way.load(), 0);
}

}  // namespace
}  // namespace norvobackup::cli::e2e
