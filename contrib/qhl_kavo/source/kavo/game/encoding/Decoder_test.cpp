/*
 * Exercises the decoder on objects assembled in memory by the testsupport builders: round trips in
 * each block mode, broken headers and blocks, nesting, missing keys, seeks, span translation and
 * the whole-buffer calls. Most tests build an object, optionally set its key, and push it through
 * Feed, which plays the caller's loop. Fault tests also hold a LogCapture, because many faults
 * share E_DATA_ERROR and the logged text is what tells them apart. Tests of seeks and spans first
 * call Process with no output room, so that the header is parsed before any offset has to be
 * translated.
 */
#include "kavo/encoding/Decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Block;
using testing::Bytes;

// Views the string's bytes without copying, so the Bytes object must outlive the pointer.
const uint8_t* U(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Collects the warning and error lines logged while alive.
class LogCapture {
 public:
  // The observer holds this object's address, and the destructor clears the observer instead of
  // restoring an earlier one. Keep one capture alive at a time.
  LogCapture() {
    encoding::SetLogObserverForTesting([this](int, const char*, const std::string& text) { lines_.push_back(text); });
  }
  ~LogCapture() { encoding::SetLogObserverForTesting(nullptr); }
  // Matches any part of a line, so tests can name a stable phrase and ignore the numbers around
  // it.
  bool Has(const std::string& part) const {
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Joins the lines for a failure message, to show what was logged instead.
  std::string All() const {
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::vector<std::string> lines_;
};

// How Feed cuts the input. kWhole offers all that remains with the full output buffer; the other
// two also vary the output room.
enum class Chunking { kWhole, kOneByte, kRandom };

// What Feed gathered: the output up to the end or the first error, and that error.
struct Decoded {
  Error error = E_SUCCESS;
  Bytes output;
};

// Feeds the object in pieces with the end-of-input flag on the last one and
// collects the output, offering a varying amount of output room.
Decoded Feed(Decoder& d, const Bytes& object, Chunking chunking, uint32_t seed = 1) {
  Decoded r;
  // A fixed seed makes the sequence of sizes repeatable.
  std::mt19937 rng(seed);
  size_t pos = 0;
  uint8_t out[70000];
  for (int guard = 0; guard < 10000000; ++guard) {
    size_t chunk = object.size() - pos;
    if (chunking == Chunking::kOneByte) chunk = std::min<size_t>(chunk, 1);
    // The remainder can be 0, so random chunking also makes calls that bring no input.
    if (chunking == Chunking::kRandom) chunk = std::min<size_t>(chunk, rng() % 5000);
    size_t room = chunking == Chunking::kWhole ? sizeof out : 1 + rng() % sizeof out;
    size_t in = chunk;
    // Once everything is consumed, the remaining chunk is 0 and the flag stays set on the calls
    // that drain the output.
    uint32_t flags = pos + chunk == object.size() ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u;
    Error e = d.Process(U(object) + pos, &in, out, &room, flags);
    pos += in;
    // Output is kept before the error is looked at, since a call may deliver good bytes and fail
    // at once. The missing-key test depends on this.
    r.output.append(reinterpret_cast<char*>(out), room);
    if (e != E_SUCCESS) {
      r.error = e;
      return r;
    }
    // The end is a call that neither takes nor gives anything after all input is used; consuming
    // the last byte is not enough, as output may still be waiting.
    if (pos == object.size() && in == 0 && room == 0) return r;
  }
  // Reached when the decoder stops making progress, so a hang shows up as a failure.
  r.error = E_FAILURE;
  return r;
}

// One way to encode a block, with the name that failure messages print.
struct ModeCase {
  const char* name;
  std::function<Bytes(const Bytes&)> block;
};

Bytes Plain(size_t n) { return testing::CompressibleBytes(n, 7); }

// The int is an index into Modes().
class EveryModeTest : public ::testing::TestWithParam<std::tuple<int, Chunking>> {};

// The order matters: EncodeBlock knows the two encrypted modes as 4 and 5, and the tests count
// over 0 to 5. The encrypted entries here are built for block index 0.
const std::vector<ModeCase>& Modes() {
  static testing::MapKeyService* keys = nullptr;
  (void)keys;
  static const std::vector<ModeCase> modes = {
      {"N", [](const Bytes& p) { return testing::BlockN(p); }},
      {"Z", [](const Bytes& p) { return testing::BlockZ(p); }},
      {"4", [](const Bytes& p) { return testing::Block4(p, 10); }},
      {"F",
       [](const Bytes& p) {
         // A nested object with two blocks of different modes, so that a change of mode inside the
         // nesting is covered too.
         return testing::BlockF(
             testing::ObjectWithTable({{testing::BlockZ(p.substr(0, p.size() / 2)), uint32_t(p.size() / 2)},
                                       {testing::BlockN(p.substr(p.size() / 2)), uint32_t(p.size() - p.size() / 2)}}));
       }},
      {"E-salsa",
       [](const Bytes& p) { return testing::BlockE("k1", "iv345678", 'S', Bytes(16, 'K'), 0, testing::BlockZ(p)); }},
      {"E-arc4",
       [](const Bytes& p) { return testing::BlockE("k1", "ivab", 'A', Bytes(16, 'K'), 0, testing::BlockN(p)); }},
  };
  return modes;
}

// Holds the one key the encrypted blocks name. Its 16 bytes must equal those given to BlockE, or
// the blocks would decrypt to garbage.
testing::MapKeyService& Keys() {
  static testing::MapKeyService k;
  static bool init = [] {
    k.Add("k1", Bytes(16, 'K'));
    return true;
  }();
  (void)init;
  return k;
}

// 'E' blocks take their block index into the cipher, so the builder needs to know it.
Bytes EncodeBlock(int mode, const Bytes& plain, uint32_t index) {
  // Same key name, IV and inner mode as the matching entries in Modes(), with the real index in
  // place of 0.
  if (mode == 4) return testing::BlockE("k1", "iv345678", 'S', Bytes(16, 'K'), index, testing::BlockZ(plain));
  if (mode == 5) return testing::BlockE("k1", "ivab", 'A', Bytes(16, 'K'), index, testing::BlockN(plain));
  return Modes()[size_t(mode)].block(plain);
}

// Encodes the same data once as four blocks, three of 40000 bytes and one of 30000, and once as a
// single table-less block. Both must give identical output for each mode and chunking.
TEST_P(EveryModeTest, TableAndTablelessObjectsDecodeAlikeWhateverTheChunking) {
  auto [mode, chunking] = GetParam();
  Bytes plain = Plain(150000);
  std::vector<Block> blocks;
  for (size_t off = 0, i = 0; off < plain.size(); off += 40000, ++i) {
    Bytes part = plain.substr(off, 40000);
    blocks.push_back({EncodeBlock(mode, part, uint32_t(i)), uint32_t(part.size())});
  }
  Bytes table = testing::ObjectWithTable(blocks);
  Bytes tableless = testing::Tableless(EncodeBlock(mode, plain, 0));

  for (const Bytes* object : {&table, &tableless}) {
    Decoder d(&Keys());
    ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(*object), object->size(), plain.size()));
    Decoded r = Feed(d, *object, chunking, 3);
    EXPECT_EQ(E_SUCCESS, r.error) << Modes()[size_t(mode)].name;
    EXPECT_TRUE(r.output == plain) << Modes()[size_t(mode)].name << " got " << r.output.size();
    // Starting from 1 shows that GetPosition really wrote the zeros.
    uint64_t in = 1, out = 1;
    EXPECT_EQ(E_SUCCESS, d.GetPosition(&in, &out));
    EXPECT_EQ(0u, in) << "a sequential decode resets at the object's end";
    EXPECT_EQ(0u, out);
  }
}

// Six modes by three chunkings, 18 cases. The range has to grow with Modes().
INSTANTIATE_TEST_SUITE_P(Modes, EveryModeTest,
                         ::testing::Combine(::testing::Range(0, 6),
                                            ::testing::Values(Chunking::kWhole, Chunking::kOneByte,
                                                              Chunking::kRandom)));

// The table carries an MD5 for each block, so damage is noticed even when no key was set.
TEST(DecoderTest, ObjectWithoutKeyStillDecodesAndChecksBlockHashes) {
  Bytes plain = Plain(5000);
  Bytes object = testing::ObjectWithTable({{testing::BlockZ(plain), 5000}});
  Decoder d;
  Decoded r = Feed(d, object, Chunking::kWhole);
  EXPECT_EQ(E_SUCCESS, r.error);
  EXPECT_TRUE(r.output == plain);

  Bytes bad = object;
  bad[bad.size() - 1] ^= 1;  // inside the block, after the header
  Decoder d2;
  LogCapture log;
  // Any error will do here; which check sees the flipped byte first is left open.
  EXPECT_NE(E_SUCCESS, Feed(d2, bad, Chunking::kWhole).error);
}

// With one block the header is 12 + 24 = 36 bytes, which is the part hashed for the table's key.
TEST(DecoderTest, EKeysFollowTheFormat) {
  Bytes plain = Plain(3000);
  Bytes table = testing::ObjectWithTable({{testing::BlockN(plain), 3000}});
  Bytes tableless = testing::Tableless(testing::BlockN(plain));
  // Table: MD5 of the header only; table-less: MD5 of everything.
  EXPECT_EQ(testing::KeyOf(testing::Md5Of(table.substr(0, 36))), testing::EKeyOf(table));
  for (const Bytes* object : {&table, &tableless}) {
    Decoder d;
    ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(*object), object->size(), Decoder::kNoSize));
    EXPECT_EQ(E_SUCCESS, Feed(d, *object, Chunking::kOneByte).error);
    Decoder wrong;
    Bytes otherKey = testing::Md5Of("other");
    // The object is intact and the size is right, so only the key can make this decoder fail.
    ASSERT_EQ(E_SUCCESS, wrong.SetEKey(testing::KeyOf(otherKey), object->size(), Decoder::kNoSize));
    LogCapture log;
    EXPECT_EQ(E_DATA_ERROR, Feed(wrong, *object, Chunking::kWhole).error);
    EXPECT_TRUE(log.Has("hash verification failed")) << log.All();
  }
}

