// Byte arrays: the fast scan must give exactly what reading one u8 at a time gives, bytes,
// messages and positions alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "norvo/base/secret.hpp"
#include "norvo/json/json.hpp"

namespace {

namespace json = norvo::json;

enum class Path { General, Fast, Baseline };

norvo::Result<void, json::Error> read_path(json::Reader& r, json::ByteArrayOut& out, Path path) {
  switch (path) {
    case Path::General:
      return json::read_byte_array_plain(r, out);
    case Path::Fast:
      return json::read_byte_array(r, out);
    case Path::Baseline:
      return json::internal::read_byte_array_baseline(r, out);
  }
  return json::read_byte_array_plain(r, out);
}

// The outcome of reading a whole document as a byte array: the bytes, or the error message.
std::string read_with(std::string_view text, Path path) {
  json::Reader r(text);
  std::vector<std::uint8_t> bytes;
  json::VectorByteArrayOut out(bytes);
  auto res = read_path(r, out, path);
  if (res) res = r.end();
  if (!res) return "error: " + res.error().message();
  return json::to_string(bytes);
}

// `bytes` as the pretty writer puts them `depth` levels deep: a line feed and 2 * `depth`
// blanks before each element.
std::string pretty_array(const std::vector<std::uint8_t>& bytes, int depth) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  for (int level = 1; level < depth; ++level) {
    w.begin_array();
    w.begin_element();
  }
  const std::size_t start = out.size();
  json::write(w, bytes);
  return out.substr(start);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Both fast scans against the general path.
void expect_paths_agree(std::string_view text) {
  const std::string general = read_with(text, Path::General);
  EXPECT_EQ(read_with(text, Path::Fast), general) << text;
  EXPECT_EQ(read_with(text, Path::Baseline), general) << text;
}

TEST(ByteArrayTest, FastAndPlainPathsAgreeOnOddInputs) {
  const char* inputs[] = {
      "[]",
      "[ ]",
      "[0]",
      "[255]",
      "[1,2,3]",
      "[ 1, 2 ,3 ]",
      "[\n1,\n2\n]",
      "[256]",
      "[1,2,256,3]",
      "[1,-1]",
      "[-0]",
      "[01]",
      "[0,00]",
      "[1.0]",
      "[1,2.5,3]",
      "[1e2]",
      "[1E0,2]",
      "[1 2]",
      "[1,2 3]",
      "[1,,2]",
      "[1,2,]",
      "[1,2",
      "[1,2,",
      "[1,",
      "[",
      "[1",
      "[12",
      "[123",
      "[1234]",
      "[12345,1]",
      "[99999999999999999999]",
      "[1,\"a\"]",
      "[1,null]",
      "[1,true]",
      "[1,[2]]",
      "[1,{}]",
      "[1,2]]",
      "[1,2] x",
      "{}",
      "\"ab\"",
      "null",
      "[1,2}",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,300]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30",
      "[200,201,202,203,204,205,206,207,208,209,210\t,211]",
  };
  for (const char* in : inputs) expect_paths_agree(in);
  // Whole blocks of short elements: no element borrows the digits before its comma.
  for (const char* unit : {"1,", "12,", "1,22,", "0,", "2,5,", "100,7,"}) {
    std::string text = "[";
    for (int i = 0; i < 40; ++i) text += unit;
    expect_paths_agree(text + "7]");
  }
  // The pretty form and other white space between elements: one comma with blanks around it,
  // the same separator throughout or not, with faults among the elements.
  const char* spaced[] = {
      "[\n  1,\n  2,\n  3\n]",
      "[\n  1,\n  2,\n  3,\n]",
      "[\n  1 ,\n  2 ,\n  3 ,\n  4\n]",
      "[1, 2, 3, 4, 5, 6, 7]",
      "[1,\n2,\n3,\n4,\n5]",
      "[\r\n  1,\r\n  2,\r\n  3,\r\n  4\r\n]",
      "[\n\t1,\n\t2,\n\t3,\n\t4]",
      "[\n  1,\n  2,\n    3,\n  4,\n  5,\n  6]",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,\n 6]",
      "[\n  1,\n  2,\n  3,\n  04,\n  5]",
      "[\n  1,\n  2,\n  3,\n  256,\n  5]",
      "[\n  1,\n  2,\n  3,\n  1000,\n  5]",
      "[\n  1,\n  2,\n  3,\n  -4,\n  5]",
      "[\n  1,\n  2,\n  3,\n  4.5,\n  5]",
      "[\n  1,\n  2,\n  3,\n  4e1,\n  5]",
      "[\n  1,\n  2,\n  3,\n  ,\n  5]",
      "[\n  1,\n  2,\n  3\n  4,\n  5]",
      "[\n  1,\n  2,\n  3,,\n  4,\n  5]",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  x]",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  \"a\"]",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  [6]]",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  ",
      "[\n  1,\n  2,\n  3,\n  4,\n  5,",
      "[1 2 3 4 5 6]",
      "[\n  1\n  2\n  3\n  4\n  5\n]",
      "[\n  1,\n  ,\n  2,\n  ,\n  3,\n  ,\n  4]",
  };
  for (const char* in : spaced) expect_paths_agree(in);
  // Long runs in every separator the scan takes, and in separators too long for it.
  for (const std::string& separator : std::vector<std::string>{
           ",\n", ", ", " , ", ",\n ", ",\r\n    ", ",\n\t\t", ",\n" + std::string(46, ' '),
           ",\n" + std::string(47, ' '), ",\n" + std::string(80, ' ')}) {
    std::string text = "[0";
    for (int i = 1; i < 200; ++i) text += separator + std::to_string(i % 256);
    expect_paths_agree(text + "]");
    expect_paths_agree(text + separator + "256]");
  }
  EXPECT_EQ(read_with("[1,2,256,3]", Path::Fast),
            "error: invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(read_with("[1,2", Path::Fast), "error: EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(read_with("[1,2.5,3]", Path::Fast),
            "error: invalid type: floating point `2.5`, expected u8 at line 1 column 6");
}

TEST(ByteArrayTest, FastAndPlainPathsAgreeOnMutatedLargeArrays) {
  std::mt19937 rng(7);
  const std::vector<std::uint8_t> bytes = random_bytes(3000, 7);
  const std::string compact = json::to_string(bytes);
  const std::string pretty = pretty_array(bytes, 7);
  for (const std::string& clean : {compact, pretty}) {
    EXPECT_EQ(read_with(clean, Path::Fast), compact);
    EXPECT_EQ(read_with(clean, Path::Baseline), compact);
  }
  const char replacements[] = {' ', ',', '0', '9', ']', '-', '.', 'e', '\n', 'x', '"'};
  for (int i = 0; i < 4000; ++i) {
    std::string text = i % 2 == 0 ? compact : pretty;
    const std::size_t at = rng() % text.size();
    const int mode = static_cast<int>(rng() % 3);
    const char c = replacements[rng() % sizeof replacements];
    if (mode == 0) {
      text[at] = c;
    } else if (mode == 1) {
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
    } else {
      text.erase(at, 1);
    }
    SCOPED_TRACE(text.substr(at > 10 ? at - 10 : 0, 24));
    const std::string general = read_with(text, Path::General);
    ASSERT_EQ(read_with(text, Path::Fast), general);
    ASSERT_EQ(read_with(text, Path::Baseline), general);
  }
}

// Every cut of `clean`, and every byte of it deleted, replaced or preceded by white space,
// separators, digits that push an element over 255 or give it a leading zero, and bytes of
// other tokens.
void expect_every_edit_agrees(const std::string& clean) {
  expect_paths_agree(clean);
  const char edits[] = {' ', '\n', '\t', '\r', ',', '0', '2', '5',
                        '6', '9',  ']',  '[',  '-', '.', 'e', '"'};
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    expect_paths_agree(clean.substr(0, at));
    if (at == clean.size()) break;
    std::string text = clean;
    expect_paths_agree(text.erase(at, 1));
    for (const char c : edits) {
      text = clean;
      text[at] = c;
      expect_paths_agree(text);
      text = clean;
      expect_paths_agree(text.insert(at, 1, c));
    }
  }
}

