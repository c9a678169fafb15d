// Decoding the plain elements of a long byte array on several threads (bytes_parallel.cpp), and
// the one-thread scan it runs on each part (bytes.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "norvo/json/codec.hpp"
#include "norvo/json/reader.hpp"

namespace norvo::json::internal {

// What decode_plain_elements found: how many elements it decoded, and where the digits of the
// last of them end (the offset into the text; 0 when none was decoded).
struct PlainElements {
  std::size_t count = 0;
  std::size_t end = 0;
};

// Decodes the plain elements at the start of `text`, which starts at an element, exactly as the
// fast scan of read_byte_array does: one to three digits without a leading zero, at most 255,
// each followed by a comma and another element or by the closing bracket. Stops at the first
// element that is anything else and at the first that does not start four bytes before the end
// of `text`. The bytes are appended to `out`.
PlainElements decode_plain_elements(std::string_view text, ByteArrayOut& out);

// Decodes the plain elements ahead of the reader's cursor, which stands at an element of a byte
// array, on up to `threads` threads, when the input is long and can be read directly
// (Reader::bulk_input); the text is cut into large parts at commas, each part decoded by
// decode_plain_elements on a thread of its own, and the parts are taken in order up to the
// first that holds anything but plain elements followed by commas (the array's last element and
// its bracket, a blank, a value over 255, a failed read...). Their bytes go into the output as
// `room(n)` (where the next n bytes go; called on the calling thread, between parts, never while
// another thread writes) and `committed(n)` (those n bytes are written) say. Returns how many
// elements were decoded; the reader then stands right after the digits of the last of them, as
// after the fast scan, so that reading goes on exactly as if one thread had decoded them. None
// decoded: the reader has not moved.
std::size_t read_plain_elements_parallel(Reader& r, std::size_t threads,
                                         const std::function<std::uint8_t*(std::size_t)>& room,
                                         const std::function<void(std::size_t)>& committed);

}  // namespace norvo::json::internal
