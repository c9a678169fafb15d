// The pull reader: tokens, numbers, strings, skipping, and the structural helpers.
#include "norvo/json/reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "norvo/base/secret.hpp"
#include "norvo/json/json_error.hpp"
#include "norvo/text/utf8.hpp"

namespace norvo::json {
namespace {

bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(std::uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte that can continue a number token: digits, the point, exponent marks and signs.
bool is_number_byte(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The most one read(2) asks for (some systems refuse counts above INT_MAX).
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

}  // namespace

// ---- Streaming input ---------------------------------------------------------------------

namespace internal {

// Checks text that arrives in pieces exactly as one check of the whole text would: a character
// cut by the end of a piece is kept back and checked once the next piece completes it. Every
// piece checked is then a run of whole characters, and the text is well-formed UTF-8 exactly
// when each of them is and nothing is left kept back at its end.
class Utf8Pieces {
 public:
  void feed(const char* p, std::size_t n) noexcept {
    if (!ok_) return;
    if (kept_ > 0) {
      const std::size_t length = sequence_length(static_cast<std::uint8_t>(kept_bytes_[0]));
      const std::size_t take = std::min(length - kept_, n);
      std::memcpy(kept_bytes_ + kept_, p, take);
      kept_ += take;
      p += take;
      n -= take;
      if (kept_ < length) return;
      ok_ = norvo::text::is_valid_utf8(std::string_view(kept_bytes_, kept_));
      kept_ = 0;
      if (!ok_) return;
    }
    const std::size_t tail = cut_tail(p, n);
    ok_ = valid(p, n - tail);
    std::memcpy(kept_bytes_, p + n - tail, tail);
    kept_ = tail;
  }
  bool ok_so_far() const noexcept { return ok_; }
  bool ok_at_end() const noexcept { return ok_ && kept_ == 0; }
  // The kept bytes are the start of a character: wiped with the window.
  void wipe() noexcept { secure_wipe(kept_bytes_, sizeof kept_bytes_); }

 private:
  // How long the character that `lead` starts is (1 for ASCII and for bytes that start none).
  static std::size_t sequence_length(std::uint8_t lead) noexcept {
    if (lead >= 0xC0 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF5) return 4;
    return 1;
  }
  // How many bytes at the end of the piece begin a character that goes on past it.
  static std::size_t cut_tail(const char* p, std::size_t n) noexcept {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
      const auto b = static_cast<std::uint8_t>(p[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead stands further back
      return sequence_length(b) > back ? back : 0;
    }
    return 0;
  }
  // Plain ASCII is passed over sixteen bytes at a time; from the first other byte on, the
  // text library decides.
  static bool valid(const char* p, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    while (i + 64 <= n) {
      const auto* v = reinterpret_cast<const __m128i*>(p + i);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                       _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80) ++i;
    return i == n || norvo::text::is_valid_utf8(std::string_view(p + i, n - i));
  }

  char kept_bytes_[4] = {};
  std::size_t kept_ = 0;
  bool ok_ = true;
};

// The window of a streaming reader: bytes [0, len) of `buf`, read from `fd`; the reader's
// input_ views exactly them.
struct Stream {
  int fd = -1;
  std::unique_ptr<char[]> buf;  // only bytes read into it are looked at
  std::size_t cap = 0;
  std::size_t len = 0;
  std::size_t used = 0;              // the most bytes the window has held: what a wipe clears
  std::size_t dropped = 0;           // bytes discarded from the front of the window so far
  std::optional<std::size_t> total;  // bytes from the starting offset to the end, when known
  std::size_t limit = std::numeric_limits<std::size_t>::max();  // most bytes ever read
  bool ended = false;         // end of file reached, a read failed, or the limit reached
  bool beyond_limit = false;  // the limit was reached and the file goes on
  int error = 0;              // errno of the failed read
  bool check_utf8 = false;
  bool wipe = false;
  Utf8Pieces utf8;

  // Takes `n` bytes just read into the buffer at `at`.
  void took(const char* at, std::size_t n) noexcept {
    if (check_utf8) utf8.feed(at, n);
    used = std::max(used, static_cast<std::size_t>(at - buf.get()) + n);
  }

  ~Stream() {
    if (wipe) {
      secure_wipe(buf.get(), used);
      utf8.wipe();
    }
  }
};

namespace {

// Reads up to `n` bytes of `s`'s descriptor into `to`, never past the limit, retrying when
// interrupted: the count read, or 0 once the input ended (at its end, at a failed read, or at
// the limit, where one byte more is read, and dropped, to learn whether the file goes on).
std::size_t read_some(Stream& s, char* to, std::size_t n) noexcept {
  const std::size_t taken = s.dropped + s.len;
  std::size_t allowed = s.limit - taken;
  char probe = 0;
  const bool probing = allowed == 0;
  if (probing) {
    to = &probe;
    allowed = 1;
  }
  for (;;) {
    const ssize_t got = ::read(s.fd, to, std::min({n, kMaxRead, allowed}));
    if (got < 0) {
      if (errno == EINTR) continue;
      s.error = errno;
      s.ended = true;
      return 0;
    }
    if (got == 0 || probing) {
      s.beyond_limit = got > 0;
      s.ended = true;
      return 0;
    }
    return static_cast<std::size_t>(got);
  }
}

}  // namespace

}  // namespace internal

Reader::Reader(std::string_view input, ReadOptions options) noexcept
    : input_(input), options_(options) {}

Reader::Reader(int fd, std::size_t window, ReadOptions options)
    : Reader(fd, window, std::numeric_limits<std::size_t>::max(), options) {}

Reader::Reader(int fd, std::size_t window, std::size_t limit, ReadOptions options)
    : options_(options), stream_(std::make_unique<internal::Stream>()) {
  stream_->fd = fd;
  stream_->limit = limit;
  stream_->check_utf8 = options.check_utf8;
  stream_->wipe = options.wipe_window;
  // A regular file says how much is left to read: the window need not be larger than that
  // (one byte more, so that the end is seen by the first read).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) {
      stream_->total = std::min(static_cast<std::size_t>(st.st_size - at), limit);
      window = std::min(window, *stream_->total + 1);
    }
  }
  stream_->cap = std::max<std::size_t>(window, 1);
  stream_->buf.reset(new char[stream_->cap]);
}

// Out of line: the window's type is complete only here.
Reader::~Reader() = default;

int Reader::read_error() const noexcept { return stream_ != nullptr ? stream_->error : 0; }

bool Reader::utf8_valid() const noexcept {
  if (stream_ == nullptr || !stream_->check_utf8) return true;
  return stream_->ended ? stream_->utf8.ok_at_end() : stream_->utf8.ok_so_far();
}

bool Reader::limit_exceeded() const noexcept {
  return stream_ != nullptr && stream_->beyond_limit && pos_ == input_.size();
}

void Reader::skip_rest() noexcept {
  if (stream_ == nullptr) return;
  internal::Stream& s = *stream_;
  // The window is given up: what it held counts as read, and it is reused for the rest.
  s.dropped += s.len;
  s.len = 0;
  pos_ = 0;
  input_ = {};
  while (!s.ended) {
    const std::size_t n = internal::read_some(s, s.buf.get(), s.cap);
    s.took(s.buf.get(), n);
    s.dropped += n;
  }
}

std::optional<std::size_t> Reader::remaining_hint() const noexcept {
  if (stream_ == nullptr) return input_.size() - pos_;
  if (!stream_->total) return std::nullopt;
  const std::size_t consumed = stream_->dropped + pos_;
  return consumed < *stream_->total ? *stream_->total - consumed : 0;
}

bool Reader::refill(std::size_t ahead) noexcept {
  internal::Stream& s = *stream_;
  if (s.ended) return false;
  // Drop what has been consumed; nothing keeps an offset into the window across a refill.
  const std::size_t keep = s.len - pos_;
  if (pos_ > 0) {
    std::memmove(s.buf.get(), s.buf.get() + pos_, keep);
    s.len = keep;
    s.dropped += pos_;
    pos_ = 0;
  }
  if (ahead > s.cap) {
    // One token longer than the window: grow it geometrically.
    const std::size_t cap = std::max(ahead, 2 * s.cap);
    std::unique_ptr<char[]> buf(new char[cap]);
    std::memcpy(buf.get(), s.buf.get(), s.len);
    if (s.wipe) secure_wipe(s.buf.get(), s.used);
    s.buf = std::move(buf);
    s.cap = cap;
    s.used = s.len;
  }
  bool added = false;
  while (s.len < s.cap && (!added || s.len < ahead)) {
    const std::size_t n = internal::read_some(s, s.buf.get() + s.len, s.cap - s.len);
    if (n == 0) break;
    s.took(s.buf.get() + s.len, n);
    s.len += n;
    added = true;
  }
  input_ = std::string_view(s.buf.get(), s.len);
  return added;
}

void Reader::fill_window(std::size_t n) noexcept {
  n = std::min(n, stream_->cap);
  if (input_.size() - pos_ < n) (void)refill(n);
}

namespace {
// The offset of the first quote or backslash in [p, p + n), or n.
std::size_t find_quote_or_backslash(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hit =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hit != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return n;
}
}  // namespace

void Reader::take_token(std::uint8_t c) noexcept {
  std::size_t k = 1;
  if (c == '"') {
    // Through the closing quote, as reading the string will find it: an escaped byte never
    // closes the string, nor does any of the four bytes after `\u`, which are read whatever
    // they are (a quote among them is an invalid escape, not the end of the string).
    while (have(k)) {
      const std::size_t n = input_.size() - pos_ - k;
      const std::size_t at = find_quote_or_backslash(input_.data() + pos_ + k, n);
      k += at;
      if (at == n) continue;  // not in the window yet: have() refills it
      if (input_[pos_ + k] == '"') return;
      const bool unicode = have(k + 1) && input_[pos_ + k + 1] == 'u';
      k += unicode ? std::size_t{6} : std::size_t{2};
    }
  } else if (c == '-' || is_digit(c)) {
    // The number and the byte after it, which decides where the number ends.
    while (have(k) && is_number_byte(input_[pos_ + k])) ++k;
  } else if (c >= 'a' && c <= 'z') {
    // A keyword: true, false or null are at most five bytes.
    (void)have(4);
  }
}

// ---- Errors ------------------------------------------------------------------------------

namespace {
Error positioned(std::string_view input, std::size_t index, std::string_view text) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (input[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return Error{std::string(text), line, index - start_of_line};
}
}  // namespace

Error Reader::error(std::string_view text) const { return positioned(input_, pos_, text); }

Error Reader::peek_error(std::string_view text) const {
  return positioned(input_, std::min(input_.size(), pos_ + 1), text);
}

Error Reader::fix_position(Error e) const {
  if (e.has_position()) return e;
  Error p = error(e.text);
  return p;
}

Error Reader::peek_invalid_type(std::string_view expected) {
  const auto c = peek();
  Error err;
  if (!c) return peek_error(msg::kExpectedSomeValue);
  switch (*c) {
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      err = invalid_type(Found::null(), expected);
      break;
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      err = invalid_type(Found::boolean(true), expected);
      break;
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      err = invalid_type(Found::boolean(false), expected);
      break;
    }
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return std::move(n).error();
      err = invalid_type(n->found(), expected);
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return std::move(s).error();
      err = invalid_type(Found::string(*s), expected);
      break;
    }
    case '[':
      err = invalid_type(Found::sequence(), expected);
      break;
    case '{':
      err = invalid_type(Found::map(), expected);
      break;
    default:
      if (is_digit(*c)) {
        auto n = parse_integer(true);
        if (!n) return std::move(n).error();
        err = invalid_type(n->found(), expected);
        break;
      }
      return peek_error(msg::kExpectedSomeValue);
  }
  return fix_position(std::move(err));
}

// ---- Tokens ------------------------------------------------------------------------------

Result<void, Error> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingValue));
    const char next = input_[pos_++];
    if (next != expected) return fail(error(msg::kExpectedSomeIdent));
  }
  return {};
}

