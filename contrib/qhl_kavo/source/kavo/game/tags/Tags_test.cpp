/*
 * Checks a tag table built from text definitions or from binary records, then queried and edited
 * entry by entry. Small helpers turn header lines into a table with Platform and Speech groups and
 * show bit sets as strings of 0 and 1, so expectations read like a row of entries. The cases go
 * from definitions and refused input through queries and the binary form to entry edits, index
 * lists and copies. Each test builds its own table, so no state passes from one to another.
 */
#include "kavo/tags/Tags.h"

#include "base/log/crv/Level.h"
#include "kavo/Bits.h"
#include "kavo/testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo {
namespace {

// A line that fails to parse is reported with its text, yet the entries gathered so far are still
// returned and the test goes on.
ConfigEntries Header(const std::vector<std::string>& lines) {
  ConfigEntries entries;
  for (const std::string& line : lines) EXPECT_TRUE(entries.ParseLine(line.c_str())) << line;
  return entries;
}

// Platform = {OSX 0, Windows 1} (inclusion), Speech = {ttsOff 2} (exclusion).
Tags PlatformSpeech(uint32_t entries) {
  Tags tags;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. Windows is listed before OSX on purpose: the indices come out in name order, not in
  // the order written.
  EXPECT_TRUE(tags.ParseDefinitions(Header(
      {"tag-group-Platform = Windows OSX", "tag-xgroup-Speech = ttsOff", "num-entries = " + std::to_string(entries)})));
  return tags;
}

// One character per entry, '1' for a set bit.
std::string BitText(const uint8_t* bits, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) text += TestBit(bits, i) ? '1' : '0';
  return text;
}

// An unknown tag gives "missing", which matches no bit pattern, so a comparison fails with a
// readable text instead of following a null pointer.
std::string TagBits(const Tags& tags, const char* name) {
  const Tag* tag = tags.FindTag(name);
  return tag ? BitText(tag->bits.data(), tags.EntryCount()) : "missing";
}

// Clears nothing: a '0' in the pattern leaves the bit as it was. A failed ASSERT ends just this
// helper, and the calling test carries on.
void SetBits(Tags& tags, const char* name, const std::string& pattern) {
  for (uint32_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == '1') {
      ASSERT_TRUE(tags.SetTagByName(i, name));
    }
}

TEST(TagsTest, DefinitionsGiveIndicesInGroupThenNameOrder) {
  Tags tags = PlatformSpeech(3);
  ASSERT_TRUE(tags.IsDefined());
  ASSERT_EQ(tags.TagCount(), 3u);
  EXPECT_EQ(tags.AllTags()[0].name, "OSX");
  EXPECT_EQ(tags.AllTags()[1].name, "Windows");
  EXPECT_EQ(tags.AllTags()[2].name, "ttsOff");
  EXPECT_EQ(tags.Groups()[0].TypeId(), 1u);
  EXPECT_EQ(tags.Groups()[1].TypeId(), 0x4000u);
  EXPECT_EQ(tags.EntryCount(), 3u);
  EXPECT_EQ(TagBits(tags, "OSX"), "000");
  // Starts at a value no group here can have, so the check proves that the lookup wrote the
  // position.
  uint32_t position = 9;
  ASSERT_NE(tags.FindGroupById(0x4000, &position), nullptr);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(tags.FindTag("osx"), nullptr);  // case-sensitive
}

// The two inclusion spellings for Locale feed one group, whose names end up sorted with enUS kept
// once. The exclusion group of the same name stays apart, and the definition without tags creates
// no group, which leaves two.
TEST(TagsTest, GroupsAreKindAndNameTogether) {
  Tags tags;
  ASSERT_TRUE(tags.ParseDefinitions(Header({"tag-group-Locale = enUS", "tag-include-Locale = deDE enUS",
                                            "tag-xgroup-Locale = noVoice", "tag-group-Empty ="})));
  ASSERT_EQ(tags.GroupCount(), 2u);
  EXPECT_EQ(tags.Groups()[0].Names(), (std::vector<std::string>{"deDE", "enUS"}));
  EXPECT_TRUE(tags.Groups()[1].IsExclusion());
  EXPECT_EQ(tags.EntryCount(), 0u);  // no num-entries
}

