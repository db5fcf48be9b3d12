/*
 * Checks the install manifest in its binary and text forms, the path rules, the search for
 * ambiguous paths and the selection by tags. Binary input comes from a small builder that lays out
 * bytes without using the writer, so reader and writer are each held against an independent
 * layout. Other tests start from a manifest with a Platform group and a Speech group, where only
 * an unnamed Platform is filled in. Text rows are read by a local helper that places them one by
 * one.
 */
#include "kavo/manifest/InstallManifest.h"
#include "kavo/manifest/InstallPath.h"

#include "base/log/crv/Level.h"
#include "kavo/Bits.h"
#include "kavo/testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace kavo {
namespace {

// Lays out an "IN" manifest byte by byte, independently of the writer.
class ManifestBytes {
 public:
  ManifestBytes(uint32_t entries, uint8_t keySize = 16, uint8_t version = 1) : entries_(entries) {
    // The last two bytes are the tag count, which starts at zero and is updated by each call to
    // Tag. Tags must therefore be added before entries, as the table comes first in the layout.
    bytes = {'I', 'N', version, keySize, 0, 0};
    Put(entries, 4);
  }
  // bits: one character per entry, '1' where the entry carries the tag.
  ManifestBytes& Tag(const std::string& name, uint16_t type, const std::string& bits) {
    ++tags_;
    bytes[4] = static_cast<uint8_t>(tags_ >> 8);
    bytes[5] = static_cast<uint8_t>(tags_);
    Text(name);
    Put(type, 2);
    // One bit per entry, rounded up to whole bytes: 3 entries take 1 byte, 9 would take 2.
    std::vector<uint8_t> set((entries_ + 7) / 8);
    // The first entry is the highest bit. For '011' entries 1 and 2 set 0x40 and 0x20, which gives
    // 0x60.
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i] == '1') set[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    bytes.insert(bytes.end(), set.begin(), set.end());
    return *this;
  }
  ManifestBytes& Entry(const std::string& path, const std::vector<uint8_t>& key, uint32_t size) {
    Text(path);
    bytes.insert(bytes.end(), key.begin(), key.end());
    Put(size, 4);
    return *this;
  }
  std::vector<uint8_t> bytes;

