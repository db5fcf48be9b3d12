/*
 * Exercises a ring of id and value pairs through its text form, its lookups, its computed ids and
 * its files. Text enters through ParseText or LoadFile and is checked through Pairs, Format or the
 * saved file, and refusals are checked both by the returned Error and by the logged message. Each
 * LogCapture is constructed before the call whose message it checks. Lookups that the ring cannot
 * answer go on to a parent service, played here by a small class whose answer the test sets.
 */
#include "kavo/KeyRing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>

#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// Sixteen hex digits make an 8-byte id and the 32 below make a 16-byte value, which is where the
// sizes 8 and 16 in the tests come from. Both are lower case so that they can be compared with
// Format output directly.
const std::string kId8 = "0123456789abcdef";
const std::string kValue16 = "00112233445566778899aabbccddeeff";

Error Parse(KeyRing& ring, const std::string& text) { return ring.ParseText(text.data(), text.size()); }

TEST(KeyRingTest, TextRoundTrip) {
  const std::string text = "# Decryption Keyring\n\nkey-" + kId8 + " = " + kValue16 + "\n";
  KeyRing ring;
  // The same entry in upper case. Parsing takes either case, while Format must give lower case.
  const std::string upper = "# Decryption Keyring\n\nkey-0123456789ABCDEF = 00112233445566778899AABBCCDDEEFF\n";
  ASSERT_EQ(Parse(ring, upper), E_SUCCESS);
  ASSERT_EQ(ring.Pairs().size(), 1u);
  EXPECT_EQ(ring.Pairs()[0].id.size, 8);
  std::ostringstream out;
  ring.Format(out);
  EXPECT_EQ(out.str(), text);
}

// A true result means the line is acceptable, not that it held a key: blank and comment lines
// succeed and leave both keys empty. Leading # signs do not hide an entry that follows them. In
// the "key-zz" row the value is still parsed to 16 bytes although the id is not hex.
TEST(KeyRingTest, LineForms) {
  struct Case {
    std::string line;
    bool ok;
    int idSize;
    int valueSize;
    // Null where the row makes no check of the log.
    const char* message;
  } cases[] = {
      {"key-" + kId8 + "==" + kValue16, true, 8, 16, nullptr},
      {"key-" + kId8 + " \t " + kValue16, true, 8, 16, nullptr},
      {"## key-" + kId8 + " = " + kValue16 + "\r", true, 8, 16, nullptr},
      {"  # a comment", true, 0, 0, nullptr},
      {"", true, 0, 0, nullptr},
      {"key-" + kId8, false, 0, 0, "failed to locate key-value before finding EOL"},
      {"key-" + kId8 + " = ", false, 0, 0, "failed to locate key-value before finding EOL"},
      {"keys-" + kId8 + " = " + kValue16, false, 0, 0, "failed to parse key-id field"},
      {"KEY-" + kId8 + " = " + kValue16, false, 0, 0, "failed to parse key-id field"},
      {"key = " + kValue16, false, 0, 0, "failed to parse key-id field"},
      {"key-zz = " + kValue16, false, 0, 16, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture and fresh keys for each row, so that a message or size from an earlier row
    // cannot satisfy this one.
    test::LogCapture log;
    Key id, value;
    EXPECT_EQ(KeyRing::ParseLine(c.line.data(), c.line.size(), id, value), c.ok) << c.line;
    EXPECT_EQ(id.size, c.idSize) << c.line;
    EXPECT_EQ(value.size, c.valueSize) << c.line;
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << c.line;
    }
  }
}

