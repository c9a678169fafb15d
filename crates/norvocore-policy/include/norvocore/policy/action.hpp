// Policy action identifiers: the action a rule governs and a request asks for, written
// "<product>:<action.path>" (for example `norvobackup:restore.execute`). The product and each of
// the one to six path segments are slugs, so neither holds ':' or '.', and the text form splits
// back without ambiguity.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore::policy {

class PolicyActionId {
 public:
  // The most path segments an action may have.
  static constexpr std::size_t kMaxSegments = 6;

  // An empty placeholder, only so that records holding an action can be built and read in
  // place; every reader and constructor below replaces it with a validated id.
  PolicyActionId() = default;

  // Builds an id from a validated product and segment texts. Each text is validated as a slug in
  // order, the first refusal ending construction; the count is checked last.
  static norvo::Result<PolicyActionId, CoreError> create(
      Slug product, std::span<const std::string_view> segments);

  // The count check alone: one to six segments. Refusals are CoreError::Validation.
  static norvo::Result<void, CoreError> validate_segments(std::span<const Slug> segments);

  // Parses the canonical text. The text is split at its first ':'; the product is checked
  // first, then each '.'-separated segment in order (empty pieces included), then the count.
  // Nothing is trimmed or case-folded.
  static norvo::Result<PolicyActionId, CoreError> from_str(std::string_view text);
  static norvo::Result<PolicyActionId, CoreError> try_from(std::string text) {
    return from_str(text);
  }

  const Slug& product() const noexcept { return product_; }
  const std::vector<Slug>& segments() const noexcept { return segments_; }

  // "<product>:<seg>.<seg>…"; parsing it gives back an equal id.
  std::string canonical() const;
  std::string to_string() const { return canonical(); }

  // JSON: a string holding the canonical text; a refused text reads as the CoreError's message.
  // The text is read as a plain string first and parsed afterwards, so a refusal is placed
  // where the enclosing record ends.
  static constexpr std::string_view json_expected = "a string";
  static constexpr bool json_checked_after_read = true;
  static norvo::Result<PolicyActionId, std::string> from_json_text(std::string_view text);
  void append_json_text(std::string& out) const;

  friend bool operator==(const PolicyActionId&, const PolicyActionId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PolicyActionId& id) {
    return os << id.canonical();
  }

 private:
  PolicyActionId(Slug product, std::vector<Slug> segments)
      : product_(std::move(product)), segments_(std::move(segments)) {}

  Slug product_;
  std::vector<Slug> segments_;
};

}  // namespace norvocore::policy
