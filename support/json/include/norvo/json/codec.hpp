// The typed layer: how each C++ type is read from and written to JSON.
//
// Every readable and writable type has a `Codec<T>` with
//
//   static Result<T, Error> read(Reader& r);      // one whole value, errors positioned
//   static void write(Writer& w, const T& v);     // one whole value
//
// Built in: bool; the fixed-width integers ("invalid value: integer `256`, expected u8");
// double; std::string; std::vector<T> ("a sequence"); byte vectors through the fast byte-array
// path; std::optional<T> (null is none); std::map<K, V> with text keys or text-valued keys (a
// later repeated key wins); json::Value; and the four kinds of user types below.
//
// 1. Records: a table of fields drives reading of the object form and the array form, and
//    writing in declaration order.
//
//      struct BackupTarget {
//        static constexpr std::string_view json_name = "BackupTarget";  // "struct BackupTarget"
//        static constexpr auto json_fields() {
//          return std::tuple{json::field("id", &BackupTarget::id),
//                            json::optional_field("path", &BackupTarget::path)};
//        }
//        BackupTargetId id;
//        std::optional<std::string> path;
//      };
//
//    - field(name, &T::m): required, always written. For a std::optional member a missing
//      member or null reads as none, and none is written as null.
//    - optional_field(name, &T::m), for std::optional, lists and maps: missing (or null for
//      std::optional) reads as none or empty; none and empty are left out when writing. Null
//      for a list or map is refused.
//    - default_field(name, &T::m): missing reads as the member type's default; always written.
//    Unknown members are skipped (but must be well formed); a repeated member is "duplicate
//    field `x`"; after the closing brace the first required member missing, in declaration
//    order, is "missing field `x`". In the array form the elements are the members in order;
//    the array may stop before members that are not `field`s, otherwise "invalid length N,
//    expected struct X with M elements"; extra elements are "trailing characters". Records
//    must be default-constructible.
//
// 2. Enumerations with a name table (norvo/base/enum_table.hpp, `enum_rows(E)` found by ADL):
//    written as the `file` name; read from that string or from a one-member object whose value
//    is null; other names give "unknown variant `x`, expected …".
//
// 3. Text-valued types (identifiers, timestamps, slugs, hashes, signatures):
//
//      static constexpr std::string_view json_expected = "a formatted UUID string";
//      static Result<T, std::string> from_json_text(std::string_view text);
//      void append_json_text(std::string& out) const;      // written as a JSON string
//
//    A value of another JSON type gives "invalid type: …, expected {json_expected}"; a refused
//    text gives the refusal's message, positioned right after the closing quote. A type that
//    reads its text as a plain string first and checks it afterwards declares
//      static constexpr bool json_checked_after_read = true;
//    and its refusal is then positioned where the enclosing value ends. As map keys these
//    types are read and written through the same two functions.
//
// 4. Hand-written codecs, for records whose rules really differ: specialise Codec<T> in
//    namespace norvo::json and build `read` from the Reader's typed operations (read_struct,
//    read_map, read_seq, read_str, read_number, read_enum, skip_value, peek_invalid_type …) and
//    the error helpers of error.hpp, and `write` from the Writer's calls. json::read<T> and
//    json::write read and write nested values through their own codecs.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvo/base/enum_table.hpp"
#include "norvo/base/result.hpp"
#include "norvo/json/json_error.hpp"
#include "norvo/json/reader.hpp"
#include "norvo/json/value.hpp"
#include "norvo/json/writer.hpp"

