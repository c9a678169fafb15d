// Compact and pretty writers, string escaping, number formatting and the byte-array table.
#include "norvo/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "norvo/base/secret.hpp"
#include "norvo/json/value.hpp"

namespace norvo::json {
namespace {

// Chunk size handed to a sink.
constexpr std::size_t kFlushAt = 64 * 1024;

// 0: written as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

// Each byte's decimal text followed by a comma, packed in four bytes, and that length.
struct ByteText {
  char text[4];
  std::uint8_t length;
};
constexpr std::array<ByteText, 256> make_byte_table() {
  std::array<ByteText, 256> t{};
  for (int v = 0; v < 256; ++v) {
    auto& e = t[static_cast<std::size_t>(v)];
    int n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + (v / 10) % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n++] = ',';
    for (int i = n; i < 4; ++i) e.text[i] = ' ';
    e.length = static_cast<std::uint8_t>(n);
  }
  return t;
}
constexpr auto kByteText = make_byte_table();

// Writes each byte of `bytes` on its own line at `out` and returns the end of what was written:
// first the `line` bytes of a line start (a line feed and the indentation), copied from `start`
// in whole pieces of 32 bytes (the blanks past `line` are overwritten next), then the number and
// its comma, four bytes copied and the cursor advanced by their length. Up to
// bytes.size() * (line + 4) + start.size() bytes are touched. Out of line and aligned as
// encode_byte_elements is, for the same reason.
[[gnu::noinline, gnu::aligned(64)]] char* encode_byte_lines(std::span<const std::uint8_t> bytes,
                                                            std::string_view start,
                                                            std::size_t line, char* out) noexcept {
  for (const std::uint8_t b : bytes) {
    for (std::size_t k = 0; k < start.size(); k += 32) std::memcpy(out + k, start.data() + k, 32);
    out += line;
    const auto& e = kByteText[b];
    std::memcpy(out, e.text, 4);
    out += e.length;
  }
  return out;
}

// A compact byte array at least this long is offered to a streaming writer's sink whole
// (Sink::write_byte_elements); a shorter one is not worth flushing the writer's chunk for.
constexpr std::size_t kOfferToSinkAt = kFlushAt;

}  // namespace

// Kept out of line and aligned to a cache line, so that its loop lies in one 64-byte line
// wherever the linker places the code: inlined into the writer, the same loop placed across two
// made writing a long compact array some 15% slower.
[[gnu::noinline, gnu::aligned(64)]] char* encode_byte_elements(std::span<const std::uint8_t> bytes,
                                                               char* out) noexcept {
  for (const std::uint8_t b : bytes) {
    const auto& e = kByteText[b];
    std::memcpy(out, e.text, 4);
    out += e.length;
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char esc = kEscape[static_cast<std::uint8_t>(text[i])];
    if (esc == 0) continue;
    out.append(text.data() + start, i - start);
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      const auto c = static_cast<std::uint8_t>(text[i]);
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to the same double, then the layout: plain decimals
  // while the decimal point falls within 16 digits of the start and not more than five places
  // after it, otherwise d.ddde±x.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // digits before the decimal point
  if (negative) out.push_back('-');
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    const int e = kk - 1;
    out.push_back(e < 0 ? '-' : '+');
    append_u64(out, static_cast<std::uint64_t>(e < 0 ? -e : e));
  }
}

// ---- Writer ------------------------------------------------------------------------------

Writer::Writer(std::string& out, Style style) : style_(style), out_(&out) {}

Writer::Writer(Sink& sink, Style style) : style_(style), out_(&buffer_), sink_(&sink) {}

Writer::Writer(Value& tree) : tree_(&tree) {}

Writer::Writer(std::string& out, const CanonicalForm& form)
    : style_(Style::Compact), out_(&out), normalize_(form.normalize) {}

Writer::~Writer() {
  // A streaming writer reuses one chunk buffer; what passed through it may have been secret.
  if (sink_ != nullptr) {
    buffer_.resize(buffer_.capacity());
    secure_wipe(buffer_.data(), buffer_.size());
  }
}

