#include "norvo/os/descriptor_stream.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/os/file.hpp"

namespace norvo::os {

// The stream buffer keeps no put area of its own: every character reaches overflow() and every
// string xsputn(), which buffer them here, so that a line end is seen however it was written.
DescriptorStreamBuf::DescriptorStreamBuf(int fd, Buffering buffering) noexcept
    : fd_(fd), buffering_(buffering) {}

DescriptorStreamBuf::Buffering DescriptorStreamBuf::buffering_for(int fd) noexcept {
  return ::isatty(fd) == 1 ? Buffering::Line : Buffering::Full;
}

DescriptorStreamBuf::~DescriptorStreamBuf() {
  try {
    (void)drain();
  } catch (...) {
    // Only the text of a failure can fail to be made here, and nobody is left to see it.
  }
}

bool DescriptorStreamBuf::drain() {
  if (used_ > 0 && !failure_) {
    auto written = write_all(fd_, norvo::byte_view(std::string_view(buffer_.data(), used_)));
    if (!written) failure_ = std::move(written).error();
  }
  secure_wipe(buffer_.data(), used_);
  used_ = 0;
  return !failure_;
}

DescriptorStreamBuf::int_type DescriptorStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return drain() ? traits_type::not_eof(ch) : traits_type::eof();
  }
  if (failure_ || (used_ == buffer_.size() && !drain())) return traits_type::eof();
  const char c = traits_type::to_char_type(ch);
  buffer_[used_++] = c;
  if (buffering_ == Buffering::Line && c == '\n' && !drain()) return traits_type::eof();
  return ch;
}

std::streamsize DescriptorStreamBuf::xsputn(const char* text, std::streamsize count) {
  if (failure_) return 0;
  if (count <= 0) return count;
  const auto size = static_cast<std::size_t>(count);
  if (size > buffer_.size() - used_ && !drain()) return 0;
  if (size >= buffer_.size()) {
    // Too large to buffer: straight to the descriptor.
    auto written = write_all(fd_, norvo::byte_view(std::string_view(text, size)));
    if (!written) {
      failure_ = std::move(written).error();
      return 0;
    }
    return count;
  }
  std::memcpy(buffer_.data() + used_, text, size);
  used_ += size;
  if (buffering_ == Buffering::Line && std::memchr(text, '\n', size) != nullptr && !drain()) {
    return 0;
  }
  return count;
}

int DescriptorStreamBuf::sync() { return drain() ? 0 : -1; }

}  // namespace norvo::os