namespace norvo::json {

// Specialised for every readable and writable type.
template <class T>
struct Codec;

// Reads one whole value of type T.
template <class T>
Result<T, Error> read(Reader& r) {
  return Codec<T>::read(r);
}

// Writes one whole value of type T.
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// ---- Concepts -----------------------------------------------------------------------------

template <class T>
concept Record = requires {
  T::json_fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

template <class T>
concept TextValued = requires(const T& t, std::string& out, std::string_view text) {
  { T::json_expected } -> std::convertible_to<std::string_view>;
  { T::from_json_text(text) } -> std::same_as<Result<T, std::string>>;
  t.append_json_text(out);
};

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Emptiable = requires(const T& v) {
  { v.empty() } -> std::convertible_to<bool>;
};

template <class T>
constexpr bool checked_after_read() {
  if constexpr (requires { T::json_checked_after_read; }) {
    return T::json_checked_after_read;
  } else {
    return false;
  }
}
}  // namespace internal

// ---- Record field tables ------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Default };

template <class C, class M, Presence P>
struct Field {
  using Class = C;
  using Member = M;
  static constexpr Presence presence = P;
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M, Presence::Required> field(std::string_view name, M C::*member) {
  return {name, member};
}

template <class C, class M>
constexpr Field<C, M, Presence::Optional> optional_field(std::string_view name, M C::*member) {
  static_assert(internal::IsOptional<M>::value || internal::Emptiable<M>,
                "optional_field is for std::optional members, lists and maps");
  return {name, member};
}

template <class C, class M>
constexpr Field<C, M, Presence::Default> default_field(std::string_view name, M C::*member) {
  return {name, member};
}

// ---- Scalars ------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static Result<bool, Error> read(Reader& r) { return r.read_bool("a boolean"); }
  static void write(Writer& w, bool v) { w.write_bool(v); }
};

namespace internal {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  if constexpr (sizeof(I) == 1) return s ? "i8" : "u8";
  if constexpr (sizeof(I) == 2) return s ? "i16" : "u16";
  if constexpr (sizeof(I) == 4) return s ? "i32" : "u32";
  if constexpr (sizeof(I) == 8) return s ? "i64" : "u64";
}
}  // namespace internal

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char> && sizeof(I) <= 8) struct Codec<I> {
  static constexpr std::string_view kName = internal::integer_name<I>();

  static Result<I, Error> read(Reader& r) {
    return r.read_number(kName, [](const Number& n) -> Result<I, Error> {
      switch (n.kind) {
        case Number::Kind::U64:
          if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return static_cast<I>(n.u);
          }
          return fail(invalid_value(Found::unsigned_integer(n.u), kName));
        case Number::Kind::I64:
          if constexpr (std::is_signed_v<I>) {
            if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
              return static_cast<I>(n.i);
            }
          }
          return fail(invalid_value(Found::signed_integer(n.i), kName));
        case Number::Kind::F64:
          return fail(invalid_type(Found::floating(n.f), kName));
      }
      return fail(invalid_type(Found::floating(n.f), kName));
    });
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.write_i64(static_cast<std::int64_t>(v));
    } else {
      w.write_u64(static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct Codec<double> {
  static Result<double, Error> read(Reader& r) {
    return r.read_number("f64", [](const Number& n) -> Result<double, Error> {
      switch (n.kind) {
        case Number::Kind::U64:
          return static_cast<double>(n.u);
        case Number::Kind::I64:
          return static_cast<double>(n.i);
        case Number::Kind::F64:
          return n.f;
      }
      return n.f;
    });
  }
  static void write(Writer& w, double v) { w.write_f64(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string, Error> read(Reader& r) {
    return r.read_str("a string", [](std::string_view s) -> Result<std::string, Error> {
      return std::string(s);
    });
  }
  static void write(Writer& w, const std::string& v) { w.write_string(v); }
};

template <>
struct Codec<Value> {
  static Result<Value, Error> read(Reader& r);
  static void write(Writer& w, const Value& v);
};

// ---- Optional, lists, byte arrays, maps ---------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>, Error> read(Reader& r) {
    return r.read_option([&] { return json::read<T>(r); });
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      json::write(w, *v);
    } else {
      w.write_null();
    }
  }
};

namespace internal {
// Makes room in a full vector being read. Past 64 KiB, the vector grows eightfold instead of
// doubling, up to 16 MiB: the buffers it leaves behind as it grows, each of them written
// through, are then a seventh of its size instead of all of it, and the room it reserves but
// does not fill is never touched, so it costs no memory. Past 16 MiB it doubles again.
template <class V>
void grow_for_one_more(V& v) {
  constexpr std::size_t kEightfoldFrom = (std::size_t{64} << 10) / sizeof(typename V::value_type);
  constexpr std::size_t kEightfoldTo = (std::size_t{16} << 20) / sizeof(typename V::value_type);
  const std::size_t capacity = v.capacity();
  if (capacity >= kEightfoldFrom && capacity * 8 <= kEightfoldTo) v.reserve(capacity * 8);
}
}  // namespace internal

template <class T, class A>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T, A>> {
  static Result<std::vector<T, A>, Error> read(Reader& r) {
    return r.read_seq("a sequence", [&](SeqAccess& seq) -> Result<std::vector<T, A>, Error> {
      std::vector<T, A> out;
      while (true) {
        NORVO_ASSIGN_OR_RETURN(bool more, seq.has_next());
        if (!more) break;
        NORVO_ASSIGN_OR_RETURN(T v, json::read<T>(r));
        if (out.size() == out.capacity()) internal::grow_for_one_more(out);
        out.push_back(std::move(v));
      }
      return out;
    });
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.begin_element();
      json::write(w, e);
    }
    w.end_array();
  }
};