// A failed decoder keeps giving the same error, even for good input and for position queries,
// until Rewind.
TEST(DecoderTest, ErrorsStickUntilRewind) {
  Bytes object = testing::Tableless(testing::BlockN("hello"));
  Bytes bad = object;
  // Bytes 0 to 7 are the header and byte 8 is the mode byte, so this changes the 'h' of the text.
  // A plain block has no check of its own, which leaves the hash to find it.
  bad[9] = 'x';
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), 5));
  LogCapture log;
  EXPECT_EQ(E_DATA_ERROR, Feed(d, bad, Chunking::kWhole).error);
  size_t in = object.size();
  uint8_t out[16];
  size_t room = sizeof out;
  EXPECT_EQ(E_DATA_ERROR, d.Process(U(object), &in, out, &room, Decoder::kEndOfInput));
  uint64_t a, b;
  EXPECT_EQ(E_DATA_ERROR, d.GetPosition(&a, &b));
  d.Rewind();
  // The key is not set again after Rewind, yet the good object decodes.
  Decoded r = Feed(d, object, Chunking::kWhole);
  EXPECT_EQ(E_SUCCESS, r.error);
  EXPECT_EQ("hello", r.output);
}

TEST(DecoderTest, HeaderFaultsAreDataErrors) {
  struct Case {
    const char* name;
    Bytes object;
    const char* line;
  };
  // Zeros are enough as a table entry, because these headers are refused before a block is read.
  Bytes entry(24, '\0');
  // Writes the 12 fixed bytes: magic, big-endian header size, format byte and a 24-bit block
  // count. The size is a free argument so that it can contradict the count.
  auto header = [&](uint32_t size, uint8_t format, uint32_t count) {
    Bytes h = "KVBE";
    for (int i = 3; i >= 0; --i) h += char(size >> (8 * i));
    h += char(format);
    h += char(count >> 16);
    h += char(count >> 8);
    h += char(count);
    return h;
  };
  // One entry calls for a size of 12 + 24 = 36, so 35 and 37 are the nearest wrong values. A size
  // of 0 marks a table-less object, which still needs a mode byte after its eight header bytes.
  // The last case is consistent in itself but claims about 400 MB of table.
  std::vector<Case> cases = {
      {"magic", "KVBX" + Bytes(4, '\0') + "Nx", "frame header mismatch (bad KVBE file)"},
      {"size 35", header(35, 0x0F, 1) + entry, "header size mismatch"},
      {"size 37", header(37, 0x0F, 1) + entry, "header size mismatch"},
      {"count 0", header(12, 0x0F, 0), "bad table format 0xf"},
      {"format", header(36, 0x10, 1) + entry, "bad table format 0x10"},
      {"empty table-less", Bytes("KVBE\0\0\0\0", 8), "truncated header"},
      {"mode byte", testing::Tableless("Q123"), "unrecognized encoding type"},
      {"truncated", header(36, 0x0F, 1) + Bytes(10, '\0'), "truncated header"},
      {"huge header", header(12 + 24 * 0xFFFFFF, 0x0F, 0xFFFFFF), "refused"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Decoder d;
    EXPECT_EQ(E_DATA_ERROR, Feed(d, c.object, Chunking::kWhole).error) << c.name;
    EXPECT_TRUE(log.Has(c.line)) << c.name << ": " << log.All();
  }
}

// The header claims 12 + 24 * 100000 = 2400012 bytes, while the key says the whole object has 100.
TEST(DecoderTest, HeaderLargerThanTheObjectIsRefusedBeforeBuffering) {
  Bytes h = "KVBE";
  uint32_t count = 100000;
  uint32_t size = 12 + 24 * count;
  for (int i = 3; i >= 0; --i) h += char(size >> (8 * i));
  h += char(0x0F);
  h += char(count >> 16);
  h += char(count >> 8);
  h += char(count);
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::KeyOf(testing::Md5Of("x")), 100, Decoder::kNoSize));
  LogCapture log;
  EXPECT_EQ(E_DATA_ERROR, Feed(d, h, Chunking::kOneByte).error);
}

