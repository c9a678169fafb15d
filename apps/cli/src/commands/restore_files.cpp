#include "commands/restore_files.hpp"

#include <fmt/format.h>

#include <map>

#include "norvo/text/debug_str.hpp"

namespace norvobackup::cli {

std::string sanitize_file_name(std::string_view label) {
  // '/' and '\' are ASCII, so they never occur inside a multi-byte character: replacing bytes
  // replaces characters.
  std::string name(label);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  const std::size_t first = name.find_first_not_of('_');
  return first == std::string::npos ? std::string() : name.substr(first);
}

norvo::Result<std::vector<PlannedFile>, std::string> plan_files(
    const std::vector<RestoredObject>& restored) {
  std::vector<PlannedFile> plan;
  plan.reserve(restored.size());
  std::map<std::string, const RestoredObject*> taken;
  for (const RestoredObject& object : restored) {
    std::string name;
    if (object.path) {
      if (object.path->find('\0') != std::string::npos) {
        return norvo::fail(fmt::format(
            "object {} has a path label holding a NUL byte, which cannot name a file; nothing "
            "was written",
            object.object_id.to_string()));
      }
      name = sanitize_file_name(*object.path);
    } else {
      name = object.object_id.to_string();
    }
    const auto [it, inserted] = taken.emplace(name, &object);
    if (!inserted) {
      return norvo::fail(fmt::format(
          "objects {} and {} would both be restored to the file name {}, one overwriting the "
          "other; nothing was written",
          it->second->object_id.to_string(), object.object_id.to_string(),
          norvo::text::debug_str(name)));
    }
    plan.push_back(PlannedFile{&object, std::move(name)});
  }
  return plan;
}

}  // namespace norvobackup::cli