Result<void, Error> Reader::parse_object_colon() {
  const auto c = peek_ws();
  if (!c) return fail(peek_error(msg::kEofWhileParsingObject));
  if (*c != ':') return fail(peek_error(msg::kExpectedColon));
  eat();
  return {};
}

std::size_t Reader::skip_to_escape(std::size_t i) const noexcept {
  const auto* data = reinterpret_cast<const std::uint8_t*>(input_.data());
  const std::size_t n = input_.size();
  // Eight bytes at a time: stop at a quote, a backslash or a control character.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t hit =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    if ((hit & kHigh) != 0) break;
    i += 8;
  }
  while (i < n) {
    const std::uint8_t c = data[i];
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

Result<std::string_view, Error> Reader::parse_str() {
  scratch_.clear();
  bool copied = false;
  std::size_t start = pos_;
  while (true) {
    pos_ = skip_to_escape(pos_);
    if (pos_ == input_.size()) return fail(error(msg::kEofWhileParsingString));
    const char c = input_[pos_];
    if (c == '"') {
      std::string_view out;
      if (!copied && stream_ == nullptr) {
        out = input_.substr(start, pos_ - start);
      } else {
        // A streaming window moves on refills: the string is kept aside like an escaped one.
        scratch_.append(input_.substr(start, pos_ - start));
        out = scratch_;
      }
      ++pos_;
      if (!norvo::text::is_valid_utf8(out)) return fail(error(msg::kInvalidUnicodeCodePoint));
      return out;
    }
    if (c == '\\') {
      scratch_.append(input_.substr(start, pos_ - start));
      copied = true;
      ++pos_;
      NORVO_TRY(parse_escape());
      start = pos_;
      continue;
    }
    ++pos_;
    return fail(error(msg::kControlCharacter));
  }
}

Result<void, Error> Reader::parse_escape() {
  if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingString));
  const char c = input_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      break;
    case '\\':
      scratch_.push_back('\\');
      break;
    case '/':
      scratch_.push_back('/');
      break;
    case 'b':
      scratch_.push_back('\b');
      break;
    case 'f':
      scratch_.push_back('\f');
      break;
    case 'n':
      scratch_.push_back('\n');
      break;
    case 'r':
      scratch_.push_back('\r');
      break;
    case 't':
      scratch_.push_back('\t');
      break;
    case 'u':
      return parse_unicode_escape();
    default:
      return fail(error(msg::kInvalidEscape));
  }
  return {};
}