// The tables are built over the faulty blocks, so the hashes agree and the fault has to be found
// while decoding the content.
TEST(DecoderTest, BlockContentFaults) {
  Bytes plain = Plain(4000);
  Bytes z = testing::BlockZ(plain);
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    const char* line;  // empty: the codec's own error
  };
  // A plain block of 4000 bytes is declared one byte too long and one too short, to pin both sides
  // of the size check. The two zlib cases keep the declared size right and spoil the stream's end.
  std::vector<Case> cases = {
      {"zlib stream ends before the block", {{z + "xx", 4000}}, ""},
      {"zlib stream cut short", {{z.substr(0, z.size() - 5), 4000}}, ""},
      {"block claims more output", {{testing::BlockN(plain), 4001}}, "long block"},
      {"block claims less output", {{testing::BlockN(plain), 3999}}, "short block"},
      {"lz4 stream claims a short total", {{testing::Block4(plain, 10), 4001}}, ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Bytes object = testing::ObjectWithTable(c.blocks);
    for (Chunking ch : {Chunking::kWhole, Chunking::kOneByte}) {
      Decoder d;
      ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), Decoder::kNoSize));
      Decoded r = Feed(d, object, ch);
      EXPECT_EQ(E_DATA_ERROR, r.error) << c.name;
      if (*c.line) {
        EXPECT_TRUE(log.Has(c.line)) << c.name << ": " << log.All();
      }
    }
  }
}