void Writer::flush() {
  if (sink_ != nullptr && !buffer_.empty()) {
    sink_->write(buffer_);
    buffer_.clear();
  }
}

void Writer::maybe_flush() {
  if (sink_ != nullptr && buffer_.size() >= kFlushAt) flush();
}

void Writer::newline_indent() {
  out_->push_back('\n');
  out_->append(frames_.size() * 2, ' ');
}

void Writer::tree_put(Value v) {
  if (tree_stack_.empty()) {
    *tree_ = std::move(v);
    return;
  }
  Value* parent = tree_stack_.back();
  if (parent->is_array()) {
    parent->as_array().push_back(std::move(v));
  } else {
    parent->as_object().insert_or_assign(tree_key_, std::move(v));
  }
}

void Writer::tree_open(bool array) {
  Value fresh = array ? Value(Value::Array{}) : Value(Value::Object{});
  if (tree_stack_.empty()) {
    *tree_ = std::move(fresh);
    tree_stack_.push_back(tree_);
    return;
  }
  Value* parent = tree_stack_.back();
  if (parent->is_array()) {
    parent->as_array().push_back(std::move(fresh));
    tree_stack_.push_back(&parent->as_array().back());
  } else {
    auto [it, inserted] = parent->as_object().insert_or_assign(tree_key_, std::move(fresh));
    tree_stack_.push_back(&it->second);
  }
}

void Writer::tree_close() { tree_stack_.pop_back(); }

void Writer::write_null() {
  if (tree_ != nullptr) return tree_put(Value());
  *out_ += "null";
  maybe_flush();
}

void Writer::write_bool(bool v) {
  if (tree_ != nullptr) return tree_put(Value(v));
  *out_ += v ? "true" : "false";
  maybe_flush();
}

void Writer::write_u64(std::uint64_t v) {
  if (tree_ != nullptr) return tree_put(Value(v));
  append_u64(*out_, v);
  maybe_flush();
}

void Writer::write_i64(std::int64_t v) {
  if (tree_ != nullptr) return tree_put(Value(v));
  append_i64(*out_, v);
  maybe_flush();
}

void Writer::write_f64(double v) {
  if (tree_ != nullptr) return tree_put(std::isfinite(v) ? Value(v) : Value());
  if (normalize_ != nullptr && std::isfinite(v)) {
    refused_ = true;  // no float has a canonical form
    *out_ += "null";
    return;
  }
  append_f64(*out_, v);
  maybe_flush();
}

void Writer::write_string(std::string_view v) {
  if (tree_ != nullptr) return tree_put(Value(v));
  if (normalize_ != nullptr) return append_escaped(*out_, normalize_(v));
  append_escaped(*out_, v);
  maybe_flush();
}

void Writer::write_bytes(std::span<const std::uint8_t> bytes) {
  if (tree_ != nullptr) return tree_put_bytes(bytes);
  if (bytes.empty()) {
    *out_ += "[]";
    maybe_flush();
    return;
  }
  if (style_ == Style::Pretty) return write_bytes_pretty(bytes);
  write_bytes_compact(bytes);
}

void Writer::tree_put_bytes(std::span<const std::uint8_t> bytes) {
  Value::Array a;
  a.reserve(bytes.size());
  for (std::uint8_t b : bytes) a.emplace_back(static_cast<std::uint64_t>(b));
  tree_put(Value(std::move(a)));
}

void Writer::write_bytes_pretty(std::span<const std::uint8_t> bytes) {
  // Each element on a line of its own; the last element's comma becomes the line feed before
  // the closing bracket.
  out_->push_back('[');
  const std::size_t line = 1 + (frames_.size() + 1) * 2;
  std::string start((line + 31) / 32 * 32, ' ');
  start[0] = '\n';
  constexpr std::size_t kChunk = 4 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    const std::size_t old = out_->size();
    out_->resize(old + n * (line + 4) + start.size());
    char* p = encode_byte_lines(bytes.subspan(at, n), start, line, out_->data() + old);
    out_->resize(static_cast<std::size_t>(p - out_->data()));
    if (at + n == bytes.size()) {
      out_->back() = '\n';
      out_->append(frames_.size() * 2, ' ');
      out_->push_back(']');
    }
    maybe_flush();
  }
}

