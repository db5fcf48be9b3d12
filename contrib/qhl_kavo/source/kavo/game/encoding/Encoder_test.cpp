/*
 * Checks the encoder against the decoder and against expected bytes, block layouts and error
 * messages. Most tests create an encoder from a specification text, encode generated data in one
 * call or in pieces, and read the object back with the key the encoder reports. Encrypted cases
 * take their keys from one shared key service. The failure cases capture log text through a global
 * observer, which has to be removed again after use. The grammar test calls the parser alone.
 */
#include "kavo/encoding/Encoder.h"

#include <gtest/gtest.h>

#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/EncodingSpec.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Bytes;

const uint8_t* U(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Collects log lines while it lives. The observer captures this, so the destructor must unhook it
// before text_ goes away. The observer is global: use one object at a time.
class Lines {
 public:
  Lines() {
    encoding::SetLogObserverForTesting([this](int, const char*, const std::string& t) { text_ += t + "\n"; });
  }
  ~Lines() { encoding::SetLogObserverForTesting(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Built once and shared by all tests. The 16-byte key under abcd is the one for working cases; the
// 20-byte key under 010203 is there for a case that must end in E_FAILURE. Any name not added here
// serves as a missing key.
testing::MapKeyService& Keys() {
  static testing::MapKeyService k;
  static bool once = [] {
    k.Add(Bytes("\xab\xcd", 2), Bytes(16, 'S'));
    k.Add(Bytes("\x01\x02\x03", 3), Bytes(20, 'L'));
    return true;
  }();
  (void)once;
  return k;
}

// Encodes in uneven pieces through Process, then writes the header in front.
Bytes EncodeStreaming(Encoder& e, const Bytes& plain) {
  // Zero bytes hold the header's place, because with a block table its contents are final only
  // after the last block.
  Bytes out(e.GetHeaderSize(), '\0');
  size_t pos = 0, step = 1;
  uint8_t buf[3000];
  // The guard turns an encoder that makes no progress into a failed check below, not an endless
  // loop.
  for (int guard = 0; guard < 1000000 && !e.IsDone(); ++guard) {
    // Once the input is used up, in is 0 and the calls only fetch pending output. The room varies
    // from 1 to 3000 bytes, independent of the input size, so both sides run short at different
    // times.
    size_t in = std::min(step, plain.size() - pos), room = 1 + step % sizeof buf;
    EXPECT_EQ(E_SUCCESS, e.Process(U(plain) + pos, &in, buf, &room));
    pos += in;
    out.append(reinterpret_cast<char*>(buf), room);
    // Gives a repeatable, uneven series: 1, 8, 57, 400, 2801, 9635 and so on, never above 9973.
    step = step * 7 % 9973 + 1;
  }
  EXPECT_TRUE(e.IsDone());
  out.replace(0, e.GetHeaderSize(), reinterpret_cast<const char*>(e.GetHeader()), e.GetHeaderSize());
  return out;
}

// Decodes with the given key and without announcing the decoded size. An empty result can also
// mean failure, so callers look at error.
Bytes DecodeAll(const Bytes& object, Key ekey, Error* error) {
  Decoder d(&Keys());
  *error = d.SetEKey(ekey, object.size(), Decoder::kNoSize);
  if (*error != E_SUCCESS) return {};
  std::vector<uint8_t> out;
  uint64_t n = 0;
  *error = d.DecodeAll(U(object), object.size(), &out, &n, 0);
  return Bytes(out.begin(), out.end());
}

TEST(EncoderTest, RoundTripsForEveryCodecAroundBlockBoundaries) {
  const char* specs[] = {
      "n",
      "z",
      "z:0",
      "z:{6,zlib}",
      "z:{9,lz4hc}",
      "z:{5,12}",
      "z:{9,uvk}",
      "e:{abcd,0011223344556677,z}",
      "e:{abcd,,n,arc4}",
      "e:{abcd,99,z:{1,lz4hc},rc4}",
      "b:{1000=n,*=z}",
      "b:{1K*=z:{9,lz4hc}}",
      "b:{4K*2=e:{abcd,01,n},*=b:{512*=z}}",
      "b:{*=e:{abcd,,z,arc4}}",
  };
  // The sizes sit on and next to the limits of the fixed blocks. At 1000 and 8192 the open
  // argument gets nothing; at 1001 and 8193 it gets a single byte, which for the last nested
  // layout means a frame holding one 1-byte block.
  for (size_t size : {size_t(1), size_t(999), size_t(1000), size_t(1001), size_t(8192), size_t(8193), size_t(70000)}) {
    for (bool compressible : {true, false}) {
      // Random data covers input that does not shrink, so encoded blocks may come out larger than
      // the plain ones.
      Bytes plain = compressible ? testing::CompressibleBytes(size, uint32_t(size)) : testing::RandomBytes(size, 3);
      for (const char* spec : specs) {
        std::string s = spec;
        if ((s.rfind("b:{4K*2", 0) == 0 && size < 8192) || (s.rfind("b:{1000", 0) == 0 && size < 1000))
          continue;                      // the fixed blocks need at least their own size
        if (s == "z:{9,uvk}") continue;  // checked with EncodeAll below
        std::unique_ptr<Encoder> e;
        ASSERT_EQ(E_SUCCESS, Encoder::Create(size, spec, true, &Keys(), nullptr, &e)) << spec;
        Bytes object = EncodeStreaming(*e, plain);
        Key ekey = e->GetEKey();
        // The expected key is computed from the finished object, independent of the encoder's own
        // running digest.
        EXPECT_EQ(testing::EKeyOf(object), ekey) << spec;
        Error err;
        Bytes back = DecodeAll(object, ekey, &err);
        EXPECT_EQ(E_SUCCESS, err) << spec << " size " << size;
        EXPECT_TRUE(back == plain) << spec << " size " << size;

        std::vector<uint8_t> all;
        // The encoder has already finished the streaming pass and is not reset here, so EncodeAll
        // must start over by itself.
        ASSERT_EQ(E_SUCCESS, e->EncodeAll(U(plain), plain.size(), &all)) << spec;
        Bytes whole(all.begin(), all.end());
        EXPECT_TRUE(DecodeAll(whole, e->GetEKey(), &err) == plain) << spec;
      }
    }
  }
}

// The same specification works through EncodeAll and must fail when Process gets only 10 of the
// 3000 bytes. Reset lies between the two, so the failure comes from the partial input and not from
// the finished state.
TEST(EncoderTest, ArchiveZlibNeedsTheWholeInputAtOnce) {
  Bytes plain = testing::CompressibleBytes(3000, 1);
  std::unique_ptr<Encoder> e;
  ASSERT_EQ(E_SUCCESS, Encoder::Create(plain.size(), "z:{9,uvk}", true, nullptr, nullptr, &e));
  std::vector<uint8_t> all;
  ASSERT_EQ(E_SUCCESS, e->EncodeAll(U(plain), plain.size(), &all));
  Error err;
  EXPECT_TRUE(DecodeAll(Bytes(all.begin(), all.end()), e->GetEKey(), &err) == plain);
  e->Reset();
  size_t in = 10, room = 100;
  uint8_t buf[100];
  EXPECT_EQ(E_FAILURE, e->Process(U(plain), &in, buf, &room));
}

// Compares the stored table with the expected split. 2621440 is two and a half times 1M, so the
// last block has 524288 bytes; at exactly 2M the open argument adds no block at all.
TEST(EncoderTest, BlockLayouts) {
  struct Case {
    const char* spec;
    uint64_t total;
    std::vector<std::pair<char, uint32_t>> blocks;  // mode and decoded size
  } cases[] = {
      {"b:{1M*=z:1}", 2621440, {{'Z', 1048576}, {'Z', 1048576}, {'Z', 524288}}},
      {"b:{1M*2=z:1,*=n}", 2621440, {{'Z', 1048576}, {'Z', 1048576}, {'N', 524288}}},
      {"b:{1M*2=z:1,*=n}", 2097152, {{'Z', 1048576}, {'Z', 1048576}}},
      {"b:{100K*=z:{9,lz4hc}}", 150000, {{'4', 102400}, {'4', 47600}}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Encoder> e;
    ASSERT_EQ(E_SUCCESS, Encoder::Create(c.total, c.spec, true, nullptr, nullptr, &e)) << c.spec;
    Bytes plain = testing::CompressibleBytes(size_t(c.total), 2);
    std::vector<uint8_t> all;
    ASSERT_EQ(E_SUCCESS, e->EncodeAll(U(plain), plain.size(), &all));
    Bytes object(all.begin(), all.end());
    Decoder d;
    size_t in = object.size(), none = 0;
    ASSERT_EQ(E_SUCCESS, d.SetEKey(e->GetEKey(), object.size(), c.total));
    // No output room is offered: the call is only there to let the decoder read the header, after
    // which the block table can be queried.
    ASSERT_EQ(E_SUCCESS, d.Process(U(object), &in, nullptr, &none, 0));
    ASSERT_EQ(c.blocks.size(), d.GetBlockCount()) << c.spec;
    for (uint32_t i = 0; i < c.blocks.size(); ++i) {
      uint64_t is, os, es, ds;
      ASSERT_EQ(E_SUCCESS, d.GetBlockBoundaries(i, &is, &os, &es, &ds));
      // The encoded start of a block points at its mode byte, which shows the codec that was
      // chosen.
      EXPECT_EQ(c.blocks[i].first, object[size_t(is)]) << c.spec << " block " << i;
      EXPECT_EQ(c.blocks[i].second, ds) << c.spec << " block " << i;
    }
  }
}

TEST(EncoderTest, TablelessPlainObject) {
  std::unique_ptr<Encoder> e;
  ASSERT_EQ(E_SUCCESS, Encoder::Create(5, "n", true, nullptr, nullptr, &e));
  std::vector<uint8_t> all;
  // The temporary lives until the end of the full expression, so the pointer stays valid during
  // the call.
  ASSERT_EQ(E_SUCCESS, e->EncodeAll(U(Bytes("hello")), 5, &all));
  Bytes object(all.begin(), all.end());
  // The length is given explicitly because the text contains zero bytes: 8 for the header, 1 for
  // the mode and 5 for the data. Without a table the key is the digest of this whole object.
  EXPECT_EQ(Bytes("KVBE\0\0\0\0Nhello", 14), object);
  EXPECT_EQ(testing::KeyOf(testing::Md5Of(object)), e->GetEKey());
}

TEST(EncoderTest, LongIvIsCutToEightBytes) {
  std::unique_ptr<Encoder> e;
  ASSERT_EQ(E_SUCCESS, Encoder::Create(3, "e:{abcd,00112233445566778899,n}", true, &Keys(), nullptr, &e));
  Bytes header(reinterpret_cast<const char*>(e->GetHeader()), e->GetHeaderSize());
  // Ten IV bytes are specified and eight are stored, with a length byte of 8. The total is 8 + 1 +
  // 1 + 2 + 1 + 8 + 1 = 22. The header is read before any input is processed, so it must be
  // complete on creation.
  EXPECT_EQ(Bytes("KVBE\0\0\0\0E\x02\xab\xcd\x08\x00\x11\x22\x33\x44\x55\x66\x77S", 22), header);
}

// Each bad specification must give its error code and a log line containing the listed text. The
// sizes are chosen at the limits: 5000M is 5242880000 and exceeds 32 bits, and 0x1000000 one-byte
// blocks are one more than the 24-bit count can hold.
TEST(EncoderTest, SpecificationErrors) {
  struct Case {
    const char* spec;
    uint64_t total;
    Error error;
    const char* line;
  } cases[] = {
      {"", 10, E_INVALID_ARGUMENT, "Encoder creation failed"},
      {"z:{9,zlib", 10, E_INVALID_ARGUMENT, "Encoder creation failed"},
      {"z:{9} x", 10, E_INVALID_ARGUMENT, "Encoder creation failed"},
      {"z x", 10, E_INVALID_ARGUMENT, "Encoder creation failed"},
      {"q", 10, E_INVALID_ARGUMENT, "Encoder creation failed - Unrecognized codec"},
      {"n:{1}", 10, E_INVALID_ARGUMENT, "Encoder creation failed - 1"},
      {"z:{1,2,3}", 10, E_INVALID_ARGUMENT, "Z Encoder creation failed - 3"},
      {"z:12", 10, E_INVALID_ARGUMENT, "Z Encoder creation failed - wrong level(12)"},
      {"z:{9,lz4}", 10, E_INVALID_ARGUMENT, "algorithm 'lz4' not supported"},
      {"z:{9,16}", 10, E_INVALID_ARGUMENT, "invalid windows argument (16) for ZLIB compression"},
      {"z:{9,-7}", 10, E_INVALID_ARGUMENT, "invalid windows argument (-7) for ZLIB compression"},
      {"z:{9,-8}", 10, E_INVALID_ARGUMENT, "invalid windows argument (-8) for ZLIB compression"},
      {"z:{9,-15}", 10, E_INVALID_ARGUMENT, "invalid windows argument (-15) for ZLIB compression"},
      {"b:{*=z:{6,-12}}", 10, E_INVALID_ARGUMENT, "invalid windows argument (-12) for ZLIB compression"},
      {"e:{abcd,00}", 10, E_INVALID_ARGUMENT, "CryptEncoder creation failed - 2"},
      {"e:{abc,00,n}", 10, E_INVALID_ARGUMENT, "CryptEncoder creation failed - wrong key(3, abc, 00)"},
      {"e:{,00,n}", 10, E_INVALID_ARGUMENT, "CryptEncoder creation failed - wrong key(0, , 00)"},
      {"e:{abcd,0g,n}", 10, E_INVALID_ARGUMENT, "CryptEncoder creation failed - wrong key(4, abcd, 0g)"},
      {"e:{abcd,00,n,des}", 10, E_INVALID_ARGUMENT, "CryptEncoder creation failed: unrecognized algorithm 'des'"},
      {"e:{abcd,00,b:{*=n}}", 10, E_INVALID_ARGUMENT, "cannot be nested in encrypted data"},
      {"e:{abcd,00,e:{abcd,00,n}}", 10, E_INVALID_ARGUMENT, "cannot be nested in encrypted data"},
      {"e:{ffff,00,n}", 10, E_MISSING_CRYPTKEY, ""},
      {"e:{010203,00,n}", 10, E_FAILURE, ""},
      {"b", 10, E_INVALID_ARGUMENT, "Files without a block table are not supported"},
      {"b:{}", 10, E_INVALID_ARGUMENT, "Files without a block table are not supported"},
      {"b:{10}", 10, E_INVALID_ARGUMENT, "EncoderFrame creation failed - wrong argument(10)"},
      {"b:{*=n,*=z}", 10, E_INVALID_ARGUMENT, "EncoderFrame creation failed - multiple wildcard(*=z)"},
      {"b:{0=n}", 10, E_INVALID_ARGUMENT, "EncoderFrame creation failed - wrong size(0=n)"},
      {"b:{5*0=n}", 10, E_INVALID_ARGUMENT, "EncoderFrame creation failed - wrong size(5*0=n)"},
      {"b:{5x=n}", 10, E_INVALID_ARGUMENT, "EncoderFrame creation failed - parse error(5x=n)"},
      {"b:{256K*4=n}", 1000000, E_INVALID_ARGUMENT, "EncoderFrame creation failed - mismatched size(1048576!=1000000)"},
      {"b:{1M*2=z,*=n}", 1572864, E_INVALID_ARGUMENT, "EncoderFrame creation failed - wrong size(1572864<2097152)"},
      {"b:{*=n}", 0, E_INVALID_ARGUMENT, "EncoderFrame creation failed - empty block"},
      {"b:{5000M=n}", 5242880000ull, E_INVALID_ARGUMENT, "wrong size"},
      {"b:{1*=n}", 0x1000000, E_INVALID_ARGUMENT, "too many blocks"},
      {"b:{1*16777216=n}", 0x1000000, E_INVALID_ARGUMENT, "wrong size"},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so a message from an earlier case cannot satisfy a later one.
    Lines log;
    std::unique_ptr<Encoder> e;
    EXPECT_EQ(c.error, Encoder::Create(c.total, c.spec, true, &Keys(), nullptr, &e)) << c.spec;
    EXPECT_FALSE(e) << c.spec;
    EXPECT_NE(std::string::npos, log.text().find(c.line)) << c.spec << ": " << log.text();
  }
}

// A trailing comma yields an empty last argument, while empty braces yield none. Commas inside
// inner braces do not split.
TEST(EncodingSpecTest, Grammar) {
  struct Case {
    const char* text;
    bool ok;
    const char* codec;
    std::vector<std::string> args;
  } cases[] = {
      {"  z ", true, "z", {}},   {"z :  9 ", true, "z", {"9"}},
      {"z:", true, "z", {}},     {"b:{ 1K*2 = z:{9,lz4hc} , *=n }", true, "b", {"1K*2 = z:{9,lz4hc}", "*=n"}},
      {"b:{}", true, "b", {}},   {"b:{a,}", true, "b", {"a", ""}},
      {"b:{a}}", false, "", {}}, {"b:{{a}", false, "", {}},
      {":x", false, "", {}},     {"z 9", false, "", {}},
  };
  for (const Case& c : cases) {
    EncodingSpec s;
    EXPECT_EQ(c.ok, EncodingSpec::Parse(c.text, &s)) << c.text;
    // After a failed parse the output may be partly filled, so it is not compared.
    if (!c.ok) continue;
    EXPECT_EQ(c.codec, s.codec) << c.text;
    EXPECT_EQ(c.args, s.args) << c.text;
  }
  // The braces are balanced, so only the depth limit can reject this text.
  std::string deep =
      "b:" + std::string(EncodingSpec::kMaxDepth + 1, '{') + std::string(EncodingSpec::kMaxDepth + 1, '}');
  EncodingSpec s;
  EXPECT_FALSE(EncodingSpec::Parse(deep, &s));
}

}  // namespace
}  // namespace kavo
