// Byte arrays decoded on several threads: on every input the bytes, the message and (from
// memory) the position are exactly those of one thread.
#include "../src/internal/bytes_parallel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/parallel.hpp"
#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

// The outcome of reading `text` as a whole document holding a byte array: the bytes written
// back, or the error with its position.
std::string outcome(json::Reader& r) {
  std::vector<std::uint8_t> bytes;
  json::VectorByteArrayOut out(bytes);
  auto res = json::read_byte_array(r, out);
  if (res) res = r.end();
  if (!res) return "error: " + res.error().message();
  return json::to_string(bytes);
}

std::string read_on(std::string_view text, std::size_t threads, std::size_t part,
                    norvo::WorkerTeam* team = nullptr) {
  json::Reader r(text);
  r.set_byte_array_threads(threads);
  r.set_byte_array_parts(part, 0);
  r.set_byte_array_team(team);
  return outcome(r);
}

std::string read_alone(std::string_view text) {
  json::Reader r(text);
  return outcome(r);
}

// Values at the edges of the decoding, runs of one-digit elements and random stretches.
std::string sample_array(std::size_t elements, unsigned seed) {
  std::mt19937 rng(seed);
  const std::uint8_t edges[] = {0, 9, 10, 25, 26, 99, 100, 199, 200, 249, 250, 255};
  std::vector<std::uint8_t> bytes(elements);
  for (std::size_t i = 0; i < elements; ++i) {
    switch ((i / 37) % 3) {
      case 0:
        bytes[i] = edges[rng() % sizeof edges];
        break;
      case 1:
        bytes[i] = static_cast<std::uint8_t>(rng() % 10);
        break;
      default:
        bytes[i] = static_cast<std::uint8_t>(rng());
    }
  }
  return json::to_string(bytes);
}

// The threads do take the parts: from a reader at the first element, a whole number of parts is
// decoded into the output as one thread decodes them, and the reader stands right after the
// digits of the last element decoded.
TEST(ByteArrayOnThreadsTest, DecodesWholePartsAndLeavesTheReaderAfterTheLastElement) {
  const std::string text = sample_array(3000, 1);
  const std::string all = read_alone(text);
  for (const std::size_t part : {8u, 13u, 64u, 1000u}) {
    SCOPED_TRACE(part);
    json::Reader r(text);
    r.set_byte_array_parts(part, 0);
    ASSERT_EQ(r.peek_ws(), '[');
    r.eat();
    std::vector<std::uint8_t> got;
    std::size_t reserved = 0;
    const std::size_t count = json::internal::read_plain_elements_parallel(
        r, 3,
        [&](std::size_t n) {
          reserved = n;
          got.resize(got.size() + n);
          return got.data() + got.size() - n;
        },
        [&](std::size_t n) { EXPECT_EQ(n, reserved); });
    ASSERT_GT(count, 0u);
    EXPECT_EQ(count, got.size());
    // The elements decoded are the first `count` of the array, and the reader stands at the
    // comma after the last of them.
    const std::string prefix = json::to_string(got);
    EXPECT_EQ(all.substr(0, prefix.size() - 1), prefix.substr(0, prefix.size() - 1));
    EXPECT_EQ(r.offset(), prefix.size() - 1);
    EXPECT_EQ(text[r.offset()], ',');
  }
}

// Every cut and every edit of an array, read on threads whose parts end all over it, reads as
// one thread reads it: a part that ends inside a number, a stray character, white space, a
// value over 255, a leading zero, a missing or doubled comma, the bracket early or missing.
TEST(ByteArrayOnThreadsTest, EveryCutAndEditReadsAsOneThreadReadsIt) {
  const std::string clean = sample_array(150, 2);
  for (const std::size_t part : {8u, 11u, 64u}) {
    for (const std::size_t threads : {2u, 5u}) {
      ASSERT_EQ(read_on(clean, threads, part), read_alone(clean)) << part << " " << threads;
    }
  }
  const char edits[] = {' ', '\n', ',', '0', '2', '5', '6', '9', ']', '[', '-', '.', 'x', '"'};
  norvo::WorkerTeam team(3);
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    std::vector<std::string> texts = {clean.substr(0, at)};
    if (at < clean.size()) {
      texts.push_back(std::string(clean).erase(at, 1));
      for (const char c : edits) {
        std::string replaced = clean;
        replaced[at] = c;
        texts.push_back(replaced);
        texts.push_back(std::string(clean).insert(at, 1, c));
      }
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(::testing::Message()
                   << "at " << at << ": " << text.substr(at > 8 ? at - 8 : 0, 16));
      ASSERT_EQ(read_on(text, 3, 11, &team), read_alone(text));
    }
  }
}

// Through a streaming reader the parts are read from the file directly and the reader then
// skips past them: the same bytes and the same error text as one thread reading the same file
// (the position of a streaming reader counts from its window, which the threads move).
TEST(ByteArrayOnThreadsTest, StreamedArraysReadAsOneThreadReadsThem) {
  const std::string clean = sample_array(4000, 3);
  std::vector<std::string> texts = {clean, clean.substr(0, clean.size() - 1)};
  for (const std::size_t at : {std::size_t{5}, clean.size() / 3, clean.size() - 20}) {
    for (const char* edit : {" ", "9", ".5", ",,", "]"}) {
      texts.push_back(std::string(clean).insert(at, edit));
    }
  }
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const auto streamed = [&](const std::string& text, std::size_t window, std::size_t threads) {
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    json::Reader r(fd, window);
    r.set_byte_array_threads(threads);
    r.set_byte_array_parts(101, 0);
    std::vector<std::uint8_t> bytes;
    json::VectorByteArrayOut out(bytes);
    auto res = json::read_byte_array(r, out);
    if (res) res = r.end();
    return res ? json::to_string(bytes) : "error: " + res.error().text;
  };
  for (const std::string& text : texts) {
    for (const std::size_t window : {70u, 4096u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message() << "window " << window << ", " << text.size() << " bytes");
      EXPECT_EQ(streamed(text, window, 4), streamed(text, window, 1));
    }
  }
  std::fclose(file);
}

// At the sizes a reader uses by itself: an array of several MiB, clean or with a fault far into
// it, from memory and from a file.
TEST(ByteArrayOnThreadsTest, LargeArraysAtTheDefaultSizesReadAsOneThreadReadsThem) {
  std::mt19937 rng(4);
  std::vector<std::uint8_t> bytes(6'000'000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string clean = json::to_string(bytes);
  ASSERT_GE(clean.size(), json::kByteArrayMinInput);
  std::string faulty = clean;
  faulty[clean.size() * 2 / 3] = ' ';
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  for (const std::string* text : {&clean, static_cast<const std::string*>(&faulty)}) {
    json::Reader alone(*text);
    const std::string want = outcome(alone);
    json::Reader threaded(*text);
    threaded.set_byte_array_threads(4);
    EXPECT_EQ(outcome(threaded), want);

    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, text->data(), text->size(), 0), static_cast<ssize_t>(text->size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    json::Reader streamed(fd, json::kStreamWindow);
    streamed.set_byte_array_threads(4);
    const std::string got = outcome(streamed);
    if (text == &clean) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got.substr(0, got.find(" at line")), want.substr(0, want.find(" at line")));
    }
  }
  std::fclose(file);
}

}  // namespace
