// Backup targets: where backups go, with the kind of storage, whether the target takes backups
// and the result of its last connectivity test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "norvo/base/enum_table.hpp"
#include "norvo/json/codec.hpp"
#include "norvobackup/contracts/ids.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"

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

// Where backups go. Kept in the control plane's state file.
struct BackupTarget {
  BackupTargetId id;
  norvocore::TenantId tenant_id;
  norvocore::WorkspaceId workspace_id;
  norvocore::Slug name;
  TargetType target_type = TargetType::LocalFilesystem;
  SecretRef credential_secret_ref;
  // The key that protects the target's objects: the control plane's master key.
  norvocore::KeyId encryption_key_ref;
  TargetStatus status = TargetStatus::Active;
  TargetHealth health = TargetHealth::Unknown;
  norvocore::Timestamp created_at;
  // Present exactly while the target is disabled.
  std::optional<norvocore::Timestamp> disabled_at;
  // The directory the operator gave; only a local-filesystem target uses it.
  std::optional<std::string> local_path;

  // An active target of health Unknown with a fresh id, no disabled_at and no local_path.
  static BackupTarget create(norvocore::TenantId tenant_id, norvocore::WorkspaceId workspace_id,
                             norvocore::Slug name, TargetType target_type,
                             SecretRef credential_secret_ref, norvocore::KeyId encryption_key_ref,
                             norvocore::Timestamp created_at);

  static constexpr std::string_view json_name = "BackupTarget";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("id", &BackupTarget::id),
        norvo::json::field("tenant_id", &BackupTarget::tenant_id),
        norvo::json::field("workspace_id", &BackupTarget::workspace_id),
        norvo::json::field("name", &BackupTarget::name),
        norvo::json::field("target_type", &BackupTarget::target_type),
        norvo::json::field("credential_secret_ref", &BackupTarget::credential_secret_ref),
        norvo::json::field("encryption_key_ref", &BackupTarget::encryption_key_ref),
        norvo::json::field("status", &BackupTarget::status),
        norvo::json::field("health", &BackupTarget::health),
        norvo::json::field("created_at", &BackupTarget::created_at),
        norvo::json::optional_field("disabled_at", &BackupTarget::disabled_at),
        norvo::json::optional_field("local_path", &BackupTarget::local_path),
    };
  }

  friend bool operator==(const BackupTarget&, const BackupTarget&) = default;
};

}  // namespace norvobackup
