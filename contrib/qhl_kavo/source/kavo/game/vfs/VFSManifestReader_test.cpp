/*
 * Checks VFSManifestReader against manifests put together with the builder in testsupport. Each
 * test fills a Manifest, turns it into bytes with Build() and opens a reader on them; the reader
 * works in place, so the byte vector has to outlive it. Damage is made by altering single bytes or
 * cutting tables short, which ties many indices below to the exact layout the builder writes.
 * Refused reads show in the default value returned and in the message that a LogCapture, created
 * beforehand, picks up.
 */
#include "kavo/game/vfs/VFSManifestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo/game/vfs/testsupport/ManifestBuilder.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using Bytes = std::vector<uint8_t>;

using test::Dir;
using test::Leaf;
using test::Manifest;
using test::Put;

// The tree used by the lookup and walk tests: "foo" is a file and a prefix
// of "foobar" and holds "foo/x"; "a/b/c" is one leaf of three chunks; "dir/" holds "x".
Bytes SampleTree() {
  // Encoded, this is 64 bytes: the root's 0xff and its four-byte range value sit at 0 to 4, then
  // "foo" has its length byte at 5, its name at 6 to 8, 0xff at 9 and its range value at 10 to 13.
  // The damage tests patch these positions, so changing the start of the tree moves them. An empty
  // chunk puts a separator at the edge of a name: {"", "x"} under "foo" gives "foo/x", and {"dir",
  // ""} gives "dir/".
  return Dir({}, {Dir({"foo"}, {Leaf({}, 0), Leaf({"bar"}, 10), Leaf({"", "x"}, 40)}), Leaf({"a", "b", "c"}, 20),
                  Dir({"dir", ""}, {Leaf({"x"}, 30)})})
      .Encode();
}

TEST(VFSManifestReaderTest, HeaderChecks) {
  Manifest good;
  good.paths = SampleTree();
  const Bytes base = good.Build();
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
    const char* message;
  };
  std::vector<Case> cases;
  // The smallest header is 38 bytes, so 37 is the longest input that must still be refused as
  // truncated.
  cases.push_back({"37 bytes", Bytes(base.begin(), base.begin() + 37), false, "VFS manifest truncated header"});
  Bytes magic = base;
  magic[0] = 'X';
  cases.push_back({"magic", magic, false, "invalid magic string in VFS manifest"});
  Bytes version = base;
  version[4] = 2;
  cases.push_back({"version", version, false, "unsupported VFS manifest version 2"});
  Bytes header = base;
  header[5] = 37;
  cases.push_back({"header size", header, false, "invalid header size 37 in VFS manifest"});
  // 0 and 17 lie just outside the range 1 to 16, one on each side.
  for (uint8_t size : {0, 17}) {
    Bytes e = base;
    e[6] = size;
    cases.push_back({"E-key size", e, false, "unsupported E-key size"});
    Bytes p = base;
    p[7] = size;
    cases.push_back({"P-key size", p, false, "unsupported P-key size"});
  }
  Manifest write45 = good;
  write45.flags = VFSManifestReader::kFlagWrite;
  Bytes w = write45.Build();
  // Build() writes the full 46-byte header because the write flag is set. Only the size byte is
  // lowered, to a value that passes the minimum of 38 but not the 46 needed with write support.
  w[5] = 45;
  cases.push_back({"write support, 45", w, false, "invalid header size for write support in VFS manifest"});
  Bytes flags = base;
  // Byte 8 is the top byte of the big-endian flags, so the value read is 0x12000000. Unknown bits
  // cause a message but leave the manifest valid.
  flags[8] = 0x12;
  cases.push_back({"unknown flags", flags, true, "unrecognized flags 0x12000000 in VFS manifest"});
  Bytes beyond = base;
  // Byte 19 is the low byte of the path table's size. The other tables are empty, so the path
  // table ends the manifest: 38 + 65 = 103 against the 102 bytes there are.
  beyond[19] += 1;  // path table one byte longer than the manifest
  cases.push_back({"table beyond", beyond, false, "truncated VFS manifest"});
  for (const Case& c : cases) {
    // The capture has to exist before the reader, as the constructor already checks the header.
    test::LogCapture log;
    VFSManifestReader reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(reader.IsValid(), c.valid) << c.what;
    EXPECT_TRUE(log.Contains(c.message)) << c.what << ": " << log.All();
  }
  VFSManifestReader flagged(flags.data(), flags.size());
  EXPECT_EQ(flagged.GetFlags(), 0u) << "only the three known bits stay";
  Manifest write46 = good;
  write46.flags = VFSManifestReader::kFlagWrite;
  write46.especs = {'z', ',', 'x', 0};
  const Bytes b46 = write46.Build();
  VFSManifestReader reader46(b46.data(), b46.size());
  ASSERT_TRUE(reader46.IsValid());
  EXPECT_EQ(reader46.GetESpec(0), "z,x");
  // An E-spec runs from the given offset to the next NUL, so an offset inside "z,x" yields its
  // tail.
  EXPECT_EQ(reader46.GetESpec(2), "x");
}

