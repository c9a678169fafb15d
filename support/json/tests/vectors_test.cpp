// The generic value against every "Value" vector.
#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include "norvo/json/json.hpp"

namespace {

TEST(JsonVectors, EveryValueVectorMatchesTheReference) {
  norvo::json_vectors::Registry registry;
  registry.add("Value", norvo::json_vectors::codec_for<norvo::json::Value>());
  const auto report = norvo::json_vectors::expect_all_pass(registry);
  EXPECT_GT(report.ran, 0u);
}

}  // namespace
