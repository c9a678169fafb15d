// Reading byte arrays: the exact general path and the fast scan in front of it.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#endif

#include "internal/bytes_parallel.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/json/codec.hpp"

namespace norvo::json {
namespace {

// The first bytes of an array are gathered aside and handed to the output in one piece when
// the array ends, so that the many small arrays of a document (nonces, sealed labels, the
// ciphertexts of small files) cost one allocation each, of their exact size. A longer array then
// goes into windows of the output that start at the size gathered and double up to the largest;
// nothing is written into the output beyond what was decoded.
constexpr std::size_t kGathered = 16 * 1024;
constexpr std::size_t kMaxWindow = 64 * 1024;
// A streaming reader's window is refilled before a scan once fewer bytes than this remain in
// it, so the scan runs over whole windows and the general path only sees their edges.
constexpr std::size_t kScanAhead = 64 * 1024;
// Once an array has produced this many bytes, the length of the whole array is estimated from
// the density of its text so far and the input left, and the output is reserved once for it,
// so a large array is not copied again and again as it grows.
constexpr std::size_t kEstimateAfter = 256 * 1024;

// Output window over a ByteArrayOut: gathers the first bytes aside, then grows the output a
// window at a time, and trims it at the end (finish).
class Window {
 public:
  Window(ByteArrayOut& out, const Reader& r)
      : out_(out), reader_(r), base_(out.size()), start_remaining_(r.remaining_hint()) {}
  // Only wipes what is still gathered: handing bytes over may need memory, so it is finish()'s.
  // The bytes may be secret: none stays behind on the stack.
  ~Window() { secure_wipe(gathered_bytes_, gathered_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Hands the output every byte decoded so far and trims it to them: the gathered bytes in one
  // piece, or the last window cut to what was filled in. Every extend() of the output is
  // followed by a truncate() to what was filled in, as some outputs take their bytes only then.
  // Called once, when the reading ends, whether it succeeded or not; memory running out while
  // the gathered bytes are handed over is thrown to the caller like any other allocation's.
  void finish() {
    if (gathering_) {
      if (gathered_ > 0) std::memcpy(out_.extend(gathered_), gathered_bytes_, gathered_);
      secure_wipe(gathered_bytes_, gathered_);
      gathering_ = false;
      written_ = gathered_;
      gathered_ = 0;
    }
    out_.truncate(base_ + written_);
    room_ = 0;
  }

  std::uint8_t* reserve(std::size_t n) {
    if (gathering_) {
      if (gathered_ + n <= kGathered) return gathered_bytes_ + gathered_;
      spill(n);
    }
    if (room_ < n) {
      out_.truncate(base_ + written_);
      const std::size_t step = std::max(n, std::clamp(written_, kGathered, kMaxWindow));
      cursor_ = out_.extend(step);
      room_ = step;
    }
    return cursor_;
  }
  void commit(std::size_t n) {
    if (gathering_) {
      gathered_ += n;
      return;
    }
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
  // Moves the gathered bytes into the output, with room for `n` more after them.
  void spill(std::size_t n) {
    const std::size_t step = std::max(n, gathered_);
    std::uint8_t* at = out_.extend(gathered_ + step);
    std::memcpy(at, gathered_bytes_, gathered_);
    secure_wipe(gathered_bytes_, gathered_);
    gathering_ = false;
    written_ = gathered_;
    gathered_ = 0;
    cursor_ = at + written_;
    room_ = step;
  }

  ByteArrayOut& out_;
  const Reader& reader_;
  std::size_t base_;
  std::optional<std::size_t> start_remaining_;
  bool gathering_ = true;
  std::size_t gathered_ = 0;
  std::uint8_t gathered_bytes_[kGathered];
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
// Blocks of 64 bytes that start at an element and hold only digits and commas. Every digit
// gets the value of its element up to and including it, from itself and the two bytes before
// it, so each element's value stands at its last digit, the one before a comma, and all
// elements of a block decode at once. A block is taken only when nothing in it can belong to
// an element that is not plain (an empty element, four digits in a row, a leading zero, a
// value above 255): such a block is left to the exact scan, which stops at that element. So
// a block with no run of four digits holds at least 16 commas.

// The digits of 16 bytes: their values (0 elsewhere) and where they are (0xFF).
struct Digits {
  __m128i value;
  __m128i is;
};

inline Digits digits16(__m128i v) {
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i is = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
  return {_mm_and_si128(t, is), is};
}

// The value (modulo 256) of the element up to each digit of `cur`, given the digits one place
// back (`back1`) and two places back (`back2`); `over` marks the digits at which it exceeds 255.
// The products are exact wherever no digit is over: the multiplications work on pairs of
// bytes, and ten times a byte of at most 25 does not carry into its neighbour.
inline __m128i element_values(const Digits& cur, const Digits& back1, __m128i back2,
                              __m128i& over) {
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i twenty_five = _mm_set1_epi8(25);
  // The digits before the last, as a number of at most 99; 0 where there is no digit.
  const __m128i high = _mm_and_si128(
      _mm_add_epi8(_mm_mullo_epi16(_mm_and_si128(back2, back1.is), ten), back1.value), cur.is);
  over = _mm_or_si128(_mm_cmpgt_epi8(high, twenty_five),
                      _mm_and_si128(_mm_cmpeq_epi8(high, twenty_five),
                                    _mm_cmpgt_epi8(cur.value, _mm_set1_epi8(5))));
  return _mm_add_epi8(_mm_mullo_epi16(high, ten), cur.value);
}

// Whether the masks of a block leave every element in it plain: `commas` and `zeros` mark
// those bytes, every other byte is known to be a digit.
inline bool plain_block(std::uint64_t commas, std::uint64_t zeros) {
  const std::uint64_t digits = ~commas;
  const std::uint64_t starts = (commas << 1) | 1;
  const std::uint64_t bad = (starts & commas) |
                            (digits & (digits >> 1) & (digits >> 2) & (digits >> 3)) |
                            (starts & zeros & (digits >> 1));
  return bad == 0;
}

// The state of a block scan: the next block's start, where the general path takes over, and
// how many elements were decoded.
struct BlockScan {
  std::size_t i;
  std::size_t resume;
  std::size_t count;
};

// Whether the block at `p` is plain; `values` gets each byte's element value, `commas` the
// commas.
inline bool classify_sse2(const char* p, std::uint8_t* values, std::uint64_t& commas) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  Digits prev{_mm_setzero_si128(), _mm_setzero_si128()};  // before the block: no digit
  __m128i ok = _mm_set1_epi8(-1);
  __m128i over_any = _mm_setzero_si128();
  std::uint64_t zeros = 0;
  commas = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const Digits cur = digits16(v);
    const Digits back1{_mm_or_si128(_mm_slli_si128(cur.value, 1), _mm_srli_si128(prev.value, 15)),
                       _mm_or_si128(_mm_slli_si128(cur.is, 1), _mm_srli_si128(prev.is, 15))};
    const __m128i back2 =
        _mm_or_si128(_mm_slli_si128(cur.value, 2), _mm_srli_si128(prev.value, 14));
    __m128i over;
    _mm_store_si128(reinterpret_cast<__m128i*>(values + 16 * k),
                    element_values(cur, back1, back2, over));
    const __m128i c = _mm_cmpeq_epi8(v, comma);
    ok = _mm_and_si128(ok, _mm_or_si128(cur.is, c));
    over_any = _mm_or_si128(over_any, over);
    commas |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(c))} << (16 * k);
    zeros |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))}
             << (16 * k);
    prev = cur;
  }
  return _mm_movemask_epi8(_mm_andnot_si128(over_any, ok)) == 0xFFFF && plain_block(commas, zeros);
}

