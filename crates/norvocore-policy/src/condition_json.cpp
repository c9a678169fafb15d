// Reading and writing PolicyCondition.
//
// A condition is an object tagged by "op" or an array whose first element is the "op" text. The
// tag is checked as soon as it is read; every other member is held aside unconverted and
// matched against the members of the tagged kind only once the whole object or array has been
// read. Faults found in that second step carry no position of their own: the reader places them
// where the enclosing value ends.
#include <string>
#include <utility>
#include <vector>

#include "norvocore/policy/ruleset.hpp"

namespace norvo::json {
namespace {

using norvocore::policy::ConditionOp;
using norvocore::policy::PolicyCondition;

// kExpected and kVariantIdentifier name what was expected in read errors. kTag is the member name,
// or the first array element, that holds the kind.
constexpr std::string_view kExpected = "internally tagged enum PolicyCondition";
constexpr std::string_view kVariantIdentifier = "variant identifier";
constexpr std::string_view kTag = "op";

// The condition as read, before its members are matched to its kind.
struct Tagged {
  // Both read paths overwrite this default before returning, since each of them fails when there
  // is no tag.
  ConditionOp op = ConditionOp::Present;
  bool from_array = false;
  std::vector<std::pair<std::string, Value>> members;  // object form, in document order
  std::vector<Value> elements;                         // array form, after the tag
};

// Reads one string and maps it by its "op" text, such as "one_of", to a ConditionOp. An unknown
// text fails and the error lists every known name.
Result<ConditionOp, Error> read_op(Reader& r) {
  return r.read_str(kVariantIdentifier, [](std::string_view text) -> Result<ConditionOp, Error> {
    if (auto op = from_file_name<ConditionOp>(text)) return *op;
    return fail(unknown_variant(text, Codec<ConditionOp>::names()));
  });
}

// Only "op" is converted now, so a second "op" fails at once and a missing one fails after the
// last key. Every other member is kept raw, in document order.
Result<Tagged, Error> read_tagged_object(MapAccess& map) {
  Tagged out;
  bool have_op = false;
  while (true) {
    NORVO_ASSIGN_OR_RETURN(bool more, map.has_next_key());
    if (!more) break;
    NORVO_ASSIGN_OR_RETURN(std::string_view key, map.key_str());
    if (key == kTag) {
      if (have_op) return fail(duplicate_field(kTag));
      // The key was read without its value, so the colon is consumed before read_op reads the tag
      // text.
      NORVO_TRY(map.reader().parse_object_colon());
      NORVO_ASSIGN_OR_RETURN(out.op, read_op(map.reader()));
      have_op = true;
    } else {
      // key is only a view, so the name is copied into an owned string before the value is read.
      std::string name(key);
      NORVO_ASSIGN_OR_RETURN(Value value, map.next_value<Value>());
      out.members.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!have_op) return fail(missing_field(kTag));
  return out;
}

// An empty array fails as a missing "op". All elements after the tag are held unconverted, however
// many there are, and length checks are left to build.
Result<Tagged, Error> read_tagged_array(SeqAccess& seq) {
  Tagged out;
  out.from_array = true;
  NORVO_ASSIGN_OR_RETURN(bool has_tag, seq.has_next());
  if (!has_tag) return fail(missing_field(kTag));
  NORVO_ASSIGN_OR_RETURN(out.op, read_op(seq.reader()));
  while (true) {
    NORVO_ASSIGN_OR_RETURN(std::optional<Value> element, seq.next_element<Value>());
    if (!element) break;
    out.elements.push_back(std::move(*element));
  }
  return out;
}

// How a held value is named when its type is wrong.
Found found_of(const Value& v) {
  // Maps each value kind to the Found shape that type errors report.
  switch (v.kind()) {
    case Value::Kind::Null:
      return Found::null();
    case Value::Kind::Bool:
      return Found::boolean(v.as_bool());
    case Value::Kind::U64:
      return Found::unsigned_integer(v.as_u64());
    case Value::Kind::I64:
      return Found::signed_integer(v.as_i64());
    case Value::Kind::F64:
      return Found::floating(v.as_f64());
    case Value::Kind::String:
      return Found::string(v.as_string());
    case Value::Kind::Array:
      return Found::sequence();
    case Value::Kind::Object:
      return Found::map();
  }
  return Found::map();
}

Result<std::string, Error> to_text(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  return fail(invalid_type(found_of(v), "a string"));
}

Result<std::vector<std::string>, Error> to_texts(const Value& v) {
  const Value::Array* array = v.if_array();
  if (array == nullptr) return fail(invalid_type(found_of(v), "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const Value& element : *array) {
    NORVO_ASSIGN_OR_RETURN(std::string text, to_text(element));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::int64_t, Error> to_i64(const Value& v) {
  constexpr std::string_view kI64 = "i64";
  switch (v.kind()) {
    case Value::Kind::U64:
      // A number above the i64 maximum arrives as U64, for example 9223372036854775808. It is
      // refused as an invalid value instead of wrapping to a negative number.
      if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.as_u64());
      }
      return fail(invalid_value(Found::unsigned_integer(v.as_u64()), kI64));
    case Value::Kind::I64:
      return v.as_i64();
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::F64:
    case Value::Kind::String:
    case Value::Kind::Array:
    case Value::Kind::Object:
      break;
  }
  // Every other kind fails as a wrong type, floats included, so 5.0 is not accepted where 5 is.
  return fail(invalid_type(found_of(v), kI64));
}

// One member of a kind: its name and how its value is converted into the kind's struct.
template <class K, class M>
struct Member {
  // field points at the kind's member and convert turns a held Value into that member's type. This
  // lets build fill any kind from a list of Members.
  std::string_view name;
  M K::*field;
  Result<M, Error> (*convert)(const Value&);
};

// Array form: elements fill the Members by position in pack order, so ["in_range", 1, 5] gives min
// 1 and max 5. Too few elements fail at the first missing index with expected_length; too many
// fail with a count. Object form: held members are matched by name. Unknown names are ignored, a
// repeat fails as a duplicate, and any Member not seen fails as missing.
template <class K, class... M>
Result<PolicyCondition, Error> build(const Tagged& tagged, std::string_view expected_length,
                                     const Member<K, M>&... members) {
  constexpr std::size_t kCount = sizeof...(M);
  K out{};
  if (tagged.from_array) {
    std::size_t index = 0;
    Result<void, Error> status{};
    (
        [&] {
          if (!status) return;
          if (index >= tagged.elements.size()) {
            status = fail(invalid_length(index, expected_length));
            return;
          }
          auto value = members.convert(tagged.elements[index]);
          if (!value) {
            status = fail(std::move(value).error());
            return;
          }
          out.*(members.field) = std::move(*value);
          ++index;
        }(),
        ...);
    NORVO_TRY(status);
    // This is checked only after every Member has converted, so a bad value at a known position is
    // reported before an extra element.
    if (tagged.elements.size() > kCount) {
      const std::string expected = kCount == 1 ? std::string("1 element in sequence")
                                               : std::to_string(kCount) + " elements in sequence";
      return fail(invalid_length(tagged.elements.size(), expected));
    }
    return PolicyCondition{std::move(out)};
  }

  // seen[i] marks Member i by its place in the pack; index counts up in step as each lambda runs.
  std::array<bool, kCount> seen{};
  for (const auto& member : tagged.members) {
    const std::string& name = member.first;
    const Value& value = member.second;
    std::size_t index = 0;
    bool matched = false;
    Result<void, Error> status{};
    (
        [&] {
          const std::size_t i = index++;
          // matched stops the search at the first Member with this name. A name that no Member has
          // is passed over without error.
          if (matched || name != members.name) return;
          matched = true;
          if (seen[i]) {
            status = fail(duplicate_field(members.name));
            return;
          }
          seen[i] = true;
          auto converted = members.convert(value);
          if (!converted) {
            status = fail(std::move(converted).error());
            return;
          }
          out.*(members.field) = std::move(*converted);
        }(),
        ...);
    NORVO_TRY(status);
  }
  // Missing members are reported in pack order, after every present one has converted. For
  // example, in_range with neither member given fails naming "min".
  std::size_t index = 0;
  Result<void, Error> status{};
  (
      [&] {
        const std::size_t i = index++;
        if (status && !seen[i]) status = fail(missing_field(members.name));
      }(),
      ...);
  NORVO_TRY(status);
  return PolicyCondition{std::move(out)};
}

// Present and Absent take no members: an object may hold any others, an array nothing more.
template <class K>
Result<PolicyCondition, Error> build_unit(const Tagged& tagged) {
  // In the object form, other members are never looked at, so {"op":"present","x":1} is accepted.
  if (tagged.from_array && !tagged.elements.empty()) {
    return fail(invalid_length(tagged.elements.size(), "0 elements in sequence"));
  }
  return PolicyCondition{K{}};
}

// Each kind passes its Members in its struct's field order, which fixes the order of the array
// form. The expected_length text is used only when an array is short.
Result<PolicyCondition, Error> convert(const Tagged& t) {
  using C = PolicyCondition;
  switch (t.op) {
    case ConditionOp::Equals:
      return build(t, "struct variant PolicyCondition::Equals with 1 element",
                   Member<C::Equals, std::string>{"value", &C::Equals::value, &to_text});
    case ConditionOp::NotEquals:
      return build(t, "struct variant PolicyCondition::NotEquals with 1 element",
                   Member<C::NotEquals, std::string>{"value", &C::NotEquals::value, &to_text});
    case ConditionOp::OneOf:
      return build(
          t, "struct variant PolicyCondition::OneOf with 1 element",
          Member<C::OneOf, std::vector<std::string>>{"values", &C::OneOf::values, &to_texts});
    case ConditionOp::AtLeast:
      return build(t, "struct variant PolicyCondition::AtLeast with 1 element",
                   Member<C::AtLeast, std::int64_t>{"min", &C::AtLeast::min, &to_i64});
    case ConditionOp::AtMost:
      return build(t, "struct variant PolicyCondition::AtMost with 1 element",
                   Member<C::AtMost, std::int64_t>{"max", &C::AtMost::max, &to_i64});
    case ConditionOp::InRange:
      return build(t, "struct variant PolicyCondition::InRange with 2 elements",
                   Member<C::InRange, std::int64_t>{"min", &C::InRange::min, &to_i64},
                   Member<C::InRange, std::int64_t>{"max", &C::InRange::max, &to_i64});
    case ConditionOp::Present:
      return build_unit<C::Present>(t);
    case ConditionOp::Absent:
      return build_unit<C::Absent>(t);
  }
  return build_unit<C::Absent>(t);
}

// Writes only the held kind's members, after the "op" key the caller has already written. Present
// and Absent add nothing, giving {"op":"present"}.
struct WriteVisitor {
  Writer& w;

  void operator()(const PolicyCondition::Equals& c) const { text("value", c.value); }
  void operator()(const PolicyCondition::NotEquals& c) const { text("value", c.value); }
  void operator()(const PolicyCondition::OneOf& c) const {
    w.key("values");
    json::write(w, c.values);
  }
  void operator()(const PolicyCondition::AtLeast& c) const { number("min", c.min); }
  void operator()(const PolicyCondition::AtMost& c) const { number("max", c.max); }
  void operator()(const PolicyCondition::InRange& c) const {
    number("min", c.min);
    number("max", c.max);
  }
  void operator()(const PolicyCondition::Present&) const {}
  void operator()(const PolicyCondition::Absent&) const {}

  void text(std::string_view name, const std::string& value) const {
    w.key(name);
    w.write_string(value);
  }
  void number(std::string_view name, std::int64_t value) const {
    w.key(name);
    w.write_i64(value);
  }
};

}  // namespace

// read_struct chooses the array or object reader by the shape of the value. Members are matched to
// the kind by convert only after the whole value has been read.
Result<PolicyCondition, Error> Codec<PolicyCondition>::read(Reader& r) {
  NORVO_ASSIGN_OR_RETURN(Tagged tagged,
                         r.read_struct(
                             kExpected, [](SeqAccess& seq) { return read_tagged_array(seq); },
                             [](MapAccess& map) { return read_tagged_object(map); }));
  // Errors of this step stay without a position: the enclosing reader places them.
  return convert(tagged);
}

// Always writes the object form with "op" first, so a condition read from an array is written back
// as an object.
void Codec<PolicyCondition>::write(Writer& w, const PolicyCondition& c) {
  w.begin_object();
  w.key(kTag);
  w.write_string(file_name(c.op()));
  std::visit(WriteVisitor{w}, c.kind);
  w.end_object();
}

}  // namespace norvo::json