// Blocks of elements the fast scans decode at once, edited at every position: truncated, a
// byte deleted, replaced or inserted (white space, separators, digits that push an element
// over 255 or give it a leading zero, bytes of other tokens).
TEST(ByteArrayTest, EveryEditOfABlockReadsAlikeOnEveryPath) {
  // Values at the edges of the decoding: 0, one digit after a two-digit value above 25,
  // 25x, 199/200, 249/250, 255, and runs of short elements.
  const std::string compact =
      "[0,39,7,255,25,250,249,26,5,199,200,0,0,1,99,100,254,9,87,6,255,255,0,10,209,"
      "31,2,255,0,1,2,3,4,5,6,7,8,9,250,251,252,253,254,255,128,64,32,16,8,4,2,1,0]";
  auto bytes = json::from_str<std::vector<std::uint8_t>>(compact);
  ASSERT_TRUE(bytes);
  // The same in the pretty form, as deep as the sealed labels of a state file stand.
  for (const std::string& clean : {compact, pretty_array(*bytes, 7)}) {
    SCOPED_TRACE(clean.substr(0, 20));
    expect_every_edit_agrees(clean);
  }
}

// Through a streaming reader whose window is refilled in the middle of elements: the same
// bytes, or the same error, on every path; the two fast scans stop at the same places, so
// even their positions (counted from the window's start) agree.
TEST(ByteArrayTest, StreamedArraysReadAlikeAcrossWindowRefills) {
  const std::vector<std::uint8_t> bytes = random_bytes(1500, 5);
  std::vector<std::string> texts;
  for (const std::string& clean : {json::to_string(bytes), pretty_array(bytes, 7)}) {
    texts.push_back(clean);
    for (const std::size_t at : {std::size_t{100}, std::size_t{777}, std::size_t{2000},
                                 std::size_t{4000}, clean.size() - 30}) {
      for (const char* edit : {" ", "\n", "9", ".5", ",,"}) {
        std::string t = clean;
        texts.push_back(t.insert(at, edit));
      }
    }
    texts.push_back(clean.substr(0, clean.size() - 1));
  }
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const auto streamed = [&](const std::string& text, std::size_t window, Path path) {
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    json::Reader r(fd, window);
    std::vector<std::uint8_t> got;
    json::VectorByteArrayOut out(got);
    auto res = read_path(r, out, path);
    if (res) res = r.end();
    return res ? norvo::Result<std::vector<std::uint8_t>, json::Error>(got)
               : norvo::Result<std::vector<std::uint8_t>, json::Error>(
                     norvo::fail(std::move(res).error()));
  };
  for (const std::string& text : texts) {
    for (const std::size_t window : {70u, 97u, 128u, 301u, 4096u}) {
      SCOPED_TRACE(window);
      const auto general = streamed(text, window, Path::General);
      const auto fast = streamed(text, window, Path::Fast);
      const auto baseline = streamed(text, window, Path::Baseline);
      ASSERT_EQ(fast.has_value(), general.has_value());
      if (general) {
        EXPECT_EQ(json::to_string(*fast), read_with(text, Path::General));
        EXPECT_EQ(*fast, *general);
        EXPECT_EQ(*baseline, *general);
      } else {
        EXPECT_EQ(fast.error().text, general.error().text);
        EXPECT_EQ(baseline.error(), fast.error());
      }
    }
  }
  std::fclose(file);
}

