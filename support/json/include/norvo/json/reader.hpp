// The streaming pull reader and the building blocks every codec reads with.
//
// The reader walks one whole document held in memory, byte by byte, and reports the first fault
// it meets (so a type error early in a document beats a syntax error later). It can also pull
// the document from a file descriptor through a window of modest size (see the second
// constructor): it then accepts exactly the same documents and reads the same values, but
// error positions count from the start of the window, not of the document. Its messages and
// positions are those the vector file (testdata/json/vectors.jsonl) holds:
//
//   low level   peek_ws / peek / eat, parse_ident, parse_object_colon, parse_str, ignore_str,
//               parse_integer, ignore_value, end_seq, end_map, end, enter_nested / leave_nested
//   errors      error (at the current offset), peek_error (one byte further), fix_position,
//               peek_invalid_type (reads the next token and names it in "invalid type: …")
//   typed       read_bool, read_number, read_str, read_unit, read_option, read_seq, read_map,
//               read_struct, read_enum, skip_value: each reads one whole value and positions
//               the errors of its visitor where the vector file expects them.
//
// A hand-written codec (see codec.hpp) is built from the typed operations. For example, a record
// read only from an object:
//
//   return r.read_map("struct Foo", [&](MapAccess& map) -> Result<Foo, Error> {
//     Foo out;
//     while (true) {
//       NORVO_ASSIGN_OR_RETURN(auto key, map.next_key());   // std::optional<std::string_view>
//       if (!key) break;
//       if (*key == "id") { NORVO_ASSIGN_OR_RETURN(out.id, map.next_value<FooId>()); }
//       else { NORVO_TRY(map.skip_value()); }
//     }
//     return out;
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "norvo/base/result.hpp"
#include "norvo/json/json_error.hpp"

namespace norvo {
class WorkerTeam;
}  // namespace norvo

namespace norvo::json {

class Reader;
template <class T>
Result<T, Error> read(Reader& r);

// A JSON number as the reader classifies it: non-negative integers that fit are u64, negative
// ones that fit are i64, everything else (fractions, exponents, -0, longer integers) is f64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  static Number from_u64(std::uint64_t v) { return {Kind::U64, v, 0, 0.0}; }
  static Number from_i64(std::int64_t v) { return {Kind::I64, 0, v, 0.0}; }
  static Number from_f64(double v) { return {Kind::F64, 0, 0, v}; }
  // How the number is named in an "invalid type" or "invalid value" message.
  Found found() const;
};

// Nesting allowed before "recursion limit exceeded".
inline constexpr int kRecursionLimit = 128;

class SeqAccess;
class MapAccess;

namespace internal {
struct Stream;
// One object for each type of setting a reader may hold: its address names the type.
template <class T>
inline constexpr char kSettingType = 0;
}  // namespace internal

// What a reader checks beyond the grammar and the values it is asked for.
struct ReadOptions {
  // Counts the arrays and objects of skipped values (unknown members) against the nesting
  // limit too, so that a document nested too deeply is refused wherever the depth lies. Off,
  // only the values read count, and a skipped value may nest without bound.
  bool limit_skipped_depth = false;
  // Streaming readers only: checks that every byte read from the descriptor, up to where the
  // reading stopped, is UTF-8 text (see utf8_valid()).
  bool check_utf8 = false;
  // Streaming readers only: overwrites the window with zeros when the reader is destroyed, for
  // documents that hold secrets.
  bool wipe_window = false;
};

// Long byte arrays decoded on several threads (Reader::set_byte_array_threads): the text one
// thread decodes at a time (a streaming reader holds one such part, and up to half as many
// decoded bytes, for each thread), and the least input ahead of an array's first element that is
// worth the threads.
inline constexpr std::size_t kByteArrayPart = std::size_t{512} << 10;
inline constexpr std::size_t kByteArrayMinInput = std::size_t{16} << 20;

// The largest window a streaming reader starts with (a regular file smaller than this gets a
// window of its own size); it grows only for a single longer token.
inline constexpr std::size_t kStreamWindow = std::size_t{1} << 20;

