// The sorts of stored encrypted object. The kind has one name, its file name, used in JSON and
// in messages alike.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvocore {

// What sort of object a reference names. Every object this system makes is a BackupObject; the
// other kinds are part of the stored format and are read and written unchanged.
enum class ObjectKind : std::uint8_t {
  EncryptedFile,
  EncryptedMessageAttachment,
  BackupObject,
  ArchiveObject,
  PolicyBundle,
  AuditExport,
  MapTileBundle,
  TrustProof,
  ReportArtifact,
};

constexpr auto enum_rows(ObjectKind) {
  using R = norvo::EnumRow<ObjectKind>;
  return std::array{
      R{ObjectKind::EncryptedFile, "encrypted_file", "", ""},
      R{ObjectKind::EncryptedMessageAttachment, "encrypted_message_attachment", "", ""},
      R{ObjectKind::BackupObject, "backup_object", "", ""},
      R{ObjectKind::ArchiveObject, "archive_object", "", ""},
      R{ObjectKind::PolicyBundle, "policy_bundle", "", ""},
      R{ObjectKind::AuditExport, "audit_export", "", ""},
      R{ObjectKind::MapTileBundle, "map_tile_bundle", "", ""},
      R{ObjectKind::TrustProof, "trust_proof", "", ""},
      R{ObjectKind::ReportArtifact, "report_artifact", "", ""},
  };
}

}  // namespace norvocore
