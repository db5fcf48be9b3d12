/*
 * Builds one object of three blocks, decodes it through Start, Feed and Finish in pieces of
 * several sizes, and compares the error and the file's bytes. Decode turns the encoded hash checks
 * off, so the content key given to Finish has to catch what the decoder itself lets through.
 */
#include "kavo/game/containerless/ObjectStreamDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/manifest/InstallEntry.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

namespace t = kavo::testing;

struct Object {
  t::Bytes content, encoded;
  InstallEntry entry;
};

// Blocks larger and smaller than one output buffer, compressed and not.
Object MakeObject() {
  Object o;
  // Against the decoder's 65536-byte output buffer, the first block needs three rounds, the second
  // fits in one and the third spills just over into a second.
  const t::Bytes a = t::CompressibleBytes(150000, 1), b = t::RandomBytes(3000, 2), c = t::RandomBytes(70000, 3);
  o.content = a + b + c;
  o.encoded = t::ObjectWithTable(
      {{t::BlockZ(a), uint32_t(a.size())}, {t::BlockN(b), uint32_t(b.size())}, {t::BlockZ(c), uint32_t(c.size())}});
  o.entry.contentKey = t::KeyOf(t::Md5Of(o.content));
  o.entry.contentSize = o.content.size();
  o.entry.encodedKey = t::EKeyOf(o.encoded);
  o.entry.encodedSize = o.encoded.size();
  return o;
}

// Fed in pieces of `chunk` bytes (0: whole); the error of Finish, and the file's bytes.
std::pair<Error, std::string> Decode(const Object& o, const t::Bytes& encoded, size_t chunk, const Key& contentKey) {
  // Declared before the file so that it is destroyed after it.
  test::TempDir dir;
  Corvanta::Lock::RefPtr<FileBufferHandler> file(new FileBufferHandler(dir / "out", false, 0, false));
  ObjectStreamDecoder stream;
  if (!stream.Start(nullptr, o.entry, *file, false)) return {stream.error(), ""};
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded.data());
  // The minimum of 1 keeps the step from being zero for empty input.
  const size_t step = chunk ? chunk : std::max<size_t>(encoded.size(), 1);
  for (size_t at = 0; at < encoded.size(); at += step)
    if (!stream.Feed(bytes + at, std::min(step, encoded.size() - at), false)) break;
  // Also reached after a failed Feed, whose error Finish returns; it closes the file before the
  // bytes are read back.
  const Error e = stream.Finish(contentKey, o.content.size());
  return {e, dir.ReadFile("out")};
}

TEST(ObjectStreamDecoderTest, AnObjectDecodesIntoItsFileWhateverThePiecesItComesIn) {
  const Object o = MakeObject();
  // Single bytes split every header and block across calls, 65536 + 13 is a little more than one
  // output buffer, and 0 hands over the whole object at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536 + 13}, size_t{0}}) {
    auto [e, written] = Decode(o, o.encoded, chunk, o.entry.contentKey);
    EXPECT_EQ(e, E_SUCCESS) << chunk;
    EXPECT_TRUE(written == o.content) << chunk << ": " << written.size() << " bytes";
  }
}

TEST(ObjectStreamDecoderTest, ACutOrAlteredObjectOrAnotherKeyFails) {
  const Object o = MakeObject();
  t::Bytes altered = o.encoded;
  altered[altered.size() - 100] ^= 1;  // in the last block
  // A well-formed key of different content: the object itself is intact and its size matches, so
  // the digest comparison in Finish is what must fail.
  const Key other = t::KeyOf(t::Md5Of(o.content + "x"));
  const struct {
    const char* name;
    t::Bytes encoded;
    Key key;
  } cases[] = {
      {"cut", o.encoded.substr(0, o.encoded.size() - 1000), o.entry.contentKey},
      {"altered", altered, o.entry.contentKey},
      {"another key", o.encoded, other},
  };
  // Any error will do, since a fault may surface in the decoder or only in Finish, depending on
  // the case.
  for (const auto& c : cases)
    for (size_t chunk : {size_t{1}, size_t{4096}, size_t{0}})
      EXPECT_NE(Decode(o, c.encoded, chunk, c.key).first, E_SUCCESS) << c.name << " " << chunk;
}

}  // namespace
}  // namespace kavo