 private:
  void Text(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  void Put(uint64_t value, int n) {
    // Writes the highest byte first, so 100 in four bytes becomes 00 00 00 64.
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  uint32_t entries_;
  uint32_t tags_ = 0;
};

std::vector<uint8_t> KeyBytes(uint8_t first, size_t n = 16) {
  std::vector<uint8_t> k(n);
  // Rising bytes make a key that is shifted or cut visible in a comparison.
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// Platform = {OSX 0, Windows 1}, Speech = {ttsOff 2}; three files.
ManifestBytes Fixture() {
  ManifestBytes m(3);
  // File 0 is for OSX, file 1 for Windows, and file 2 for both and also ttsOff. The first two
  // share a path, which is fine as no platform gets both.
  m.Tag("OSX", 1, "101").Tag("Windows", 1, "011").Tag("ttsOff", 0x4000, "001");
  m.Entry("data/a.bin", KeyBytes(0x10), 100).Entry("data/a.bin", KeyBytes(0x20), 0xfffffffe);
  m.Entry("readme.txt", KeyBytes(0x30), 0);
  return m;
}

std::string Bits(const uint8_t* bits, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += TestBit(bits, i) ? '1' : '0';
  return s;
}

TEST(InstallManifestTest, ParsesEntriesAndTagsFromTheByteLayout) {
  std::vector<uint8_t> data = Fixture().bytes;
  const size_t used = data.size();
  data.insert(data.end(), {1, 2, 3});  // trailing bytes are not the manifest's
  InstallManifest m;
  // The result must be the manifest's own length and not that of the buffer, which is three bytes
  // longer.
  ASSERT_EQ(m.ParseBinary(data.data(), data.size()), used);
  ASSERT_EQ(m.EntryCount(), 3u);
  ASSERT_EQ(m.Entries().size(), 3u);
  const InstallEntry& e1 = m.Entries()[1];
  EXPECT_EQ(e1.index, 1u);
  EXPECT_EQ(e1.installPath, "data/a.bin");
  EXPECT_EQ(e1.contentKey, Key(KeyBytes(0x20).data(), 16));
  // A size this close to the 32-bit limit would show up as wrong if it were read as a signed
  // number.
  EXPECT_EQ(e1.contentSize, 0xfffffffeu);
  EXPECT_TRUE(e1.encodedKey.IsEmpty());
  EXPECT_EQ(m.Entries()[2].installPath, "readme.txt");
  EXPECT_TRUE(m.GetTags().TestTagByName(2, "ttsOff"));
  EXPECT_EQ(m.GetEntryTags(m.Entries()[0]), "OSX");
  EXPECT_EQ(m.GetEntryTags(m.Entries()[2]), "ttsOff");  // both platforms: written as none
}

TEST(InstallManifestTest, KeySizeComesFromTheHeader) {
  // After the path only 9 + 4 = 13 bytes follow. A reader that assumed 16-byte keys would ask for
  // 20 and refuse the input.
  ManifestBytes b(1, 9);
  b.Tag("a", 1, "1").Entry("x", KeyBytes(1, 9), 7);
  InstallManifest m;
  ASSERT_EQ(m.ParseBinary(b.bytes.data(), b.bytes.size()), b.bytes.size());
  EXPECT_EQ(m.Entries()[0].contentKey.size, 9u);
  EXPECT_EQ(m.Entries()[0].contentSize, 7u);
}

TEST(InstallManifestTest, MalformedBinaryIsRefused) {
  // Takes bytes off the end. In the fixture the last 20 are the key and size of the last record,
  // so dropping them leaves its path whole. The 73 record bytes left still pass the bound of 3 *
  // 21 = 63, so the check within the record has to catch it.
  auto cut = [](std::vector<uint8_t> v, size_t drop) {
    v.resize(v.size() - drop);
    return v;
  };
  std::vector<uint8_t> good = Fixture().bytes;
  std::vector<uint8_t> badMagic = good;
  badMagic[1] = 'M';
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 9)},
      {"wrong magic", badMagic},
      {"version 2", ManifestBytes(1, 16, 2).Tag("a", 1, "1").Entry("x", KeyBytes(0), 1).bytes},
      {"entry count 0", ManifestBytes(0).Tag("a", 1, "").bytes},
      {"tag count 0", ManifestBytes(1).Entry("x", KeyBytes(0), 1).bytes},
      {"key size 24", ManifestBytes(1, 24).Tag("a", 1, "1").Entry("x", KeyBytes(0, 24), 1).bytes},
      {"record cut after its path", cut(good, 20)},
      {"size cut short", cut(good, 1)},
      {"path without its zero", ManifestBytes(1).Tag("a", 1, "1").Entry("xyz", {}, 0).bytes},
      {"fewer records than counted", ManifestBytes(4).Tag("a", 1, "1111").Entry("x", KeyBytes(0), 1).bytes},
  };
  cases[8].data.resize(cases[8].data.size() - 5);  // drop the zero and the size
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallManifest m;
    EXPECT_EQ(m.ParseBinary(c.data.data(), c.data.size()), 0u);
    // A refused parse must not leave a half-filled manifest behind.
    EXPECT_EQ(m.EntryCount(), 0u);
  }
}

TEST(InstallManifestTest, EntryCountBeyondTheDataIsRefusedBeforeSizingEntries) {
  // A valid tag table for 2^20 entries, then no entry records: the count
  // cannot be met by the bytes that are left.
  const uint32_t count = 1u << 20;
  // The bit table alone takes 2^20 / 8 = 131072 bytes and is complete, so the tag table parses and
  // only the entry bound can refuse the input.
  ManifestBytes b(count);
  b.Tag("a", 1, "1");
  b.bytes.resize(b.bytes.size() + 8 * 1024, 0);  // room for far fewer records than counted
  InstallManifest m;
  EXPECT_EQ(m.ParseBinary(b.bytes.data(), b.bytes.size()), 0u);
  EXPECT_TRUE(m.Entries().empty());
}

