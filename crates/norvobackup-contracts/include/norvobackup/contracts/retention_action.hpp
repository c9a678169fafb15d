// Retention verdicts: what retention evaluation decided for one snapshot.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvobackup {

// Applying retention deletes a snapshot only on Expired. No file form.
enum class RetentionActionKind : std::uint8_t {
  Retained,
  Expired,
  BlockedByLegalHold,
  AlreadyDeleted,
};

constexpr auto enum_rows(RetentionActionKind) {
  using R = norvo::EnumRow<RetentionActionKind>;
  return std::array{
      R{RetentionActionKind::Retained, "", "", "Retained"},
      R{RetentionActionKind::Expired, "", "", "Expired"},
      R{RetentionActionKind::BlockedByLegalHold, "", "", "BlockedByLegalHold"},
      R{RetentionActionKind::AlreadyDeleted, "", "", "AlreadyDeleted"},
  };
}

}  // namespace norvobackup
