// Message texts that several handlers share, and the small conversions every handler needs:
// the display form of a path, the product id, and the parse of a record id typed on the command
// line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "norvo/base/result.hpp"
#include "norvo/json/json_error.hpp"
#include "norvo/os/display_path.hpp"
#include "norvo/os/system_error.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvobackup/storage/storage_error.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/error/error.hpp"

namespace norvobackup::cli {

std::string core_error_to_string(const norvocore::CoreError& error);
std::string storage_error_to_string(const StorageError& error);
std::string engine_error_to_string(const EngineError& error);
// The JSON layer's message, its position included when it has one.
std::string json_error_to_string(const norvo::json::Error& error);

// "local-filesystem target has no configured path"
std::string no_target_path_error();
// "control plane not initialised" (the short form; the State accessors add the hint)
std::string not_initialised_error();
// "failed to read {}: {}": the path in display form, then the system's error text.
std::string failed_to_read(const std::filesystem::path& path, const norvo::os::OsError& error);

// The product's id, the slug "norvobackup".
norvocore::ProductId product_id();

// A path as messages and reports show it: its bytes as UTF-8, each ill-formed sequence shown as
// U+FFFD. The libraries show paths the same way.
using norvo::os::display_path;

// The record under `id` in one of the state's maps (a pointer into the map), or "unknown {} {}"
// naming `what` and the id in its display form: "unknown job 0f…".
template <class Map>
auto find_record(Map& map, const typename Map::key_type& id, std::string_view what)
    -> norvo::Result<decltype(&map.begin()->second), std::string> {
  const auto found = map.find(id);
  if (found == map.end()) {
    return norvo::fail("unknown " + std::string(what) + " " + id.to_string());
  }
  return &found->second;
}

// Parses a record id typed on the command line (after the state has been loaded): the id, or
// "invalid {} identifier: {}" naming the id type and the UUID parser's reason.
template <class Id>
norvo::Result<Id, std::string> parse_id(std::string_view text) {
  auto id = Id::from_str(text);
  if (!id) return norvo::fail(core_error_to_string(id.error()));
  return std::move(id).value();
}

}  // namespace norvobackup::cli