class Reader {
 public:
  explicit Reader(std::string_view input, ReadOptions options = {}) noexcept;
  // Reads from `fd` (not owned, read from its current offset to its end) through a window of
  // `window` bytes, discarding what has been consumed. Whenever the reader stands at a token,
  // the whole token is in the window, so every operation below runs unchanged. A failed read
  // ends the input early; read_error() then gives its errno.
  Reader(int fd, std::size_t window, ReadOptions options = {});
  // The same, reading at most `limit` bytes of `fd`: the input ends there for the reader, as if
  // the file were cut, and limit_exceeded() says whether the file went on.
  Reader(int fd, std::size_t window, std::size_t limit, ReadOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The errno of a failed read of a streaming reader (0 when none failed).
  int read_error() const noexcept;
  // A streaming reader with check_utf8: false once a byte read so far is not part of valid
  // UTF-8 text. At the end of the input (after end() succeeded, say) it tells whether the
  // whole of it is UTF-8. Always true otherwise.
  bool utf8_valid() const noexcept;
  // Whether a streaming reader with a limit stands at it, every byte before it consumed, and
  // the file goes on. What was made of the input then depended on where it was cut: a document
  // that ran out of input, or that ended with nothing but blanks after it, may read otherwise
  // from the whole file. A reader that stopped short of the limit (at a fault in the text) read
  // exactly what it would have read from the whole file.
  bool limit_exceeded() const noexcept;
  // Reads what is left of a streaming reader's input, up to its limit, without looking at it,
  // so that read_error() speaks for all of it. The reader is used up afterwards.
  void skip_rest() noexcept;
  // How many bytes of input follow the cursor, when known: always over memory, for a
  // streaming reader when its descriptor is a regular file (then a bound that a file growing
  // meanwhile may exceed). For sizing buffers, never for deciding what the input holds.
  std::optional<std::size_t> remaining_hint() const noexcept;

  // ---- Bulk reading ----------------------------------------------------------------------

  // Long byte arrays read through this reader are decoded on up to `threads` threads, the
  // caller's among them (see read_byte_array); 1, the default, keeps every read on the caller.
  void set_byte_array_threads(std::size_t threads) noexcept { byte_array_threads_ = threads; }
  std::size_t byte_array_threads() const noexcept { return byte_array_threads_; }
  // How an array's text is shared out then: in parts of `part` bytes (at least 8), one part to a
  // thread at a time, when at least `min_input` bytes of input lie ahead of its first element.
  // Only tests and fuzzing change them, so that parts end everywhere in small inputs.
  void set_byte_array_parts(std::size_t part, std::size_t min_input) noexcept {
    byte_array_part_ = part < 8 ? 8 : part;
    byte_array_min_input_ = min_input;
  }
  std::size_t byte_array_part() const noexcept { return byte_array_part_; }
  std::size_t byte_array_min_input() const noexcept { return byte_array_min_input_; }
  // Long byte arrays are decoded on the threads of `team` (which must outlive the reads), not on
  // threads started for each array: for callers that read many arrays, such as tests and fuzzing.
  void set_byte_array_team(WorkerTeam* team) noexcept { byte_array_team_ = team; }
  WorkerTeam* byte_array_team() const noexcept { return byte_array_team_; }

  // ---- The caller's setting ---------------------------------------------------------------

  // A value that the caller's own codecs read with (a bound on what they keep, say), found by its
  // type: setting<T>() is what set_setting gave, or null when no value of type T was given. The
  // value must outlive the reads; one reader holds one setting at a time.
  template <class T>
  void set_setting(const T& value) noexcept {
    setting_ = &value;
    setting_type_ = &internal::kSettingType<T>;
  }
  template <class T>
  const T* setting() const noexcept {
    return setting_type_ == &internal::kSettingType<T> ? static_cast<const T*>(setting_) : nullptr;
  }

  // Where the input after the cursor can be read directly, by a decoder that reads a long
  // stretch of it at once: `size` bytes at `memory`, or, for a streaming reader over a regular
  // file, `size` bytes of `fd` from `offset` on (to be read with pread, the descriptor's own
  // position untouched). `size` never reaches past the reader's limit, nor past the file's end
  // as it was when the reader was made. Nothing when the input cannot be read so (a pipe, a
  // failed read).
  struct BulkInput {
    const char* memory = nullptr;
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };
  std::optional<BulkInput> bulk_input() const noexcept;
  // Moves the cursor `n` bytes forward, past input that a bulk decoder read for itself; `n` must
  // not exceed the BulkInput's size. Afterwards the reader goes on exactly as if it had read
  // those bytes.
  void skip_bytes(std::size_t n) noexcept;

  // ---- Cursor ----------------------------------------------------------------------------

  // Skips blanks, tabs, line feeds and carriage returns; returns the next byte (not consumed),
  // or nothing at the end of the input.
  std::optional<std::uint8_t> peek_ws() noexcept {
    while (true) {
      while (pos_ < input_.size()) {
        const auto c = static_cast<std::uint8_t>(input_[pos_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
          if (stream_ != nullptr) [[unlikely]] {
            take_token(c);
          }
          return c;
        }
        ++pos_;
      }
      if (stream_ == nullptr || !refill(1)) return std::nullopt;
    }
  }
  // The next byte without skipping anything.
  std::optional<std::uint8_t> peek() const noexcept {
    if (pos_ < input_.size()) return static_cast<std::uint8_t>(input_[pos_]);
    return std::nullopt;
  }
  // Consumes one byte (the one just peeked).
  void eat() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }
  std::string_view input() const noexcept { return input_; }
  // Moves the cursor; for fast paths that scanned ahead. `offset` must not pass the end.
  void seek(std::size_t offset) noexcept { pos_ = offset; }
  // For fast paths that scan input() directly: a streaming reader whose window holds fewer
  // than `n` bytes from the cursor on refills it (up to its size), which may move input() and
  // offset(); a reader over memory does nothing.
  void fill_ahead(std::size_t n) noexcept {
    if (stream_ != nullptr) fill_window(n);
  }

  // ---- Errors ----------------------------------------------------------------------------

  // An error positioned at the current offset (after the bytes consumed so far).
  Error error(std::string_view text) const;
  // An error positioned one byte further (the byte peeked but not consumed).
  Error peek_error(std::string_view text) const;
  // Gives a position-less error the current position; a positioned one is returned unchanged.
  Error fix_position(Error e) const;
  // Reads the token at the cursor and returns "invalid type: {found}, expected {expected}",
  // positioned after the token (before it for `[` and `{`). A syntax fault in the token wins.
  Error peek_invalid_type(std::string_view expected);

  // ---- Tokens ----------------------------------------------------------------------------

  // Matches the rest of a keyword after its first letter was consumed ("ull", "rue", "alse").
  Result<void, Error> parse_ident(std::string_view rest);
  // Skips blanks and consumes the `:` between a member name and its value.
  Result<void, Error> parse_object_colon();
  // Reads a string whose opening quote was consumed, through its closing quote. The view
  // stays valid until the next parse_str.
  Result<std::string_view, Error> parse_str();
  // Skips a string whose opening quote was consumed (escapes checked, UTF-8 not decoded).
  Result<void, Error> ignore_str();
  // Reads a number whose sign (if negative) was consumed; the cursor stands at its first digit.
  Result<Number, Error> parse_integer(bool positive);
  // Skips one whole value of any shape, checking it is well formed.
  Result<void, Error> ignore_value();
  // After a sequence's elements: consumes the closing `]`.
  Result<void, Error> end_seq();
  // After an object's members: consumes the closing `}`.
  Result<void, Error> end_map();
  // After the document's value: only blanks may follow.
  Result<void, Error> end();
  // Depth accounting around each nested array or object, before its opening bracket is eaten.
  Result<void, Error> enter_nested();
  void leave_nested() noexcept { ++remaining_depth_; }

  // ---- Typed reads: each reads one whole value ------------------------------------------

  // true / false; other tokens give "invalid type: …, expected {expected}".
  Result<bool, Error> read_bool(std::string_view expected);
  // Any number, handed to `visit(Number) -> Result<R, Error>`; its errors are positioned after
  // the number.
  template <class F>
  auto read_number(std::string_view expected, F&& visit) -> decltype(visit(Number{}));
  // A string handed to `visit(std::string_view) -> Result<R, Error>`; a position-less error of
  // the visitor is positioned right after the closing quote.
  template <class F>
  auto read_str(std::string_view expected, F&& visit) -> decltype(visit(std::string_view{}));
  // The string itself (valid until the next string read).
  Result<std::string_view, Error> read_str(std::string_view expected);
  // null.
  Result<void, Error> read_unit(std::string_view expected);
  // null gives std::nullopt; anything else is read by `some() -> Result<R, Error>`.
  template <class F>
  auto read_option(F&& some) -> Result<std::optional<typename decltype(some())::value_type>, Error>;
  // `[` … `]`: `visit(SeqAccess&) -> Result<R, Error>` reads the elements; the closing bracket
  // is then consumed (extra elements give "trailing characters").
  template <class F>
  auto read_seq(std::string_view expected, F&& visit)
      -> decltype(visit(std::declval<SeqAccess&>()));
  // `{` … `}`: `visit(MapAccess&) -> Result<R, Error>` reads the members.
  template <class F>
  auto read_map(std::string_view expected, F&& visit)
      -> decltype(visit(std::declval<MapAccess&>()));
  // A record: an array (visit_seq) or an object (visit_map).
  template <class FS, class FM>
  auto read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
      -> decltype(visit_seq(std::declval<SeqAccess&>()));
  // An enumeration of unit variants: a string, or an object of one member whose value is null.
  // `variant(std::string_view name) -> Result<E, Error>` maps a name (or refuses it with
  // unknown_variant).
  template <class F>
  auto read_enum(F&& variant) -> decltype(variant(std::string_view{}));
  // Skips one value (unknown members).
  Result<void, Error> skip_value() { return ignore_value(); }

 private:
  // The shared body of read_seq, read_map and read_struct: `open` is '[' or '{'.
  template <class Access, class F>
  auto read_container(std::uint8_t open, std::string_view expected, F&& visit)
      -> decltype(visit(std::declval<Access&>()));

  friend class SeqAccess;
  friend class MapAccess;
  Result<Number, Error> parse_number_tail(bool positive, std::uint64_t significand);
  Result<double, Error> parse_long_integer(bool positive, std::uint64_t significand);
  Result<double, Error> parse_decimal(bool positive, std::uint64_t significand, int exponent);
  Result<double, Error> parse_decimal_overflow(bool positive, std::uint64_t significand,
                                               int exponent);
  Result<double, Error> parse_exponent(bool positive, std::uint64_t significand, int exponent);
  Result<double, Error> parse_exponent_overflow(bool positive, bool zero_significand,
                                                bool positive_exp);
  Result<double, Error> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  Result<void, Error> ignore_integer();
  Result<void, Error> ignore_decimal();
  Result<void, Error> ignore_exponent();
  // The steps of ignore_value. Skips the scalar at the cursor, whose first byte `c` was peeked.
  Result<void, Error> skip_scalar(std::uint8_t c);
  // Inside the container `innermost` (its bracket; `outer` holds those around it), after one
  // of its values (`after_value`) or its opening bracket: consumes the comma or the closing
  // brackets up to where the next value starts, and leaves `innermost` the container of that
  // value, or 0 when the outermost container closed instead.
  Result<void, Error> skip_to_next_value(char& innermost, bool after_value, std::string& outer,
                                         int& remaining_depth);
  // Skips a member name and the colon after it.
  Result<void, Error> skip_member_name();
  Result<void, Error> parse_escape();
  Result<void, Error> parse_unicode_escape();
  Result<std::uint16_t, Error> decode_hex_escape();
  Result<void, Error> ignore_escape();
  std::size_t skip_to_escape(std::size_t from) const noexcept;
  // Streaming: brings the whole token starting at the cursor (first byte `c`) into the window,
  // and the byte after a number.
  void take_token(std::uint8_t c) noexcept;
  // Streaming: true when the byte `k` places after the cursor is in the window, refilling it
  // when needed; false when the input ends before.
  bool have(std::size_t k) noexcept {
    return pos_ + k < input_.size() || (refill(k + 1) && pos_ + k < input_.size());
  }
  // Streaming: drops the consumed bytes and reads until `ahead` bytes follow the cursor (or
  // the input ends). True when any byte was added.
  bool refill(std::size_t ahead) noexcept;
  void fill_window(std::size_t n) noexcept;

  std::string_view input_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kRecursionLimit;
  ReadOptions options_;
  std::string scratch_;
  std::unique_ptr<internal::Stream> stream_;  // set only by the streaming constructor
  std::size_t byte_array_threads_ = 1;
  std::size_t byte_array_part_ = kByteArrayPart;
  std::size_t byte_array_min_input_ = kByteArrayMinInput;
  WorkerTeam* byte_array_team_ = nullptr;
  const void* setting_ = nullptr;
  const char* setting_type_ = nullptr;  // internal::kSettingType of the setting's type
};

// The elements of a sequence being read.
class SeqAccess {
 public:
  explicit SeqAccess(Reader& r) noexcept : r_(r) {}
  // true when another element follows (the reader then stands at it), false at the `]`.
  Result<bool, Error> has_next();
  // The next element read as T, or nothing at the `]`.
  template <class T>
  Result<std::optional<T>, Error> next_element() {
    NORVO_ASSIGN_OR_RETURN(bool more, has_next());
    if (!more) return std::optional<T>{};
    NORVO_ASSIGN_OR_RETURN(T v, read<T>(r_));
    return std::optional<T>{std::move(v)};
  }
  Reader& reader() noexcept { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
};

// The members of an object being read.
class MapAccess {
 public:
  explicit MapAccess(Reader& r) noexcept : r_(r) {}
  // true when another member follows (the reader then stands at the opening quote of its
  // name), false at the `}`.
  Result<bool, Error> has_next_key();
  // The next member name (valid until the next string read), or nothing at the `}`.
  Result<std::optional<std::string_view>, Error> next_key();
  // After has_next_key(): reads the name itself.
  Result<std::string_view, Error> key_str();
  // The value of the member whose name was just read: `:` then a T.
  template <class T>
  Result<T, Error> next_value() {
    NORVO_TRY(r_.parse_object_colon());
    return read<T>(r_);
  }
  // Skips the value of the member whose name was just read.
  Result<void, Error> skip_value() {
    NORVO_TRY(r_.parse_object_colon());
    return r_.ignore_value();
  }
  Reader& reader() noexcept { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
};

// ---- Template definitions --------------------------------------------------------------

template <class F>
auto Reader::read_number(std::string_view expected, F&& visit) -> decltype(visit(Number{})) {
  using R = decltype(visit(Number{}));
  const auto peek = peek_ws();
  if (!peek) return R(fail(peek_error(msg::kEofWhileParsingValue)));
  R value = [&]() -> R {
    if (*peek == '-') {
      eat();
      NORVO_ASSIGN_OR_RETURN(Number n, parse_integer(false));
      return visit(n);
    }
    if (*peek >= '0' && *peek <= '9') {
      NORVO_ASSIGN_OR_RETURN(Number n, parse_integer(true));
      return visit(n);
    }
    return fail(peek_invalid_type(expected));
  }();
  if (!value) return fail(fix_position(std::move(value).error()));
  return value;
}

template <class F>
auto Reader::read_str(std::string_view expected, F&& visit) -> decltype(visit(std::string_view{})) {
  using R = decltype(visit(std::string_view{}));
  const auto peek = peek_ws();
  if (!peek) return R(fail(peek_error(msg::kEofWhileParsingValue)));
  R value = [&]() -> R {
    if (*peek == '"') {
      eat();
      NORVO_ASSIGN_OR_RETURN(std::string_view s, parse_str());
      return visit(s);
    }
    return fail(peek_invalid_type(expected));
  }();
  if (!value) return fail(fix_position(std::move(value).error()));
  return value;
}

template <class F>
auto Reader::read_option(F&& some)
    -> Result<std::optional<typename decltype(some())::value_type>, Error> {
  using T = typename decltype(some())::value_type;
  const auto peek = peek_ws();
  if (peek && *peek == 'n') {
    eat();
    NORVO_TRY(parse_ident("ull"));
    return std::optional<T>{};
  }
  NORVO_ASSIGN_OR_RETURN(T v, some());
  return std::optional<T>{std::move(v)};
}

template <class Access, class F>
auto Reader::read_container(std::uint8_t open, std::string_view expected, F&& visit)
    -> decltype(visit(std::declval<Access&>())) {
  using R = decltype(visit(std::declval<Access&>()));
  const auto peek = peek_ws();
  if (!peek) return R(fail(peek_error(msg::kEofWhileParsingValue)));
  R value = [&]() -> R {
    if (*peek == open) {
      NORVO_TRY(enter_nested());
      eat();
      Access access(*this);
      R ret = visit(access);
      leave_nested();
      // The closing bracket is read even when the visitor failed: a position-less error of the
      // visitor is then positioned after it.
      auto end = open == '[' ? end_seq() : end_map();
      if (!ret) return ret;
      if (!end) return fail(std::move(end).error());
      return ret;
    }
    return fail(peek_invalid_type(expected));
  }();
  if (!value) return fail(fix_position(std::move(value).error()));
  return value;
}

template <class F>
auto Reader::read_seq(std::string_view expected, F&& visit)
    -> decltype(visit(std::declval<SeqAccess&>())) {
  return read_container<SeqAccess>('[', expected, std::forward<F>(visit));
}

template <class F>
auto Reader::read_map(std::string_view expected, F&& visit)
    -> decltype(visit(std::declval<MapAccess&>())) {
  return read_container<MapAccess>('{', expected, std::forward<F>(visit));
}

template <class FS, class FM>
auto Reader::read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> decltype(visit_seq(std::declval<SeqAccess&>())) {
  // An array is read as a sequence; anything else as an object, which also reports the end of
  // the input or names the wrong token found.
  if (const auto peek = peek_ws(); peek && *peek == '[') {
    return read_container<SeqAccess>('[', expected, std::forward<FS>(visit_seq));
  }
  return read_container<MapAccess>('{', expected, std::forward<FM>(visit_map));
}

template <class F>
auto Reader::read_enum(F&& variant) -> decltype(variant(std::string_view{})) {
  using R = decltype(variant(std::string_view{}));
  constexpr std::string_view kVariantIdentifier = "variant identifier";
  const auto peek = peek_ws();
  if (!peek) return R(fail(peek_error(msg::kEofWhileParsingValue)));
  if (*peek == '"') return read_str(kVariantIdentifier, variant);
  if (*peek != '{') return R(fail(peek_error(msg::kExpectedSomeValue)));
  NORVO_TRY(enter_nested());
  eat();
  R value = read_str(kVariantIdentifier, variant);
  if (value) {
    auto unit = [&]() -> Result<void, Error> {
      NORVO_TRY(parse_object_colon());
      return read_unit("unit");
    }();
    if (!unit) value = R(fail(std::move(unit).error()));
  }
  leave_nested();
  if (!value) return value;
  const auto close = peek_ws();
  if (!close) return R(fail(error(msg::kEofWhileParsingObject)));
  if (*close != '}') return R(fail(error(msg::kExpectedSomeValue)));
  eat();
  return value;
}

}  // namespace norvo::json