// Growable storage a byte array is read into. The reader fills the bytes each extend() gives
// and then calls truncate() with the size filled so far before any other call, so an output
// that takes its bytes as they come (a running hash, say) may take them at that truncate().
class ByteArrayOut {
 public:
  virtual ~ByteArrayOut() = default;
  // Appends `n` bytes (to be filled by the caller) and returns where they start.
  virtual std::uint8_t* extend(std::size_t n) = 0;
  // Drops bytes from the end so that `size` remain.
  virtual void truncate(std::size_t size) = 0;
  virtual std::size_t size() const = 0;
  // A hint that the output will likely grow to `size` bytes: room may be set aside for them.
  virtual void reserve(std::size_t size) { (void)size; }
};

// Reads a JSON array of numbers 0 to 255. Runs of plain elements ("12,255,0") are decoded by
// a vectorised scan; anything else is read by the exact general path, so messages and
// positions are those of reading a sequence of u8 one element at a time.
Result<void, Error> read_byte_array(Reader& r, ByteArrayOut& out);
// The same without the fast scan (the reference the fast path is measured and tested against).
Result<void, Error> read_byte_array_plain(Reader& r, ByteArrayOut& out);
namespace internal {
// The fast scan limited to the instructions every machine of the architecture has (the fast
// path picks wider ones at run time where the machine has them); for tests and benchmarks.
Result<void, Error> read_byte_array_baseline(Reader& r, ByteArrayOut& out);
}  // namespace internal

// A ByteArrayOut that appends to a byte vector the caller owns.
template <class A = std::allocator<std::uint8_t>>
class VectorByteArrayOut final : public ByteArrayOut {
 public:
  explicit VectorByteArrayOut(std::vector<std::uint8_t, A>& bytes) noexcept : bytes_(bytes) {}
  std::uint8_t* extend(std::size_t n) override {
    const std::size_t old = bytes_.size();
    bytes_.resize(old + n);
    return bytes_.data() + old;
  }
  void truncate(std::size_t size) override { bytes_.resize(size); }
  std::size_t size() const override { return bytes_.size(); }
  void reserve(std::size_t size) override { bytes_.reserve(size); }

 private:
  std::vector<std::uint8_t, A>& bytes_;
};

template <class A>
struct Codec<std::vector<std::uint8_t, A>> {
  using Bytes = std::vector<std::uint8_t, A>;
  static Result<Bytes, Error> read(Reader& r) {
    Bytes bytes;
    VectorByteArrayOut<A> out(bytes);
    NORVO_TRY(read_byte_array(r, out));
    return bytes;
  }
  static void write(Writer& w, const Bytes& v) { w.write_bytes(std::span(v.data(), v.size())); }
};

// How map keys are read and written: text keys as they are, text-valued keys through their
// text. A refused key is positioned where the map ends, as the vector file
// (testdata/json/vectors.jsonl) expects.
template <class K>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static Result<std::string, Error> read_key(std::string_view text) { return std::string(text); }
  static void write_key(Writer& w, const std::string& k) { w.key(k); }
};

