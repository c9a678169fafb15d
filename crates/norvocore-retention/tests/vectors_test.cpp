#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include "norvocore/retention/retention.hpp"

namespace norvocore {
namespace {

TEST(RetentionVectors, MatchReference) {
  norvo::json_vectors::Registry reg;
  reg.add("RetentionClass", norvo::json_vectors::codec_for<RetentionClass>());
  const auto report = norvo::json_vectors::expect_all_pass(reg);
  EXPECT_GT(report.ran, 0u);
}

}  // namespace
}  // namespace norvocore
