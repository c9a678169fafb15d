// Reading byte arrays: the exact general path and the fast scan in front of it.
#include <bit>
#include <cstring>

#include "norvo/json/codec.hpp"

namespace norvo::json {
namespace {

// Bytes are produced into windows of the output this large.
constexpr std::size_t kWindow = 64 * 1024;

// Output window over a ByteArrayOut: grows it a window at a time, trims at the end.
class Window {
 public:
  explicit Window(ByteArrayOut& out) : out_(out), base_(out.size()) {}
  ~Window() { out_.truncate(base_ + written_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::uint8_t* reserve(std::size_t n) {
    if (room_ < n) {
      out_.truncate(base_ + written_);
      cursor_ = out_.extend(kWindow);
      room_ = kWindow;
    }
    return cursor_;
  }
  void commit(std::size_t n) {
    cursor_ += n;
    room_ -= n;
    written_ += n;
  }
  void push(std::uint8_t b) {
    *reserve(1) = b;
    commit(1);
  }

 private:
  ByteArrayOut& out_;
  std::size_t base_;
  std::size_t written_ = 0;
  std::uint8_t* cursor_ = nullptr;
  std::size_t room_ = 0;
};

// Decodes plain elements starting at the reader's cursor (which stands at an element): one to
// three digits without a leading zero, at most 255, followed directly by `,` and another
// element or by `]`. Stops at the first element that is anything else; the cursor is left
// right after the digits of the last element decoded (before its comma), so the general path
// continues exactly where reading one element at a time would be. Returns how many elements
// were decoded.
std::size_t scan_plain_elements(Reader& r, Window& out) {
  const std::string_view in = r.input();
  const char* data = in.data();
  const std::size_t end = in.size();
  std::size_t i = r.offset();
  std::size_t resume = i;
  std::size_t count = 0;
  while (i + 4 <= end) {
    // Process up to a window's worth of elements with one bounds check each.
    std::uint8_t* dst = out.reserve(1024);
    std::size_t k = 0;
    bool stop = false;
    while (k < 1024 && i + 4 <= end) {
      std::uint32_t w;
      std::memcpy(&w, data + i, 4);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      // Digits become 0..9, every other byte something of ten or more.
      const std::uint32_t x = w ^ 0x30303030u;
      const std::uint32_t non_digit = (((x & 0x7F7F7F7Fu) + 0x76767676u) | x) & 0x80808080u;
      const unsigned length = static_cast<unsigned>(std::countr_zero(non_digit)) >> 3;  // 0..4
      if (length == 0 || length == 4) {
        stop = true;
        break;
      }
      const std::uint32_t y = x << (32 - 8 * length);
      const std::uint32_t value = ((y >> 8) & 0xFF) * 100 + ((y >> 16) & 0xFF) * 10 + (y >> 24);
      const std::uint32_t sep = (w >> (8 * length)) & 0xFF;
      const bool leading_zero = length > 1 && (x & 0xFF) == 0;
      if (leading_zero || value > 255 || (sep != ',' && sep != ']')) {
        stop = true;
        break;
      }
      dst[k++] = static_cast<std::uint8_t>(value);
      i += length;
      resume = i;
      if (sep == ']') {
        stop = true;
        break;
      }
      ++i;  // the comma; the next element is checked on the next round
    }
    out.commit(k);
    count += k;
    if (stop) break;
  }
  r.seek(resume);
  return count;
}

Result<void, Error> read_bytes(Reader& r, ByteArrayOut& bytes, bool fast) {
  return r.read_seq("a sequence", [&](SeqAccess& seq) -> Result<void, Error> {
    Window out(bytes);
    while (true) {
      NORVO_ASSIGN_OR_RETURN(bool more, seq.has_next());
      if (!more) break;
      if (fast && scan_plain_elements(r, out) > 0) continue;
      NORVO_ASSIGN_OR_RETURN(std::uint8_t b, json::read<std::uint8_t>(r));
      out.push(b);
    }
    return {};
  });
}

}  // namespace

Result<void, Error> read_byte_array(Reader& r, ByteArrayOut& out) {
  return read_bytes(r, out, true);
}

Result<void, Error> read_byte_array_plain(Reader& r, ByteArrayOut& out) {
  return read_bytes(r, out, false);
}

}  // namespace norvo::json
