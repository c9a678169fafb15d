// The enumerations of the audit event record. Each value has one name, written into the compact
// audit line.
#pragma once

#include <array>
#include <cstdint>

#include "norvo/base/enum_table.hpp"

namespace norvocore {

// Who performed an audited action.
enum class AuditActorType : std::uint8_t {
  User,
  Administrator,
  Device,
  Service,
  Product,
  FederationPeer,
  System,
  // Unknown is the actor_type an AuditActor holds when none is given.
  Unknown,
};

// Each enum_rows overload lists one row per enumerator, in declaration order. The second column is
// the name norvo::file_name returns and put_enum writes into the audit line, so changing a string
// here changes the written output. The two trailing columns are empty in every row.
constexpr auto enum_rows(AuditActorType) {
  using R = norvo::EnumRow<AuditActorType>;
  return std::array{
      R{AuditActorType::User, "user", "", ""},
      R{AuditActorType::Administrator, "administrator", "", ""},
      R{AuditActorType::Device, "device", "", ""},
      R{AuditActorType::Service, "service", "", ""},
      R{AuditActorType::Product, "product", "", ""},
      R{AuditActorType::FederationPeer, "federation_peer", "", ""},
      R{AuditActorType::System, "system", "", ""},
      R{AuditActorType::Unknown, "unknown", "", ""},
  };
}

// How an audited action ended.
enum class AuditResult : std::uint8_t {
  Success,
  Failure,
  // Denied, like Failure and Expired, gives an event notice severity; Cancelled and Partial stay
  // at info.
  Denied,
  Cancelled,
  Expired,
  Partial,
  // An Unknown result is treated as info, the same as Success.
  Unknown,
};

constexpr auto enum_rows(AuditResult) {
  using R = norvo::EnumRow<AuditResult>;
  return std::array{
      R{AuditResult::Success, "success", "", ""}, R{AuditResult::Failure, "failure", "", ""},
      R{AuditResult::Denied, "denied", "", ""},   R{AuditResult::Cancelled, "cancelled", "", ""},
      R{AuditResult::Expired, "expired", "", ""}, R{AuditResult::Partial, "partial", "", ""},
      R{AuditResult::Unknown, "unknown", "", ""},
  };
}

// How severe an audited event is; derived from its result when the event is built.
enum class AuditSeverity : std::uint8_t {
  Info,
  Notice,
  // severity_for only ever yields Info or Notice. Warning, Error and Critical appear on an event
  // only when a caller assigns severity after create.
  Warning,
  Error,
  Critical,
};

constexpr auto enum_rows(AuditSeverity) {
  using R = norvo::EnumRow<AuditSeverity>;
  return std::array{
      R{AuditSeverity::Info, "info", "", ""},         R{AuditSeverity::Notice, "notice", "", ""},
      R{AuditSeverity::Warning, "warning", "", ""},   R{AuditSeverity::Error, "error", "", ""},
      R{AuditSeverity::Critical, "critical", "", ""},
  };
}

// The area an audited action belongs to; decides the event's retention class.
enum class AuditCategory : std::uint8_t {
  Authentication,
  Authorization,
  Configuration,
  // KeyManagement joins Authentication, Authorization, NetworkExposure and Security in the
  // security retention class.
  KeyManagement,
  DeviceManagement,
  DataAccess,
  ServiceLifecycle,
  NetworkExposure,
  Backup,
  Restore,
  Federation,
  Policy,
  Security,
  // Privacy is the only category mapped to the privacy_sensitive retention class.
  Privacy,
  System,
};

// The retention test walks this table through norvo::enum_table, so a category given a row here is
// checked against its expected class.
constexpr auto enum_rows(AuditCategory) {
  using R = norvo::EnumRow<AuditCategory>;
  return std::array{
      R{AuditCategory::Authentication, "authentication", "", ""},
      R{AuditCategory::Authorization, "authorization", "", ""},
      R{AuditCategory::Configuration, "configuration", "", ""},
      R{AuditCategory::KeyManagement, "key_management", "", ""},
      R{AuditCategory::DeviceManagement, "device_management", "", ""},
      R{AuditCategory::DataAccess, "data_access", "", ""},
      R{AuditCategory::ServiceLifecycle, "service_lifecycle", "", ""},
      R{AuditCategory::NetworkExposure, "network_exposure", "", ""},
      R{AuditCategory::Backup, "backup", "", ""},
      R{AuditCategory::Restore, "restore", "", ""},
      R{AuditCategory::Federation, "federation", "", ""},
      R{AuditCategory::Policy, "policy", "", ""},
      R{AuditCategory::Security, "security", "", ""},
      R{AuditCategory::Privacy, "privacy", "", ""},
      R{AuditCategory::System, "system", "", ""},
  };
}

// Why a member of an audit event was redacted.
enum class RedactionReason : std::uint8_t {
  // PersonalData is the reason a RedactionMarker holds when none is given.
  PersonalData,
  Secret,
  Location,
  UserContent,
  PolicyRequired,
  SubjectRequest,
  AudienceRestricted,
  Oversized,
};

constexpr auto enum_rows(RedactionReason) {
  using R = norvo::EnumRow<RedactionReason>;
  return std::array{
      R{RedactionReason::PersonalData, "personal_data", "", ""},
      R{RedactionReason::Secret, "secret", "", ""},
      R{RedactionReason::Location, "location", "", ""},
      R{RedactionReason::UserContent, "user_content", "", ""},
      R{RedactionReason::PolicyRequired, "policy_required", "", ""},
      R{RedactionReason::SubjectRequest, "subject_request", "", ""},
      R{RedactionReason::AudienceRestricted, "audience_restricted", "", ""},
      R{RedactionReason::Oversized, "oversized", "", ""},
  };
}

}  // namespace norvocore