// No bytes at all is an error and not an empty object, with or without a key, and the room
// reported back must be 0.
TEST(DecoderTest, EndOfInputBeforeAnyHeaderByteIsATruncatedHeader) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    LogCapture log;
    Decoder d;
    if (keyed) {
      ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::KeyOf(Bytes(16, 'k')), 100, Decoder::kNoSize));
    }
    uint8_t out[16];
    size_t in = 0, room = sizeof out;
    EXPECT_EQ(E_DATA_ERROR, d.Process(nullptr, &in, out, &room, Decoder::kEndOfInput));
    EXPECT_EQ(0u, room);
    EXPECT_TRUE(log.Has("truncated header")) << log.All();
  }
}

// No key and no table means no hash or size to compare. Feed offers 70000 bytes of room for at
// most 20000, so the decoder cannot mistake a full buffer for the reason it stopped.
TEST(DecoderTest, TruncatedZlibWithRoomLeftIsNotSuccess) {
  Bytes plain = Plain(20000);
  Bytes z = testing::BlockZ(plain);
  Bytes cut = testing::Tableless(z.substr(0, z.size() / 2));
  Decoder d;
  EXPECT_EQ(E_DATA_ERROR, Feed(d, cut, Chunking::kWhole).error);
}

// Wraps a plain block in depth 'F' blocks and puts the result in an outer object, so depth 0 is an
// ordinary object. Each level decodes to the same bytes, which is why one size fits all the
// tables.
Bytes Nested(int depth, const Bytes& plain) {
  Bytes block = testing::BlockN(plain);
  for (int i = 0; i < depth; ++i) block = testing::BlockF(testing::ObjectWithTable({{block, uint32_t(plain.size())}}));
  return testing::ObjectWithTable({{block, uint32_t(plain.size())}});
}

// Checks both sides of the limit: kMaxNesting levels decode, one more is refused.
TEST(DecoderTest, NestingIsLimited) {
  Bytes plain = "nested data";
  Bytes ok = Nested(Decoder::kMaxNesting, plain);
  Decoder d;
  Decoded r = Feed(d, ok, Chunking::kOneByte);
  EXPECT_EQ(E_SUCCESS, r.error);
  EXPECT_EQ(plain, r.output);

  LogCapture log;
  Decoder deep;
  EXPECT_EQ(E_DATA_ERROR, Feed(deep, Nested(Decoder::kMaxNesting + 1, plain), Chunking::kWhole).error);
  EXPECT_TRUE(log.Has("nested deeper")) << log.All();
}

// The number is written out here, so lowering kMaxNesting below 20 fails this test while the one
// above would simply follow it.
TEST(DecoderTest, RealObjectsNestDeeperThanEightLevels) {
  Bytes plain = "nested data";
  Decoder d;
  Decoded r = Feed(d, Nested(20, plain), Chunking::kOneByte);
  EXPECT_EQ(E_SUCCESS, r.error);
  EXPECT_EQ(plain, r.output);
}