InstallManifest TwoPlatformManifest(const std::vector<std::pair<std::string, std::string>>& files) {
  Tags defs;
  ConfigEntries header;
  header.ParseLine("tag-group-Platform = OSX Windows");
  header.ParseLine("tag-xgroup-Speech = ttsOff");
  EXPECT_TRUE(defs.ParseDefinitions(header));
  // The constructor already creates the entries and sizes the tag bits, so the loop only fills
  // them in.
  InstallManifest m(static_cast<uint32_t>(files.size()), defs);
  for (size_t i = 0; i < files.size(); ++i) {
    InstallEntry& e = m.Entries()[i];
    e.installPath = files[i].first;
    // Empty text means no restriction: both Platform tags get set, while ttsOff stays clear.
    EXPECT_TRUE(m.SetEntryTags(e, files[i].second));
  }
  return m;
}

TEST(InstallManifestTest, WriterOutputMatchesTheByteLayout) {
  InstallManifest m = TwoPlatformManifest({{"data/a.bin", "OSX"}, {"data/a.bin", "Windows"}, {"readme.txt", ""}});
  m.Entries()[0].contentKey = Key(KeyBytes(0x10).data(), 16);
  m.Entries()[0].contentSize = 100;
  m.Entries()[1].contentKey = Key(KeyBytes(0x20).data(), 16);
  m.Entries()[1].contentSize = 0x1fffffffeull;  // only the low 32 bits fit the field
  // A key of 9 bytes, to be written in a field of 16.
  m.Entries()[2].contentKey = Key(KeyBytes(0x30).data(), 9);
  // An empty tag text does not set a Speech tag, so it is set by name to match the '001' bits of
  // the expected layout.
  m.GetTags().SetTagByName(2, "ttsOff");

  ManifestBytes expected(3);
  expected.Tag("OSX", 1, "101").Tag("Windows", 1, "011").Tag("ttsOff", 0x4000, "001");
  std::vector<uint8_t> shortKey = KeyBytes(0x30, 9);
  // The seven missing bytes are expected as zeros.
  shortKey.resize(16, 0);
  expected.Entry("data/a.bin", KeyBytes(0x10), 100).Entry("data/a.bin", KeyBytes(0x20), 0xfffffffe);
  expected.Entry("readme.txt", shortKey, 0);

  std::string spec = "unchanged";
  const uint64_t size = m.WriteBinary(nullptr, 0, &spec);
  ASSERT_EQ(size, expected.bytes.size());
  // Asking for the size alone must not touch the spec.
  EXPECT_EQ(spec, "unchanged");
  std::vector<uint8_t> out(size);
  ASSERT_EQ(m.WriteBinary(out.data(), out.size(), &spec), size);
  EXPECT_EQ(out, expected.bytes);
  // This comes to 38 bytes. Each of the three records takes 10 + 1 + 16 + 4 = 31, so the spec
  // reads 'b:{38=z,93=n}' for 131 bytes in all.
  const size_t headAndTags = 10 + (4 + 8 + 7) + 3 * 2 + 3 * 1;  // header, names, type ids, bit bytes
  EXPECT_EQ(spec, "b:{" + std::to_string(headAndTags) + "=z," + std::to_string(size - headAndTags) + "=n}");

  InstallManifest back;
  ASSERT_EQ(back.ParseBinary(out.data(), out.size()), size);
  EXPECT_EQ(back.GetEntryTags(back.Entries()[1]), "Windows");
  // The short key comes back with 16 bytes, zeros included; its original length is not stored.
  EXPECT_EQ(back.Entries()[2].contentKey, Key(shortKey.data(), 16));
}

TEST(InstallManifestTest, ManifestWithoutEntriesIsStoredWhole) {
  InstallManifest m;
  std::string spec;
  // Just the header: without tags and entries nothing follows it, and there is no second part for
  // the spec to describe.
  std::vector<uint8_t> out(10);
  ASSERT_EQ(m.WriteBinary(out.data(), out.size(), &spec), 10u);
  EXPECT_EQ(spec, "z");
}