// The group type is matched with its case, so 'Group' is refused, and a tag name may belong to one
// group at most. A count of 0 differs from the other cases: it logs a warning and parsing still
// succeeds.
TEST(TagsTest, MalformedDefinitionsAreRefusedWithTheirMessage) {
  struct Case {
    std::vector<std::string> lines;
    int level;
    const char* message;
    bool ok;
  } cases[] = {
      {{"tag-Platform-x = a"}, crv::log::LEVEL_ERROR, "unrecognized tag group type 'Platform'", false},
      {{"tag-group = a"}, crv::log::LEVEL_ERROR, "missing tag group name in tag definition 'tag-group'", false},
      {{"tag-group-9x = a"}, crv::log::LEVEL_ERROR, "invalid tag group name '9x'", false},
      {{"tag-Group-P = a"}, crv::log::LEVEL_ERROR, "unrecognized tag group type 'Group'", false},
      {{"tag-group-P = a 1b"}, crv::log::LEVEL_ERROR, "invalid tags specified for tag group 'P'", false},
      {{"tag-group-P = a", "tag-xgroup-Q = a"}, crv::log::LEVEL_ERROR, "error allocating tag IDs", false},
      {{"tag-group-P = a", "num-entries = 0"},
       crv::log::LEVEL_WARNING,
       "value 0 for 'num-entries' in manifest header",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Created anew for each case, so a message logged by an earlier case cannot satisfy this one.
    test::LogCapture log;
    Tags tags;
    EXPECT_EQ(tags.ParseDefinitions(Header(c.lines)), c.ok);
    EXPECT_TRUE(log.Has(c.level, "Tags", c.message)) << log.LastMessage();
  }
}

// 4294967296 is 2^32, one more than a uint32_t can hold. Such values do not fail the parse; the
// count just stays 0.
TEST(TagsTest, NumEntriesThatIsNoNumberLeavesTheCountAtZero) {
  for (const char* value : {"x", "-1", "4294967296", "1x"}) {
    Tags tags;
    ASSERT_TRUE(tags.ParseDefinitions(Header({"tag-group-P = a", std::string("num-entries = ") + value})));
    EXPECT_EQ(tags.EntryCount(), 0u) << value;
  }
}

TEST(TagsTest, FormattedDefinitionsReadBackAndOverwriteTheirEntry) {
  Tags tags = PlatformSpeech(2);
  ConfigEntries out = Header({"tag-group-Platform = Old", "seqn = 4"});
  tags.FormatDefinitions(out);
  // Platform replaces the old line, Speech is added and seqn stays, which makes three.
  ASSERT_EQ(out.Entries().size(), 3u);
  EXPECT_EQ(out.Find("tag-group-Platform")->values, (std::vector<std::string>{"OSX", "Windows"}));
  EXPECT_EQ(out.Find("tag-xgroup-Speech")->values, (std::vector<std::string>{"ttsOff"}));
  Tags again;
  ASSERT_TRUE(again.ParseDefinitions(out));
  EXPECT_TRUE(again.SameDefinitions(tags));
}

// AddTags takes a whole list or nothing: the valid "ok" is not kept when "not ok" follows it.
// Setting the type id closes the group, so a second id is refused, and so is "ok" alone, which is
// a valid name.
TEST(TagsTest, GroupsFreezeOnceIdsAreSet) {
  Tags tags;
  TagGroup* g = tags.GetOrAddGroup(TAG_GROUP_INCLUSION, "P");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(tags.GetOrAddGroup(TAG_GROUP_NONE, "P"), nullptr);
  EXPECT_EQ(tags.GetOrAddGroup(TAG_GROUP_INCLUSION, "1P"), nullptr);
  EXPECT_EQ(tags.GetOrAddGroup(TAG_GROUP_INCLUSION, nullptr), nullptr);
  const char* bad[] = {"ok", "not ok"};
  EXPECT_FALSE(g->AddTags(bad, 2));
  EXPECT_TRUE(g->Names().empty());
  EXPECT_FALSE(g->SetTypeId(0x4000));  // exclusion id on an inclusion group
  EXPECT_TRUE(g->SetTypeId(3));
  EXPECT_FALSE(g->SetTypeId(4));
  EXPECT_FALSE(g->AddTags(bad, 1));
}

// One query and the entries it must select, written as one character per entry.
struct QueryCase {
  const char* query;
  const char* selected;  // entries e0..e5
};

// Within a clause, an entry needs one of the named tags of an inclusion group, or the full set of
// that group's tags if the clause names none. An exclusion tag on the entry must be named by the
// clause. So "OSX" takes e0 and e3 but not e2, which has ttsOff, and "Foo?" leaves e3 alone.
// Clauses are joined by or: "Windows ttsOff" gives 010111, "OSX" gives 100100, together 110111.
TEST(TagsTest, QueriesSelectByInclusionAndExclusionGroups) {
  // e0 OSX, e1 Windows, e2 OSX ttsOff, e3 both platforms, e4 Windows ttsOff, e5 everything.
  Tags tags = PlatformSpeech(6);
  SetBits(tags, "OSX", "101101");
  SetBits(tags, "Windows", "010111");
  SetBits(tags, "ttsOff", "001011");
  const QueryCase cases[] = {
      {"OSX", "100100"},
      {"OSX:Windows", "110100"},
      {"Foo?OSX", "100100"},
      {"Foo?", "000100"},
      {"", "000100"},
      {"OSX ttsOff", "101101"},
      {"OSX,Windows", "110100"},
      {" , OSX ,\t: ", "100100"},
      {"Windows ttsOff:OSX", "110111"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    TagQuery q;
    ASSERT_TRUE(tags.ParseQuery(c.query, &q));
    // Filled with a mixed pattern so that bits the evaluation fails to clear would show up in the
    // result.
    uint8_t out[1] = {0xaa};
    tags.EvaluateQuery(q, out, 6);
    EXPECT_EQ(BitText(out, 6), c.selected);
  }
}

// Space and comma both separate tags inside a clause, and a colon ends it. Blank clauses vanish,
// but "Foo?" leaves one clause without tags, since its empty last alternative permits the unknown
// name. For "ttsOff?x" the known first alternative is taken, giving index 2.
TEST(TagsTest, QueryClausesHoldSortedUniqueIndices) {
  Tags tags = PlatformSpeech(1);
  TagQuery q;
  ASSERT_TRUE(tags.ParseQuery("Windows OSX,OSX :  : Foo? ttsOff?x", &q));
  TagQuery expected{{{0, 1}, {2}}};
  EXPECT_EQ(q, expected);
  ASSERT_TRUE(tags.ParseQuery("Foo?", &q));
  EXPECT_EQ(q, TagQuery{{{}}});
}

TEST(TagsTest, UnknownTagFailsTheQueryNamingTheLastAlternative) {
  Tags tags = PlatformSpeech(1);
  for (auto [query, named] : {std::pair{"Foo", "Foo"}, {"OSX:Foo?Bar", "Bar"}, {"osx", "osx"}}) {
    test::LogCapture log;
    // Holds an index that no tag here has, to show that a failed parse leaves the caller's query
    // as it was.
    TagQuery q{{{7}}};
    EXPECT_FALSE(tags.ParseQuery(query, &q));
    EXPECT_EQ(q, (TagQuery{{{7}}}));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "Tags", std::string("unrecognized tag '") + named + "'"))
        << log.LastMessage();
  }
}

