/*
 * Holds the message texts that handlers share and turns each library error into text by taking its
 * own message unchanged. product_id builds the fixed id and aborts the process rather than return
 * a refusal. failed_to_read shows the path in display form, so the message stays printable even
 * for a path that is not UTF-8.
 */
#include "common/errors.hpp"

#include <cstdlib>

namespace norvobackup::cli {

std::string core_error_to_string(const norvocore::CoreError& error) { return error.message(); }

std::string storage_error_to_string(const StorageError& error) { return error.message(); }

std::string engine_error_to_string(const EngineError& error) { return error.message(); }

std::string json_error_to_string(const norvo::json::Error& error) { return error.message(); }

std::string no_target_path_error() { return "local-filesystem target has no configured path"; }

std::string not_initialised_error() { return "control plane not initialised"; }

std::string failed_to_read(const std::filesystem::path& path, const norvo::os::OsError& error) {
  return "failed to read " + display_path(path) + ": " + error.message();
}

norvocore::ProductId product_id() {
  // The fixed slug passes validation; a refusal would be a defect of the slug rules.
  auto id = norvocore::ProductId::from("norvobackup");
  if (!id) std::abort();
  return std::move(id).value();
}

}  // namespace norvobackup::cli