TEST(VFSManifestReaderTest, LookupsFollowSharedPrefixesAndSeparators) {
  Manifest m;
  m.paths = SampleTree();
  const Bytes bytes = m.Build();
  VFSManifestReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.IsValid());
  const struct {
    const char* path;
    int32_t value;  // -2: an inner node
    const char* rest;
  } cases[] = {
      {"foobar", 10, ""},  {"foo/x", 40, ""}, {"foox", -1, ""},   {"a/b/c", 20, ""},   {"a/b", 20, "c"},
      {"a", 20, "b/c"},    {"dir/x", 30, ""}, {"foo", -2, ""},    {"dir/", -2, ""},    {"dir", -2, "/"},
      {"foo/", 0, ""},     {"fo", -1, ""},    {"foobaz", -1, ""}, {"nothing", -1, ""}, {"dir/y", -1, ""},
      {"a/b/c/d", -1, ""}, {"dirx", -1, ""},  {"abc", -1, ""},    {"foob", -1, ""},    {"foo/bar", -1, ""},
  };
  for (const auto& c : cases) {
    Path rest;
    int64_t node = 0;
    const int32_t v = reader.Lookup(Path(c.path), &rest, &node);
    if (c.value == -2) {
      // As a uint32_t, -1 has bit 31 set too, so it must be ruled out before that bit can mean an
      // inner node.
      EXPECT_TRUE(v != -1 && (static_cast<uint32_t>(v) & 0x80000000u)) << c.path << " " << v;
    } else {
      EXPECT_EQ(v, c.value) << c.path;
    }
    if (v != -1) {
      EXPECT_EQ(rest.ToString(), c.rest) << c.path;
      // `node` is the offset of the value itself, not of the node's name, so reading there must
      // give the same result again.
      EXPECT_EQ(reader.ReadValue(static_cast<uint32_t>(node)), v) << c.path;
    } else {
      EXPECT_EQ(node, -1) << c.path;
    }
  }
  // "foo" is an inner node; its own file is the empty-name first child.
  int64_t node = 0;
  reader.Lookup(Path("foo"), nullptr, &node);
  uint32_t offset = static_cast<uint32_t>(node);
  EXPECT_EQ(reader.GetOwnFileEntry(&offset), 0);
  // The four bytes of foo's range value are followed by its first child, whose empty name is a
  // lone 0xff. The child's value thus starts 4 + 1 bytes further on, here at 10 + 5 = 15.
  EXPECT_EQ(offset, node + 5);
  reader.Lookup(Path("dir"), nullptr, &node);
  offset = static_cast<uint32_t>(node);
  EXPECT_EQ(reader.GetOwnFileEntry(&offset), -1) << "dir has no file of its own";
  EXPECT_EQ(reader.Lookup(Path::MakeInvalid(), nullptr, nullptr), -1);
}

