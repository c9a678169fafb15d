// The kinds of backup a job makes and a manifest records.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvocore {

// Full and snapshot backups stand alone; incremental and differential backups build on a
// predecessor manifest, which they must name. The command line takes the file names as typed.
enum class BackupType : std::uint8_t {
  Full,
  Incremental,
  Differential,
  Snapshot,
};

constexpr auto enum_rows(BackupType) {
  using R = norvo::EnumRow<BackupType>;
  return std::array{
      R{BackupType::Full, "full", "full", "Full"},
      R{BackupType::Incremental, "incremental", "incremental", "Incremental"},
      R{BackupType::Differential, "differential", "differential", "Differential"},
      R{BackupType::Snapshot, "snapshot", "snapshot", "Snapshot"},
  };
}

}  // namespace norvocore