// A nested object cut inside its last block: the outer table's size and MD5
// describe the cut bytes, so only the nested table can tell.
TEST(DecoderTest, NestedObjectShorterThanItsOwnTableIsRefused) {
  Bytes a = Plain(3000), b = Plain(2000);
  Bytes inner = testing::ObjectWithTable({{testing::BlockN(a), 3000}, {testing::BlockN(b), 2000}});
  const size_t cut = 10;
  Bytes shortInner = inner.substr(0, inner.size() - cut);
  // The last inner block is plain, so 10 bytes less input are 10 bytes less output: the outer
  // table truthfully declares 3000 + 2000 - 10 = 4990.
  Bytes object = testing::ObjectWithTable({{testing::BlockF(shortInner), uint32_t(a.size() + b.size() - cut)}});
  for (Chunking ch : {Chunking::kWhole, Chunking::kOneByte}) {
    for (uint32_t verify : {0u, uint32_t(Decoder::kVerify)}) {
      SCOPED_TRACE(verify);
      LogCapture log;
      Decoder d;
      ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), Decoder::kNoSize));
      Decoded r;
      size_t pos = 0;
      uint8_t out[8192];
      // Repeats Feed's loop because Feed has no way to pass kVerify.
      for (int guard = 0; guard < 100000; ++guard) {
        size_t in = ch == Chunking::kOneByte ? std::min<size_t>(1, object.size() - pos) : object.size() - pos;
        size_t room = sizeof out;
        uint32_t flags = verify | (pos + in == object.size() ? uint32_t(Decoder::kEndOfInput) : 0u);
        r.error = d.Process(U(object) + pos, &in, out, &room, flags);
        pos += in;
        if (r.error != E_SUCCESS || (pos == object.size() && in == 0 && room == 0)) break;
      }
      EXPECT_EQ(E_DATA_ERROR, r.error);
      EXPECT_TRUE(log.Has("nested object")) << log.All();
    }
  }

  // As the one block of a tableless object, the block has no size to compare: its end tells.
  const Bytes tableless = testing::Tableless(testing::BlockF(shortInner));
  for (Chunking ch : {Chunking::kWhole, Chunking::kOneByte}) {
    for (bool keyed : {false, true}) {
      SCOPED_TRACE(keyed);
      LogCapture log;
      Decoder d;
      if (keyed) {
        ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(tableless), tableless.size(), Decoder::kNoSize));
      }
      EXPECT_EQ(E_DATA_ERROR, Feed(d, tableless, ch).error);
      EXPECT_TRUE(log.Has("nested object")) << log.All();
    }
  }
  // The uncut object must still pass in table-less form, which shows that the check reacts to the
  // cut and not to nesting as such.
  Decoder wholeTableless;
  Decoded t = Feed(wholeTableless, testing::Tableless(testing::BlockF(inner)), Chunking::kOneByte);
  EXPECT_EQ(E_SUCCESS, t.error);
  EXPECT_TRUE(t.output == a + b);

  // The same object whole decodes.
  Bytes whole = testing::ObjectWithTable({{testing::BlockF(inner), uint32_t(a.size() + b.size())}});
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(whole), whole.size(), Decoder::kNoSize));
  Decoded r = Feed(d, whole, Chunking::kOneByte);
  EXPECT_EQ(E_SUCCESS, r.error);
  EXPECT_TRUE(r.output == a + b);
}

// A block whose key is unknown stops the decode at its start, but the caller can seek past it and
// go on.
TEST(DecoderTest, MissingKeyBlockYieldsNothingWhileOthersDecode) {
  Bytes a = Plain(1000), b = Plain(2000), c = Plain(500);
  Bytes object =
      testing::ObjectWithTable({{testing::BlockN(a), 1000},
                                {testing::BlockE("nokey", "", 'S', Bytes(16, 'Q'), 1, testing::BlockN(b)), 2000},
                                {testing::BlockN(c), 500}});
  Decoder d(&Keys());
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), Decoder::kNoSize));
  Decoded r = Feed(d, object, Chunking::kWhole);
  // The first block has been delivered in full by the time the error comes, and nothing of the
  // second.
  EXPECT_EQ(E_MISSING_CRYPTKEY, r.error);
  EXPECT_TRUE(r.output == a);
  EXPECT_FALSE(d.AllKeysAvailable());

  uint64_t resume = 0;
  // 3000 is 1000 + 2000, the start of the third block. That Seek succeeds shows that a missing key
  // does not stick the way a data error does.
  ASSERT_EQ(E_SUCCESS, d.Seek(3000, 0, &resume));
  uint64_t is, os, es, ds;
  ASSERT_EQ(E_SUCCESS, d.GetBlockBoundaries(2, &is, &os, &es, &ds));
  EXPECT_EQ(is, resume);
  // Feeding starts at the resume position, which the check above ties to the block's first stored
  // byte.
  Bytes rest = object.substr(size_t(resume));
  Decoded r2 = Feed(d, rest, Chunking::kWhole);
  EXPECT_EQ(E_SUCCESS, r2.error);
  EXPECT_TRUE(r2.output == c);

  // Having no key service at all ends in the same error as a service that lacks the key.
  Decoder noService;
  EXPECT_EQ(E_MISSING_CRYPTKEY, Feed(noService, object, Chunking::kWhole).error);
}

