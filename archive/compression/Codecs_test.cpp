/*
 * Checks the compression front end and its codecs with round trips, hand-built streams and damaged
 * input. Most tests go through CompressWith and DecompressTo, which trim their buffers to the
 * reported length, on repeatable text from Sample. A compressed block starts with its method byte,
 * which has to be stripped before a codec is called directly. Streams for Explode come from
 * ImplodeWriter, while the test builds the expected bytes alongside. The last test repeats round
 * trips on several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive/compression/SComp.h"
#include "archive/testsupport/ErrorText.h"
#include "archive/testsupport/ImplodeWriter.h"

namespace {

using System_SComp::CompressionItem;

// The generator starts from a fixed value, so a size gives the same bytes on every run. Zero runs
// of 40 to 129 bytes give the sparse codec work, and the numbered words suit the others. The last
// piece may overshoot, hence the final resize.
std::string Sample(size_t size) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    if (x % 5 == 0)
      s.append(40 + x % 90, '\0');
    else
      s += "word" + std::to_string(x % 97) + " ";
  }
  s.resize(size);
  return s;
}

std::string CompressWith(const std::string& plain, std::vector<CompressionItem> items, uint8_t* checksum = nullptr) {
  // The room equals the input size, so a result can never be larger than the plain data.
  std::string out(plain.size(), '\0');
  uint32_t length = static_cast<uint32_t>(out.size());
  // Neither 0 nor 1, so a call that forgets to set the flag shows up in the tests that compare it.
  uint8_t needs = 9;
  EXPECT_TRUE(System_SComp::Compress(out.data(), &length, &needs, plain.data(), static_cast<uint32_t>(plain.size()),
                                     static_cast<uint32_t>(items.size()), items.data()));
  if (checksum) *checksum = needs;
  out.resize(length);
  return out;
}

std::string DecompressTo(const std::string& block, size_t expected, bool* ok) {
  std::string out(expected, '\0');
  uint32_t length = static_cast<uint32_t>(expected);
  *ok = System_SComp::Decompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size()));
  out.resize(length);
  return out;
}

TEST(Compress, EveryMethodAndPairRoundTripsThroughDecompress) {
  struct Case {
    uint8_t method;
    // Expected to be 1 for the methods with bit 0x20. 0x12 is LZMA, a method of its own and not
    // the pair of 0x10 and 0x02.
    uint8_t needsChecksum;
  } cases[] = {{0x02, 0}, {0x10, 0}, {0x12, 0}, {0x20, 1}, {0x22, 1}, {0x30, 1}};
  for (size_t size : {size_t{100}, size_t{4096}, size_t{70000}}) {
    const std::string plain = Sample(size);
    for (const Case& c : cases) {
      // bzip2's own framing is larger than a block this small.
      if (size < 1000 && (c.method == 0x10 || c.method == 0x30)) continue;
      uint8_t checksum = 9;
      const std::string block = CompressWith(plain, {{c.method, 0}}, &checksum);
      // A smaller block proves that the data was not simply stored; only then is the first byte a
      // method byte.
      ASSERT_LT(block.size(), plain.size()) << std::hex << int(c.method) << " " << size;
      EXPECT_EQ(static_cast<uint8_t>(block[0]), c.method);
      EXPECT_EQ(checksum, c.needsChecksum);
      bool ok = false;
      EXPECT_TRUE(DecompressTo(block, plain.size(), &ok) == plain) << std::hex << int(c.method) << " " << size;
      EXPECT_TRUE(ok);
    }
  }
}

// Checks only that the data comes back, not how small it gets, as the item's second value and the
// input size vary.
TEST(Compress, ZlibLevelsAndWindowsStillInflate) {
  for (size_t size : {size_t{200}, size_t{300}, size_t{1500}, size_t{9000}, size_t{40000}}) {
    const std::string plain = Sample(size);
    for (uint8_t level : {0, 1, 2, 7}) {
      const std::string block = CompressWith(plain, {{0x02, level}});
      bool ok = false;
      EXPECT_TRUE(DecompressTo(block, plain.size(), &ok) == plain) << size << " level " << int(level);
    }
  }
}

TEST(Compress, StoresWhatNoMethodShrinks) {
  const std::string noise = [] {
    std::string s;
    uint32_t x = 7;
    // Takes the top byte because the low bits of such a generator repeat after short periods,
    // which zlib could exploit.
    for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
    return s;
  }();
  uint8_t checksum = 0;
  EXPECT_EQ(CompressWith(noise, {{0x02, 0}, {0x08, 0}}, &checksum), noise);
  // Stored data must report 1, like the methods with bit 0x20.
  EXPECT_EQ(checksum, 1);
  EXPECT_EQ(CompressWith(noise, {}, &checksum), noise);
  EXPECT_EQ(checksum, 1);
  // Implode never yields a result, so a compressible input stays stored too.
  EXPECT_EQ(CompressWith(Sample(500), {{0x08, 0}}), Sample(500));
}

TEST(Compress, SmallestWinsAndALaterItemWinsATie) {
  const std::string plain = Sample(5000);
  const std::string zlib = CompressWith(plain, {{0x02, 1}});
  const std::string bzip2 = CompressWith(plain, {{0x10, 0}});
  const std::string both = CompressWith(plain, {{0x02, 1}, {0x10, 0}});
  // The comparison is strict, so equal sizes expect bzip2, the later item.
  EXPECT_EQ(both, zlib.size() < bzip2.size() ? zlib : bzip2);
  // The same item twice: equal sizes, the later (identical) one wins.
  EXPECT_EQ(CompressWith(plain, {{0x02, 1}, {0x02, 1}}), zlib);
}

TEST(Compress, InPlaceGivesTheSameBytes) {
  const std::string plain = Sample(3000);
  // Two items matter here: the first attempt must not overwrite input that the second still has to
  // read.
  const std::vector<CompressionItem> items = {{0x22, 0}, {0x02, 1}};
  const std::string separate = CompressWith(plain, items);
  std::string buffer = plain;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  uint8_t checksum = 0;
  ASSERT_TRUE(System_SComp::Compress(buffer.data(), &length, &checksum, buffer.data(), length, 2, items.data()));
  // Only the first length bytes are the result; what follows them in the buffer is not compared.
  EXPECT_EQ(buffer.substr(0, length), separate);
}

TEST(Compress, UnknownMethodFailsBeforeWriting) {
  // Empties the chain so that the newest error can only come from the call below.
  archive_testing::ClearErrorChain();
  const std::string plain = Sample(100);
  std::string out(100, 'q');
  uint32_t length = 100;
  uint8_t checksum = 0;
  // The unknown method stands second, so an unchanged length shows that the valid first item
  // delivered no result before the failure.
  const CompressionItem items[] = {{0x02, 0}, {0x44, 0}};
  EXPECT_FALSE(System_SComp::Compress(out.data(), &length, &checksum, plain.data(), 100, 2, items));
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(archive_testing::NewestErrorCode(), 0x44);
  EXPECT_EQ(archive_testing::NewestErrorText(), "System_SComp::Compress - Unrecognized Compression Type");
}

TEST(SparseCompress, RunsAreSplitAtTheirLimits) {
  struct Case {
    const char* what;
    std::string plain;
    // A token of 0x80 or more is followed by (token & 0x7F) + 1 literal bytes; a smaller one
    // stands for token + 3 zeros. So 0x85 carries six literals and 0x7d means 125 + 3 = 128 zeros.
    // The two short tails use the largest count, 0xff or 0x7f, and the stored length ends them.
    // Some literals are split because a hex escape would swallow a following 'a'.
    std::string tokens;  // after the 4-byte length
  } cases[] = {
      {"129 literal bytes as 1 + 128", std::string(129, 'a'),
       std::string("\x80"
                   "a") +
           "\xff" + std::string(128, 'a')},
      {"131 zeros as 3 + 128", "x" + std::string(131, '\0'), std::string("\x80x") + '\0' + "\x7d"},
      {"132 zeros as 3 + 129", "x" + std::string(132, '\0'), std::string("\x80x") + '\0' + "\x7e"},
      {"133 zeros as 3 + 130", "x" + std::string(133, '\0'), std::string("\x80x") + '\0' + "\x7f"},
      {"two zeros stay inside a literal run", std::string("ab\0\0cd", 6),
       std::string("\x85"
                   "ab\0\0cd",
                   7)},
      {"short non-zero tail", "ab",
       "\xff"
       "ab"},
      {"zero tail", std::string(3, '\0'), "\x7f"},
  };
  for (const Case& c : cases) {
    std::string out(c.plain.size() + 16, '\0');
    uint32_t length = static_cast<uint32_t>(out.size());
    System_SComp::SparseCompress(out.data(), &length, c.plain.data(), static_cast<uint32_t>(c.plain.size()), 0);
    ASSERT_GE(length, 4u) << c.what;
    EXPECT_EQ(out.substr(4, length - 4), c.tokens) << c.what;
    // Filled with a non-zero byte, so zeros must really be written by the decoder and not left
    // over from the buffer.
    std::string back(c.plain.size(), '\x55');
    uint32_t backLength = static_cast<uint32_t>(back.size());
    ASSERT_TRUE(System_SComp::SparseDecompress(back.data(), &backLength, out.data(), length)) << c.what;
    EXPECT_EQ(back, c.plain) << c.what;
  }
  // Too little room produces nothing.
  char small[4];
  uint32_t length = 4;
  System_SComp::SparseCompress(small, &length, "abcdef", 6, 0);
  EXPECT_EQ(length, 4u);
}

TEST(LzmaDecompress, RefusesShortBlocksAndBadHeaders) {
  const std::string plain = Sample(2000);
  // Drops the method byte, since LzmaDecompress expects the block behind it.
  std::string block = CompressWith(plain, {{0x12, 0}}).substr(1);
  char out[2000];
  struct Case {
    const char* what;
    // The property byte packs (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 0xe1,
    // or 225, is the first invalid value.
    std::string block;
  } cases[] = {
      {"13 bytes", block.substr(0, 13)},
      {"first byte not zero", "\x01" + block.substr(1)},
      {"property byte above 224", block.substr(0, 1) + "\xe1" + block.substr(2)},
  };
  for (const Case& c : cases) {
    uint32_t length = sizeof out;
    EXPECT_FALSE(System_SComp::LzmaDecompress(out, &length, c.block.data(), static_cast<uint32_t>(c.block.size())))
        << c.what;
  }
  // A dictionary size far beyond the output does not make the decoder ask for it.
  std::string huge = block;
  // Bytes 2 to 5 hold the dictionary size in little-endian order; together with the next line they
  // become 0x7fffffff, almost 2 GiB.
  huge[2] = huge[3] = huge[4] = '\xff';
  huge[5] = '\x7f';
  uint32_t length = sizeof out;
  ASSERT_TRUE(System_SComp::LzmaDecompress(out, &length, huge.data(), static_cast<uint32_t>(huge.size())));
  EXPECT_EQ(std::string(out, length), plain);
}

TEST(Explode, DecodesLiteralsAndCopiesInBothModes) {
  for (uint8_t mode : {0, 1}) {
    for (uint8_t dictionaryBits : {4, 5, 6}) {
      archive_testing::ImplodeWriter writer(mode, dictionaryBits);
      std::string expected;
      for (char c : std::string("abcdefgh")) {
        writer.Literal(static_cast<uint8_t>(c));
        expected.push_back(c);
      }
      // Copy takes the length, then the distance: three back from the end of "abcdefgh" is 'f'.
      writer.Copy(2, 3);  // "fg"
      expected += "fg";
      writer.Copy(20, 1);  // a run of the last byte
      expected += std::string(20, 'g');
      writer.Copy(300, 25);
      // The copy is longer than its distance of 25, so it reads bytes it has itself produced.
      // Appending one at a time reproduces that.
      for (int i = 0; i < 300; ++i) expected.push_back(expected[expected.size() - 25]);
      // 31 is odd, so the low byte of i * 31 runs through all 256 values. The 5000 bytes also give
      // the far copy enough history, as its distance reaches 4096.
      for (int i = 0; i < 5000; ++i) writer.Literal(static_cast<uint8_t>(i * 31));
      for (int i = 0; i < 5000; ++i) expected.push_back(static_cast<char>(i * 31));
      const uint32_t far = 1u << (dictionaryBits + 6);  // the longest distance of this dictionary
      writer.Copy(100, far);
      for (int i = 0; i < 100; ++i) expected.push_back(expected[expected.size() - far]);
      writer.End();
      const std::string stream = writer.Bytes();
      std::string out(expected.size(), '\0');
      uint32_t length = static_cast<uint32_t>(out.size());
      ASSERT_TRUE(System_SComp::Explode(out.data(), &length, stream.data(), static_cast<uint32_t>(stream.size())))
          << int(mode) << " " << int(dictionaryBits);
      EXPECT_EQ(length, expected.size());
      EXPECT_TRUE(out == expected) << int(mode) << " " << int(dictionaryBits);
      // One byte less room stops the write.
      length = static_cast<uint32_t>(out.size() - 1);
      EXPECT_FALSE(System_SComp::Explode(out.data(), &length, stream.data(), static_cast<uint32_t>(stream.size())));
    }
  }
}

TEST(Explode, RunsThroughTheFrontEnd) {
  archive_testing::ImplodeWriter writer(1, 6);
  for (char c : std::string("repeat ")) writer.Literal(static_cast<uint8_t>(c));
  // Seven literals and 500 copied bytes make the 507 expected below.
  writer.Copy(500, 7);
  writer.End();
  std::string expected;
  while (expected.size() < 507) expected += "repeat ";
  expected.resize(507);
  bool ok = false;
  // The leading 0x08 is the method byte that makes Decompress choose Explode.
  EXPECT_TRUE(DecompressTo("\x08" + writer.Bytes(), expected.size(), &ok) == expected);
  EXPECT_TRUE(ok);
}

// Hands over the whole stream on the first call and reports its end with 0 on the next. The static
// string keeps the bytes alive after the return, so this must not run on two threads at once.
uint32_t ReadAll(void* context, const uint8_t** data) {
  auto* s = static_cast<std::string*>(context);
  if (s->empty()) return 0;
  static std::string held;
  held.swap(*s);
  s->clear();
  *data = reinterpret_cast<const uint8_t*>(held.data());
  return static_cast<uint32_t>(held.size());
}

int Discard(void*, const uint8_t*, uint32_t) { return 0; }

TEST(Explode, ReportsEachFailure) {
  // Takes the stream by value because ReadAll empties the string it is given.
  auto run = [](std::string stream) { return System_SComp::ExplodeStream(ReadAll, &stream, Discard, nullptr); };
  {
    archive_testing::ImplodeWriter w(2, 4);
    EXPECT_EQ(run(w.Bytes()), -1);
  }
  {
    // One above the dictionary sizes 4 to 6 that the decoding test uses.
    archive_testing::ImplodeWriter w(0, 7);
    EXPECT_EQ(run(w.Bytes()), -2);
  }
  {
    archive_testing::ImplodeWriter w(0, 4);
    w.Literal('a');
    // Reaches two bytes back when only one has been produced.
    w.Copy(3, 2);
    w.End();
    EXPECT_EQ(run(w.Bytes()), -3);
  }
  {
    archive_testing::ImplodeWriter w(1, 5);
    for (int i = 0; i < 10; ++i) w.Literal('z');
    EXPECT_EQ(run(w.Bytes()), 2);  // no end code
  }
  {
    archive_testing::ImplodeWriter w(0, 4);
    w.Literal('a');
    w.End();
    EXPECT_EQ(run(w.Bytes()), 0);
  }
}

}  // namespace

namespace {

// Each thread draws codec state from its own arena: threads never share it.
TEST(Compress, ThreadsCompressAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Each thread gets its own size, 6000 to 6300 bytes, so output mixed up between threads
      // would not match.
      const std::string plain = Sample(6000 + 100 * t);
      for (int i = 0; i < 20; ++i) {
        for (uint8_t method : {uint8_t{0x02}, uint8_t{0x12}, uint8_t{0x22}}) {
          const std::string block = CompressWith(plain, {{method, 1}});
          bool ok = false;
          if (DecompressTo(block, plain.size(), &ok) != plain || !ok) failures.fetch_add(1);
        }
      }
    });
  }
  // Joining comes before the count is read, and before the counter that the threads refer to goes
  // away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
