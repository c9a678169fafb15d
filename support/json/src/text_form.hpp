// The quoted form of a text inside reading errors ("invalid type: string \"x\", …").
#pragma once

#include <string>
#include <string_view>

namespace norvo::json::internal {

// Appends `text` between double quotes in its debug form.
void append_quoted(std::string& out, std::string_view text);

}  // namespace norvo::json::internal