// Binary tag records: name, zero, big-endian type id, bit bytes.
std::vector<uint8_t> Records(const std::vector<std::tuple<std::string, uint16_t, std::vector<uint8_t>>>& tags) {
  std::vector<uint8_t> out;
  for (const auto& [name, type, bits] : tags) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    // High byte first: 0x4001 becomes 0x40, 0x01.
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type));
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

TEST(TagsTest, BinaryTableNamesGroupsByTypeIdAndWritesBackIdentically) {
  // 10 entries: two bit bytes per tag.
  std::vector<uint8_t> data =
      Records({{"ttsOff", 0x4001, {0x80, 0x40}}, {"Windows", 2, {0x40, 0x00}}, {"OSX", 2, {0x80, 0xc0}}});
  // A record takes its name plus five bytes here: the zero, two for the type id and two for the
  // bits. That is 11 + 12 + 8 = 31, and the parser must return this length although 32 bytes are
  // passed.
  const size_t used = data.size();
  data.push_back(0xee);  // not part of the table
  Tags tags;
  ASSERT_EQ(tags.ParseBinary(data.data(), data.size(), 3, 10), used);
  ASSERT_EQ(tags.GroupCount(), 2u);
  EXPECT_EQ(tags.Groups()[0].Name(), "i-id-2");
  EXPECT_EQ(tags.Groups()[1].Name(), "x-id-4001");
  // Tags keep the order of the records, which is what lets the table be written back byte for
  // byte; the group lists its indices by name instead.
  EXPECT_EQ(tags.Groups()[0].TagIndices(), (std::vector<uint32_t>{2, 1}));  // OSX, Windows by name
  EXPECT_EQ(tags.AllTags()[0].name, "ttsOff");
  // Entry 0 is the highest bit of the first byte, so 0x80 0xc0 reads 10000000 11 for ten entries.
  EXPECT_EQ(TagBits(tags, "OSX"), "1000000011");
  EXPECT_EQ(tags.EntryCount(), 10u);

  // The needed size is returned whether or not the buffer is large enough, so a call without a
  // buffer measures first.
  ASSERT_EQ(tags.WriteBinary(nullptr, 0), used);
  std::vector<uint8_t> written(used);
  EXPECT_EQ(tags.WriteBinary(written.data(), used - 1), used);  // too small: nothing written
  EXPECT_EQ(written, std::vector<uint8_t>(used, 0));
  ASSERT_EQ(tags.WriteBinary(written.data(), used), used);
  EXPECT_EQ(written, std::vector<uint8_t>(data.begin(), data.end() - 1));
}