Result<std::uint16_t, Error> Reader::decode_hex_escape() {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return fail(error(msg::kEofWhileParsingString));
  }
  int v = 0;
  bool ok = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<std::uint8_t>(input_[pos_ + i]));
    if (h < 0) ok = false;
    v = (v << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!ok) return fail(error(msg::kInvalidEscape));
  return static_cast<std::uint16_t>(v);
}

Result<void, Error> Reader::parse_unicode_escape() {
  NORVO_ASSIGN_OR_RETURN(std::uint16_t n, decode_hex_escape());
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error(msg::kLoneLeadingSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    norvo::text::append_utf8(scratch_, n);
    return {};
  }
  // A leading surrogate must be followed by `\u` and a trailing one.
  if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingString));
  if (input_[pos_] != '\\') {
    ++pos_;
    return fail(error(msg::kUnexpectedEndOfHexEscape));
  }
  ++pos_;
  if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingString));
  if (input_[pos_] != 'u') {
    ++pos_;
    return fail(error(msg::kUnexpectedEndOfHexEscape));
  }
  ++pos_;
  NORVO_ASSIGN_OR_RETURN(std::uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(msg::kLoneLeadingSurrogate));
  const std::uint32_t cp =
      ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) +
      0x10000;
  norvo::text::append_utf8(scratch_, cp);
  return {};
}

