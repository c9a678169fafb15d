// The associated-data labels that bind each envelope of a stored object to its role. The three
// lists differ in their second label, so an envelope opened under the labels of another role
// fails to open.
#pragma once

#include <string>
#include <vector>

namespace norvobackup::aad {

// "norvobackup", "object-payload": the envelope holding an object's content.
std::vector<std::string> payload();
// "norvobackup", "wrapped-content-key": the envelope holding an object's content key.
std::vector<std::string> wrapped_content_key();
// "norvobackup", "object-path": the envelope holding an object's path label.
std::vector<std::string> object_path();

}  // namespace norvobackup::aad
