/*
 * Registers the JSON codecs for ObjectReference and ObjectKind under their type names, then
 * requires every registered codec to pass its reference vectors.
 */
#include "norvo/json/vectors.hpp"

#include <gtest/gtest.h>

#include "norvocore/object/object.hpp"

namespace norvocore {
namespace {

TEST(ObjectVectors, MatchReference) {
  norvo::json_vectors::Registry reg;
  reg.add("ObjectReference", norvo::json_vectors::codec_for<ObjectReference>());
  reg.add("ObjectKind", norvo::json_vectors::codec_for<ObjectKind>());
  norvo::json_vectors::expect_all_pass(reg);
}

}  // namespace
}  // namespace norvocore