Result<void, Error> Reader::ignore_escape() {
  if (pos_ >= input_.size()) return fail(error(msg::kEofWhileParsingString));
  const char c = input_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      auto r = decode_hex_escape();
      if (!r) return fail(std::move(r).error());
      return {};
    }
    default:
      return fail(error(msg::kInvalidEscape));
  }
}

Result<void, Error> Reader::ignore_str() {
  while (true) {
    pos_ = skip_to_escape(pos_);
    if (pos_ == input_.size()) return fail(error(msg::kEofWhileParsingString));
    const char c = input_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      NORVO_TRY(ignore_escape());
      continue;
    }
    return fail(error(msg::kControlCharacter));
  }
}

// ---- Skipping ----------------------------------------------------------------------------

// ignore_value keeps the open containers on a stack of brackets: the innermost one, which the
// cursor stands in, apart from those outside it, so that a scalar costs no push and pop. Its
// steps are compiled into its loop, and so are the token skippers they call: called out of line,
// the steps made skipping take some 40% more instructions.

[[gnu::always_inline]] inline Result<void, Error> Reader::skip_scalar(std::uint8_t c) {
  switch (c) {
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '-':
      eat();
      return ignore_integer();
    case '"':
      eat();
      return ignore_str();
    default:
      if (is_digit(c)) return ignore_integer();
      return fail(peek_error(msg::kExpectedSomeValue));
  }
}

