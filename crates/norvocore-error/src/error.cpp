/*
 * Builds CoreError values through static factories and renders them in one place. Each factory
 * passes its kind and main payload to the private constructor, which stores the payload in text_.
 * invalid_identifier also keeps the identifier-type view, and unsupported_version keeps the min
 * and max bounds. message() switches on the kind and fills that kind's template; kinds without a
 * payload ignore text_.
 */
#include "norvocore/error/error.hpp"

#include <utility>

namespace norvocore {

CoreError CoreError::invalid_identifier(std::string_view kind, std::string message) {
  CoreError e(Kind::InvalidIdentifier, std::move(message));
  // Only the view is stored, so the string it points at must outlive the error. The defaulted
  // equality compares its characters.
  e.identifier_kind_ = kind;
  return e;
}

CoreError CoreError::unsupported_version(std::string found, std::string min, std::string max) {
  CoreError e(Kind::UnsupportedVersion, std::move(found));
  // Only this factory sets min_ and max_. Every other kind leaves them empty, so equality between
  // those kinds is unaffected.
  e.min_ = std::move(min);
  e.max_ = std::move(max);
  return e;
}

CoreError CoreError::canonicalization(std::string text) {
  return CoreError(Kind::Canonicalization, std::move(text));
}
// The empty braces build an empty text_, so two payload-free errors of the same kind always
// compare equal.
CoreError CoreError::signature_verification() { return CoreError(Kind::SignatureVerification, {}); }
CoreError CoreError::unknown_algorithm(std::string name) {
  return CoreError(Kind::UnknownAlgorithm, std::move(name));
}
CoreError CoreError::envelope_expired(std::string at) {
  return CoreError(Kind::EnvelopeExpired, std::move(at));
}
CoreError CoreError::envelope_not_yet_valid(std::string text) {
  return CoreError(Kind::EnvelopeNotYetValid, std::move(text));
}
CoreError CoreError::encryption() { return CoreError(Kind::Encryption, {}); }
CoreError CoreError::decryption() { return CoreError(Kind::Decryption, {}); }
CoreError CoreError::validation(std::string text) {
  return CoreError(Kind::Validation, std::move(text));
}
CoreError CoreError::unknown_product(std::string text) {
  return CoreError(Kind::UnknownProduct, std::move(text));
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::InvalidIdentifier:
      return "invalid " + std::string(identifier_kind_) + " identifier: " + text_;
    case Kind::UnsupportedVersion:
      // For example, unsupported_version("2", "1", "1") renders "unsupported contract version: 2
      // (supported 1..=1)".
      return "unsupported contract version: " + text_ + " (supported " + min_ + "..=" + max_ + ")";
    case Kind::Canonicalization:
      return "canonical serialization failed: " + text_;
    case Kind::SignatureVerification:
      return "signature verification failed";
    case Kind::UnknownAlgorithm:
      return "unknown or rejected algorithm: " + text_;
    case Kind::EnvelopeExpired:
      return "envelope expired at " + text_;
    case Kind::EnvelopeNotYetValid:
      return "envelope is not yet valid until " + text_;
    case Kind::Encryption:
      return "encryption failed";
    case Kind::Decryption:
      return "decryption failed";
    case Kind::Validation:
      return "validation failed: " + text_;
    case Kind::UnknownProduct:
      return "unknown product: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators; the message is then empty.
  return {};
}

}  // namespace norvocore