TEST(KeyRingTest, ParseTextStopsAtFirstBadLine) {
  struct Case {
    std::string text;
    Error result;
    size_t pairs;
    const char* message;
  } cases[] = {
      {"key-" + kId8 + " = " + kValue16 + "\r\nkey-" + kId8 + "\r\n", E_DATA_ERROR, 1,
       "failed to parse keyring at line '2'"},
      {"key-010203 = " + kValue16 + "\n", E_DATA_ERROR, 0, "failed to load key-id, length = 3"},
      {"key-" + std::string(34, '1') + " = " + kValue16 + "\n", E_DATA_ERROR, 0, "failed to load key-id, length = 17"},
      {"key-" + kId8 + " = " + std::string(34, 'a') + "\n", E_DATA_ERROR, 0, "failed to load key-value, length = 17"},
      {"key-" + kId8 + " = " + kValue16 + "\nkey-" + kId8 + " = " + kValue16 + "\n", E_SUCCESS, 1,
       "duplicate key entry ignored for keyring"},
      {"key-" + kId8 + " = " + kValue16 + "\nkey-" + kId8 + " = " + std::string(32, 'e') + "\nkey-01020304 = 01\n",
       E_DATA_ERROR, 1, "duplicate key-id detected with diffent key-values"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    KeyRing ring;
    EXPECT_EQ(Parse(ring, c.text), c.result) << c.text;
    EXPECT_EQ(ring.Pairs().size(), c.pairs) << c.text;
    EXPECT_TRUE(log.Contains(c.message)) << c.message;
    // An error row whose message does not mention a line is one where the text parsed but the ring
    // refused the key, and that path logs a second message.
    if (c.result == E_DATA_ERROR && std::string(c.message).find("line") == std::string::npos) {
      EXPECT_TRUE(log.Contains("failed to add key to keyring")) << c.text;
    }
  }
  KeyRing ring;
  // The length decides what is read, so this is an empty text; null with a non-zero length ends
  // the process instead of returning an Error.
  EXPECT_EQ(ring.ParseText("x", 0), E_SUCCESS);
  EXPECT_DEATH(ring.ParseText(nullptr, 3), "");
}

// Writes the same two bytes whatever id is asked for, but reports the size held in answer. A test
// can thus make it claim a missing key with 0, or an oversized one with 20, without touching the
// bytes.
class Parent : public IKeyService {
 public:
  size_t GetKey(const void*, size_t, void* buffer, size_t capacity, uint32_t flags) override {
    lastFlags = flags;
    if (buffer && capacity >= 2) std::memcpy(buffer, "\x7f\x7e", 2);
    return answer;
  }
  int GetKind() override { return 1; }
  size_t answer = 2;
  uint32_t lastFlags = 0;
};

TEST(KeyRingTest, LookupsAndParent) {
  // Declared before the ring that points to it, so it is destroyed after the ring.
  Parent parent;
  KeyRing ring(&parent);
  ASSERT_TRUE(ring.AddKey(Key::FromHex(kId8.c_str()), Key::FromHex(kValue16.c_str())));
  EXPECT_EQ(ring.GetKind(), 3);
  Key id = Key::FromHex(kId8.c_str());
  uint8_t buf[16];
  // The result is the full value size even when capacity cuts the copy: 4 of 16 bytes arrive, and
  // the fourth of 00 11 22 33 is 0x33.
  EXPECT_EQ(ring.GetKey(id.bytes, id.size, buf, 4, 0), 16u);
  EXPECT_EQ(buf[3], 0x33);
  EXPECT_EQ(ring.GetKey(id.bytes, id.size, nullptr, 0, 0), 16u);
  test::LogCapture log;
  // Two bytes are too few for an id. The parent would have answered 2, so the 0 shows that its
  // answer is not used here.
  EXPECT_EQ(ring.GetKey(id.bytes, 2, buf, 16, 0), 0u);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "KeyRing", "invalid key-id requested"));
  Key other = Key::FromHex("aabbccdd");
  // A well-formed id that the ring lacks goes to the parent with the flags unchanged.
  EXPECT_EQ(ring.GetKey(other.bytes, other.size, buf, 16, 0x55), 2u);
  EXPECT_EQ(parent.lastFlags, 0x55u);
  ring.SetParent(nullptr);
  EXPECT_EQ(ring.GetKey(other.bytes, other.size, buf, 16, 0), 0u);

  Key out;
  ring.SetParent(&parent);
  EXPECT_EQ(FetchServiceKey(&ring, id, out, 0), E_SUCCESS);
  EXPECT_EQ(out, Key::FromHex(kValue16.c_str()));
  // The same out key is reused, so its size must drop from 16 to the parent's 2.
  EXPECT_EQ(FetchServiceKey(&ring, other, out, 0), E_SUCCESS);
  EXPECT_EQ(out, Key::FromHex("7f7e"));
  parent.answer = 0;
  EXPECT_EQ(FetchServiceKey(&ring, other, out, 0), E_NOT_FOUND);
  parent.answer = 20;
  EXPECT_EQ(FetchServiceKey(&ring, other, out, 0), E_INSUFFICIENT_CAPACITY);
}