// Seeks in objects of four blocks, 30000 bytes each but for the last with 10000, and compares all
// that follows with the tail of the plain data.
TEST(DecoderTest, SeeksLandInsideBlocksOfEveryMode) {
  Bytes plain = Plain(100000);
  for (int mode = 0; mode < 6; ++mode) {
    std::vector<Block> blocks;
    for (size_t off = 0, i = 0; off < plain.size(); off += 30000, ++i) {
      Bytes part = plain.substr(off, 30000);
      blocks.push_back({EncodeBlock(mode, part, uint32_t(i)), uint32_t(part.size())});
    }
    Bytes object = testing::ObjectWithTable(blocks);
    // Both ends of the object, both sides of the first block boundary, and points inside blocks:
    // 65537 lies 5537 bytes into the third.
    for (uint64_t offset :
         {uint64_t(0), uint64_t(1), uint64_t(29999), uint64_t(30000), uint64_t(65537), uint64_t(99999)}) {
      Decoder d(&Keys());
      ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), plain.size()));
      // The header must be parsed before a seek can be translated.
      size_t in = 500, none = 0;
      // The header takes 12 + 4 * 24 = 108 bytes, so 500 cover it. Process may take fewer than
      // offered, which does not matter since the seek says where to resume.
      ASSERT_EQ(E_SUCCESS, d.Process(U(object), &in, nullptr, &none, 0));
      uint64_t resume = 0;
      ASSERT_EQ(E_SUCCESS, d.Seek(offset, 0, &resume)) << mode << " @" << offset;
      Decoded r = Feed(d, object.substr(size_t(resume)), Chunking::kRandom, uint32_t(offset));
      EXPECT_EQ(E_SUCCESS, r.error) << Modes()[size_t(mode)].name << " @" << offset;
      EXPECT_TRUE(r.output == plain.substr(size_t(offset))) << Modes()[size_t(mode)].name << " @" << offset;
    }
  }
}

// The position just after the last byte is valid and resumes at the object's end; one further is
// refused.
TEST(DecoderTest, SeekToTheEndAndPastIt) {
  Bytes plain = Plain(1000);
  Bytes object = testing::ObjectWithTable({{testing::BlockN(plain), 1000}});
  Decoder d;
  size_t in = object.size(), none = 0;
  ASSERT_EQ(E_SUCCESS, d.Process(U(object), &in, nullptr, &none, 0));
  uint64_t resume = 0;
  EXPECT_EQ(E_SUCCESS, d.Seek(1000, 0, &resume));
  EXPECT_EQ(object.size(), resume);
  LogCapture log;
  EXPECT_EQ(E_INVALID_ARGUMENT, d.Seek(1001, 0, &resume));
  EXPECT_TRUE(log.Has("Invalid offset: 1001>1000"));
}

TEST(DecoderTest, SpansTranslateBetweenDecodedAndEncoded) {
  Bytes a = Plain(1000), b = Plain(2000);
  Bytes za = testing::BlockZ(a);
  Bytes object = testing::ObjectWithTable({{za, 1000}, {testing::BlockN(b), 2000}});
  // 12 fixed bytes and two table entries of 24.
  const uint64_t h = 12 + 48;
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), Decoder::kNoSize));
  size_t in = h, none = 0;
  ASSERT_EQ(E_SUCCESS, d.Process(U(object), &in, nullptr, &none, 0));
  EXPECT_EQ(2u, d.GetBlockCount());
  EXPECT_EQ(3000u, d.GetCSize());

  uint64_t is, os, es, ds;
  // Decoded offset 1500 lies in the second block, which starts at 1000 and is stored as 2000 bytes
  // plus a mode byte.
  ASSERT_EQ(E_SUCCESS, d.GetBoundaries(1500, &is, &os, &es, &ds));
  EXPECT_EQ(h + za.size(), is);
  EXPECT_EQ(1000u, os);
  EXPECT_EQ(2001u, es);
  EXPECT_EQ(2000u, ds);

  FileSpan span;
  // Bytes 999 and 1000 sit on either side of the boundary, so the two-byte range needs both stored
  // blocks.
  ASSERT_EQ(E_SUCCESS, d.GetInputBlockSpan(999, 2, &span));
  EXPECT_EQ((FileSpan{h, za.size() + 2001}), span);
  // This input holds all of the first block and 10 bytes of the second. Only complete blocks yield
  // output, so the result is the first 1000 bytes.
  ASSERT_EQ(E_SUCCESS, d.GetOutputBlockSpan(h, za.size() + 10, &span));
  EXPECT_EQ((FileSpan{0, 1000}), span);
  // Shifted by one byte, the same length covers neither block completely.
  ASSERT_EQ(E_SUCCESS, d.GetOutputBlockSpan(h + 1, za.size() + 10, &span));
  EXPECT_EQ(0u, span.size);

  uint32_t index = 9;
  EXPECT_EQ(E_SUCCESS, d.GetBlockIndex(2999, &index));
  EXPECT_EQ(1u, index);
  // The end of the data belongs to no block, although Seek accepts it as a position.
  EXPECT_EQ(E_INVALID_ARGUMENT, d.GetBlockIndex(3000, &index));
  EXPECT_TRUE(d.IsWholeBlock(1000, 2000));
  EXPECT_FALSE(d.IsWholeBlock(1000, 1999));
  // An empty range at the very end counts as whole.
  EXPECT_TRUE(d.IsWholeBlock(3000, 0));
  // An index equal to the block count is accepted and describes an empty block at the object's
  // end; the next one is refused.
  EXPECT_EQ(E_SUCCESS, d.GetBlockBoundaries(2, &is, &os, &es, &ds));
  EXPECT_EQ(object.size(), is);
  EXPECT_EQ(0u, es);
  LogCapture log;
  EXPECT_EQ(E_INVALID_ARGUMENT, d.GetBlockBoundaries(3, &is, &os, &es, &ds));
  EXPECT_EQ(E_INVALID_ARGUMENT, d.GetInputBlockSpan(2999, 2, &span));

  // A plain block, once its mode byte is read, maps byte for byte.
  uint64_t resume;
  ASSERT_EQ(E_SUCCESS, d.Seek(1100, 0, &resume));
  // The mode byte has not been read yet, so the seek resumes at the start of the block and not at
  // the wanted byte.
  EXPECT_EQ(h + za.size(), resume);
  in = 1;
  ASSERT_EQ(E_SUCCESS, d.Process(U(object) + resume, &in, nullptr, &none, 0));
  uint64_t fo, ins, isz, fi;
  uint32_t fb;
  ASSERT_EQ(E_SUCCESS, d.GetSpan(1100, 50, &fo, &ins, &isz, &fi, &fb));
  // One for the mode byte and 100 for the distance from 1000 to 1100.
  EXPECT_EQ(h + za.size() + 1 + 100, ins);
  EXPECT_EQ(50u, isz);
  EXPECT_EQ(1000u, fo);
  EXPECT_EQ(1u, fb);
  EXPECT_EQ(h + za.size(), fi);
  // The first block is compressed, so 50 bytes from its middle still need all of it.
  ASSERT_EQ(E_SUCCESS, d.GetSpan(10, 50, &fo, &ins, &isz, &fi, &fb));
  EXPECT_EQ(h, ins);
  EXPECT_EQ(za.size(), isz);
}

