// Identifiers and slugs.
//
// Identifiers: each identifier type wraps one 128-bit UUID, is minted as a random version-4
// UUID, written as 36 lower-case hyphenated characters, and read from the hyphenated, simple,
// braced and URN forms. Identifiers compare and order by their 16 bytes (byte 0 most
// significant), which is also the order of their text. Other crates declare their own
// identifier types the same way, with NORVOCORE_DEFINE_ID / NORVOCORE_DEFINE_TEXT_ID.
//
// Slugs: validated lower-case names of 1 to 64 bytes ('a'-'z', '0'-'9', '-'; no hyphen at
// either end, no two in a row). A Slug only comes into being through validation.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "norvo/base/result.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

using norvo::Result;

// A 128-bit UUID, its 16 bytes in the order of its text form.
class Uuid {
 public:
  static constexpr std::size_t kBytes = 16;
  using Bytes = std::array<std::uint8_t, kBytes>;

  // The nil UUID.
  constexpr Uuid() noexcept : bytes_{} {}
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A fresh random version-4 UUID (122 bits from the operating system, version nibble 4,
  // variant bits 10). If the random source fails the process ends with
  // "could not retrieve random bytes for uuid: {}".
  static Uuid new_v4();

  // The version-4 UUID made of 16 random bytes drawn by the caller: the same bytes with the
  // version nibble set to 4 and the variant bits to 10, as new_v4 makes its own.
  static constexpr Uuid v4_from(std::span<const std::uint8_t, kBytes> random) noexcept {
    Bytes b{};
    for (std::size_t i = 0; i < kBytes; ++i) b[i] = random[i];
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
  }

  // Parses the simple (32 digits), hyphenated (36), braced (38) and URN ("urn:uuid:", 45)
  // forms, digits of either case. On failure returns the description of the fault:
  // "invalid character: found `{}` at {}", "invalid group count: expected 5, found {}",
  // "invalid group length in group {}: expected {}, found {}" or "invalid length: found {}".
  static Result<Uuid, std::string> parse(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;
  void append_to(std::string& out) const;

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

namespace internal {
struct UuidIdTag {};
}  // namespace internal

// Shared behaviour of every identifier type. `Derived` names itself through a static
// `kTypeName` (for example "ObjectId"). Declare identifier types with the macros below.
template <class Derived>
class UuidId : public internal::UuidIdTag {
 public:
  // Expected-type text the JSON reader shows for a value that is not a string.
  static constexpr std::string_view json_expected = "a formatted UUID string";

  // The nil identifier; exists so records can be built and read in place.
  constexpr UuidId() noexcept = default;
  constexpr explicit UuidId(const Uuid& uuid) noexcept : uuid_(uuid) {}

  // A fresh random (version-4) identifier.
  static Derived create() { return Derived(Uuid::new_v4()); }

  const Uuid& uuid() const noexcept { return uuid_; }
  const Uuid::Bytes& bytes() const noexcept { return uuid_.bytes(); }

  // The 36-character lower-case hyphenated form.
  std::string to_string() const { return uuid_.to_string(); }

  // JSON: a string holding the text form; a refused text reads as
  // "UUID parsing failed: {description}".
  static Result<Derived, std::string> from_json_text(std::string_view text) {
    auto parsed = Uuid::parse(text);
    if (!parsed) return norvo::fail("UUID parsing failed: " + parsed.error());
    return Derived(*parsed);
  }
  void append_json_text(std::string& out) const { uuid_.append_to(out); }

  friend constexpr bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.uuid_ == b.uuid_;
  }
  friend constexpr auto operator<=>(const Derived& a, const Derived& b) noexcept {
    return a.uuid_ <=> b.uuid_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Derived& id) {
    return os << id.to_string();
  }

 protected:
  // The command-line parse given to a few identifier types: the UUID parse, a refusal being
  // CoreError::InvalidIdentifier with the type's name and the fault's description.
  static Result<Derived, CoreError> parse_text(std::string_view text) {
    auto parsed = Uuid::parse(text);
    if (!parsed) {
      return norvo::fail(
          CoreError::invalid_identifier(Derived::kTypeName, std::move(parsed).error()));
    }
    return Derived(*parsed);
  }

 private:
  Uuid uuid_;
};

template <class T>
concept Identifier = std::derived_from<T, internal::UuidIdTag>;

}  // namespace norvocore

// Declares an identifier type `Name` in the current namespace.
#define NORVOCORE_DEFINE_ID(Name)                          \
  class Name : public ::norvocore::UuidId<Name> {          \
   public:                                                 \
    static constexpr ::std::string_view kTypeName = #Name; \
    using ::norvocore::UuidId<Name>::UuidId;               \
  }

// Declares an identifier type `Name` that also parses from free (command-line) text with
// `Name::from_str`, refusing with CoreError::InvalidIdentifier naming `Name`.
#define NORVOCORE_DEFINE_TEXT_ID(Name)                                                    \
  class Name : public ::norvocore::UuidId<Name> {                                         \
   public:                                                                                \
    static constexpr ::std::string_view kTypeName = #Name;                                \
    using ::norvocore::UuidId<Name>::UuidId;                                              \
    static ::norvo::Result<Name, ::norvocore::CoreError> from_str(::std::string_view t) { \
      return parse_text(t);                                                               \
    }                                                                                     \
  }

template <norvocore::Identifier T>
struct std::hash<T> {
  std::size_t operator()(const T& id) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};

namespace norvocore {

NORVOCORE_DEFINE_ID(AuditEventId);
NORVOCORE_DEFINE_TEXT_ID(BackupId);
NORVOCORE_DEFINE_ID(CapabilityId);
NORVOCORE_DEFINE_ID(ConfigId);
NORVOCORE_DEFINE_ID(DecisionId);
NORVOCORE_DEFINE_ID(DeviceId);
NORVOCORE_DEFINE_ID(EnvelopeId);
NORVOCORE_DEFINE_ID(IdentityId);
NORVOCORE_DEFINE_ID(KeyId);
NORVOCORE_DEFINE_ID(NodeId);
NORVOCORE_DEFINE_TEXT_ID(ObjectId);
NORVOCORE_DEFINE_ID(PolicyId);
NORVOCORE_DEFINE_ID(Pseudonym);
NORVOCORE_DEFINE_ID(SyncId);
NORVOCORE_DEFINE_ID(TenantId);
NORVOCORE_DEFINE_ID(WorkspaceId);

// Validated slug text.
class Slug {
 public:
  static constexpr std::size_t kMaxBytes = 64;

