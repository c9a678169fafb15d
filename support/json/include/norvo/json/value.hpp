// The generic JSON value tree: null, boolean, unsigned and signed 64-bit integers, float, text,
// array, and object. An object is a map ordered by the bytes of its member names, so iterating
// it visits members in byte order (upper case before lower case, a prefix before its
// extensions); reading a document into a Value keeps the last of repeated names.
//
// Integers keep the reader's classification: a non-negative integer is always u64 (also when
// made from a signed type), a negative one is i64; floats stay floats (-0.0, 1.0).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvo::json {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}     // NOLINT
  Value(bool v) noexcept : data_(v) {}  // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I v)
  noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(v);
  }
  Value(double v) noexcept : data_(v) {}                  // NOLINT
  Value(std::string v) noexcept : data_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : data_(std::string(v)) {}    // NOLINT
  Value(const char* v) : data_(std::string(v)) {}         // NOLINT
  Value(Array v) noexcept : data_(std::move(v)) {}        // NOLINT
  Value(Object v) noexcept : data_(std::move(v)) {}       // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_u64() const noexcept { return kind() == Kind::U64; }
  bool is_i64() const noexcept { return kind() == Kind::I64; }
  bool is_f64() const noexcept { return kind() == Kind::F64; }
  // Any of the three number kinds.
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors: each requires the matching kind (checked by std::get).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Pointer accessors: nullptr when the kind differs.
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }

  // The member `name` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

}  // namespace norvo::json
