/*
 * Appends a text's quoted form by delegating entirely to the debug-string appender.
 */
#include "text_form.hpp"

#include "norvo/text/debug_str.hpp"

namespace norvo::json::internal {

void append_quoted(std::string& out, std::string_view text) {
  norvo::text::append_debug_str(out, text);
}

}  // namespace norvo::json::internal