TEST(KeyRingTest, ComputeKeyIdAndVerifiedLoad) {
  Key vk = Key::FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  Key value = Key::FromHex("4869205468657265");  // "Hi There"
  // RFC 2202 test case 1: HMAC-MD5 = 9294727a3638bb1c13f48ef8158bfc9d
  EXPECT_EQ(KeyRing::ComputeKeyId(8, value, vk), Key::FromHex("9294727a3638bb1c"));
  // The shorter id is the leading part of the same digest: asking for 8 gives the first half of
  // these 16 bytes.
  EXPECT_EQ(KeyRing::ComputeKeyId(16, value, vk), Key::FromHex("9294727a3638bb1c13f48ef8158bfc9d"));
  EXPECT_DEATH(KeyRing::ComputeKeyId(3, value, vk), "");

  test::TempDir dir;
  dir.WriteFile("good", "# ring\nkey-9294727a3638bb1c = 4869205468657265\n");
  // Differs from the computed id in the last digit alone, 1d for 1c, so it is noticed only when
  // LoadFile is given a key to verify with.
  dir.WriteFile("bad", "key-9294727a3638bb1d = 4869205468657265\n");
  KeyRing ring;
  EXPECT_EQ(ring.LoadFile((dir / "good").c_str(), &vk), E_SUCCESS);
  EXPECT_EQ(ring.Pairs().size(), 1u);
  test::LogCapture log;
  KeyRing strict;
  EXPECT_EQ(strict.LoadFile((dir / "bad").c_str(), &vk), E_DATA_ERROR);
  EXPECT_TRUE(log.Contains("Generated HMAC-MD5 value does not match parsed Key-ID"));
  KeyRing lax;
  EXPECT_EQ(lax.LoadFile((dir / "bad").c_str(), nullptr), E_SUCCESS);
  EXPECT_EQ(lax.LoadFile((dir / "none").c_str(), nullptr), E_IO_ERROR);
  EXPECT_TRUE(log.Contains("failed to open keyring file '" + (dir / "none") + "'"));
}

TEST(KeyRingTest, SaveFileIsOwnerOnlyAndReplacesAtomically) {
  test::TempDir dir;
  std::string path = dir / "ring.txt";
  // Longer than the new ring and, after the chmod, readable by others, so leftover bytes or a kept
  // mode would fail the checks below.
  dir.WriteFile("ring.txt", "old content that is longer than the new ring text ...............................");
  chmod(path.c_str(), 0644);
  KeyRing ring;
  ASSERT_TRUE(ring.AddKey(Key::FromHex(kId8.c_str()), Key::FromHex(kValue16.c_str())));
  ASSERT_EQ(ring.SaveFile(path.c_str()), E_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.ReadFile("ring.txt"), "# Decryption Keyring\n\nkey-" + kId8 + " = " + kValue16 + "\n");
  KeyRing back;
  EXPECT_EQ(back.LoadFile(path.c_str(), nullptr), E_SUCCESS);
  EXPECT_EQ(back.Pairs().size(), 1u);
  test::LogCapture log;
  // SaveFile does not create the absent directory; it reports the failed open.
  EXPECT_EQ(ring.SaveFile((dir / "missing/ring").c_str()), E_IO_ERROR);
  EXPECT_TRUE(log.Contains("failed to open keyring file '"));
}

}  // namespace
}  // namespace kavo
