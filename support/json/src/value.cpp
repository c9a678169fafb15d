// The value tree and its codec (the generic reader of any JSON document).
#include "norvo/json/value.hpp"

#include "norvo/json/codec.hpp"

namespace norvo::json {

const Value* Value::find(std::string_view name) const {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  const auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

namespace {

Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return Value(n.u);
    case Number::Kind::I64:
      return Value(n.i);
    case Number::Kind::F64:
      return Value(n.f);
  }
  return Value(n.f);
}

Result<Value, Error> read_any(Reader& r);

// The elements of an array whose `[` was consumed, up to its `]` (left unread).
Result<Value, Error> read_elements(Reader& r) {
  SeqAccess seq(r);
  Value out{Value::Array{}};
  while (true) {
    NORVO_ASSIGN_OR_RETURN(bool more, seq.has_next());
    if (!more) break;
    NORVO_ASSIGN_OR_RETURN(Value v, read_any(r));
    out.as_array().push_back(std::move(v));
  }
  return out;
}

// The members of an object whose `{` was consumed, up to its `}` (left unread); of members of
// one name, the last is kept.
Result<Value, Error> read_members(Reader& r) {
  MapAccess map(r);
  Value out{Value::Object{}};
  while (true) {
    NORVO_ASSIGN_OR_RETURN(bool more, map.has_next_key());
    if (!more) break;
    NORVO_ASSIGN_OR_RETURN(std::string_view k, map.key_str());
    std::string key(k);
    NORVO_TRY(r.parse_object_colon());
    NORVO_ASSIGN_OR_RETURN(Value v, read_any(r));
    out.as_object().insert_or_assign(std::move(key), std::move(v));
  }
  return out;
}

// The array or object at the cursor: `inside` reads what lies between its brackets and `close`
// consumes the closing one, even after `inside` failed, so that the error is positioned after it.
Result<Value, Error> read_nested(Reader& r, Result<Value, Error> (*inside)(Reader&),
                                 Result<void, Error> (Reader::*close)()) {
  NORVO_TRY(r.enter_nested());
  r.eat();
  auto ret = inside(r);
  r.leave_nested();
  auto end = (r.*close)();
  if (!ret) return ret;
  if (!end) return fail(std::move(end).error());
  return ret;
}

// The value at the cursor, whose first byte `c` was peeked.
Result<Value, Error> read_peeked(Reader& r, std::uint8_t c) {
  switch (c) {
    case 'n':
      r.eat();
      NORVO_TRY(r.parse_ident("ull"));
      return Value();
    case 't':
      r.eat();
      NORVO_TRY(r.parse_ident("rue"));
      return Value(true);
    case 'f':
      r.eat();
      NORVO_TRY(r.parse_ident("alse"));
      return Value(false);
    case '-': {
      r.eat();
      NORVO_ASSIGN_OR_RETURN(Number n, r.parse_integer(false));
      return number_value(n);
    }
    case '"': {
      r.eat();
      NORVO_ASSIGN_OR_RETURN(std::string_view s, r.parse_str());
      return Value(s);
    }
    case '[':
      return read_nested(r, read_elements, &Reader::end_seq);
    case '{':
      return read_nested(r, read_members, &Reader::end_map);
    default:
      if (c >= '0' && c <= '9') {
        NORVO_ASSIGN_OR_RETURN(Number n, r.parse_integer(true));
        return number_value(n);
      }
      return fail(r.peek_error(msg::kExpectedSomeValue));
  }
}

Result<Value, Error> read_any(Reader& r) {
  const auto c = r.peek_ws();
  if (!c) return fail(r.peek_error(msg::kEofWhileParsingValue));
  Result<Value, Error> value = read_peeked(r, *c);
  if (!value) return fail(r.fix_position(std::move(value).error()));
  return value;
}

}  // namespace

Result<Value, Error> Codec<Value>::read(Reader& r) { return read_any(r); }

void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      w.write_null();
      return;
    case Value::Kind::Bool:
      w.write_bool(v.as_bool());
      return;
    case Value::Kind::U64:
      w.write_u64(v.as_u64());
      return;
    case Value::Kind::I64:
      w.write_i64(v.as_i64());
      return;
    case Value::Kind::F64:
      w.write_f64(v.as_f64());
      return;
    case Value::Kind::String:
      w.write_string(v.as_string());
      return;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : v.as_array()) {
        w.begin_element();
        write(w, e);
      }
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write(w, e);
      }
      w.end_object();
      return;
  }
}

}  // namespace norvo::json
