// States built with the libraries, for tests and benchmarks: an initialised state with one
// target, one job and any number of backup runs, each with its signed manifest and snapshot.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "norvo/base/result.hpp"
#include "state/state.hpp"

namespace norvobackup::cli::testing {

struct StateShape {
  std::size_t snapshots = 0;      // backup runs, each with its manifest and snapshot
  std::size_t files_per_run = 1;  // objects (and manifest entries) per run
  bool objects_in_state = false;  // keep the stored objects in the state (a test-fixture target)
  std::size_t deleted = 0;        // snapshots (the first ones) marked deleted under retention
};

// An initialised state of the given shape. Ids, keys and times are fresh on every call.
State make_state(const StateShape& shape);

// An initialised state with empty maps, as `init` makes it.
State make_initialised_state();

// Saves `state` at `path` as the program saves a state: a new file as `init` makes it (the
// directories it needs made, mode 0700), an existing one as a changing command saves it, under
// its lock (which leaves the lock file beside it).
norvo::Result<void, std::string> save_state(const State& state, const std::filesystem::path& path);

}  // namespace norvobackup::cli::testing