// An empty tag text sets both platforms, so it collides with a later Windows entry. In the second
// case ttsOff does not keep the entries apart, since the shared OSX tag already covers the one
// group that counts.
TEST(InstallManifestTest, ValidateFindsPathsOneInstallationSelectsTwice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool ok;
    const char* path;
  } cases[] = {
      {"one path per platform", {{"data/a.bin", "OSX"}, {"data/a.bin", "Windows"}}, true, ""},
      {"same platform twice", {{"data/a.bin", "OSX"}, {"data/a.bin", "OSX ttsOff"}}, false, "data/a.bin"},
      {"unrestricted and one platform", {{"x/b", ""}, {"x/b", "Windows"}}, false, "x/b"},
      {"distinct paths", {{"a", "OSX"}, {"b", "OSX"}}, true, ""},
      {"absolute path", {{"/etc/passwd", "OSX"}}, false, "/etc/passwd"},
      {"climbs out", {{"data/../../x", "OSX"}}, false, "data/../../x"},
      {"backslash", {{"data\\x", "OSX"}}, false, "data\\x"},
      {"empty path", {{"", "OSX"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    InstallManifest m = TwoPlatformManifest(c.files);
    // Starts with some text, so that the case with the empty path shows that Validate clears the
    // string.
    std::string path = "before";
    EXPECT_EQ(m.Validate(&path), c.ok);
    if (!c.ok) {
      EXPECT_EQ(path, c.path);
      // Large enough for any of these manifests. A short buffer would give the needed size and not
      // 0, so 0 here can only mean a refusal.
      std::vector<uint8_t> out(4096);
      EXPECT_EQ(m.WriteBinary(out.data(), out.size(), nullptr), 0u);
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "InstallManifest", "install manifest contains ambiguous entries"));
    }
  }
}

TEST(InstallManifestTest, AmbiguousPathIsLogged) {
  test::LogCapture log;
  // Validate is called directly, so the message must come from the check itself and name the path,
  // unlike the general one logged by WriteBinary.
  InstallManifest m = TwoPlatformManifest({{"data/a.bin", "OSX"}, {"data/a.bin", "OSX"}});
  std::string path;
  EXPECT_FALSE(m.Validate(&path));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "InstallManifest", "ambiguous installPath entry for file 'data/a.bin'"));
}

// Dots matter only when they are a whole component: 'a..b' and '.c' pass, '..' does not. A slash
// at the end leaves an empty last component.
TEST(InstallManifestTest, InstallPathCheck) {
  struct Case {
    const char* path;
    InstallPathProblem problem;
  } cases[] = {
      {"data/a.bin", InstallPathProblem::kNone},
      {"a..b/.c", InstallPathProblem::kNone},
      {"", InstallPathProblem::kEmpty},
      {"/abs", InstallPathProblem::kAbsolute},
      {"a\\b", InstallPathProblem::kBackslash},
      {"a//b", InstallPathProblem::kEmptyComponent},
      {"a/", InstallPathProblem::kEmptyComponent},
      {"..", InstallPathProblem::kDotComponent},
      {"a/./b", InstallPathProblem::kDotComponent},
      {"a/..", InstallPathProblem::kDotComponent},
      {"a\nb", InstallPathProblem::kControlByte},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckInstallPath(c.path), c.problem) << c.path;
}

TEST(InstallManifestTest, SelectByTagQuery) {
  InstallManifest m = TwoPlatformManifest({{"a", "OSX"}, {"b", "Windows"}, {"c", ""}, {"d", "OSX ttsOff"}});
  // The first four bits of 0x5a are 0101, the reverse of the expected result, so each of them must
  // really be written.
  uint8_t out[1] = {0x5a};
  ASSERT_TRUE(m.SelectByTagQuery(out, "OSX"));
  // Entry c has no restriction and is selected along with a. Entry d is for OSX too, but it
  // carries ttsOff, which the query does not name.
  EXPECT_EQ(Bits(out, 4), "1010");
  test::LogCapture log;
  out[0] = 0x5a;
  EXPECT_FALSE(m.SelectByTagQuery(out, "OSX Linux"));
  // An unknown tag fails the whole query, and the output keeps its old value even though OSX was
  // valid.
  EXPECT_EQ(out[0], 0x5a);
  EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "Tags", "unrecognized tag 'Linux'"));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "InstallManifest", "invalid tag in tag query 'OSX Linux'"));
}

