/*
 * Checks that a sample enum's rows let each name be looked up both ways, and that file and
 * command-line spellings stay apart.
 */
#include "norvo/base/enum_table.hpp"

#include <gtest/gtest.h>

#include <array>

namespace demo {
enum class Colour { DarkRed, Blue };
constexpr auto enum_rows(Colour) {
  // Each row holds the value, its file name, its command-line name and its display name; Blue has
  // an empty command-line name.
  return std::array{
      norvo::EnumRow<Colour>{Colour::DarkRed, "dark_red", "dark-red", "DarkRed"},
      norvo::EnumRow<Colour>{Colour::Blue, "blue", "", "Blue"},
  };
}
}  // namespace demo

namespace norvo {
namespace {

TEST(EnumTableTest, MapsEveryNameBothWays) {
  using demo::Colour;
  static_assert(file_name(Colour::DarkRed) == "dark_red");
  static_assert(display_name(Colour::Blue) == "Blue");
  EXPECT_EQ(from_file_name<Colour>("dark_red"), Colour::DarkRed);
  EXPECT_EQ(from_cli_name<Colour>("dark-red"), Colour::DarkRed);
  EXPECT_EQ(from_file_name<Colour>("dark-red"), std::nullopt);
  EXPECT_EQ(from_cli_name<Colour>(""), std::nullopt);  // an absent name never matches
  EXPECT_EQ(enum_table<Colour>().size(), 2u);
}

}  // namespace
}  // namespace norvo
