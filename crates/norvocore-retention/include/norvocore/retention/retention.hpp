// Retention classes: under which regime a job's backups, a manifest, a snapshot or an audit event
// are retained. What a class means in days is decided by retention evaluation in the engine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "norvo/base/enum_table.hpp"

namespace norvocore {

// The eight retention classes, in the order in which every list of their names is given. The
// snake-case file name is also the name shown in reports, messages and policy facts; only the
// command line spells them in kebab case.
enum class RetentionClass : std::uint8_t {
  Ephemeral,
  Operational,
  Security,
  Compliance,
  PrivacySensitive,
  Debug,
  UserControlled,
  LegalHold,
};

constexpr auto enum_rows(RetentionClass) {
  using R = norvo::EnumRow<RetentionClass>;
  return std::array{
      R{RetentionClass::Ephemeral, "ephemeral", "ephemeral", "ephemeral"},
      R{RetentionClass::Operational, "operational", "operational", "operational"},
      R{RetentionClass::Security, "security", "security", "security"},
      R{RetentionClass::Compliance, "compliance", "compliance", "compliance"},
      R{RetentionClass::PrivacySensitive, "privacy_sensitive", "privacy-sensitive",
        "privacy_sensitive"},
      R{RetentionClass::Debug, "debug", "debug", "debug"},
      R{RetentionClass::UserControlled, "user_controlled", "user-controlled", "user_controlled"},
      R{RetentionClass::LegalHold, "legal_hold", "legal-hold", "legal_hold"},
  };
}

// The class's display text (its snake-case name).
constexpr std::string_view to_string(RetentionClass c) { return norvo::display_name(c); }

}  // namespace norvocore