[[gnu::always_inline]] inline Result<void, Error> Reader::skip_to_next_value(char& innermost,
                                                                             bool after_value,
                                                                             std::string& outer,
                                                                             int& remaining_depth) {
  while (true) {
    const auto c = peek_ws();
    if (c && *c == ',' && after_value) {
      eat();
      return {};
    }
    const bool closes = c && ((*c == ']' && innermost == '[') || (*c == '}' && innermost == '{'));
    if (!closes) {
      if (!c) {
        return fail(
            peek_error(innermost == '[' ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject));
      }
      if (after_value) {
        return fail(peek_error(innermost == '[' ? msg::kExpectedListCommaOrEnd
                                                : msg::kExpectedObjectCommaOrEnd));
      }
      return {};  // the first value of a container just opened
    }
    eat();
    ++remaining_depth;
    if (outer.empty()) {
      innermost = 0;
      return {};
    }
    innermost = outer.back();
    outer.pop_back();
    after_value = true;
  }
}

[[gnu::always_inline]] inline Result<void, Error> Reader::skip_member_name() {
  const auto q = peek_ws();
  if (!q) return fail(peek_error(msg::kEofWhileParsingObject));
  if (*q != '"') return fail(peek_error(msg::kKeyMustBeAString));
  eat();
  NORVO_TRY(ignore_str());
  const auto colon = peek_ws();
  if (!colon) return fail(peek_error(msg::kEofWhileParsingObject));
  if (*colon != ':') return fail(peek_error(msg::kExpectedColon));
  eat();
  return {};
}

[[gnu::flatten]] Result<void, Error> Reader::ignore_value() {
  std::string outer;   // open containers outside the innermost one: '[' or '{'
  char innermost = 0;  // the container the cursor stands in; 0 while none is open
  // With limit_skipped_depth, the brackets of the skipped value count on from the depth of
  // the values around it, as reading them would.
  int remaining_depth = remaining_depth_;
  while (true) {
    const auto c = peek_ws();
    if (!c) return fail(peek_error(msg::kEofWhileParsingValue));
    bool after_value = true;
    switch (*c) {
      case '[':
      case '{':
        if (options_.limit_skipped_depth && --remaining_depth <= 0) {
          return fail(peek_error(msg::kRecursionLimitExceeded));
        }
        eat();
        if (innermost != 0) outer.push_back(innermost);
        innermost = static_cast<char>(*c);
        after_value = false;
        break;
      default:
        NORVO_TRY(skip_scalar(*c));
        if (innermost == 0) return {};  // a scalar on its own
    }
    NORVO_TRY(skip_to_next_value(innermost, after_value, outer, remaining_depth));
    if (innermost == 0) return {};  // the outermost container closed
    if (innermost == '{') NORVO_TRY(skip_member_name());
  }
}

// ---- Structure ---------------------------------------------------------------------------

Result<void, Error> Reader::end_seq() {
  const auto c = peek_ws();
  if (!c) return fail(peek_error(msg::kEofWhileParsingList));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    const auto after = peek_ws();
    if (after && *after == ']') return fail(peek_error(msg::kTrailingComma));
    return fail(peek_error(msg::kTrailingCharacters));
  }
  return fail(peek_error(msg::kTrailingCharacters));
}

Result<void, Error> Reader::end_map() {
  const auto c = peek_ws();
  if (!c) return fail(peek_error(msg::kEofWhileParsingObject));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return fail(peek_error(msg::kTrailingComma));
  return fail(peek_error(msg::kTrailingCharacters));
}

Result<void, Error> Reader::end() {
  if (peek_ws()) return fail(peek_error(msg::kTrailingCharacters));
  return {};
}

Result<void, Error> Reader::enter_nested() {
  --remaining_depth_;
  if (remaining_depth_ <= 0) return fail(peek_error(msg::kRecursionLimitExceeded));
  return {};
}

