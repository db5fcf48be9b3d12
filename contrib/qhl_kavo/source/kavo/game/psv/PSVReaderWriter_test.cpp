/*
 * Checks how '|'-separated text tables are parsed and written, where the first line names typed
 * columns. A Table binds the fields of Row to columns, and Read and Written run it over in-memory
 * strings, so a test can state its input and expected output as plain text. Failures are judged by
 * the return value together with the exact log message, or by the absence of one. One test goes
 * through real files in a temporary directory, and the last uses the header class alone.
 */
#include "kavo/psv/PSVReaderWriter.h"

#include "kavo/testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavo {
namespace {

// The values constructed here matter as much as the defaults given when binding: a field whose
// column is absent from the text keeps them. For note the two differ, "" here against "none" in
// Table.
struct Row {
  std::string branch;
  bool active = false;
  Key key;
  uint32_t number = 0;
  uint64_t big = 0;
  std::vector<std::string> words;
  std::string note;
};

// Binding order is visible in the output, because fields that a read header lacked are written in
// this order. Branch must be present and filled, Active gets a column even when every row holds
// false, and the fields bound with 0 are written only when some row needs them.
class Table : public SimpleManifest<Row> {
 public:
  Table() {
    rw_.AddField("Branch", &Row::branch, PSV_REQUIRED);
    rw_.AddField("Active", &Row::active, PSV_ALWAYS_WRITE);
    rw_.AddField("Key", &Row::key, 0);
    rw_.AddField("Number", &Row::number, 0);
    rw_.AddField("Big", &Row::big, 0);
    rw_.AddField("Words", &Row::words, 0);
    rw_.AddField("Note", &Row::note, PSV_ANY_TYPE, std::string("none"));
  }
};

// A stream carries no file name, which is why the messages expected from this path say
// '(unknown)'.
bool Read(Table& t, const std::string& text) {
  std::istringstream in(text);
  return t.Parse(in);
}

std::string Written(Table& t) {
  std::ostringstream out;
  // A fatal ASSERT needs a function returning void, so a failed write is recorded here and the
  // partial text is still returned.
  EXPECT_TRUE(t.Write(out));
  return out.str();
}

TEST(PSVReaderWriterTest, ReadsColumnsHeaderEntriesAndRows) {
  Table t;
  // The empty line and the one holding only blanks and "\r" are skipped, and the "\r" ending the
  // row must not reach the last cell: a DEC bool takes exactly one character, so "1\r" would be
  // refused.
  ASSERT_TRUE(Read(t, "Branch!STRING:0|Active!DEC:1\n## seqn = 7\n\n  \r\nmain|1\r\n"));
  ASSERT_EQ(t.Header().Columns().size(), 2u);
  EXPECT_EQ(t.Header().Columns()[1].name, "Active");
  uint64_t seqn = 0;
  EXPECT_TRUE(GetConfigNumber(t.Header().Entries(), "seqn", &seqn));
  EXPECT_EQ(seqn, 7u);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows.front().branch, "main");
  EXPECT_TRUE(t.rows.front().active);
  EXPECT_EQ(t.rows.front().note, "") << "an unbound field keeps its constructed value";
}

