// Canonical JSON: the one byte form of a record that is signed, hashed or bound into encryption
// as associated data. Compact JSON with object keys in byte order, integers as the only
// numbers, and a small fixed composition of accented Latin letters in every text (values and
// keys alike). Canonical bytes are never stored or parsed: verifiers rebuild them from the
// record they have read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/json/codec.hpp"
#include "norvo/json/value.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

// The canonical value tree of `value`: texts and keys normalised (normalize_text), members
// ordered by the bytes of their normalised keys, everything else unchanged. `path` names where
// the walk stands (array indices in decimal, normalised keys) and is used only in the
// floating-point refusal; callers start with an empty path. Refusals
// (CoreError::Canonicalization): any floating-point number, "floating-point number at {path}
// cannot be canonicalised; use an integer or a decimal string in signed contracts"; two keys of
// one object equal after normalisation, "duplicate object key ", the key quoted in debug form,
// then " after Unicode normalisation". The first fault of the depth-first walk is reported; within
// one object a fault inside the members comes before a duplicate key.
norvo::Result<norvo::json::Value, CoreError> canonicalize(const norvo::json::Value& value,
                                                          std::vector<std::string>& path);
norvo::Result<norvo::json::Value, CoreError> canonicalize(const norvo::json::Value& value);

// Appends the canonical text of a canonical value tree to `out`: no white space, integers in
// plain decimal, texts through write_escaped_str, members in the object's (byte) order.
void write_value(const norvo::json::Value& value, std::string& out);

// The canonical bytes of a value tree: canonicalize, then write_value into a fresh buffer.
norvo::Result<std::string, CoreError> canonical_bytes_of_value(const norvo::json::Value& value);

// The normalised copy of `text` used for every text value and key: each base letter of the
// composition table directly followed by one of its listed combining marks (U+0300 grave,
// U+0301 acute, U+0302 circumflex, U+0303 tilde, U+0308 diaeresis, U+030A ring above,
// U+030C caron) becomes the one precomposed letter; everything else is copied unchanged.
std::string normalize_text(std::string_view text);

// Appends one JSON string literal of `text` in the canonical escaping: \b \t \n \f \r, \" and
// \\, \u00xx (lower-case hex) for the other characters below U+0020, everything else as is.
void write_escaped_str(std::string_view text, std::string& out);

// The canonical bytes of a record: its JSON value tree (with the members and omissions of its
// file form), canonicalised and written compactly. Every producer of signed or hashed bytes
// goes through here. The value tree of a record can always be built, so the only refusals are
// those of canonicalize. The bytes are written straight from the record (byte arrays without a
// tree node per byte); only a record that is refused is walked as a tree, for the refusal
// canonicalize gives.
template <class T>
norvo::Result<std::string, CoreError> canonical_bytes(const T& record) {
  std::string out;
  norvo::json::Writer w(out, norvo::json::CanonicalForm{&normalize_text});
  norvo::json::write(w, record);
  if (!w.canonical_refused()) return out;
  return canonical_bytes_of_value(norvo::json::to_value(record));
}

}  // namespace norvocore