TEST(ByteArrayTest, ReadsArraysOfEveryLengthBackExactly) {
  // Around the sizes where the output changes hands (the first bytes are gathered aside), and
  // one huge array that is sized from its text.
  for (const std::size_t n : {0u, 1u, 16383u, 16384u, 16385u, 70'000u, 5'000'000u}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> bytes = random_bytes(n, 11);
    for (const std::string& text : {json::to_string(bytes), pretty_array(bytes, 3)}) {
      auto back = json::from_str<std::vector<std::uint8_t>>(text);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, bytes);
    }
  }
}

// An output that takes its bytes only when they are confirmed by truncate(), as a running hash
// of the bytes does, into a window it reuses.
class TakingOut final : public json::ByteArrayOut {
 public:
  std::uint8_t* extend(std::size_t n) override {
    EXPECT_EQ(extended_, 0u) << "extend() twice without truncate()";
    window_.assign(n, 0xEE);
    extended_ = n;
    return window_.data();
  }
  void truncate(std::size_t size) override {
    ASSERT_GE(size, taken_.size());
    const std::size_t filled = std::min(size - taken_.size(), extended_);
    taken_.insert(taken_.end(), window_.begin(),
                  window_.begin() + static_cast<std::ptrdiff_t>(filled));
    extended_ = 0;
  }
  std::size_t size() const override { return taken_.size() + extended_; }
  const std::vector<std::uint8_t>& taken() const { return taken_; }