TEST(VFSManifestReaderTest, WalkReportsDirectoriesBeforeTheirContent) {
  Manifest m;
  m.paths = SampleTree();
  const Bytes bytes = m.Build();
  VFSManifestReader reader(bytes.data(), bytes.size());
  VFSManifestReader::WalkState walk;
  ASSERT_TRUE(reader.WalkInitAtRoot(&walk));
  std::vector<std::string> seen;
  // The bound keeps a walk that never reports its end from hanging the test; nine names and one
  // final call are expected.
  for (int guard = 0; guard < 100; ++guard) {
    Path name;
    ASSERT_TRUE(reader.WalkNext(&walk, &name, false));
    if (!name.IsValid()) break;
    seen.push_back(name.ToString());
  }
  // The single leaf "a/b/c" has no nodes for its folders, yet "a/" and "a/b/" are reported before
  // it. "foo" shows up in both roles: as a file, and as "foo/" ahead of its content.
  EXPECT_EQ(seen, (std::vector<std::string>{"foo", "foobar", "foo/", "foo/x", "a/", "a/b/", "a/b/c", "dir/", "dir/x"}));

  // Skipping the children of the first directory reported.
  ASSERT_TRUE(reader.WalkInitAtRoot(&walk));
  seen.clear();
  for (int guard = 0; guard < 100; ++guard) {
    Path name;
    // The flag applies to the name reported last, so it turns true on the call after "dir/". Only
    // "dir/x" drops out of the list; "foo/" and "a/" keep their content.
    ASSERT_TRUE(reader.WalkNext(&walk, &name, !seen.empty() && seen.back() == "dir/"));
    if (!name.IsValid()) break;
    seen.push_back(name.ToString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"foo", "foobar", "foo/", "foo/x", "a/", "a/b/", "a/b/c", "dir/"}));
}

TEST(VFSManifestReaderTest, FileEntriesSpansAndReferenceWidths) {
  // These sizes lie on either side of the point where container references grow from one byte to
  // two. Only the size of the zero-filled container table matters, as no container entry is read
  // here.
  for (uint32_t containerBytes : {255u, 256u}) {
    Manifest m;
    m.paths = Dir({}, {Leaf({"f"}, 0), Leaf({"big"}, 0), Leaf({"gone"}, 0)}).Encode();
    const uint32_t width = containerBytes < 256 ? 1 : 2;
    // Entry 0: two spans; entry at `big`: two spans of 3 GiB; then a deleted entry.
    Bytes& f = m.files;
    f.push_back(2);
    // A span is stored as offset, size and container reference, so this entry takes 1 + 2 * (8 +
    // width) bytes: 19 or 21.
    Put(f, 100, 4), Put(f, 50, 4), Put(f, 0, width);
    Put(f, 0, 4), Put(f, 7, 4), Put(f, 23, width);
    const uint32_t big = static_cast<uint32_t>(f.size());
    f.push_back(2);
    // The sum is 6 GiB, which a 32-bit total would wrap to 2 GiB.
    for (int i = 0; i < 2; ++i) Put(f, 0, 4), Put(f, 3u << 30, 4), Put(f, 0, width);
    const uint32_t gone = static_cast<uint32_t>(f.size());
    // In the place of the span count, 0xff marks a deleted file instead of 255 spans.
    f.push_back(0xff);
    const uint32_t truncated = static_cast<uint32_t>(f.size());
    f.push_back(3);  // claims three spans, holds none
    m.containers.assign(containerBytes, 0);
    const Bytes bytes = m.Build();
    VFSManifestReader reader(bytes.data(), bytes.size());
    ASSERT_TRUE(reader.IsValid());
    const auto info = reader.GetFileEntryStatus(0);
    EXPECT_EQ(info.status, VFSManifestReader::kPresent);
    EXPECT_EQ(info.spanCount, 2u);
    const auto span = reader.GetSpan(0, 1);
    EXPECT_EQ(span.offset, 0u);
    EXPECT_EQ(span.size, 7u);
    EXPECT_EQ(span.containerFile, 23u) << "width " << width;
    EXPECT_EQ(reader.GetFileSize(0), 57u);
    EXPECT_EQ(reader.GetFileSize(big), uint64_t{6} << 30);
    EXPECT_EQ(reader.GetFileEntryStatus(gone).status, VFSManifestReader::kDeleted);
    EXPECT_EQ(reader.GetFileSize(gone), 0u);
    // Index 2 is the first one past the two spans, and truncated + 1 equals the table's size, the
    // first offset with no byte behind it.
    const struct {
      uint32_t offset, index;
      const char* message;
    } refusals[] = {
        {gone, 0, "requested span of deleted file at offset"},
        {0, 2, "span index 2 out of bounds for file at offset 0"},
        {truncated, 0, "truncated file entry at offset"},
        {truncated + 1, 0, "invalid file entry offset"},
    };
    for (const auto& r : refusals) {
      test::LogCapture log;
      const auto s = reader.GetSpan(r.offset, r.index);
      EXPECT_EQ(s.containerFile, VFSManifestReader::kNone);
      EXPECT_EQ(s.size, 0u);
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "VFSManifestReader", r.message)) << log.All();
    }
    EXPECT_EQ(reader.GetFileEntryStatus(truncated).status, VFSManifestReader::kInvalid);
  }
}

