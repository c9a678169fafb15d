// Reading byte arrays: the exact general path and the fast scan in front of it.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "norvo/json/codec.hpp"

namespace norvo::json {
namespace {

// Bytes are produced into windows of the output that start small and double up to the
// largest; nothing is written into the output beyond what was decoded.
constexpr std::size_t kMinWindow = 64;
constexpr std::size_t kMaxWindow = 64 * 1024;
// A streaming reader's window is refilled before a scan once fewer bytes than this remain in
// it, so the scan runs over whole windows and the general path only sees their edges.
constexpr std::size_t kScanAhead = 64 * 1024;
// Once an array has produced this many bytes, the length of the whole array is estimated from
// the density of its text so far and the input left, and the output is reserved once for it,
// so a large array is not copied again and again as it grows.
constexpr std::size_t kEstimateAfter = 256 * 1024;

// Output window over a ByteArrayOut: grows it a window at a time, trims at the end.
class Window {
 public:
  Window(ByteArrayOut& out, const Reader& r)
      : out_(out), reader_(r), base_(out.size()), start_remaining_(r.remaining_hint()) {}
  ~Window() { out_.truncate(base_ + written_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::uint8_t* reserve(std::size_t n) {
    if (room_ < n) {
      out_.truncate(base_ + written_);
      const std::size_t step = std::max(n, std::clamp(written_, kMinWindow, kMaxWindow));
      cursor_ = out_.extend(step);
      room_ = step;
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

  // Called with the reader standing right after the bytes written so far: once the array is
  // large, reserves the output for its estimated whole length (a little more, so that a
  // slightly denser tail still fits).
  void estimate_length() {
    if (estimated_ || written_ < kEstimateAfter) return;
    estimated_ = true;
    const auto now = reader_.remaining_hint();
    if (!start_remaining_ || !now || *now >= *start_remaining_) return;
    const double per_text_byte =
        static_cast<double>(written_) / static_cast<double>(*start_remaining_ - *now);
    const auto more = static_cast<std::size_t>(per_text_byte * static_cast<double>(*now));
    out_.truncate(base_ + written_);
    room_ = 0;
    out_.reserve(base_ + written_ + more + more / 256 + kMaxWindow);
  }

 private:
  ByteArrayOut& out_;
  const Reader& reader_;
  std::size_t base_;
  std::optional<std::size_t> start_remaining_;
  std::size_t written_ = 0;
  std::uint8_t* cursor_ = nullptr;
  std::size_t room_ = 0;
  bool estimated_ = false;
};

// The value of a plain element of `length` digits starting at `at` (four bytes must be
// readable there), or a value above 255 when the element is not plain: a length outside 1..3,
// a leading zero. The digits themselves must already be known to be digits.
inline std::uint32_t element_value(const char* at, unsigned length) {
  std::uint32_t w;
  std::memcpy(&w, at, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  const std::uint32_t x = w ^ 0x30303030u;
  const bool bad = length - 1u > 2u || (length > 1 && (x & 0xFF) == 0);
  const unsigned l = bad ? 1u : length;
  const std::uint32_t y = x << (32 - 8 * l);
  const std::uint32_t value = ((y >> 8) & 0xFF) * 100 + ((y >> 16) & 0xFF) * 10 + (y >> 24);
  return bad ? 0x100u : value;
}

#if defined(__SSE2__)
// Bit i set where byte i of the 64 at `p` is a comma, a digit, and a zero digit.
inline void classify64(const char* p, std::uint64_t& commas, std::uint64_t& digits,
                       std::uint64_t& zeros) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  commas = 0;
  digits = 0;
  zeros = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto c = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
    const auto z = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    const __m128i t = _mm_sub_epi8(v, zero);
    const auto d =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, nine), t)));
    commas |= std::uint64_t{c} << (16 * k);
    digits |= std::uint64_t{d} << (16 * k);
    zeros |= std::uint64_t{z} << (16 * k);
  }
}

// The value of an element of one to three digits (known to be digits) starting at `at`.
inline std::uint32_t digits_value(const char* at, unsigned length) {
  std::uint32_t w;
  std::memcpy(&w, at, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  const std::uint32_t y = (w ^ 0x30303030u) << (32 - 8 * length);
  return ((y >> 8) & 0xFF) * 100 + ((y >> 16) & 0xFF) * 10 + (y >> 24);
}
#endif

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
  std::size_t i = r.offset();  // start of the next element
  std::size_t resume = i;      // where the general path takes over
  std::size_t count = 0;

#if defined(__SSE2__)
  // Blocks of 64 bytes made only of digits and commas: the commas' positions give every
  // element, so the elements decode independently of each other. Only elements whose comma
  // lies in the block are taken; the next block starts after the last one.
  while (i + 64 + 4 <= end) {
    std::uint64_t commas;
    std::uint64_t digits;
    std::uint64_t zeros;
    classify64(data + i, commas, digits, zeros);
    if ((commas | digits) != ~std::uint64_t{0} || commas == 0) break;
    // Up to the last comma: no empty element, no run of four digits, no leading zero.
    const unsigned last = 63u - static_cast<unsigned>(std::countl_zero(commas));
    const std::uint64_t region = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last) - 1;
    const std::uint64_t starts = ((commas << 1) | 1) & region;
    const std::uint64_t bad = (starts & commas) |
                              (digits & (digits >> 1) & (digits >> 2) & (digits >> 3) & region) |
                              (starts & zeros & (digits >> 1));
    if (bad != 0) break;  // the exact scan below finds the element
    std::uint8_t* dst = out.reserve(64);
    std::size_t k = 0;
    std::uint32_t worst = 0;
    unsigned start = 0;
    for (std::uint64_t m = commas; m != 0; m &= m - 1) {
      const auto comma = static_cast<unsigned>(std::countr_zero(m));
      const std::uint32_t v = digits_value(data + i + start, comma - start);
      worst |= v;
      dst[k++] = static_cast<std::uint8_t>(v);
      start = comma + 1;
    }
    if (worst > 0xFF) break;  // some element is above 255
    out.commit(k);
    count += k;
    resume = i + start - 1;
    i += start;
  }
#endif

  while (i + 4 <= end) {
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
      const std::uint32_t sep = length < 4 ? (w >> (8 * length)) & 0xFF : 0;
      const std::uint32_t value = element_value(data + i, length);
      if (value > 0xFF || (sep != ',' && sep != ']')) {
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
    Window out(bytes, r);
    while (true) {
      NORVO_ASSIGN_OR_RETURN(bool more, seq.has_next());
      if (!more) break;
      if (fast) {
        r.fill_ahead(kScanAhead);
        if (scan_plain_elements(r, out) > 0) {
          out.estimate_length();
          continue;
        }
      }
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