 private:
  std::vector<std::uint8_t> window_;
  std::vector<std::uint8_t> taken_;
  std::size_t extended_ = 0;
};

TEST(ByteArrayTest, AnOutputThatTakesBytesOnTruncateGetsThemAll) {
  for (const std::size_t n : {0u, 5u, 16384u, 16385u, 300'000u}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> bytes = random_bytes(n, 13);
    for (const std::string& text : {json::to_string(bytes), pretty_array(bytes, 4)}) {
      json::Reader r(text);
      TakingOut out;
      ASSERT_TRUE(json::read_byte_array(r, out));
      EXPECT_EQ(out.taken(), bytes);
    }
  }
}

// An output whose `fail_at`-th extend() throws std::bad_alloc, as a vector's growth does when
// memory runs out (0: none does); it counts them.
class FailingOut final : public json::ByteArrayOut {
 public:
  explicit FailingOut(std::size_t fail_at) : fail_at_(fail_at) {}
  std::uint8_t* extend(std::size_t n) override {
    if (++extends_ == fail_at_) throw std::bad_alloc();
    const std::size_t old = bytes_.size();
    bytes_.resize(old + n);
    return bytes_.data() + old;
  }
  void truncate(std::size_t size) override { bytes_.resize(size); }
  std::size_t size() const override { return bytes_.size(); }
  std::size_t extends() const { return extends_; }

 private:
  std::size_t fail_at_;
  std::size_t extends_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Memory running out as the output grows, the last hand-over of the bytes included, reaches the
// caller as std::bad_alloc on every path, also after a fault in the text: no hand-over is left
// to a destructor, where an exception ends the process.
TEST(ByteArrayTest, MemoryRunningOutAsTheOutputGrowsReachesTheCaller) {
  std::vector<std::string> texts;
  for (const std::size_t n : {1u, 16384u, 16385u, 300'000u}) {
    texts.push_back(json::to_string(random_bytes(n, 17)));
  }
  texts.push_back("[1,2,256]");
  texts.push_back(texts[3].substr(0, texts[3].size() - 1) + ",-1]");
  for (const std::string& text : texts) {
    for (const Path path : {Path::General, Path::Fast, Path::Baseline}) {
      FailingOut counting(0);
      json::Reader whole(text);
      (void)read_path(whole, counting, path);
      ASSERT_GT(counting.extends(), 0u);
      for (std::size_t k = 1; k <= counting.extends(); ++k) {
        SCOPED_TRACE(::testing::Message() << text.size() << " bytes of text, path "
                                          << static_cast<int>(path) << ", extend " << k);
        json::Reader r(text);
        FailingOut out(k);
        EXPECT_THROW((void)read_path(r, out, path), std::bad_alloc);
      }
    }
  }
}

TEST(ByteArrayTest, ByteVectorsWithOtherAllocatorsUseTheSamePath) {
  using Bytes = std::vector<std::uint8_t, norvo::internal::WipingAllocator<std::uint8_t>>;
  auto v = json::from_str<Bytes>("[1, 2,255]");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), "[1,2,255]");
  EXPECT_EQ(json::to_string_pretty(*v), "[\n  1,\n  2,\n  255\n]");
}

}  // namespace
