#include "norvocore/contracts/ids.hpp"

#include <optional>
#include <string>
#include <utility>

#include "norvo/text/utf8.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvocore {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(unsigned char c) noexcept { return hex_value(c) >= 0; }

// Decodes 32 hex digits at the given positions of `s`.
std::optional<Uuid::Bytes> decode(std::string_view s, bool hyphenated) {
  Uuid::Bytes out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < Uuid::kBytes; ++i) {
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(static_cast<unsigned char>(s[pos]));
    const int lo = hex_value(static_cast<unsigned char>(s[pos + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

// Explains why `input` is not a UUID, in the words of the parser's diagnosis: the first
// offending character, then the length of a simple form, the number of groups, and the first
// group of the wrong length.
std::string diagnose(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }

  // Check the whole input is UTF-8 first, as the characters are reported by code point.
  if (!norvo::text::is_valid_utf8(input)) return "non-UTF8 input";

  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    const auto [code_point, len] = norvo::text::decode_utf8(body, i);
    const char32_t cp = *code_point;
    if (len > 1 || (cp != '-' && !is_hex(static_cast<unsigned char>(cp)))) {
      return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
             std::to_string(i + offset + 1);
    }
    if (cp == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    }
    i += len;
  }

  if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    if (bounds[g] != kStarts[g + 1] - 1) {
      // A hyphen before the start of its group cannot occur: groups are located by the
      // hyphens themselves, so bounds[g] >= kStarts[g] whenever the earlier groups fit.
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kLengths[g]) + ", found " + std::to_string(bounds[g] - kStarts[g]);
    }
  }
  // The last group is too long or too short; its length is measured on the whole input, as
  // the parser does.
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(static_cast<long long>(input.size()) - 24);
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b;
  fill_random_or_exit(b, kUuidRandomFailure);
  return v4_from(b);
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::optional<Bytes> parsed;
  if (text.size() == 32) {
    parsed = decode(text, false);
  } else if (text.size() == 36) {
    parsed = decode(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    parsed = decode(text.substr(1, 36), true);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    parsed = decode(text.substr(9), true);
  }
  if (!parsed) return norvo::fail(diagnose(text));
  return Uuid(*parsed);
}

void Uuid::append_to(std::string& out) const {
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes_[i] >> 4];
    out += kHexDigits[bytes_[i] & 0x0F];
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

Result<void, CoreError> Slug::validate(std::string_view text) {
  auto refuse = [](std::string message) {
    return norvo::fail(CoreError::invalid_identifier("Slug", std::move(message)));
  };
  if (text.empty()) return refuse("must not be empty");
  if (text.size() > kMaxBytes) {
    return refuse("must be at most " + std::to_string(kMaxBytes) + " bytes, got " +
                  std::to_string(text.size()));
  }
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return refuse("may contain only lowercase ASCII letters, digits and hyphens");
    }
  }
  if (text.front() == '-' || text.back() == '-')
    return refuse("must not start or end with a hyphen");
  if (text.find("--") != std::string_view::npos)
    return refuse("must not contain consecutive hyphens");
  return {};
}

Result<Slug, CoreError> Slug::try_from(std::string text) {
  NORVO_TRY(validate(text));
  return Slug(std::move(text));
}

Result<Slug, std::string> Slug::from_json_text(std::string_view text) {
  auto slug = from(text);
  if (!slug) return norvo::fail(slug.error().message());
  return std::move(*slug);
}

}  // namespace norvocore
