// Restore modes: what a restore does with the plaintext it decrypts.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvobackup {

// VerifyOnly decrypts and reports without writing plaintext; the other two write plaintext files
// and need an output directory, and RestoreInPlace proceeds only on an explicit allow decision.
// Never stored in a file; the command-line name is also the "restore_mode" policy fact.
enum class RestoreMode : std::uint8_t {
  VerifyOnly,
  RestoreToStaging,
  RestoreInPlace,
};

constexpr auto enum_rows(RestoreMode) {
  using R = norvo::EnumRow<RestoreMode>;
  return std::array{
      R{RestoreMode::VerifyOnly, "", "verify-only", "VerifyOnly"},
      R{RestoreMode::RestoreToStaging, "", "restore-to-staging", "RestoreToStaging"},
      R{RestoreMode::RestoreInPlace, "", "restore-in-place", "RestoreInPlace"},
  };
}

// Where a restore request stands. Declared for the record set; no operation makes, stores or
// shows it yet.
enum class RestoreStatus : std::uint8_t {
  Requested,
  Authorized,
  Completed,
  Denied,
  Failed,
};

constexpr auto enum_rows(RestoreStatus) {
  using R = norvo::EnumRow<RestoreStatus>;
  return std::array{
      R{RestoreStatus::Requested, "", "", "Requested"},
      R{RestoreStatus::Authorized, "", "", "Authorized"},
      R{RestoreStatus::Completed, "", "", "Completed"},
      R{RestoreStatus::Denied, "", "", "Denied"},
      R{RestoreStatus::Failed, "", "", "Failed"},
  };
}

}  // namespace norvobackup
