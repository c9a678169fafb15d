// The one error type of the core contracts. Every fallible operation of the core libraries
// returns it; the policy and backup libraries pass it on or wrap it by value, and the command
// line shows its text form. Each kind has exactly one message template, rendered in one place.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace norvocore {

class CoreError {
 public:
  // The eleven kinds, in declaration order.
  enum class Kind : std::uint8_t {
    InvalidIdentifier,
    UnsupportedVersion,
    Canonicalization,
    SignatureVerification,
    UnknownAlgorithm,
    EnvelopeExpired,
    EnvelopeNotYetValid,
    Encryption,
    Decryption,
    Validation,
    UnknownProduct,
  };

  // "invalid {kind} identifier: {message}". `kind` names the identifier type and must be a
  // static string (a literal such as "Slug" or "ObjectId"); it is kept as a view.
  static CoreError invalid_identifier(std::string_view kind, std::string message);
  // "unsupported contract version: ", the version found, " (supported ", the lowest, "..=" and
  // the highest supported version, then ")"; the range is inclusive at both ends.
  static CoreError unsupported_version(std::string found, std::string min, std::string max);
  // "canonical serialization failed: {text}".
  static CoreError canonicalization(std::string text);
  // "signature verification failed" — carries no detail, whatever the cause.
  static CoreError signature_verification();
  // "unknown or rejected algorithm: {name}".
  static CoreError unknown_algorithm(std::string name);
  // "envelope expired at {at}", `at` being the expiry in its RFC 3339 form.
  static CoreError envelope_expired(std::string at);
  // "envelope is not yet valid until {text}".
  static CoreError envelope_not_yet_valid(std::string text);
  // "encryption failed" — no detail.
  static CoreError encryption();
  // "decryption failed" — no detail: a wrong key and tampering are not told apart.
  static CoreError decryption();
  // "validation failed: {text}".
  static CoreError validation(std::string text);
  // "unknown product: {text}".
  static CoreError unknown_product(std::string text);

  Kind kind() const noexcept { return kind_; }

  // The identifier type named by an InvalidIdentifier error (empty for the other kinds).
  std::string_view identifier_kind() const noexcept { return identifier_kind_; }
  // The main payload text: the message of InvalidIdentifier, `found` of UnsupportedVersion,
  // the text of every other kind that carries one (empty for kinds without payload).
  const std::string& text() const noexcept { return text_; }

  // The template with its payload filled in, and nothing else.
  std::string message() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
  // Writes message(); lets test frameworks print the error.
  friend std::ostream& operator<<(std::ostream& os, const CoreError& e) {
    return os << e.message();
  }

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string_view identifier_kind_;
  std::string text_;
  std::string min_;
  std::string max_;
};

}  // namespace norvocore