TEST(VFSManifestReaderTest, ContainerFileEntriesAndPatchRecords) {
  Manifest m;
  m.flags = VFSManifestReader::kFlagCKey | VFSManifestReader::kFlagPatch | VFSManifestReader::kFlagWrite;
  // Different sizes for the two kinds of key expose a reader that mixes them up, since the fields
  // after the key would shift.
  m.eKeySize = 4;
  m.pKeySize = 2;
  m.paths = Dir({}, {}).Encode();
  m.especs = {'n', 0, 'z', 0};
  // With all three flags an entry is E-key, eSize, E-spec reference, cSize, C-key and patch record
  // count: 4 + 4 + 1 + 4 + 16 + 1 = 30 bytes. Each patch record adds 4 + 4 + 2 + 4 + 1 = 15, so
  // the second entry starts at 60.
  Bytes& c = m.containers;
  // Entry 0: two patch records; entry 1: none.
  Put(c, 0xa1a2a3a4, 4), Put(c, 1000, 4), Put(c, 2, 1), Put(c, 2000, 4), c.insert(c.end(), 16, 0xcc), Put(c, 2, 1);
  for (uint8_t r = 0; r < 2; ++r)
    Put(c, 0xb0b0b0b0 + r, 4), Put(c, 500, 4), Put(c, 0xd0d0 + r, 2), Put(c, 40, 4), c.push_back(r);
  const uint32_t second = static_cast<uint32_t>(c.size());
  Put(c, 0xe1e2e3e4, 4), Put(c, 1, 4), Put(c, 0, 1), Put(c, 1, 4), c.insert(c.end(), 16, 0xdd), Put(c, 0, 1);
  const Bytes bytes = m.Build();
  VFSManifestReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.IsValid());
  // 99 is neither of the offsets expected below, so the checks also prove that `next` was written.
  uint32_t next = 99;
  const auto first = reader.GetContainerFileEntry(0, &next);
  EXPECT_EQ(first.eKey, Key::FromHex("a1a2a3a4"));
  EXPECT_EQ(first.eSize, 1000u);
  EXPECT_EQ(first.cSize, 2000u);
  EXPECT_EQ(first.cKey, Key::FromHex("cccccccccccccccccccccccccccccccc"));
  EXPECT_EQ(first.patchRecordCount, 2);
  EXPECT_EQ(reader.GetESpec(first.eSpec), "z");
  EXPECT_EQ(next, second);
  const auto last = reader.GetContainerFileEntry(next, &next);
  EXPECT_EQ(last.eKey, Key::FromHex("e1e2e3e4"));
  EXPECT_EQ(reader.GetESpec(last.eSpec), "n");
  EXPECT_EQ(next, 0u) << "after the last entry";
  const auto record = reader.GetPatchRecord(0, 1);
  EXPECT_EQ(record.baseEKey, Key::FromHex("b0b0b0b1"));
  EXPECT_EQ(record.baseSize, 500u);
  EXPECT_EQ(record.patchKey, Key::FromHex("d0d1"));
  EXPECT_EQ(record.patchSize, 40u);
  EXPECT_EQ(record.flags, 1);
  test::LogCapture log;
  EXPECT_EQ(reader.GetPatchRecord(0, 2).flags, 0xff);
  EXPECT_TRUE(log.Contains("record index 2 out of bounds for container file entry at offset 0"));

  // Patch records reaching past the table, and an E-spec without its NUL.
  Manifest cut = m;
  // 57 bytes keep the first patch record whole and cut the second. The entry is refused as a
  // whole, so record 0 cannot be read either, and both calls log the same message.
  cut.containers.resize(second - 3);
  cut.especs = {'n', 0, 'z'};
  const Bytes cutBytes = cut.Build();
  VFSManifestReader damaged(cutBytes.data(), cutBytes.size());
  ASSERT_TRUE(damaged.IsValid());
  test::LogCapture log2;
  EXPECT_EQ(damaged.GetContainerFileEntry(0, &next).eSize, 0u);
  EXPECT_EQ(damaged.GetPatchRecord(0, 0).flags, 0xff);
  EXPECT_EQ(log2.Count("invalid container file entry offset 0 in VFS manifest"), 2);
  EXPECT_EQ(damaged.GetESpec(2), "");
  EXPECT_TRUE(log2.Contains("E-spec entry at offset 2 not null-terminated in VFS manifest"));
  EXPECT_EQ(damaged.GetESpec(3), "");
  EXPECT_TRUE(log2.Contains("invalid E-spec entry offset 3 in VFS manifest"));

  // Without write support no E-spec reference is stored: every entry reads "none".
  Manifest plain;
  // Without flags an entry is just E-key, eSize and cSize, 12 bytes here.
  plain.eKeySize = 4;
  plain.paths = m.paths;
  Put(plain.containers, 0x01020304, 4), Put(plain.containers, 5, 4), Put(plain.containers, 6, 4);
  const Bytes plainBytes = plain.Build();
  VFSManifestReader simple(plainBytes.data(), plainBytes.size());
  const auto e = simple.GetContainerFileEntry(0, &next);
  EXPECT_EQ(e.eSpec, VFSManifestReader::kNone);
  EXPECT_EQ(e.cSize, 6u);
  EXPECT_TRUE(e.cKey.IsEmpty());
  EXPECT_EQ(next, 0u);
  test::LogCapture log3;
  EXPECT_EQ(simple.GetPatchRecord(0, 0).flags, 0xff);
  EXPECT_TRUE(log3.Contains("request for patch record in VFS manifest not supporting patching"));
}

