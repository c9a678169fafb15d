// Result type shared by every library: a value or a typed error, never an exception.
#pragma once

#include <tl/expected.hpp>
#include <utility>

namespace norvo {

// A value of type T, or the error E that kept it from being made. Marked [[nodiscard]] so a
// failure can never be dropped silently.
template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using tl::expected<T, E>::expected;
  Result(const tl::expected<T, E>& e) : tl::expected<T, E>(e) {}        // NOLINT
  Result(tl::expected<T, E>&& e) : tl::expected<T, E>(std::move(e)) {}  // NOLINT
};

// Makes the error of a Result: `return fail(error);` is the one spelling of "return this error".
inline auto fail(auto&& error) { return tl::make_unexpected(std::forward<decltype(error)>(error)); }

}  // namespace norvo

#define NORVO_CONCAT_INNER_(a, b) a##b
#define NORVO_CONCAT_(a, b) NORVO_CONCAT_INNER_(a, b)

// Evaluates `expr` (a Result); on error returns that error from the enclosing function.
#define NORVO_TRY(expr)                                                   \
  do {                                                                    \
    auto&& norvo_try_result_ = (expr);                                    \
    if (!norvo_try_result_) {                                             \
      return ::tl::make_unexpected(std::move(norvo_try_result_).error()); \
    }                                                                     \
  } while (false)

// Evaluates `expr` (a Result); on error returns that error, otherwise moves its value into the
// declaration `decl` (for example `NORVO_ASSIGN_OR_RETURN(auto id, Uuid::parse(text));`).
#define NORVO_ASSIGN_OR_RETURN(decl, expr) \
  NORVO_ASSIGN_OR_RETURN_IMPL_(NORVO_CONCAT_(norvo_result_, __LINE__), decl, expr)
#define NORVO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)     \
  auto tmp = (expr);                                      \
  if (!tmp) {                                             \
    return ::tl::make_unexpected(std::move(tmp).error()); \
  }                                                       \
  decl = std::move(tmp).value()