  // An empty placeholder, only so that records holding a slug can be built and read in place;
  // every reader and every constructor above replaces it with validated text.
  Slug() = default;

  // Checks the slug rules in order and reports the first one broken, as
  // CoreError::InvalidIdentifier with kind "Slug".
  static Result<void, CoreError> validate(std::string_view text);

  // Takes the text over and keeps it unchanged when it passes validation.
  static Result<Slug, CoreError> try_from(std::string text);
  // Copies borrowed text, then proceeds as try_from.
  static Result<Slug, CoreError> from(std::string_view text) { return try_from(std::string(text)); }

  const std::string& as_str() const noexcept { return text_; }
  const std::string& to_string() const noexcept { return text_; }

  // JSON: a string holding the slug, read as a string first and validated afterwards; a
  // refused text reads as the CoreError's message.
  static constexpr std::string_view json_expected = "a string";
  static constexpr bool json_checked_after_read = true;
  static Result<Slug, std::string> from_json_text(std::string_view text);
  void append_json_text(std::string& out) const { out += text_; }

  friend bool operator==(const Slug&, const Slug&) = default;
  friend auto operator<=>(const Slug&, const Slug&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Slug& s) { return os << s.text_; }

 private:
  explicit Slug(std::string text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

// Shared behaviour of the slug newtypes: each wraps exactly one Slug and adds nothing.
template <class Derived>
class SlugNewtype {
 public:
  // An empty placeholder (see Slug's default constructor).
  SlugNewtype() = default;
  explicit SlugNewtype(Slug slug) noexcept : slug_(std::move(slug)) {}

  static Result<Derived, CoreError> try_from(std::string text) {
    auto slug = Slug::try_from(std::move(text));
    if (!slug) return norvo::fail(std::move(slug).error());
    return Derived(std::move(*slug));
  }
  static Result<Derived, CoreError> from(std::string_view text) {
    return try_from(std::string(text));
  }

  const Slug& slug() const noexcept { return slug_; }
  const std::string& as_str() const noexcept { return slug_.as_str(); }
  // The text form is exactly the slug text, unquoted.
  const std::string& to_string() const noexcept { return slug_.as_str(); }

  static constexpr std::string_view json_expected = "a string";
  static constexpr bool json_checked_after_read = true;
  static Result<Derived, std::string> from_json_text(std::string_view text) {
    auto slug = Slug::from_json_text(text);
    if (!slug) return norvo::fail(std::move(slug).error());
    return Derived(std::move(*slug));
  }
  void append_json_text(std::string& out) const { slug_.append_json_text(out); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.slug_ == b.slug_; }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.slug_ <=> b.slug_; }
  friend std::ostream& operator<<(std::ostream& os, const Derived& s) { return os << s.as_str(); }

 private:
  Slug slug_;
};

// The product a record belongs to; the control plane always uses `norvobackup`.
class ProductId : public SlugNewtype<ProductId> {
 public:
  using SlugNewtype::SlugNewtype;
};
class RegionId : public SlugNewtype<RegionId> {
 public:
  using SlugNewtype::SlugNewtype;
};
class ServiceId : public SlugNewtype<ServiceId> {
 public:
  using SlugNewtype::SlugNewtype;
};

}  // namespace norvocore