TEST(VFSManifestReaderTest, DamagedPathTablesAreReportedNotRead) {
  const Bytes good = SampleTree();
  struct Case {
    const char* what;
    Bytes paths;
    const char* message;
  };
  std::vector<Case> cases;
  Bytes big = good;
  // Byte 5 is the length byte of the chunk "foo".
  big[5] = 64;
  cases.push_back({"chunk of 64", big, "component too large in VFS node"});
  Bytes shortRoot = good;
  // The root's value has to cover the table exactly: 1 + 63 = 64 bytes. With 62, one byte is left
  // over.
  shortRoot[4] -= 1;  // root range one short of the table
  cases.push_back({"root range", shortRoot, "corrupt VFS node at offset"});
  // Twelve bytes end inside foo's range value, while the root still claims 63.
  cases.push_back({"cut", Bytes(good.begin(), good.begin() + 12), "corrupt"});
  Bytes wideChild = good;
  // Byte 11 is the second byte of foo's value, so its range grows from 26 to 0xff001a bytes, far
  // past the end of the root.
  wideChild[11] = 0xff;  // child "foo" claims a huge range
  cases.push_back({"child range", wideChild, "corrupt"});
  for (const Case& c : cases) {
    Manifest m;
    m.paths = c.paths;
    const Bytes bytes = m.Build();
    VFSManifestReader reader(bytes.data(), bytes.size());
    // The header and the table bounds are intact, so the damage has to surface in the lookup.
    ASSERT_TRUE(reader.IsValid()) << c.what;
    test::LogCapture log;
    EXPECT_EQ(reader.Lookup(Path("foobar"), nullptr, nullptr), -1) << c.what;
    EXPECT_TRUE(log.Contains(c.message)) << c.what << ": " << log.All();
    VFSManifestReader::WalkState walk;
    // The walk may be refused at the start, fail on the way or reach its end; it just must not run
    // on.
    if (reader.WalkInitAtRoot(&walk)) {
      int steps = 0;
      Path name;
      while (steps < 100 && reader.WalkNext(&walk, &name, false) && name.IsValid()) ++steps;
      EXPECT_LT(steps, 100) << c.what << ": the walk ends";
    }
  }
}

}  // namespace
}  // namespace kavo
