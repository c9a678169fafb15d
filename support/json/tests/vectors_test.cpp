// The generic value against every "Value" vector, and the runner's guard against a vector file
// that does not exercise what a test registered.
#include "norvo/json/vectors.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "norvo/json/json.hpp"
#include "norvo/testing/test_util.hpp"

namespace {

namespace jv = norvo::json_vectors;

TEST(JsonVectors, EveryValueVectorMatchesTheReference) {
  jv::Registry registry;
  // Runs every vector of type "Value" through the generic value, reading each input and writing it
  // back in both forms.
  registry.add("Value", jv::codec_for<norvo::json::Value>());
  jv::expect_all_pass(registry);
}

// One line in the vector file's format: the input, that it must read, and the exact pretty and
// compact texts; the newline lets two such lines be joined into one file.
constexpr std::string_view kValueLine =
    R"({"id":"v1","type":"Value","input":"[1]","ok":true,"pretty":"[\n  1\n]","compact":"[1]"})"
    "\n";
constexpr std::string_view kBoolLine =
    R"({"id":"b1","type":"Bool","input":"true","ok":true,"pretty":"true","compact":"true"})"
    "\n";

jv::Registry value_and_bool() {
  jv::Registry registry;
  registry.add("Value", jv::codec_for<norvo::json::Value>());
  registry.add("Bool", jv::codec_for<bool>());
  return registry;
}

TEST(JsonVectorRunner, PassesAnyFileThatCoversEveryRegisteredType) {
  norvo::testing::TempDir dir;
  norvo::testing::write_file(dir / "small.jsonl", std::string(kValueLine) + std::string(kBoolLine));
  // Both lines' types are registered, so both run and pass and nothing is skipped.
  const jv::Report report = jv::expect_all_pass(value_and_bool(), dir / "small.jsonl");
  EXPECT_EQ(report.ran, 2u);
  EXPECT_EQ(report.passed, 2u);
}

TEST(JsonVectorRunner, FailsWhenARegisteredTypeHasNoVector) {
  norvo::testing::TempDir dir;
  // Only a Value vector is present: Bool is registered but never runs, which the coverage check
  // reports.
  norvo::testing::write_file(dir / "small.jsonl", kValueLine);
  EXPECT_NONFATAL_FAILURE(jv::expect_all_pass(value_and_bool(), dir / "small.jsonl"),
                          "no vector of type Bool");
}

TEST(JsonVectorRunner, FailsWhenNothingRan) {
  norvo::testing::TempDir dir;
  norvo::testing::write_file(dir / "other.jsonl", std::string(kValueLine));
  jv::Registry registry;
  // No line is of type "Other", so nothing runs; only the nothing-ran failure is raised, not the
  // per-type one as well.
  registry.add("Other", jv::codec_for<bool>());
  EXPECT_NONFATAL_FAILURE(jv::expect_all_pass(registry, dir / "other.jsonl"),
                          "no vector of a registered type");
}

}  // namespace