// Reads a text manifest placing row k into entry k, as a reader of this form must.
bool ReadText(InstallManifest& m, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  uint32_t row = 0;
  while (std::getline(in, line)) {
    InstallEntry e;
    // The Tags cell sets bits in the manifest by entry index, so the index must be in place before
    // the row is parsed.
    e.index = row;
    int kind = m.ReaderWriter().ParseRow(line.c_str(), e);
    if (kind == internal::PSV_LINE_ERROR) return false;
    // The header, the '##' lines and other lines without data do not use up an entry.
    if (kind != internal::PSV_LINE_DATA) continue;
    // The entries are sized from num-entries, so a further row would have no place to go.
    if (row >= m.Entries().size()) return false;
    m.Entries()[row++] = e;
  }
  // The header hooks have the last word: any result but 1 fails the read, even after good rows.
  return m.ReaderWriter().RunHeaderHooks() == 1;
}

// The first row leaves its tags empty, which stands for both platforms. The second names OSX
// twice, which must count as once.
const char kText[] =
    "Install!STRING:0|Tags!STRING:0|CKey!HEX:16|CSize!DEC:8\n"
    "## tag-group-Platform = OSX Windows\n"
    "## num-entries = 2\n"
    "data/a.bin||00112233445566778899aabbccddeeff|12\n"
    "data/b.bin|OSX OSX|ffeeddccbbaa99887766554433221100|5\n";

TEST(InstallManifestTest, TextFormReadsTagsThroughTheHeaderHook) {
  InstallManifest m;
  ASSERT_TRUE(ReadText(m, kText));
  ASSERT_EQ(m.EntryCount(), 2u);
  EXPECT_TRUE(m.GetTags().TestTagByName(0, "OSX"));
  EXPECT_TRUE(m.GetTags().TestTagByName(0, "Windows"));
  EXPECT_FALSE(m.GetTags().TestTagByName(1, "Windows"));
  EXPECT_EQ(m.Entries()[1].contentSize, 5u);

  // The copies keep their index, through which the tags in the manifest are found for each row.
  std::list<InstallEntry> rows(m.Entries().begin(), m.Entries().end());
  std::ostringstream out;
  ASSERT_TRUE(m.ReaderWriter().Write(out, rows));
  std::string written = out.str();
  EXPECT_NE(written.find("\ndata/a.bin||0011"), std::string::npos) << written;  // no Tags text for both platforms
  // Written from the tag bits and not from the text that was read, so the repeated OSX appears
  // once.
  EXPECT_NE(written.find("\ndata/b.bin|OSX|ffee"), std::string::npos) << written;
}

// Each text differs from a good one in a single point: a cell names 'c', which no group defines; a
// second row follows a declared count of 1; or a group defines '1a', which is not accepted as a
// tag name.
TEST(InstallManifestTest, TextFormFaults) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"unknown tag in a cell",
       "Install!STRING:0|Tags!STRING:0|CKey!HEX:16|CSize!DEC:8\n## tag-group-P = a b\n## num-entries = 1\n"
       "x|a c|00|1\n",
       "invalid tag 'c' in tagged manifest"},
      {"more rows than declared",
       "Install!STRING:0|Tags!STRING:0|CKey!HEX:16|CSize!DEC:8\n## tag-group-P = a b\n## num-entries = 1\n"
       "x|a|00|1\ny|b|00|1\n",
       "too many entries in PSV manifest (declared size is 1)"},
      {"bad definitions",
       "Install!STRING:0|Tags!STRING:0|CKey!HEX:16|CSize!DEC:8\n## tag-group-P = 1a\n## num-entries = 1\n"
       "x|a|00|1\n",
       "invalid tag definitions in PSV Header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    InstallManifest m;
    EXPECT_FALSE(ReadText(m, c.text));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "TaggedManifest", c.message)) << log.LastMessage();
  }
}

TEST(InstallManifestTest, MovedManifestKeepsWorkingColumns) {
  InstallManifest source;
  InstallManifest m(std::move(source));
  // The text is read after the move, so the columns must work on m and its tags, not on the source
  // they were first set up for.
  ASSERT_TRUE(ReadText(m, kText));
  EXPECT_EQ(m.GetEntryTags(m.Entries()[1]), "OSX");
  InstallManifest other;
  // Move assignment has to bring entries and tag bits over together, or the index of an entry
  // would lead to the wrong tags.
  other = std::move(m);
  EXPECT_EQ(other.EntryCount(), 2u);
  EXPECT_EQ(other.GetEntryTags(other.Entries()[1]), "OSX");
}

}  // namespace
}  // namespace kavo
