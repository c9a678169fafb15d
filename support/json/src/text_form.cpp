#include "text_form.hpp"

#include <cstdint>

#if defined(NORVO_JSON_HAVE_TEXT)
#include "norvo/text/debug_str.hpp"
#endif

namespace norvo::json::internal {

void append_quoted(std::string& out, std::string_view text) {
#if defined(NORVO_JSON_HAVE_TEXT)
  norvo::text::append_debug_str(out, text);
#else
  // Without the text library only ASCII is escaped; other characters are written as they are.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
#endif
}

}  // namespace norvo::json::internal
