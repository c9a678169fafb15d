// A visitor made of several lambdas, for std::visit.
#pragma once

namespace norvobackup::cli::internal {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace norvobackup::cli::internal
