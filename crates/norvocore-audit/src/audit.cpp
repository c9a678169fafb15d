/*
 * Derives an event's severity and retention class from its result and category, builds events with
 * both already filled in, and writes an event as one compact JSON object. create calls
 * severity_for and retention_class_for, so every fresh event starts with matching values.
 * to_compact_json passes each member, in declaration order, through small helpers that skip absent
 * optionals. The order of its calls is therefore the order of keys in the output line.
 */
#include "norvocore/audit/audit.hpp"

#include <utility>

#include "norvo/json/writer.hpp"

namespace norvocore {

// Cases are grouped by severity with no default, so a compiler that checks switch coverage can
// flag a new AuditResult left unmapped.
AuditSeverity severity_for(AuditResult result) noexcept {
  switch (result) {
    case AuditResult::Failure:
    case AuditResult::Denied:
    case AuditResult::Expired:
      return AuditSeverity::Notice;
    case AuditResult::Success:
    case AuditResult::Cancelled:
    case AuditResult::Partial:
    case AuditResult::Unknown:
      return AuditSeverity::Info;
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray integer; it
  // falls back to info.
  return AuditSeverity::Info;
}

RetentionClass retention_class_for(AuditCategory category) noexcept {
  switch (category) {
    case AuditCategory::Authentication:
    case AuditCategory::Authorization:
    case AuditCategory::KeyManagement:
    case AuditCategory::NetworkExposure:
    case AuditCategory::Security:
      return RetentionClass::Security;
    case AuditCategory::Privacy:
      return RetentionClass::PrivacySensitive;
    case AuditCategory::Configuration:
    case AuditCategory::DeviceManagement:
    case AuditCategory::DataAccess:
    case AuditCategory::ServiceLifecycle:
    case AuditCategory::Backup:
    case AuditCategory::Restore:
    case AuditCategory::Federation:
    case AuditCategory::Policy:
    case AuditCategory::System:
      return RetentionClass::Operational;
  }
  // Same fallback as severity_for: a value outside the enumerators is treated as operational.
  return RetentionClass::Operational;
}

// Arguments taken by value are moved in. action is copied into an owned string because the view
// may not outlive the call. The initialisers follow member order, as designated initialisers
// require.
AuditEvent AuditEvent::create(ProductId product_id, AuditActor actor, AuditTarget target,
                              std::string_view action, AuditResult result, AuditCategory category,
                              const Timestamp& occurred_at) {
  return AuditEvent{
      .event_id = AuditEventId::create(),
      .tenant_id = std::nullopt,
      .workspace_id = std::nullopt,
      .product_id = std::move(product_id),
      .source_node_id = std::nullopt,
      .actor = std::move(actor),
      .target = std::move(target),
      .action = std::string(action),
      .result = result,
      .severity = severity_for(result),
      .category = category,
      .occurred_at = occurred_at,
      .received_at = std::nullopt,
      .correlation_id = std::nullopt,
      .metadata_encrypted = std::nullopt,
      .retention_class = retention_class_for(category),
      .redaction_markers = {},
      .previous_event_hash = std::nullopt,
  };
}

namespace {

using norvo::json::Writer;

void put_text(Writer& w, std::string_view name, std::string_view text) {
  w.key(name);
  w.write_string(text);
}

template <class T>
void put_optional_text(Writer& w, std::string_view name, const std::optional<T>& value) {
  // An absent value writes neither key nor value. A present one goes through its type's to_string,
  // which is how identifiers, timestamps and hashes become text.
  if (value) put_text(w, name, value->to_string());
}

void put_optional_string(Writer& w, std::string_view name,
                         const std::optional<std::string>& value) {
  if (value) put_text(w, name, *value);
}

void put_optional_bytes(Writer& w, std::string_view name,
                        const std::optional<std::vector<std::uint8_t>>& value) {
  // Presence, not size, decides: an empty vector still writes its key with an empty array, as the
  // tests expect.
  if (!value) return;
  w.key(name);
  w.write_bytes(*value);
}

template <norvo::TabledEnum E>
void put_enum(Writer& w, std::string_view name, E value) {
  // The written text is the enum's name column from its enum_rows table.
  put_text(w, name, norvo::file_name(value));
}

void put_actor(Writer& w, const AuditActor& actor) {
  w.begin_object();
  put_enum(w, "actor_type", actor.actor_type);
  put_optional_string(w, "actor_id", actor.actor_id);
  put_optional_bytes(w, "display_name_encrypted", actor.display_name_encrypted);
  w.end_object();
}

void put_target(Writer& w, const AuditTarget& target) {
  w.begin_object();
  put_text(w, "target_type", target.target_type);
  put_optional_string(w, "target_id", target.target_id);
  w.end_object();
}

void put_marker(Writer& w, const RedactionMarker& marker) {
  w.begin_object();
  put_text(w, "field_path", marker.field_path);
  put_enum(w, "reason", marker.reason);
  put_optional_text(w, "redaction_policy_id", marker.redaction_policy_id);
  put_optional_text(w, "applied_at", marker.applied_at);
  put_optional_text(w, "applied_by", marker.applied_by);
  w.end_object();
}

}  // namespace

std::string AuditEvent::to_compact_json() const {
  std::string out;
  Writer w(out, norvo::json::Style::Compact);
  w.begin_object();
  put_text(w, "event_id", event_id.to_string());
  put_optional_text(w, "tenant_id", tenant_id);
  put_optional_text(w, "workspace_id", workspace_id);
  put_text(w, "product_id", product_id.as_str());
  put_optional_text(w, "source_node_id", source_node_id);
  w.key("actor");
  put_actor(w, actor);
  w.key("target");
  put_target(w, target);
  put_text(w, "action", action);
  put_enum(w, "result", result);
  put_enum(w, "severity", severity);
  put_enum(w, "category", category);
  // The required timestamp goes through to_rfc3339, while received_at goes through to_string; the
  // tests expect both in the same form.
  put_text(w, "occurred_at", occurred_at.to_rfc3339());
  put_optional_text(w, "received_at", received_at);
  put_optional_string(w, "correlation_id", correlation_id);
  put_optional_bytes(w, "metadata_encrypted", metadata_encrypted);
  put_enum(w, "retention_class", retention_class);
  // An empty marker list is left out entirely, so a fresh event has no redaction_markers key.
  if (!redaction_markers.empty()) {
    w.key("redaction_markers");
    w.begin_array();
    for (const auto& marker : redaction_markers) {
      // Each marker is opened as an array element before its object is written.
      w.begin_element();
      put_marker(w, marker);
    }
    w.end_array();
  }
  put_optional_text(w, "previous_event_hash", previous_event_hash);
  w.end_object();
  return out;
}

}  // namespace norvocore