void scan_blocks_sse2(const char* data, std::size_t end, Window& out, BlockScan& scan) {
  alignas(16) std::uint8_t values[64];
  while (scan.i + 64 + 4 <= end) {
    std::uint64_t commas;
    if (!classify_sse2(data + scan.i, values, commas)) return;
    // The first 16 elements without a branch, then the rest.
    std::uint64_t ends = ~commas & (commas >> 1);
    std::uint8_t* dst = out.reserve(64);
    for (std::size_t k = 0; k < 16; ++k) {
      dst[k] = values[__builtin_ctzll(ends)];
      ends &= ends - 1;
    }
    std::size_t n = 16;
    for (; ends != 0; ++n) {
      dst[n] = values[__builtin_ctzll(ends)];
      ends &= ends - 1;
    }
    out.commit(n);
    const auto last = 63u - static_cast<unsigned>(__builtin_clzll(commas));
    scan.count += n;
    scan.resume = scan.i + last;
    scan.i += last + 1;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define NORVO_JSON_SSSE3 1
// The same with SSSE3 and POPCNT, chosen at run time: the bytes before each 16 come from the
// previous 16 in one instruction, and the values at the elements' last digits are gathered
// eight positions at a time by a table of shuffles.

// For each pattern of eight positions, the indexes of the set ones, in order.
struct Gather {
  alignas(8) std::uint8_t index[256][8];
  constexpr Gather() : index() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned b = 0; b < 8; ++b) {
        if ((m >> b) & 1) index[m][k++] = static_cast<std::uint8_t>(b);
      }
      for (; k < 8; ++k) index[m][k] = 0x80;  // a zero byte, written and not counted
    }
  }
};
constexpr Gather kGather;

