// Backup targets: where backups go, with the kind of storage, whether the target takes backups
// and the result of its last connectivity test.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvobackup {

// The kind of storage behind a target. Only a local-filesystem target has a directory of object
// files; for the other kinds the control plane keeps a run's objects in its state file.
enum class TargetType : std::uint8_t {
  NorvoCloud,
  S3Compatible,
  LocalFilesystem,
  TestFixture,
};

constexpr auto enum_rows(TargetType) {
  using R = norvo::EnumRow<TargetType>;
  return std::array{
      R{TargetType::NorvoCloud, "norvo_cloud", "norvo-cloud", "NorvoCloud"},
      R{TargetType::S3Compatible, "s3_compatible", "s3-compatible", "S3Compatible"},
      R{TargetType::LocalFilesystem, "local_filesystem", "local-filesystem", "LocalFilesystem"},
      R{TargetType::TestFixture, "test_fixture", "test-fixture", "TestFixture"},
  };
}

// Whether a target takes backups; a run against a target that is not active is refused.
enum class TargetStatus : std::uint8_t {
  Active,
  Disabled,
};

constexpr auto enum_rows(TargetStatus) {
  using R = norvo::EnumRow<TargetStatus>;
  return std::array{
      R{TargetStatus::Active, "active", "", "Active"},
      R{TargetStatus::Disabled, "disabled", "", "Disabled"},
  };
}

// The result of a target's last connectivity test; every target starts Unknown.
enum class TargetHealth : std::uint8_t {
  Unknown,
  Healthy,
  Unhealthy,
};

constexpr auto enum_rows(TargetHealth) {
  using R = norvo::EnumRow<TargetHealth>;
  return std::array{
      R{TargetHealth::Unknown, "unknown", "", "Unknown"},
      R{TargetHealth::Healthy, "healthy", "", "Healthy"},
      R{TargetHealth::Unhealthy, "unhealthy", "", "Unhealthy"},
  };
}

}  // namespace norvobackup