TEST(PSVReaderWriterTest, MalformedInputsFailWithTheirMessage) {
  const struct {
    const char* name;
    const char* text;
    const char* message;  // empty: no message
  } cases[] = {
      {"too many", "Branch!STRING:0|Active!DEC:1\nmain|1|\n", "too many columns in PSV file '(unknown)', line 2"},
      {"missing", "Branch!STRING:0|Active!DEC:1\n# c\n\nmain\n", "missing columns in PSV file '(unknown)', line 3"},
      {"required column", "Active!DEC:1\n0\n", "in PSV file '(unknown)': missing required column 'Branch'"},
      {"comment before columns", "## a = 1\nBranch!STRING:0\n",
       "in PSV file '(unknown)': missing required column 'Branch'"},
      {"missing data", "Branch!STRING:0|Active!DEC:1\n|1\n",
       "in PSV file '(unknown)', line 2: missing data for column 'Branch' (index 0)"},
      {"bad bool", "Branch!STRING:0|Active!DEC:1\nmain|yes\n",
       "in PSV file '(unknown)', line 2: bad data for column 'Active' (index 1)"},
      {"odd key", "Branch!STRING:0|Key!HEX:16\nmain|abc\n",
       "in PSV file '(unknown)', line 2: bad data for column 'Key' (index 1)"},
      {"long key", "Branch!STRING:0|Key!HEX:1\nmain|abcd\n",
       "in PSV file '(unknown)', line 2: bad data for column 'Key' (index 1)"},
      {"number over 32 bits", "Branch!STRING:0|Number!DEC:4\nmain|4294967296\n",
       "in PSV file '(unknown)', line 2: bad data for column 'Number' (index 1)"},
      {"key as text", "Branch!STRING:0|Key!STRING:0\nmain|00\n",
       "in PSV file '(unknown)': incorrect type for column 'Key'"},
      {"key too wide", "Branch!STRING:0|Key!HEX:24\nmain|00\n",
       "in PSV file '(unknown)': incorrect type for column 'Key'"},
      {"blank in type", "Branch! STRING:0\nmain\n", ""},
      {"no size digits", "Branch!STRING:x\nmain\n", ""},
      {"size too big", "Branch!STRING:4294967296\nmain\n", ""},
      {"no type", "Branch\nmain\n", ""},
      {"## without =", "Branch!STRING:0\n## seqn 7\nmain\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Table t;
    EXPECT_FALSE(Read(t, c.text));
    if (*c.message) {
      EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "PSVReaderWriter", c.message)) << log.LastMessage();
    } else {
      // A header line or "##" entry with broken syntax makes the parse fail silently, so even an
      // unrelated message would be an error here.
      EXPECT_EQ(log.Count(), 0u) << log.LastMessage();
    }
  }
}

TEST(PSVReaderWriterTest, CellValuesByType) {
  Table t;
  // A lower-case type name and a blank after the size are accepted, though a blank before the type
  // is not. The second row leaves all cells after Active empty to show what each type falls back
  // to.
  ASSERT_TRUE(Read(t,
                   "Branch!string:0 |Active!STRING:0|Key!HEX:16|Number!HEX:4|Big!DEC:8|Words!STRING:0|Note!DEC:4\n"
                   "a|YeS|0011223344556677|00ff|18446744073709551617|  one   two  |42\n"
                   "b|OFF|||||\n"));
  ASSERT_EQ(t.rows.size(), 2u);
  const Row& a = t.rows.front();
  // In a STRING column a bool is read as a word in either case; the same kind of word fails in a
  // DEC column, which takes only 0 or 1.
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.key.size, 8u) << "a 16-byte column holds an 8-byte key";
  EXPECT_EQ(a.key.ToHexString(), "0011223344556677");
  EXPECT_EQ(a.number, 255u);
  // The cell is 2^64 + 1, so the wrapped result is 1.
  EXPECT_EQ(a.big, 1u) << "decimal u64 accumulates modulo 2^64";
  EXPECT_EQ(a.words, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a.note, "42") << "an any-type text field takes the cell unchanged";
  const Row& b = t.rows.back();
  EXPECT_FALSE(b.active);
  EXPECT_TRUE(b.key.IsEmpty());
  EXPECT_EQ(b.note, "none") << "an empty cell is the default";
}

TEST(PSVReaderWriterTest, WritesWhatIsSetAndReadsBackIdentically) {
  Table t;
  Row r;
  r.branch = "main";
  r.key = Key::FromHex("abcdef");
  r.note = "none";
  t.rows.push_back(r);
  Row s;
  s.branch = "ptr";
  s.active = true;
  s.note = "x";
  s.words = {"a", "b"};
  t.rows.push_back(s);
  t.ReaderWriter().Header();
  std::string text = Written(t);
  // Number and Big are at their defaults in both rows and get no column. Note gets one because of
  // "x", and the first row's "none" equals the default, so its cell stays empty. The three-byte
  // key still goes under a 16-byte column.
  EXPECT_EQ(text,
            "Branch!STRING:0|Active!DEC:1|Key!HEX:16|Words!STRING:0|Note!STRING:0\n"
            "main|0|abcdef||\n"
            "ptr|1||a b|x\n");
  Table back;
  ASSERT_TRUE(Read(back, text));
  // The empty Note cell reads back as "none", which is again the default and again written empty,
  // so the text is stable.
  EXPECT_EQ(Written(back), text);
}