__attribute__((target("ssse3,popcnt"))) void scan_blocks_ssse3(const char* data, std::size_t end,
                                                               Window& out, BlockScan& scan) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  while (scan.i + 64 + 4 <= end) {
    const char* p = data + scan.i;
    Digits prev{_mm_setzero_si128(), _mm_setzero_si128()};
    __m128i ok = _mm_set1_epi8(-1);
    __m128i over_any = _mm_setzero_si128();
    __m128i values[4];
    std::uint64_t commas = 0;
    std::uint64_t zeros = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const Digits cur = digits16(v);
      const Digits back1{_mm_alignr_epi8(cur.value, prev.value, 15),
                         _mm_alignr_epi8(cur.is, prev.is, 15)};
      const __m128i back2 = _mm_alignr_epi8(cur.value, prev.value, 14);
      __m128i over;
      values[k] = element_values(cur, back1, back2, over);
      const __m128i c = _mm_cmpeq_epi8(v, comma);
      ok = _mm_and_si128(ok, _mm_or_si128(cur.is, c));
      over_any = _mm_or_si128(over_any, over);
      commas |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(c))} << (16 * k);
      zeros |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))}
               << (16 * k);
      prev = cur;
    }
    if (_mm_movemask_epi8(_mm_andnot_si128(over_any, ok)) != 0xFFFF ||
        !plain_block(commas, zeros)) {
      return;
    }
    const std::uint64_t ends = ~commas & (commas >> 1);
    std::uint8_t* dst = out.reserve(64);  // at most 32 elements, each store 8 bytes
    std::size_t n = 0;
    for (int k = 0; k < 8; ++k) {
      const auto m = static_cast<unsigned>((ends >> (8 * k)) & 0xFF);
      const __m128i half = (k & 1) != 0 ? _mm_srli_si128(values[k / 2], 8) : values[k / 2];
      const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kGather.index[m]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + n), _mm_shuffle_epi8(half, index));
      n += static_cast<std::size_t>(__builtin_popcount(m));
    }
    out.commit(n);
    const auto last = 63u - static_cast<unsigned>(__builtin_clzll(commas));
    scan.count += n;
    scan.resume = scan.i + last;
    scan.i += last + 1;
  }
}

bool have_ssse3() {
  static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return have;
}
#endif
#endif