// A failed parse returns 0 and must leave the Platform and Speech tags in place. An empty message
// marks a case where no log text is checked. A name that breaks the naming rule is reported with
// the same text as a duplicate.
TEST(TagsTest, BadBinaryTablesFailAndKeepTheEarlierTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t tagCount;
    const char* message;
  } cases[] = {
      {"type id 0", Records({{"a", 0, {0}}}), 1, ""},
      {"type id 0x8000", Records({{"a", 0x8000, {0}}}), 1, ""},
      {"bits cut short", {'a', 0, 0, 1}, 1, ""},
      {"no zero after the name", {'a', 'b'}, 1, ""},
      {"fewer records than counted", Records({{"a", 1, {0}}}), 2, ""},
      {"name twice in a group", Records({{"a", 1, {0}}, {"a", 1, {0}}}), 2,
       "duplicate tag in binary tag set, group 0x1"},
      {"invalid name", Records({{"1a", 1, {0}}}), 1, "duplicate tag in binary tag set, group 0x1"},
      {"name in two groups", Records({{"a", 1, {0}}, {"a", 0x4000, {0}}}), 2,
       "duplicate tag in binary tag set, tag 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Tags tags = PlatformSpeech(8);
    EXPECT_EQ(tags.ParseBinary(c.data.data(), c.data.size(), c.tagCount, 8), 0u);
    EXPECT_EQ(tags.TagCount(), 3u);
    EXPECT_EQ(tags.AllTags()[0].name, "OSX");
    if (*c.message) {
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "Tags", c.message)) << log.LastMessage();
    }
  }
}

// Zero is also the right answer for a table without tags, so the replaced tag and entry counts are
// what show success here.
TEST(TagsTest, BinaryTableWithoutTagsUsesNoBytes) {
  Tags tags = PlatformSpeech(2);
  uint8_t none = 0;
  EXPECT_EQ(tags.ParseBinary(&none, 0, 0, 5), 0u);
  EXPECT_EQ(tags.TagCount(), 0u);
  EXPECT_EQ(tags.EntryCount(), 5u);
  EXPECT_TRUE(tags.IsDefined());
}

