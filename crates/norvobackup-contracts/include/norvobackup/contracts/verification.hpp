// Snapshot verification results: the overall outcome and why it failed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "norvo/base/enum_table.hpp"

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
      R{VerificationReasonCode::ManifestContentHashMismatch, "", "",
        "ManifestContentHashMismatch"},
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

}  // namespace norvobackup
