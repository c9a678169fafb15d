// The audit event record: who did what to which thing, with what result, when, and under which
// retention class the record falls. Events are built with AuditEvent::create and written as one
// line of compact JSON; they are printed, never stored or read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvocore/audit/audit_enums.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/hash.hpp"
#include "norvocore/retention/retention.hpp"

namespace norvocore {

// Who acted.
struct AuditActor {
  AuditActorType actor_type = AuditActorType::Unknown;
  std::optional<std::string> actor_id;
  std::optional<std::vector<std::uint8_t>> display_name_encrypted;

  friend bool operator==(const AuditActor&, const AuditActor&) = default;
};

// What was acted on: a free-text kind ("backup_snapshot", "backup_job") and its identifier.
struct AuditTarget {
  std::string target_type;
  std::optional<std::string> target_id;

  friend bool operator==(const AuditTarget&, const AuditTarget&) = default;
};

// A note that one member of an event was redacted, and why.
struct RedactionMarker {
  std::string field_path;
  RedactionReason reason = RedactionReason::PersonalData;
  std::optional<PolicyId> redaction_policy_id;
  std::optional<Timestamp> applied_at;
  std::optional<IdentityId> applied_by;

  friend bool operator==(const RedactionMarker&, const RedactionMarker&) = default;
};

// One auditable action. Members are open to the caller after construction; builders in this
// system set tenant_id and workspace_id that way.
struct AuditEvent {
  AuditEventId event_id;
  std::optional<TenantId> tenant_id;
  std::optional<WorkspaceId> workspace_id;
  ProductId product_id;
  std::optional<NodeId> source_node_id;
  AuditActor actor;
  AuditTarget target;
  std::string action;
  AuditResult result;
  AuditSeverity severity;
  AuditCategory category;
  Timestamp occurred_at;
  std::optional<Timestamp> received_at;
  std::optional<std::string> correlation_id;
  std::optional<std::vector<std::uint8_t>> metadata_encrypted;
  RetentionClass retention_class;
  std::vector<RedactionMarker> redaction_markers;
  std::optional<ContentHash> previous_event_hash;

  // A new event with a fresh identifier, the severity its result implies, the retention class
  // its category implies, and every optional member absent. Reads no clock; cannot fail.
  static AuditEvent create(ProductId product_id, AuditActor actor, AuditTarget target,
                           std::string_view action, AuditResult result, AuditCategory category,
                           const Timestamp& occurred_at);

  // The event as one line of compact JSON, members in declaration order; absent members (and an
  // empty marker list) are left out. Line feeds inside texts are escaped, so the text never
  // holds a line break.
  std::string to_compact_json() const;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The severity an event with `result` is given: notice for a failure, a denial or an expiry,
// info for everything else.
AuditSeverity severity_for(AuditResult result) noexcept;

// The retention class an event of `category` falls under: security for the authentication,
// authorisation, key-management, network-exposure and security categories, privacy_sensitive
// for privacy, operational for the rest.
RetentionClass retention_class_for(AuditCategory category) noexcept;

}  // namespace norvocore