// The number of digits of the element at `at` (0 to 4; four bytes must be readable there).
inline unsigned digit_count(const char* at) {
  std::uint32_t w;
  std::memcpy(&w, at, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  // Digits become 0..9, every other byte something of ten or more.
  const std::uint32_t x = w ^ 0x30303030u;
  const std::uint32_t non_digit = (((x & 0x7F7F7F7Fu) + 0x76767676u) | x) & 0x80808080u;
  return static_cast<unsigned>(std::countr_zero(non_digit)) >> 3;
}

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The longest separator the pretty scan takes: one comma with white space around it, as the
// pretty writer puts a line feed and the indentation of up to 23 levels of nesting between
// elements. Longer ones are read by the general path.
constexpr std::size_t kMaxSeparator = 48;

// The length of the separator between the element at `at` and the next one when the element
// is plain (one to three digits), the separator is one comma with white space around it, and
// a digit follows it; 0 otherwise. Four bytes must be readable at `at`.
std::size_t blank_separator(const char* data, std::size_t at, std::size_t end) {
  const unsigned digits = digit_count(data + at);
  if (digits == 0 || digits > 3) return 0;
  const std::size_t from = at + digits;
  std::size_t commas = 0;
  std::size_t j = from;
  for (; j < end && j - from <= kMaxSeparator; ++j) {
    if (data[j] == ',') {
      ++commas;
    } else if (!is_blank(data[j])) {
      break;
    }
  }
  const std::size_t length = j - from;
  if (j == end || commas != 1 || length < 2 || length > kMaxSeparator) return 0;
  if (data[j] < '0' || data[j] > '9') return 0;
  return length;
}

// A separator as the pretty scan compares it: its bytes, and on SSE2 the same in vectors of
// sixteen with a mask of the bytes that belong to it.
struct Separator {
  std::size_t length;
  char bytes[kMaxSeparator];
#if defined(__SSE2__)
  __m128i want[kMaxSeparator / 16];
  int mask[kMaxSeparator / 16];
#endif

  Separator(const char* at, std::size_t n) : length(n) {
    std::memcpy(bytes, at, n);
#if defined(__SSE2__)
    for (std::size_t v = 0; v < (n + 15) / 16; ++v) {
      alignas(16) char chunk[16] = {};
      const std::size_t part = std::min<std::size_t>(16, n - 16 * v);
      std::memcpy(chunk, bytes + 16 * v, part);
      want[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(chunk));
      mask[v] = static_cast<int>((1u << part) - 1);
    }
#endif
  }
};

// The elements of the pretty scan for a separator of `Vectors` sixteen-byte vectors (0: compared
// byte by byte, where SSE2 is missing), from `i` on; see scan_separated_elements.
template <std::size_t Vectors>
std::size_t scan_separated_run(const char* data, std::size_t end, const Separator& sep, Window& out,
                               std::size_t& i, std::size_t& resume) {
  const auto separator_at = [&](const char* p) {
#if defined(__SSE2__)
    if constexpr (Vectors > 0) {
      bool same = true;
      for (std::size_t v = 0; v < Vectors; ++v) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * v));
        same &= (_mm_movemask_epi8(_mm_cmpeq_epi8(got, sep.want[v])) & sep.mask[v]) == sep.mask[v];
      }
      return same;
    }
#endif
    return std::memcmp(p, sep.bytes, sep.length) == 0;
  };
  // Three digits and the separator (its whole vectors) must be readable from an element's start.
  const std::size_t reach = std::max<std::size_t>(4, 3 + (Vectors > 0 ? 16 * Vectors : sep.length));
  std::size_t count = 0;
  bool stop = false;
  while (!stop && i + reach <= end) {
    std::uint8_t* dst = out.reserve(256);
    std::size_t k = 0;
    while (k < 256 && i + reach <= end) {
      // Where the next element starts depends only on this quick length, so that the elements
      // follow each other closely: digits have bit 4 set, and no byte of a separator (a comma,
      // white space) has. The exact count confirms it off that path.
      std::uint32_t w;
      std::memcpy(&w, data + i, 4);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      const auto quick = static_cast<unsigned>(std::countr_zero(~w & 0x10101010u)) >> 3;
      const unsigned length = digit_count(data + i);
      const std::uint32_t value = element_value(data + i, length);
      if (value > 0xFF || length != quick || !separator_at(data + i + length)) {
        stop = true;
        break;
      }
      dst[k++] = static_cast<std::uint8_t>(value);
      resume = i + quick;
      i = resume + sep.length;
    }
    out.commit(k);
    count += k;
  }
  return count;
}

// The pretty form: plain elements each followed by the same separator of a comma and white
// space, as the pretty writer puts a line feed and a fixed indentation between them. An
// element is taken when its digits are plain and the separator after it is byte for byte the
// one after the first element; then the general path would read the same value and find
// nothing but white space and one comma before the next element. The element after the last
// separator taken is left to the next round (or to the general path, as the last element of
// the array always is, its closing bracket following). Returns how many elements were decoded;
// the cursor is left right after the digits of the last one.
std::size_t scan_separated_elements(Reader& r, Window& out, std::size_t separator) {
  const std::string_view in = r.input();
  const char* data = in.data();
  const std::size_t end = in.size();
  std::size_t i = r.offset();
  std::size_t resume = i;
  const Separator sep(data + i + digit_count(data + i), separator);
  std::size_t count = 0;
#if defined(__SSE2__)
  switch ((separator + 15) / 16) {
    case 1:
      count = scan_separated_run<1>(data, end, sep, out, i, resume);
      break;
    case 2:
      count = scan_separated_run<2>(data, end, sep, out, i, resume);
      break;
    default:
      count = scan_separated_run<3>(data, end, sep, out, i, resume);
      break;
  }
#else
  count = scan_separated_run<0>(data, end, sep, out, i, resume);
#endif
  r.seek(resume);
  return count;
}

