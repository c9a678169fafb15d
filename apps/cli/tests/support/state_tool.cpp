// A small driver of the state file for the tests that need several processes at once:
//
//   state_tool add-target STATE        loads STATE under the session lock, adds one target,
//                                      saves; prints nothing, status 1 with the message on error
//   state_tool save-loop STATE         loads STATE once under the session lock, then saves it
//                                      again and again, each time with a new master_key_id,
//                                      until killed
//   state_tool make STATE SNAPSHOTS    writes an initialised state with that many snapshots
//   state_tool save-limited STATE BYTES
//                                      loads STATE, adds one target and saves it with files
//                                      limited to BYTES (a disk that fills up part-way)
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "norvocore/contracts/ids.hpp"
#include "state/session.hpp"
#include "support/state_fixture.hpp"

namespace cli = norvobackup::cli;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view command = argv[1];
  const std::filesystem::path path = argv[2];
  if (command == "add-target" || (command == "save-limited" && argc == 4)) {
    if (command == "save-limited") {
      const rlim_t limit = std::stoul(argv[3]);
      const rlimit rl{limit, limit};
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    }
    auto session = cli::StateSession::load(path, std::cerr);
    if (!session) {
      std::cerr << session.error() << '\n';
      return 1;
    }
    cli::State& state = session->state();
    auto target = norvobackup::BackupTarget::create(
        *state.tenant_id, *state.workspace_id, norvocore::Slug::from("t").value(),
        norvobackup::TargetType::TestFixture, norvobackup::SecretRef::create(),
        *state.master_key_id, norvocore::Timestamp::now());
    state.targets.emplace(target.id, target);
    if (auto saved = session->save(); !saved) {
      std::cerr << saved.error() << '\n';
      return 1;
    }
    return 0;
  }
  if (command == "save-loop") {
    // Saved as a changing command saves it, under its lock, through the directory held.
    auto session = cli::StateSession::load(path, std::cerr);
    if (!session) {
      std::cerr << session.error() << '\n';
      return 1;
    }
    std::cout << "loaded" << std::endl;
    for (;;) {
      session->state().master_key_id = norvocore::KeyId::create();
      if (auto saved = session->save(); !saved) {
        std::cerr << saved.error() << '\n';
        return 1;
      }
    }
  }
  if (command == "make" && argc == 4) {
    const auto state = cli::testing::make_state({.snapshots = std::stoul(argv[3])});
    if (auto saved = cli::testing::save_state(state, path); !saved) {
      std::cerr << saved.error() << '\n';
      return 1;
    }
    return 0;
  }
  return 2;
}
