// Long byte arrays decoded on several threads. The text is cut into parts of a fixed length;
// the elements that start in a part are its own, the first found after the first comma at or
// after its start. Each part is decoded by the one-thread fast scan into a buffer of its own,
// all parts of a round at once, and the parts' bytes are then copied into the output in order,
// again all at once. Only parts made of nothing but plain elements and their commas are taken
// whole: the first part that holds anything else (the array's last element and its bracket, a
// blank, a value over 255, four digits in a row, a read that came back short) is taken as far
// as the scan went in it, and the one-thread reader goes on from there. So every value, message
// and position is the one-thread reader's.
#include "internal/bytes_parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "norvo/base/parallel.hpp"
#include "norvo/base/secret.hpp"

namespace norvo::json::internal {
namespace {

// How far the last element of a part may run past the part's end: three digits and the comma
// after them.
constexpr std::size_t kPastEnd = 3;
// The most bytes the scan asks its output for at once beyond what it has decoded: it grows
// its output a window at a time, by as much as it has decoded so far up to this, or by 1 KiB.
constexpr std::size_t kScanOutputStep = std::size_t{64} << 10;
constexpr std::size_t kScanOutputMinStep = std::size_t{1} << 10;

struct Part {
  std::unique_ptr<char[]> text;  // read from a file (unused over memory); never cleared
  WipedBytes decoded;
  std::size_t count = 0;  // elements decoded
  std::size_t end = 0;    // input offset right after the digits of the last of them
  bool whole = false;  // every element that starts in the part decoded, the last one's comma seen
};

// Reads up to `n` bytes at `offset` of `fd` into `to`: fewer at the end of the file, or where a
// read fails (the one-thread reader will meet that failure itself and report it).
std::size_t read_at(int fd, char* to, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Decodes the elements that start in [from, to) of the input (`from` itself being an element's
// start when `at_element`); the input has at least `to` + kPastEnd bytes.
void decode_part(const Reader::BulkInput& in, std::size_t from, std::size_t to, bool at_element,
                 Part& part) {
  part.count = 0;
  part.end = 0;
  part.whole = false;
  part.decoded.clear();
  // From the byte before `from`, which tells whether an element starts at `from`.
  const std::size_t first = at_element ? from : from - 1;
  std::size_t length = to + kPastEnd - first;
  const char* text = nullptr;
  if (in.memory != nullptr) {
    text = in.memory + first;
  } else {
    length = read_at(in.fd, part.text.get(), length, in.offset + first);
    text = part.text.get();
  }
  std::size_t start = 0;
  if (!at_element) {
    // In plain text the first comma from there is at most three digits away.
    const void* comma = std::memchr(text, ',', std::min(length, kPastEnd + 1));
    if (comma == nullptr) return;
    start = static_cast<std::size_t>(static_cast<const char*>(comma) - text) + 1;
  }
  if (start >= length) return;
  VectorByteArrayOut out(part.decoded);
  const PlainElements found =
      decode_plain_elements(std::string_view(text + start, length - start), out);
  if (found.count == 0) return;
  part.count = found.count;
  part.end = first + start + found.end;
  // The scan stops at the first element that does not start four bytes before the end of the
  // text: whole when that is the element after a comma, at or past the part's end.
  const std::size_t after = start + found.end;
  part.whole = after < length && text[after] == ',' && part.end + 1 >= to;
}

}  // namespace

std::size_t read_plain_elements_parallel(Reader& r, std::size_t threads,
                                         const std::function<std::uint8_t*(std::size_t)>& room,
                                         const std::function<void(std::size_t)>& committed) {
  if (threads <= 1) return 0;
  const std::optional<Reader::BulkInput> in = r.bulk_input();
  const std::size_t part_text = r.byte_array_part();
  if (!in || in->size < r.byte_array_min_input() || in->size < part_text + kPastEnd) return 0;

  std::optional<WorkerTeam> own_team;
  WorkerTeam& team =
      r.byte_array_team() != nullptr ? *r.byte_array_team() : own_team.emplace(threads);
  std::vector<Part> parts(team.size());
  for (Part& part : parts) {
    if (in->memory == nullptr) part.text.reset(new char[part_text + 1 + kPastEnd]);
    // A part holds at most one element for every two bytes of text.
    part.decoded.reserve(part_text / 2 +
                         std::max(std::min(part_text / 2, kScanOutputStep), kScanOutputMinStep) +
                         kScanOutputMinStep);
  }

  std::size_t total = 0;
  std::size_t next = 0;    // input offset of the next round's first part: an element's start
  std::size_t cursor = 0;  // input offset where the reader stands
  std::vector<std::size_t> at(parts.size());
  for (;;) {
    std::size_t n = 0;
    while (n < parts.size() && next + (n + 1) * part_text + kPastEnd <= in->size) ++n;
    if (n == 0) break;
    team.run(n, [&](std::size_t k) {
      decode_part(*in, next + k * part_text, next + (k + 1) * part_text, k == 0, parts[k]);
    });
    // The parts are taken in order: the whole ones, and the first that is not, as far as its
    // elements were decoded.
    std::size_t taken = 0;
    std::size_t count = 0;
    bool stopped = false;
    while (taken < n && !stopped) {
      at[taken] = count;
      count += parts[taken].count;
      stopped = !parts[taken].whole;
      ++taken;
    }
    if (count > 0) {
      std::uint8_t* to = room(count);
      team.run(taken, [&](std::size_t k) {
        if (parts[k].count > 0) std::memcpy(to + at[k], parts[k].decoded.data(), parts[k].count);
      });
      std::size_t end = cursor;
      for (std::size_t k = 0; k < taken; ++k) {
        if (parts[k].count > 0) end = parts[k].end;
      }
      r.skip_bytes(end - cursor);
      cursor = end;
      committed(count);
      total += count;
    }
    if (stopped) break;
    next = parts[n - 1].end + 1;
  }
  return total;
}

}  // namespace norvo::json::internal
