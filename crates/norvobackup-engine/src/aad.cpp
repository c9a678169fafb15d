/*
 * Fixed associated-data lists, one per envelope kind; sealing and opening an envelope of a kind
 * pass that kind's list.
 */
#include "norvobackup/engine/aad.hpp"

namespace norvobackup::aad {

std::vector<std::string> payload() { return {"norvobackup", "object-payload"}; }

std::vector<std::string> wrapped_content_key() { return {"norvobackup", "wrapped-content-key"}; }

std::vector<std::string> object_path() { return {"norvobackup", "object-path"}; }

}  // namespace norvobackup::aad
