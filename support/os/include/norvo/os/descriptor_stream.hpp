// Text output to an open file descriptor (standard output) through a C++ stream, with the
// system's error kept: a stream over std::cout only says that something failed, never why, and a
// caller that must not go on after a lost report needs to say why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>

#include "norvo/os/system_error.hpp"

namespace norvo::os {

// A stream buffer that writes to a file descriptor it does not own. The first write that fails
// is kept with its system error; from then on everything is dropped and the stream over the
// buffer is bad. What passed through is wiped from the buffer once written or dropped: a report
// may show a key.
class DescriptorStreamBuf : public std::streambuf {
 public:
  // Full: written when the buffer fills and on flush. Line: also after every line, as a
  // terminal is written, so that a person watching sees each line when it is complete.
  enum class Buffering : std::uint8_t { Full, Line };
  static constexpr std::size_t kCapacity = 8192;

  explicit DescriptorStreamBuf(int fd, Buffering buffering = Buffering::Full) noexcept;
  // Line buffering when `fd` is a terminal, full buffering otherwise.
  static Buffering buffering_for(int fd) noexcept;

  // Writes out what is still buffered. A failure then goes unseen: flush first to learn of it.
  ~DescriptorStreamBuf() override;
  DescriptorStreamBuf(const DescriptorStreamBuf&) = delete;
  DescriptorStreamBuf& operator=(const DescriptorStreamBuf&) = delete;

  // The first failure of a write to the descriptor, if any.
  const std::optional<OsError>& failure() const noexcept { return failure_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  // Writes the buffered bytes; false once any write has failed.
  bool drain();

  int fd_;
  Buffering buffering_;
  std::optional<OsError> failure_;
  std::size_t used_ = 0;
  std::array<char, kCapacity> buffer_{};
};

}  // namespace norvo::os