void Writer::write_bytes_compact(std::span<const std::uint8_t> bytes) {
  // A long array may be taken by the sink whole; otherwise (and into a string) the elements are
  // encoded here, chunked so a sink sees bounded pieces.
  out_->push_back('[');
  if (sink_ != nullptr && bytes.size() >= kOfferToSinkAt) {
    flush();
    if (sink_->write_byte_elements(bytes)) {
      out_->push_back(']');
      maybe_flush();
      return;
    }
  }
  constexpr std::size_t kChunk = 16 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    const std::size_t old = out_->size();
    out_->resize(old + kByteElementsTextPerByte * n);
    char* p = encode_byte_elements(bytes.subspan(at, n), out_->data() + old);
    out_->resize(static_cast<std::size_t>(p - out_->data()));
    // The last element's comma becomes the closing bracket.
    if (at + n == bytes.size()) out_->back() = ']';
    maybe_flush();
  }
}

// Inlined into begin_element and key, which run for every element and member written.
[[gnu::always_inline]] inline Writer::Frame& Writer::separate_item() {
  Frame& f = frames_.back();
  if (style_ == Style::Pretty) {
    if (!f.first) out_->push_back(',');
    newline_indent();
  } else if (!f.first) {
    out_->push_back(',');
  }
  f.first = false;
  return f;
}

void Writer::begin_array() {
  if (tree_ != nullptr) return tree_open(true);
  out_->push_back('[');
  frames_.push_back(Frame{});
}

void Writer::begin_element() {
  if (tree_ != nullptr) return;
  separate_item();
}

void Writer::end_array() {
  if (tree_ != nullptr) return tree_close();
  const bool empty = frames_.back().first;
  frames_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_->push_back(']');
  maybe_flush();
}

void Writer::begin_object() {
  if (tree_ != nullptr) return tree_open(false);
  out_->push_back('{');
  frames_.push_back(Frame{});
}

void Writer::key(std::string_view name) {
  if (tree_ != nullptr) {
    tree_key_.assign(name);
    return;
  }
  Frame& f = separate_item();
  if (normalize_ != nullptr) {
    f.members.push_back(Member{normalize_(name), out_->size()});
    append_escaped(*out_, f.members.back().name);
    out_->push_back(':');
    return;
  }
  append_escaped(*out_, name);
  *out_ += style_ == Style::Pretty ? ": " : ":";
}

void Writer::end_canonical_object(Frame& frame) {
  std::vector<Member>& members = frame.members;
  const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
  if (std::is_sorted(members.begin(), members.end(), by_name)) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (members[i - 1].name == members[i].name) refused_ = true;
    }
    return;
  }
  // Each member's text runs from its start to the comma before the next one (or the end).
  const std::size_t begin = members.front().at;
  const std::size_t end = out_->size();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    spans.emplace_back(members[i].at, i + 1 < members.size() ? members[i + 1].at - 1 : end);
  }
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
  std::string sorted;
  sorted.reserve(end - begin);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0) {
      sorted.push_back(',');
      if (members[order[k - 1]].name == members[order[k]].name) refused_ = true;
    }
    const auto [from, to] = spans[order[k]];
    sorted.append(*out_, from, to - from);
  }
  out_->replace(begin, end - begin, sorted);
}

void Writer::end_object() {
  if (tree_ != nullptr) return tree_close();
  if (normalize_ != nullptr && !frames_.back().members.empty()) {
    end_canonical_object(frames_.back());
  }
  const bool empty = frames_.back().first;
  frames_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_->push_back('}');
  maybe_flush();
}

}  // namespace norvo::json