// Decodes plain elements starting at the reader's cursor (which stands at an element): one to
// three digits without a leading zero, at most 255, followed directly by `,` and another
// element or by `]` (or, in the pretty form, see scan_separated_elements). Stops at the first
// element that is anything else; the cursor is left right after the digits of the last
// element decoded (before its comma), so the general path continues exactly where reading one
// element at a time would be. Returns how many elements were decoded.
// `Scan::Baseline` keeps to the instructions every machine of the architecture has.
enum class Scan : std::uint8_t { General, Fast, Baseline };

std::size_t scan_plain_elements(Reader& r, Window& out, Scan scan_kind) {
  const std::string_view in = r.input();
  const char* data = in.data();
  const std::size_t end = in.size();
  std::size_t i = r.offset();  // start of the next element
  std::size_t resume = i;      // where the general path takes over
  std::size_t count = 0;
  if (i + 4 <= end) {
    if (const std::size_t separator = blank_separator(data, i, end); separator > 0) {
      return scan_separated_elements(r, out, separator);
    }
  }

#if defined(__SSE2__)
  BlockScan scan{i, resume, 0};
#if defined(NORVO_JSON_SSSE3)
  if (scan_kind == Scan::Fast && have_ssse3()) {
    scan_blocks_ssse3(data, end, out, scan);
  } else {
    scan_blocks_sse2(data, end, out, scan);
  }
#else
  scan_blocks_sse2(data, end, out, scan);
#endif
  i = scan.i;
  resume = scan.resume;
  count = scan.count;
#endif

  while (i + 4 <= end) {
    std::uint8_t* dst = out.reserve(1024);
    std::size_t k = 0;
    bool stop = false;
    while (k < 1024 && i + 4 <= end) {
      const unsigned length = digit_count(data + i);
      const auto sep = length < 4 ? static_cast<std::uint8_t>(data[i + length]) : 0u;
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

// A long array read through a reader that allows threads: its plain elements decoded on them
// (bytes_parallel.cpp), the reader left where the fast scan would have left it after them.
std::size_t read_plain_elements_on_threads(Reader& r, Window& out) {
  if (r.byte_array_threads() <= 1) return 0;
  return internal::read_plain_elements_parallel(
      r, r.byte_array_threads(), [&](std::size_t n) { return out.reserve(n); },
      [&](std::size_t n) {
        out.commit(n);
        out.estimate_length();
      });
}

// The elements of an array, up to its end or the first fault, into `out`.
Result<void, Error> read_elements(Reader& r, SeqAccess& seq, Window& out, Scan scan_kind) {
  bool on_threads_tried = false;
  while (true) {
    NORVO_ASSIGN_OR_RETURN(bool more, seq.has_next());
    if (!more) break;
    if (scan_kind == Scan::Fast && !on_threads_tried) {
      on_threads_tried = true;
      if (read_plain_elements_on_threads(r, out) > 0) continue;
    }
    if (scan_kind != Scan::General) {
      r.fill_ahead(kScanAhead);
      if (scan_plain_elements(r, out, scan_kind) > 0) {
        out.estimate_length();
        continue;
      }
    }
    NORVO_ASSIGN_OR_RETURN(std::uint8_t b, json::read<std::uint8_t>(r));
    out.push(b);
  }
  return {};
}

Result<void, Error> read_bytes(Reader& r, ByteArrayOut& bytes, Scan scan_kind) {
  return r.read_seq("a sequence", [&](SeqAccess& seq) -> Result<void, Error> {
    Window out(bytes, r);
    Result<void, Error> read = read_elements(r, seq, out, scan_kind);
    // What was decoded before a fault is handed over too.
    out.finish();
    return read;
  });
}

}  // namespace

Result<void, Error> read_byte_array(Reader& r, ByteArrayOut& out) {
  return read_bytes(r, out, Scan::Fast);
}

Result<void, Error> read_byte_array_plain(Reader& r, ByteArrayOut& out) {
  return read_bytes(r, out, Scan::General);
}

namespace internal {
Result<void, Error> read_byte_array_baseline(Reader& r, ByteArrayOut& out) {
  return read_bytes(r, out, Scan::Baseline);
}

PlainElements decode_plain_elements(std::string_view text, ByteArrayOut& out) {
  Reader r(text);
  Window window(out, r);
  const std::size_t count = norvo::json::scan_plain_elements(r, window, Scan::Fast);
  window.finish();
  return PlainElements{count, r.offset()};
}
}  // namespace internal

}  // namespace norvo::json
