// Object references: what names one stored encrypted object and carries what is needed to place
// and check it (owner, kind, content hash and size of the stored ciphertext). Plain values with
// no operations beyond their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "norvo/json/codec.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/hash.hpp"
#include "norvocore/object/object_kind.hpp"

namespace norvocore {

// A reference to one stored encrypted object. Nothing ties one member's value to another's: the
// reference holds what it is given. Absent optional members are left out of every JSON form,
// so a reference without them has eight members.
struct ObjectReference {
  ObjectId object_id;
  TenantId tenant_id;
  WorkspaceId workspace_id;
  ProductId product_id;
  ObjectKind object_kind = ObjectKind::BackupObject;
  ContentHash content_hash;
  std::uint64_t ciphertext_size = 0;
  std::optional<std::string> storage_backend_hint;
  std::optional<ContentHash> manifest_hash;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;

  static constexpr std::string_view json_name = "ObjectReference";
  static constexpr auto json_fields() {
    return std::tuple{
        norvo::json::field("object_id", &ObjectReference::object_id),
        norvo::json::field("tenant_id", &ObjectReference::tenant_id),
        norvo::json::field("workspace_id", &ObjectReference::workspace_id),
        norvo::json::field("product_id", &ObjectReference::product_id),
        norvo::json::field("object_kind", &ObjectReference::object_kind),
        norvo::json::field("content_hash", &ObjectReference::content_hash),
        norvo::json::field("ciphertext_size", &ObjectReference::ciphertext_size),
        norvo::json::optional_field("storage_backend_hint", &ObjectReference::storage_backend_hint),
        norvo::json::optional_field("manifest_hash", &ObjectReference::manifest_hash),
        norvo::json::field("created_at", &ObjectReference::created_at),
        norvo::json::optional_field("expires_at", &ObjectReference::expires_at),
    };
  }

  friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
};

}  // namespace norvocore
