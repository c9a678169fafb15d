// Snapshot verification results: the overall outcome and why it failed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "norvo/base/enum_table.hpp"
#include "norvobackup/contracts/ids.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"

namespace norvobackup {

// The overall result of verifying a snapshot. No file form.
enum class VerificationOutcome : std::uint8_t {
  Passed,
  Failed,
};

constexpr auto enum_rows(VerificationOutcome) {
  using R = norvo::EnumRow<VerificationOutcome>;
  return std::array{
      R{VerificationOutcome::Passed, "", "", "Passed"},
      R{VerificationOutcome::Failed, "", "", "Failed"},
  };
}

// Why a verification failed. ManifestContentHashMismatch and PayloadCountMismatch are declared
// for the record set; verification itself never reports them.
enum class VerificationReasonCode : std::uint8_t {
  ManifestSignatureInvalid,
  ManifestContentHashMismatch,
  ObjectMissing,
  ChunkIntegrityFailed,
  PayloadCountMismatch,
};

constexpr auto enum_rows(VerificationReasonCode) {
  using R = norvo::EnumRow<VerificationReasonCode>;
  return std::array{
      R{VerificationReasonCode::ManifestSignatureInvalid, "", "", "ManifestSignatureInvalid"},
      R{VerificationReasonCode::ManifestContentHashMismatch, "", "", "ManifestContentHashMismatch"},
      R{VerificationReasonCode::ObjectMissing, "", "", "ObjectMissing"},
      R{VerificationReasonCode::ChunkIntegrityFailed, "", "", "ChunkIntegrityFailed"},
      R{VerificationReasonCode::PayloadCountMismatch, "", "", "PayloadCountMismatch"},
  };
}

// A list of codes as reports show it: display names in list order, separated by ", " and
// enclosed in brackets, for example "[ObjectMissing, ChunkIntegrityFailed]".
inline std::string format_reason_codes(std::span<const VerificationReasonCode> codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i != 0) out += ", ";
    out += norvo::display_name(codes[i]);
  }
  out += "]";
  return out;
}

// The report of verifying one snapshot. Shown and dropped, never stored: no JSON form. Its
// reasons list is empty exactly when the outcome is Passed.
struct VerificationResult {
  VerificationResultId id;
  norvocore::BackupId manifest_id;
  VerificationOutcome outcome = VerificationOutcome::Passed;
  // Number of manifest entries whose object passed, and the sum of their recorded sizes.
  std::uint32_t chunks_checked = 0;
  std::uint64_t bytes_checked = 0;
  // Why it failed, in the order found.
  std::vector<VerificationReasonCode> reasons;
  norvocore::Timestamp checked_at;

  // A passed result with a fresh id and no reasons.
  static VerificationResult passed(norvocore::BackupId manifest_id, std::uint32_t chunks_checked,
                                   std::uint64_t bytes_checked, norvocore::Timestamp checked_at);
  // A failed result with a fresh id and `reasons` taken over unchanged.
  static VerificationResult failed(norvocore::BackupId manifest_id, std::uint32_t chunks_checked,
                                   std::uint64_t bytes_checked,
                                   std::vector<VerificationReasonCode> reasons,
                                   norvocore::Timestamp checked_at);

  friend bool operator==(const VerificationResult&, const VerificationResult&) = default;
};

}  // namespace norvobackup
