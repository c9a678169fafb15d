// Conformance runner over the JSON vector file (testdata/json/vectors.jsonl).
//
// Each line names a type, a document and the exact outcome: the error message with its
// position, or the pretty and compact texts written back. A test registers the types it has
// built and runs every vector of those types; vectors of other types are skipped.
//
//   TEST(BackupRecordsVectors, MatchReference) {
//     norvo::json_vectors::Registry reg;
//     reg.add("BackupTarget", norvo::json_vectors::codec_for<BackupTarget>());
//     norvo::json_vectors::expect_all_pass(reg);  // fails when BackupTarget has no vector
//   }
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/json/json.hpp"

namespace norvo::json_vectors {

// What reading a document gave: the error message, or the two written forms.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string pretty;
  std::string compact;
};

using CodecFn = std::function<Outcome(std::string_view input)>;

// Reads the input as T and writes it back in both forms.
template <class T>
CodecFn codec_for() {
  return [](std::string_view input) {
    auto v = json::from_str<T>(input);
    if (!v) return Outcome{false, v.error().message(), {}, {}};
    return Outcome{true, {}, json::to_string_pretty(*v), json::to_string(*v)};
  };
}

// Type name → codec.
class Registry {
 public:
  void add(std::string type, CodecFn codec) { codecs_[std::move(type)] = std::move(codec); }
  const CodecFn* find(std::string_view type) const;
  // The registered type names, in byte order.
  std::vector<std::string> types() const;

 private:
  std::map<std::string, CodecFn, std::less<>> codecs_;
};

struct Vector {
  std::string id;
  std::string type;
  std::string input;
  Outcome want;
};

// The vector file: $JSON_VECTORS when set, else testdata/json/vectors.jsonl.
std::filesystem::path vectors_path();
// Parses every line of a vector file; a malformed line fails the current test.
std::vector<Vector> load(const std::filesystem::path& path);

struct Report {
  std::size_t ran = 0;
  std::size_t passed = 0;
  std::size_t skipped = 0;
};

// Runs every vector whose type is registered, with a test failure for each mismatch, and
// prints how many ran and how many were skipped. It also fails the test when nothing ran or when
// a registered type has no vector in the file, so it fits any vector file.
Report expect_all_pass(const Registry& registry);
Report expect_all_pass(const Registry& registry, const std::filesystem::path& path);

}  // namespace norvo::json_vectors