// Nine entries reach into a second byte, so inserting and removing must carry bits across the byte
// border. Inserting at 1 turns 110000011 into 1010000011, with the new entry untagged; removing
// entry 0 then gives 010000011.
TEST(TagsTest, EntryInsertRemoveAndResizeMoveEveryBitSet) {
  Tags tags = PlatformSpeech(9);
  SetBits(tags, "OSX", "110000011");
  SetBits(tags, "ttsOff", "000000001");
  tags.InsertEntry(1);
  EXPECT_EQ(TagBits(tags, "OSX"), "1010000011");
  EXPECT_EQ(TagBits(tags, "ttsOff"), "0000000001");
  tags.RemoveEntry(0);
  EXPECT_EQ(TagBits(tags, "OSX"), "010000011");
  tags.SetEntryCount(12, true);
  EXPECT_EQ(TagBits(tags, "OSX"), "010000011111");
  EXPECT_EQ(TagBits(tags, "Windows"), "000000000111");
  tags.SetEntryCount(3, false);
  tags.SetEntryCount(10, false);
  EXPECT_EQ(TagBits(tags, "OSX"), "0100000000");  // shrinking forgets the dropped bits

  Tags other = PlatformSpeech(2);
  SetBits(other, "Windows", "01");
  SetBits(other, "ttsOff", "01");
  // Replaces the entry's tags instead of adding to them: OSX is lost, while Windows and ttsOff are
  // gained.
  tags.CopyEntryTags(1, other, 1);
  EXPECT_EQ(TagBits(tags, "OSX"), "0000000000");
  EXPECT_EQ(TagBits(tags, "Windows"), "0100000000");
  EXPECT_TRUE(tags.TestTagByName(1, "ttsOff"));
  EXPECT_FALSE(tags.SetTagByName(1, "Foo"));

  uint32_t out[1];
  // Returns the full number of tags, here 2, but writes no more than the capacity of 1.
  EXPECT_EQ(tags.TagsOfEntry(1, out, 1), 2u);
  EXPECT_EQ(out[0], 1u);
}

TEST(TagsTest, IndexListOperations) {
  Tags tags;
  ASSERT_TRUE(tags.ParseDefinitions(
      Header({"tag-group-Platform = OSX Windows", "tag-group-Locale = deDE enUS", "tag-xgroup-Speech = ttsOff"})));
  // OSX 0, Windows 1, deDE 2, enUS 3, ttsOff 4
  EXPECT_EQ(tags.CountInclusionGroups(), 2u);
  uint32_t out[5];
  uint32_t some[] = {3, 4};
  // Locale already has enUS in the list, so nothing is added for it; Platform has no tag there, so
  // both of its tags are returned.
  ASSERT_EQ(tags.AddMissingInclusionTags(some, 2, out), 2u);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 2), (std::vector<uint32_t>{0, 1}));

  uint32_t list[] = {4, 1, 0, 3, 1};
  // Works in place and sorts. Platform is complete with 0 and 1, so it goes, the repeated 1
  // included; Locale lacks deDE and keeps 3, and the exclusion tag 4 stays.
  uint32_t n = tags.DropCompleteInclusionGroups(list, 5);
  EXPECT_EQ(std::vector<uint32_t>(list, list + n), (std::vector<uint32_t>{3, 4}));

  uint32_t a[] = {0, 4}, b[] = {2};
  // Inclusion tags are united, while an exclusion tag survives only if both lists have it: 4 is
  // dropped against {2} and kept against {4, 3}.
  n = tags.MergeSelections(a, 2, b, 1, out);
  EXPECT_EQ(std::vector<uint32_t>(out, out + n), (std::vector<uint32_t>{0, 2}));
  uint32_t c[] = {4, 3};
  n = tags.MergeSelections(a, 2, c, 2, out);
  EXPECT_EQ(std::vector<uint32_t>(out, out + n), (std::vector<uint32_t>{0, 3, 4}));
}

TEST(TagsTest, CopiesKeepTheirOwnGroupLinks) {
  Tags tags = PlatformSpeech(4);
  SetBits(tags, "OSX", "1100");
  Tags bare = tags.CopyWithoutBits();
  EXPECT_TRUE(bare.AllTags()[0].bits.empty());
  EXPECT_EQ(bare.EntryCount(), 4u);
  Tags full = tags;
  // Empties the source, so a copy whose links still led into it would fail the checks below.
  tags = Tags();
  EXPECT_EQ(TagBits(full, "OSX"), "1100");
  EXPECT_EQ(full.GroupOf(*full.FindTag("ttsOff")).Name(), "Speech");
}

// A name starts with a letter or underscore; digits, '-' and '.' may come later. Space, ':' and
// '?' have a meaning in queries, so they cannot be part of a name.
TEST(TagsTest, TagNameRule) {
  for (const char* good : {"a", "_", "OSX", "en-US", "v1.2_x"}) EXPECT_TRUE(IsValidTagName(good)) << good;
  for (const char* bad : {"", "1a", "-a", ".a", "a b", "a:b", "a?"}) EXPECT_FALSE(IsValidTagName(bad)) << bad;
  EXPECT_FALSE(IsValidTagName(nullptr));
}

}  // namespace
}  // namespace kavo