template <TextValued K>
struct KeyCodec<K> {
  static Result<K, Error> read_key(std::string_view text) {
    auto v = K::from_json_text(text);
    if (!v) return fail(custom_error(std::move(v).error()));
    return std::move(v).value();
  }
  static void write_key(Writer& w, const K& k) {
    std::string text;
    k.append_json_text(text);
    w.key(text);
  }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static Result<Map, Error> read(Reader& r) {
    return r.read_map("a map", [&](MapAccess& map) -> Result<Map, Error> {
      Map out;
      while (true) {
        NORVO_ASSIGN_OR_RETURN(bool more, map.has_next_key());
        if (!more) break;
        NORVO_ASSIGN_OR_RETURN(std::string_view text, map.key_str());
        NORVO_ASSIGN_OR_RETURN(K key, KeyCodec<K>::read_key(text));
        NORVO_ASSIGN_OR_RETURN(V value, map.template next_value<V>());
        out.insert_or_assign(std::move(key), std::move(value));
      }
      return out;
    });
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      KeyCodec<K>::write_key(w, k);
      json::write(w, v);
    }
    w.end_object();
  }
};

// ---- Enumerations ---------------------------------------------------------------------------

template <TabledEnum E>
struct Codec<E> {
  static constexpr auto kRows = enum_rows(E{});

  static std::span<const std::string_view> names() {
    static const auto list = [] {
      std::vector<std::string_view> out;
      for (const auto& row : kRows) {
        if (!row.file.empty()) out.push_back(row.file);
      }
      return out;
    }();
    return list;
  }
  static Result<E, Error> read(Reader& r) {
    return r.read_enum([](std::string_view name) -> Result<E, Error> {
      for (const auto& row : kRows) {
        if (!row.file.empty() && row.file == name) return row.value;
      }
      return fail(unknown_variant(name, names()));
    });
  }
  static void write(Writer& w, E v) { w.write_string(file_name(v)); }
};

// ---- Text-valued types --------------------------------------------------------------------

template <TextValued T>
struct Codec<T> {
  static Result<T, Error> read(Reader& r) {
    if constexpr (internal::checked_after_read<T>()) {
      NORVO_ASSIGN_OR_RETURN(std::string_view text, r.read_str("a string"));
      auto v = T::from_json_text(text);
      if (!v) return fail(custom_error(std::move(v).error()));
      return std::move(v).value();
    } else {
      return r.read_str(T::json_expected, [](std::string_view text) -> Result<T, Error> {
        auto v = T::from_json_text(text);
        if (!v) return fail(custom_error(std::move(v).error()));
        return std::move(v).value();
      });
    }
  }
  static void write(Writer& w, const T& v) {
    std::string text;
    v.append_json_text(text);
    w.write_string(text);
  }
};

// ---- Records ------------------------------------------------------------------------------

namespace internal {

template <class M>
bool is_left_out(const M& v) {
  if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class M>
constexpr bool member_is_optional() {
  return IsOptional<M>::value;
}

}  // namespace internal

template <Record T>
struct Codec<T> {
  using Fields = decltype(T::json_fields());
  static constexpr std::size_t kCount = std::tuple_size_v<Fields>;

  static const std::string& expected() {
    static const std::string text = "struct " + std::string(T::json_name);
    return text;
  }
  static const std::string& expected_length() {
    static const std::string text = "struct " + std::string(T::json_name) + " with " +
                                    std::to_string(kCount) +
                                    (kCount == 1 ? " element" : " elements");
    return text;
  }

  static Result<T, Error> read(Reader& r) {
    return r.read_struct(
        expected(), [](SeqAccess& seq) { return visit_seq(seq); },
        [](MapAccess& map) { return visit_map(map); });
  }

