/*
 * Loads the conformance vector file and runs it against the codecs a test registered. load splits
 * the file on newlines and reads each non-empty line as a VectorLine record, turning absent error
 * and text members into empty strings. expect_all_pass looks up each vector's type in the
 * Registry, skips types that are not registered, calls the codec and compares its Outcome with the
 * vector's, raising gtest failures on a mismatch. After the run it checks that something ran and
 * that every registered type ran at least once, then prints the counts.
 */
#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "norvo/testing/test_util.hpp"

namespace norvo::json_vectors {
namespace {

struct VectorLine {
  std::string id;
  std::string type;
  std::string input;
  bool ok = false;
  // An absent member becomes an empty string in the Outcome, so a successful vector needs no error
  // member and a failing one needs no texts.
  std::optional<std::string> error;
  std::optional<std::string> pretty;
  std::optional<std::string> compact;

  static constexpr std::string_view json_name = "VectorLine";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &VectorLine::id),
                      json::field("type", &VectorLine::type),
                      json::field("input", &VectorLine::input),
                      json::field("ok", &VectorLine::ok),
                      json::optional_field("error", &VectorLine::error),
                      json::optional_field("pretty", &VectorLine::pretty),
                      json::optional_field("compact", &VectorLine::compact)};
  }
};

}  // namespace

// The transparent comparator lets a string_view be looked up without building a std::string; null
// means the type is not registered.
const CodecFn* Registry::find(std::string_view type) const {
  const auto it = codecs_.find(type);
  return it == codecs_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::types() const {
  std::vector<std::string> out;
  out.reserve(codecs_.size());
  for (const auto& entry : codecs_) out.push_back(entry.first);
  return out;
}

std::filesystem::path vectors_path() {
  // An empty JSON_VECTORS counts as unset, and so does an empty NORVO_TESTDATA_DIR.
  if (const char* env = std::getenv("JSON_VECTORS"); env != nullptr && *env != '\0') return env;
  if (const char* env = std::getenv("NORVO_TESTDATA_DIR"); env != nullptr && *env != '\0') {
    return testing::testdata_dir() / "json" / "vectors.jsonl";
  }
  // Run outside ctest: the repository's own test data.
  return std::filesystem::path(NORVO_JSON_TESTDATA_DIR) / "json" / "vectors.jsonl";
}

std::vector<Vector> load(const std::filesystem::path& path) {
  const std::string text = testing::read_file(path);
  std::vector<Vector> out;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    // The last line may lack a newline: end then falls on the text's size, and start becomes size
    // + 1, which ends the loop.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) continue;
    auto v = json::from_str<VectorLine>(line);
    if (!v) {
      // A malformed line fails the test, but loading goes on, so one bad line does not hide the
      // rest.
      ADD_FAILURE() << path << ":" << number << ": " << v.error().message();
      continue;
    }
    out.push_back(Vector{
        std::move(v->id), std::move(v->type), std::move(v->input),
        Outcome{v->ok, v->error.value_or(""), v->pretty.value_or(""), v->compact.value_or("")}});
  }
  return out;
}

Report expect_all_pass(const Registry& registry) {
  return expect_all_pass(registry, vectors_path());
}

Report expect_all_pass(const Registry& registry, const std::filesystem::path& path) {
  Report report;
  std::map<std::string, std::size_t, std::less<>> ran_of_type;
  for (const Vector& v : load(path)) {
    const CodecFn* codec = registry.find(v.type);
    if (codec == nullptr) {
      ++report.skipped;
      continue;
    }
    ++report.ran;
    ++ran_of_type[v.type];
    SCOPED_TRACE(v.id);
    const Outcome got = (*codec)(v.input);
    // A vector matches when ok agrees and, for a success, both texts match, or for a failure, the
    // message matches; a match adds no expectations.
    bool same = got.ok == v.want.ok;
    if (same && got.ok) same = got.pretty == v.want.pretty && got.compact == v.want.compact;
    if (same && !got.ok) same = got.error == v.want.error;
    if (same) {
      ++report.passed;
      continue;
    }
    // On a mismatch the checks follow what the vector wanted: a wanted success that was refused
    // shows the refusal's message, and an input wrongly accepted shows what it was read as.
    if (v.want.ok) {
      EXPECT_TRUE(got.ok) << v.id << ": input " << v.input << "\n  refused: " << got.error;
      if (got.ok) {
        EXPECT_EQ(got.pretty, v.want.pretty) << v.id;
        EXPECT_EQ(got.compact, v.want.compact) << v.id;
      }
    } else {
      EXPECT_FALSE(got.ok) << v.id << ": input " << v.input << "\n  read as: " << got.compact;
      if (!got.ok) {
        EXPECT_EQ(got.error, v.want.error) << v.id << ": input " << v.input;
      }
    }
  }
  // Whatever file is read, each registered type must be exercised: a type without vectors, or
  // a file in which nothing ran, means the file or the registration is wrong.
  if (report.ran == 0) {
    ADD_FAILURE() << path << ": no vector of a registered type";
  } else {
    // Checked only when something ran, so a file with no registered types reports that single
    // failure rather than one per type as well.
    for (const std::string& type : registry.types()) {
      if (!ran_of_type.contains(type)) ADD_FAILURE() << path << ": no vector of type " << type;
    }
  }
  std::cout << "[ vectors  ] " << report.ran << " ran, " << report.passed << " passed, "
            << report.skipped << " skipped (types not registered)\n";
  return report;
}

}  // namespace norvo::json_vectors
