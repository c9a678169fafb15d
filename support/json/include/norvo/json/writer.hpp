// The JSON writers: compact (no white space) and pretty (two-space indent, `"name": value`, one
// member or element per line, `[]` and `{}` when empty, no final line feed).
//
// A Writer appends to a string, or streams to a Sink in chunks so that a multi-GiB document is
// never held whole in memory. Strings are escaped as the canonical table says: \b \t \n \f \r,
// \" and \\, \u00XX (lower-case hex) for the other characters below U+0020, everything else
// (the solidus, U+007F and all non-ASCII text) as is. Floats are written in their shortest
// round-trip form ("1.0", "1e+16", "1.5e-7"); byte arrays go through a lookup table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::json {

class Value;

// Receives the written text in chunks, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view chunk) = 0;
  // Offered the elements of a long byte array in compact form, after the text up to and
  // including its opening bracket has been written: a sink that takes them (returns true)
  // writes their text itself, exactly what encode_byte_elements makes of them without the last
  // comma, and the writer goes on with the closing bracket. A sink that declines (the default)
  // is handed the text through write() as usual. So a sink can spread the encoding of a large
  // array over several threads.
  virtual bool write_byte_elements(std::span<const std::uint8_t> bytes) {
    (void)bytes;
    return false;
  }
};

// The compact text of the elements of a byte array: each byte's decimal digits followed by a
// comma ("0," to "255,"). `out` must have room for kByteElementsTextPerByte bytes per element:
// the text takes from two to four bytes per element, and every element is stored as four bytes
// (the cursor then advancing by the element's length) so that the loop has no branch on the
// number of digits. Returns the end of the text written.
inline constexpr std::size_t kByteElementsTextPerByte = 4;
char* encode_byte_elements(std::span<const std::uint8_t> bytes, char* out) noexcept;

// A sink that collects everything in one string.
class StringSink final : public Sink {
 public:
  void write(std::string_view chunk) override { text_.append(chunk); }
  const std::string& text() const noexcept { return text_; }
  std::string take() noexcept { return std::move(text_); }

 private:
  std::string text_;
};

enum class Style : std::uint8_t { Compact, Pretty };

// The canonical form a Writer can write straight from a record: compact, every text value and
// member name passed through `normalize`, and each object's members in the byte order of their
// normalised names.
struct CanonicalForm {
  std::string (*normalize)(std::string_view text);
};

// Appends the JSON string literal of `text` (quotes included) to `out`.
void append_escaped(std::string& out, std::string_view text);
// Appends the shortest round-trip text of a finite float ("1.0", "1e+16", "-0.0", "5e-324");
// a non-finite value is written as null.
void append_f64(std::string& out, double v);
// Appends an integer in decimal.
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// Writes one JSON document. Structure calls must nest properly: begin_array, then for each
// element begin_element() followed by exactly one value; begin_object, then for each member
// key(name) followed by exactly one value.
class Writer {
 public:
  // Appends to `out`.
  Writer(std::string& out, Style style);
  // Streams to `sink`; call flush() at the end (the destructor does not).
  Writer(Sink& sink, Style style);
  // Builds a value tree instead of text (to_value).
  explicit Writer(Value& tree);
  // Appends the canonical text to `out`. What the canonical form cannot hold (a finite float,
  // two member names of one object equal after normalisation) is not written faithfully but
  // noted: see canonical_refused().
  Writer(std::string& out, const CanonicalForm& form);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  Style style() const noexcept { return style_; }

  void write_null();
  void write_bool(bool v);
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f64(double v);
  void write_string(std::string_view v);
  // A byte array, as a sequence of numbers 0 to 255.
  void write_bytes(std::span<const std::uint8_t> bytes);

  void begin_array();
  void begin_element();
  void end_array();

  void begin_object();
  // Starts a member: separator, indent, the escaped name and the colon.
  void key(std::string_view name);
  void end_object();

  // Hands everything written so far to the sink (no effect when writing to a string).
  void flush();

  // Canonical writing only: true when something written has no canonical form, so the text is
  // not the canonical text of what was written.
  bool canonical_refused() const noexcept { return refused_; }

 private:
  // Canonical writing: where one member of the open object starts (after its comma).
  struct Member {
    std::string name;  // normalised
    std::size_t at;
  };
  struct Frame {
    bool first = true;
    std::vector<Member> members;  // canonical writing only
  };
  void end_canonical_object(Frame& frame);
  // Starts the next element or member of the open array or object: a comma unless it is the
  // first, and in the pretty style a line feed and the indentation. Returns that frame.
  Frame& separate_item();
  // The three forms of write_bytes: a value tree, and a non-empty array in either style.
  void tree_put_bytes(std::span<const std::uint8_t> bytes);
  void write_bytes_pretty(std::span<const std::uint8_t> bytes);
  void write_bytes_compact(std::span<const std::uint8_t> bytes);
  void maybe_flush();
  void newline_indent();
  void tree_put(Value v);
  void tree_open(bool array);
  void tree_close();

  Style style_ = Style::Compact;
  std::string buffer_;
  std::string* out_ = nullptr;
  Sink* sink_ = nullptr;
  std::vector<Frame> frames_;
  // Tree mode: the value being built and the open containers.
  Value* tree_ = nullptr;
  std::vector<Value*> tree_stack_;
  std::string tree_key_;
  // Canonical writing: the normalisation, and whether anything had no canonical form.
  std::string (*normalize_)(std::string_view) = nullptr;
  bool refused_ = false;
};

}  // namespace norvo::json