  static void write(Writer& w, const T& v) {
    static constexpr Fields kFields = T::json_fields();
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                const auto& m = v.*(f.member);
                if constexpr (F::presence == Presence::Optional) {
                  if (internal::is_left_out(m)) return;
                }
                w.key(f.name);
                json::write(w, m);
              }(),
              ...);
        },
        kFields);
    w.end_object();
  }

 private:
  template <std::size_t I>
  using MemberAt = typename std::tuple_element_t<I, Fields>::Member;

  template <std::size_t... I>
  static auto make_slots(std::index_sequence<I...>) -> std::tuple<std::optional<MemberAt<I>>...>;
  using Slots = decltype(make_slots(std::make_index_sequence<kCount>{}));

  static Result<T, Error> visit_seq(SeqAccess& seq) {
    static constexpr Fields kFields = T::json_fields();
    T out{};
    Result<void, Error> status{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!status) return;
            const auto& f = std::get<I>(kFields);
            using F = std::remove_cvref_t<decltype(f)>;
            using M = typename F::Member;
            auto element = seq.template next_element<M>();
            if (!element) {
              status = fail(std::move(element).error());
              return;
            }
            if (*element) {
              out.*(f.member) = std::move(**element);
            } else if constexpr (F::presence == Presence::Required) {
              status = fail(invalid_length(I, expected_length()));
            } else {
              out.*(f.member) = M{};
            }
          }(),
          ...);
    }
    (std::make_index_sequence<kCount>{});
    if (!status) return fail(std::move(status).error());
    return out;
  }

  static Result<T, Error> visit_map(MapAccess& map) {
    static constexpr Fields kFields = T::json_fields();
    Slots slots;
    while (true) {
      NORVO_ASSIGN_OR_RETURN(bool more, map.has_next_key());
      if (!more) break;
      NORVO_ASSIGN_OR_RETURN(std::string_view key, map.key_str());
      bool matched = false;
      Result<void, Error> status{};
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              if (matched) return;
              const auto& f = std::get<I>(kFields);
              if (key != f.name) return;
              matched = true;
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              auto& slot = std::get<I>(slots);
              if (slot) {
                status = fail(duplicate_field(f.name));
                return;
              }
              auto value = map.template next_value<M>();
              if (!value) {
                status = fail(std::move(value).error());
                return;
              }
              slot.emplace(std::move(value).value());
            }(),
            ...);
      }
      (std::make_index_sequence<kCount>{});
      NORVO_TRY(status);
      if (!matched) NORVO_TRY(map.skip_value());
    }
    T out{};
    Result<void, Error> status{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!status) return;
            const auto& f = std::get<I>(kFields);
            using F = std::remove_cvref_t<decltype(f)>;
            using M = typename F::Member;
            auto& slot = std::get<I>(slots);
            if (slot) {
              out.*(f.member) = std::move(*slot);
            } else if constexpr (F::presence == Presence::Required &&
                                 !internal::member_is_optional<M>()) {
              status = fail(missing_field(f.name));
            } else {
              out.*(f.member) = M{};
            }
          }(),
          ...);
    }
    (std::make_index_sequence<kCount>{});
    if (!status) return fail(std::move(status).error());
    return out;
  }
};

// ---- Documents ----------------------------------------------------------------------------

// Reads a whole document as T from `r` (over memory or streaming); only blanks may follow the
// value ("trailing characters").
template <class T>
Result<T, Error> read_document(Reader& r) {
  NORVO_ASSIGN_OR_RETURN(T v, json::read<T>(r));
  NORVO_TRY(r.end());
  return v;
}

// Reads a whole document held in memory as T.
template <class T>
Result<T, Error> from_str(std::string_view text, ReadOptions options = {}) {
  Reader r(text, options);
  return read_document<T>(r);
}

// Compact text (no white space).
template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out, Style::Compact);
  json::write(w, v);
  return out;
}

// Pretty text (two-space indent, no final line feed).
template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  Writer w(out, Style::Pretty);
  json::write(w, v);
  return out;
}

// Streams the compact text to `sink` in chunks.
template <class T>
void write_compact(Sink& sink, const T& v) {
  Writer w(sink, Style::Compact);
  json::write(w, v);
  w.flush();
}

// Streams the pretty text to `sink` in chunks.
template <class T>
void write_pretty(Sink& sink, const T& v) {
  Writer w(sink, Style::Pretty);
  json::write(w, v);
  w.flush();
}

// The value tree of T, with exactly the members its writer writes (omissions included).
template <class T>
Value to_value(const T& v) {
  Value out;
  {
    Writer w(out);
    json::write(w, v);
  }
  return out;
}

}  // namespace norvo::json
