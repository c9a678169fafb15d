// Runs a cleanup on every way out of a scope, unless it was dismissed first.
#pragma once

#include <utility>

namespace norvo {

// `ScopeGuard guard([&] { remove_temporary(); });` ... `guard.dismiss();` once the work that the
// cleanup would undo has succeeded.
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) noexcept(noexcept(F(std::move(cleanup))))
      : cleanup_(std::move(cleanup)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) cleanup_();
  }

  void dismiss() noexcept { armed_ = false; }

 private:
  F cleanup_;
  bool armed_ = true;
};

}  // namespace norvo