TEST(PSVReaderWriterTest, WritingKeepsTheColumnOrderAndHeaderOfTheFileRead) {
  Table t;
  // The second "##" line follows a row, yet is expected back beside the first, above the rows.
  ASSERT_TRUE(Read(t, "Number!DEC:4|Branch!STRING:0\n## seqn = 30457\n5|main\n## cdn = a b\n"));
  // number stays 0 in the added row, so its cell is empty although the column exists for the other
  // row.
  Row extra;
  extra.branch = "new";
  extra.active = true;
  t.rows.push_back(extra);
  // Fields the file lacked come first; Note holds its constructed "" there,
  // which is not its default, so its column is written too.
  EXPECT_EQ(Written(t),
            "Active!DEC:1|Note!STRING:0|Number!DEC:4|Branch!STRING:0\n## seqn = 30457\n## cdn = a b\n"
            "0||5|main\n1|||new\n");
}

TEST(PSVReaderWriterTest, AnEmptyTextIsAnEmptyTable) {
  Table t;
  // Branch is required, but only once there is a columns line; text with no content at all has no
  // header to check.
  EXPECT_TRUE(Read(t, ""));
  EXPECT_TRUE(Read(t, "\n \n"));
  EXPECT_TRUE(t.rows.empty());
}

TEST(PSVReaderWriterTest, FilesAreReadAndReplacedWhole) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/qh-psv-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/.build.info";
  {
    test::LogCapture log;
    Table t;
    EXPECT_FALSE(t.ReadFile(path));
    EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "SimpleManifest", "failed to open manifest file '" + path + "'"));
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // ReadFile opens it.
  std::ofstream(path) << "Branch!STRING:0\nmain\nbad|row\n";
  {
    test::LogCapture log;
    Table t;
    EXPECT_FALSE(t.ReadFile(path));
    EXPECT_EQ(t.rows.size(), 1u) << "rows before the bad line stay";
    EXPECT_TRUE(log.Contains("too many columns in PSV file '" + path + "', line 3"));
    // A failed read leaves the header and the earlier rows usable, enough to write the table back.
    t.rows.back().branch = "fixed";
    ASSERT_TRUE(t.WriteFile(path));
  }
  Table again;
  ASSERT_TRUE(again.ReadFile(path));
  EXPECT_EQ(again.rows.front().branch, "fixed");
  {
    test::LogCapture log;
    EXPECT_FALSE(again.WriteFile(dir + "/missing/x"));
    EXPECT_TRUE(log.Contains("failed to open manifest file '" + dir + "/missing/x' for writing"));
  }
  // The extension of ".build.info" is ".info", so a leftover working file with another extension
  // would be caught here.
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".info") << e.path();
  fs::remove_all(dir);
}

TEST(PSVHeaderTest, ColumnNamesAndAddColumn) {
  // '|', '!' and ':' separate the parts of the columns line, so a name containing one could not be
  // read back.
  const std::pair<const char*, bool> names[] = {{"Name", true},   {"", false},      {" Name", false},
                                                {"Na:me", false}, {"Na|me", false}, {"N!", false}};
  for (const auto& [n, ok] : names) EXPECT_EQ(PSVHeader::IsValidColumnName(n), ok) << n;
  PSVHeader h;
  EXPECT_EQ(h.AddColumn("A", PSV_DEC, 4), 0);
  EXPECT_EQ(h.AddColumn("B", PSV_HEX, 16), 1);
  // AddColumn returns the new index, or -1 for a name already taken, even when type and size
  // differ.
  EXPECT_EQ(h.AddColumn("A", PSV_STRING, 0), -1);
  PSVHeader moved(std::move(h));
  ASSERT_EQ(moved.Columns().size(), 2u);
  EXPECT_EQ(moved.Columns()[0].name, "A");
  EXPECT_EQ(moved.Columns()[1].name, "B");
  EXPECT_TRUE(h.Columns().empty());
}

}  // namespace
}  // namespace kavo
