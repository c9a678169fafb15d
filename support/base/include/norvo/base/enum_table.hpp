// One constexpr table per enumeration: each value with its file (JSON) name, its command-line
// name and its display name. Readers, writers, the argument parser and reports all derive their
// names from that one table.
//
// An enumeration opts in by declaring, in its own namespace,
//
//   constexpr auto enum_rows(TargetType) {
//     return std::array{
//         norvo::EnumRow<TargetType>{TargetType::NorvoCloud, "norvo_cloud", "norvo-cloud",
//                                    "NorvoCloud"},
//         ...
//     };
//   }
//
// in declaration order. A name the value does not have in this system is left empty.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace norvo {

template <class E>
struct EnumRow {
  E value;
  std::string_view file;
  std::string_view cli;
  std::string_view display;
};

template <class E>
concept TabledEnum = std::is_enum_v<E> && requires(E e) {
  enum_rows(e);
};

// The rows of E, in declaration order.
template <TabledEnum E>
constexpr auto enum_table() {
  return enum_rows(E{});
}

// Name accessors: the empty text for a value outside the table (which a well-formed program
// never holds).
template <TabledEnum E>
constexpr std::string_view file_name(E value) {
  for (const auto& row : enum_rows(E{})) {
    if (row.value == value) return row.file;
  }
  return {};
}
template <TabledEnum E>
constexpr std::string_view cli_name(E value) {
  for (const auto& row : enum_rows(E{})) {
    if (row.value == value) return row.cli;
  }
  return {};
}
template <TabledEnum E>
constexpr std::string_view display_name(E value) {
  for (const auto& row : enum_rows(E{})) {
    if (row.value == value) return row.display;
  }
  return {};
}

// Exact, byte-for-byte lookups by name.
template <TabledEnum E>
constexpr std::optional<E> from_file_name(std::string_view name) {
  for (const auto& row : enum_rows(E{})) {
    if (!row.file.empty() && row.file == name) return row.value;
  }
  return std::nullopt;
}
template <TabledEnum E>
constexpr std::optional<E> from_cli_name(std::string_view name) {
  for (const auto& row : enum_rows(E{})) {
    if (!row.cli.empty() && row.cli == name) return row.value;
  }
  return std::nullopt;
}

}  // namespace norvo
