/*
 * Builds policy action ids of the form "product:segment.segment" and writes them back. Both
 * constructors turn each piece into a Slug first and then share the segment-count check in
 * validate_segments: create takes the pieces already split, and from_str splits one text.
 * canonical and append_json_text write the same joined form. from_json_text wraps from_str for the
 * JSON reader, turning its error into plain message text.
 */
#include "norvocore/policy/action.hpp"

#include <fmt/format.h>

#include "norvo/text/debug_str.hpp"

namespace norvocore::policy {

// Fails on the first piece that is not a slug, before the count is checked.
norvo::Result<PolicyActionId, CoreError> PolicyActionId::create(
    Slug product, std::span<const std::string_view> segments) {
  std::vector<Slug> slugs;
  slugs.reserve(segments.size());
  for (std::string_view text : segments) {
    NORVO_ASSIGN_OR_RETURN(Slug slug, Slug::from(text));
    slugs.push_back(std::move(slug));
  }
  NORVO_TRY(validate_segments(slugs));
  return PolicyActionId(std::move(product), std::move(slugs));
}

// Refuses zero segments and more than kMaxSegments. Both constructors call it, so the limits hold
// however the id was made.
norvo::Result<void, CoreError> PolicyActionId::validate_segments(std::span<const Slug> segments) {
  if (segments.empty()) {
    return norvo::fail(
        CoreError::validation("policy action id must have at least one path segment"));
  }
  if (segments.size() > kMaxSegments) {
    return norvo::fail(CoreError::validation(
        fmt::format("policy action id must have at most {} path segments, got {}", kMaxSegments,
                    segments.size())));
  }
  return {};
}

norvo::Result<PolicyActionId, CoreError> PolicyActionId::from_str(std::string_view text) {
  // Only the first ':' separates the product from the path. Any later ':' stays in the path text
  // and is left to the slug check.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return norvo::fail(CoreError::validation(fmt::format(
        "policy action id {} must be \"<product>:<action.path>\"", norvo::text::debug_str(text))));
  }
  NORVO_ASSIGN_OR_RETURN(Slug product, Slug::from(text.substr(0, colon)));

  // Every '.' splits, so an empty path, a leading, trailing or doubled '.' each give an empty
  // piece, which the slug check then refuses.
  std::vector<Slug> segments;
  std::string_view rest = text.substr(colon + 1);
  while (true) {
    const std::size_t dot = rest.find('.');
    // With no dot, substr(0, npos) takes the whole rest, so the last piece is still read before
    // the loop stops. For example, "p:a.b" gives the segments a and b.
    NORVO_ASSIGN_OR_RETURN(Slug segment, Slug::from(rest.substr(0, dot)));
    segments.push_back(std::move(segment));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  NORVO_TRY(validate_segments(segments));
  return PolicyActionId(std::move(product), std::move(segments));
}

std::string PolicyActionId::canonical() const {
  std::string out;
  append_json_text(out);
  return out;
}

void PolicyActionId::append_json_text(std::string& out) const {
  out += product_.as_str();
  out += ':';
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (i != 0) out += '.';
    out += segments_[i].as_str();
  }
}

norvo::Result<PolicyActionId, std::string> PolicyActionId::from_json_text(std::string_view text) {
  auto id = from_str(text);
  if (!id) return norvo::fail(id.error().message());
  return std::move(*id);
}

}  // namespace norvocore::policy
