/*
 * Tests the secret containers, Result's error propagation and ScopeGuard: wiping zeroes contents
 * but keeps the size, equality compares content and length, and the first failing step's error is
 * the one returned.
 */
#include "norvo/base/secret.hpp"

#include <gtest/gtest.h>

#include "norvo/base/result.hpp"
#include "norvo/base/scope_guard.hpp"

namespace norvo {
namespace {

TEST(SecretBytesTest, WipeZeroesContentsButKeepsSize) {
  SecretBytes s(std::vector<std::uint8_t>{1, 2, 3});
  s.wipe();
  ASSERT_EQ(s.size(), 3u);
  for (auto b : s.expose()) EXPECT_EQ(b, 0);
}

TEST(SecretBytesTest, ComparesByContent) {
  const std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 4};
  EXPECT_EQ(SecretBytes(a), SecretBytes(a));
  EXPECT_FALSE(SecretBytes(a) == SecretBytes(b));
  // The prefix shares its leading bytes but is shorter, so length alone must make them unequal.
  EXPECT_FALSE(SecretBytes(a) == SecretBytes(std::span<const std::uint8_t>(a).first(2)));
}

Result<int, std::string> half(int x) {
  if (x % 2 != 0) return fail(std::string("odd"));
  return x / 2;
}

Result<int, std::string> quarter(int x) {
  NORVO_ASSIGN_OR_RETURN(int h, half(x));
  // Only checks that h is even; the value is discarded. For 6: h is 3, so this fails with "odd".
  NORVO_TRY(half(h));
  return h / 2;
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(3).error(), "odd");
}

TEST(SecretStringTest, HoldsTextAndWipes) {
  SecretString s("00ab");
  EXPECT_EQ(s.expose(), "00ab");
  EXPECT_EQ(s, SecretString("00ab"));
  EXPECT_FALSE(s == SecretString("00ac"));
  s.wipe();
  // The wiped text keeps its four characters, each now a NUL.
  EXPECT_EQ(s.expose(), std::string_view("\0\0\0\0", 4));
}

TEST(ScopeGuardTest, RunsUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
  }
  {
    ScopeGuard guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace norvo