Result<bool, Error> Reader::read_bool(std::string_view expected) {
  const auto c = peek_ws();
  if (!c) return fail(peek_error(msg::kEofWhileParsingValue));
  Result<bool, Error> value = [&]() -> Result<bool, Error> {
    if (*c == 't') {
      eat();
      NORVO_TRY(parse_ident("rue"));
      return true;
    }
    if (*c == 'f') {
      eat();
      NORVO_TRY(parse_ident("alse"));
      return false;
    }
    return fail(peek_invalid_type(expected));
  }();
  if (!value) return fail(fix_position(std::move(value).error()));
  return value;
}

Result<std::string_view, Error> Reader::read_str(std::string_view expected) {
  return read_str(expected,
                  [](std::string_view s) -> Result<std::string_view, Error> { return s; });
}

Result<void, Error> Reader::read_unit(std::string_view expected) {
  const auto c = peek_ws();
  if (!c) return fail(peek_error(msg::kEofWhileParsingValue));
  if (*c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return fail(peek_invalid_type(expected));
}

// ---- Sequences and maps ------------------------------------------------------------------

Result<bool, Error> SeqAccess::has_next() {
  const auto c = r_.peek_ws();
  if (!c) return fail(r_.peek_error(msg::kEofWhileParsingList));
  if (*c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (*c == ',') {
    r_.eat();
    const auto after = r_.peek_ws();
    if (!after) return fail(r_.peek_error(msg::kEofWhileParsingValue));
    if (*after == ']') return fail(r_.peek_error(msg::kTrailingComma));
    return true;
  }
  return fail(r_.peek_error(msg::kExpectedListCommaOrEnd));
}

Result<bool, Error> MapAccess::has_next_key() {
  auto c = r_.peek_ws();
  if (!c) return fail(r_.peek_error(msg::kEofWhileParsingObject));
  if (*c == '}') return false;
  if (*c == ',' && !first_) {
    r_.eat();
    c = r_.peek_ws();
  } else if (first_) {
    first_ = false;
  } else {
    return fail(r_.peek_error(msg::kExpectedObjectCommaOrEnd));
  }
  if (!c) return fail(r_.peek_error(msg::kEofWhileParsingValue));
  if (*c == '"') return true;
  if (*c == '}') return fail(r_.peek_error(msg::kTrailingComma));
  return fail(r_.peek_error(msg::kKeyMustBeAString));
}

Result<std::string_view, Error> MapAccess::key_str() {
  r_.eat();  // the opening quote
  return r_.parse_str();
}

Result<std::optional<std::string_view>, Error> MapAccess::next_key() {
  NORVO_ASSIGN_OR_RETURN(bool more, has_next_key());
  if (!more) return std::optional<std::string_view>{};
  NORVO_ASSIGN_OR_RETURN(std::string_view key, key_str());
  return std::optional<std::string_view>{key};
}

// ---- Bulk reading ------------------------------------------------------------------------

std::optional<Reader::BulkInput> Reader::bulk_input() const noexcept {
  const std::optional<std::size_t> remaining = remaining_hint();
  if (!remaining) return std::nullopt;
  if (stream_ == nullptr) return BulkInput{.memory = input_.data() + pos_, .size = *remaining};
  const internal::Stream& s = *stream_;
  if (s.error != 0) return std::nullopt;
  // A window that reached the end of the input holds all that is left.
  if (s.ended) return BulkInput{.memory = input_.data() + pos_, .size = input_.size() - pos_};
  // The descriptor stands after the window; the cursor lies the window's unread bytes before.
  const off_t at = ::lseek(s.fd, 0, SEEK_CUR);
  const std::size_t unread = s.len - pos_;
  if (at < 0 || static_cast<std::uint64_t>(at) < unread) return std::nullopt;
  return BulkInput{
      .fd = s.fd, .offset = static_cast<std::uint64_t>(at) - unread, .size = *remaining};
}

void Reader::skip_bytes(std::size_t n) noexcept {
  if (n <= input_.size() - pos_) {
    pos_ += n;
    return;
  }
  internal::Stream& s = *stream_;
  // Past the window: the window is given up, and the descriptor moved to where the cursor goes.
  const std::size_t beyond = n - (input_.size() - pos_);
  s.dropped += s.len + beyond;
  s.len = 0;
  pos_ = 0;
  input_ = std::string_view(s.buf.get(), 0);
  if (::lseek(s.fd, static_cast<off_t>(beyond), SEEK_CUR) < 0) {
    s.error = errno;
    s.ended = true;
  }
}

}  // namespace norvo::json