// A table-less header of 8 bytes says nothing about sizes. They have to come with the key, and
// without it the span calls refuse.
TEST(DecoderTest, TablelessSpansNeedTheKey) {
  Bytes plain = Plain(100);
  Bytes object = testing::Tableless(testing::BlockN(plain));
  Decoder d;
  size_t in = 8, none = 0;
  ASSERT_EQ(E_SUCCESS, d.Process(U(object), &in, nullptr, &none, 0));
  uint64_t is, os, es, ds;
  LogCapture log;
  EXPECT_EQ(E_INVALID_ARGUMENT, d.GetBoundaries(0, &is, &os, &es, &ds));
  EXPECT_TRUE(log.Has("the E-key must be set"));

  Decoder k;
  ASSERT_EQ(E_SUCCESS, k.SetEKey(testing::EKeyOf(object), object.size(), 100));
  in = 8;
  ASSERT_EQ(E_SUCCESS, k.Process(U(object), &in, nullptr, &none, 0));
  // Whatever the offset, the single block is returned: it starts after the header and has 101
  // bytes, the mode byte and 100 of data.
  ASSERT_EQ(E_SUCCESS, k.GetBoundaries(50, &is, &os, &es, &ds));
  EXPECT_EQ(8u, is);
  EXPECT_EQ(101u, es);
  EXPECT_TRUE(k.IsWholeBlock(0, 100));
  EXPECT_FALSE(k.IsWholeBlock(0, 99));
}

// A 15-byte key needs SetAllowShortEKey first, and an encoded size of 0 is refused. Once set, the
// key and encoded size are fixed; repeating them is allowed and may change the decoded size.
TEST(DecoderTest, SetEKeyRules) {
  Key k16 = testing::KeyOf(testing::Md5Of("a"));
  Bytes md5 = testing::Md5Of("a");
  Key k15(md5.data(), 15);
  LogCapture log;
  Decoder d;
  EXPECT_EQ(E_INVALID_ARGUMENT, d.SetEKey(k15, 10, 0));
  d.SetAllowShortEKey(true);
  EXPECT_EQ(E_SUCCESS, d.SetEKey(k15, 10, 5));
  Decoder e;
  EXPECT_EQ(E_INVALID_ARGUMENT, e.SetEKey(k16, 0, 0));
  EXPECT_EQ(E_SUCCESS, e.SetEKey(k16, 10, 5));
  EXPECT_EQ(E_SUCCESS, e.SetEKey(k16, 10, 0));  // the same key again clears the C-size
  EXPECT_EQ(E_INVALID_ARGUMENT, e.SetEKey(k16, 11, 0));
  EXPECT_EQ(E_INVALID_ARGUMENT, e.SetEKey(testing::KeyOf(testing::Md5Of("b")), 10, 0));
}

// Object and key are fine, but the caller expects 4 decoded bytes where the table says 3. This
// gets its own error code, apart from damaged data.
TEST(DecoderTest, ContradictingCSizeIsAnInternalDataError) {
  Bytes object = testing::ObjectWithTable({{testing::BlockN("abc"), 3}});
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), 4));
  EXPECT_EQ(E_INTERNAL_DATA_ERROR, Feed(d, object, Chunking::kWhole).error);
}

// The counterpart to the sequential decode above, which goes back to 0: with random access on, the
// position stays behind the last byte.
TEST(DecoderTest, RandomAccessKeepsTheDecoderAtTheEnd) {
  Bytes object = testing::ObjectWithTable({{testing::BlockN("abc"), 3}});
  Decoder d;
  d.SetRandomAccess(true);
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), 3));
  EXPECT_EQ("abc", Feed(d, object, Chunking::kWhole).output);
  uint64_t in, out;
  ASSERT_EQ(E_SUCCESS, d.GetPosition(&in, &out));
  EXPECT_EQ(object.size(), in);
  EXPECT_EQ(3u, out);
}

// Verify and Process cannot be mixed in mid-object; a seek has to come between them.
TEST(DecoderTest, ProcessAfterVerifyNeedsASeek) {
  Bytes object = testing::Tableless(testing::BlockN("abc"));
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), 3));
  // Four bytes end inside the eight-byte header, so the restart must also drop the part of the
  // header already taken.
  size_t in = 4;
  bool done = false;
  d.Verify(U(object), &in, &done, 0);
  uint8_t out[8];
  size_t room = 8, more = 1;
  EXPECT_EQ(E_INVALID_ARGUMENT, d.Process(U(object) + in, &more, out, &room, 0));
  uint64_t resume;
  EXPECT_EQ(E_SUCCESS, d.Seek(0, Decoder::kSeekRestart, &resume));
  EXPECT_EQ(0u, resume);
  EXPECT_EQ("abc", Feed(d, object, Chunking::kWhole).output);
}

// With kWholeBlocks, input that stops inside a block is refused.
TEST(DecoderTest, WholeBlockCallsMustEndOnABoundary) {
  Bytes object = testing::ObjectWithTable({{testing::BlockN("abcd"), 4}, {testing::BlockN("efgh"), 4}});
  Decoder d;
  ASSERT_EQ(E_SUCCESS, d.SetEKey(testing::EKeyOf(object), object.size(), 8));
  uint8_t out[16];
  // The header is 12 + 48 = 60 bytes and each block has 5, a mode byte and four letters. The first
  // call ends exactly after one block, the next offers 3 of 5 bytes.
  size_t in = 60 + 5, room = sizeof out;
  EXPECT_EQ(E_SUCCESS, d.Process(U(object), &in, out, &room, Decoder::kWholeBlocks));
  EXPECT_EQ(4u, room);
  in = 3;
  room = sizeof out;
  EXPECT_EQ(E_NOT_ALIGNED, d.Process(U(object) + 65, &in, out, &room, Decoder::kWholeBlocks));
}

// Runs the one-call forms on a table object, whose decoded size is in the header, and on a
// table-less one without a key, where it is not known beforehand.
TEST(DecoderTest, DecodeAllAndDecodeInto) {
  Bytes plain = Plain(300000);
  Bytes table = testing::ObjectWithTable(
      {{testing::BlockZ(plain.substr(0, 100000)), 100000}, {testing::Block4(plain.substr(100000), 16), 200000}});
  Bytes tableless = testing::Tableless(testing::BlockZ(plain));
  for (const Bytes* object : {&table, &tableless}) {
    Decoder d;
    std::vector<uint8_t> out;
    uint64_t size = 0;
    ASSERT_EQ(E_SUCCESS, d.DecodeAll(U(*object), object->size(), &out, &size, 0));
    EXPECT_EQ(plain.size(), size);
    EXPECT_TRUE(Bytes(out.begin(), out.end()) == plain);

    Decoder into;
    std::vector<uint8_t> buf(plain.size());
    size_t n = buf.size();
    EXPECT_EQ(E_SUCCESS, into.DecodeInto(U(*object), object->size(), buf.data(), &n, 0));
    EXPECT_EQ(plain.size(), n);
    Decoder small;
    // One byte short must be reported as lack of room, not as cut output with success.
    n = buf.size() - 1;
    EXPECT_EQ(E_INSUFFICIENT_CAPACITY, small.DecodeInto(U(*object), object->size(), buf.data(), &n, 0));
  }
}

// The decoded size in a table is input like any other and must not decide how much memory is
// reserved.
TEST(DecoderTest, DecodeAllDoesNotTrustAHugeCSize) {
  Bytes h = "KVBE";
  uint32_t size = 36;
  for (int i = 3; i >= 0; --i) h += char(size >> (8 * i));
  h += Bytes("\x0f\x00\x00\x01", 4);
  Bytes block = testing::BlockN("abc");
  // The entry gives the true stored size of 4 and a correct MD5 but a decoded size of 0xFFFFFFFF,
  // about 4 GB for three letters. The explicit lengths keep the zero bytes from ending the
  // literals.
  h += Bytes("\x00\x00\x00\x04", 4) + Bytes("\xff\xff\xff\xff", 4) + testing::Md5Of(block) + block;
  Decoder d;
  std::vector<uint8_t> out;
  uint64_t n;
  LogCapture log;
  EXPECT_EQ(E_DATA_ERROR, d.DecodeAll(U(h), h.size(), &out, &n, 0));
  // Failing is not enough: the buffer must also have stayed below 64 MB.
  EXPECT_LT(out.capacity(), size_t(64) << 20);
}

}  // namespace
}  // namespace kavo
