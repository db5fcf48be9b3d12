/*
 * Lays out a folder and a journal as an update cut short would leave them, runs
 * UpdateJournal::Recover on it and compares what is then on disk. Write makes the files, Prepare
 * adds the journal, and Read turns the result back into the same map form, so a stray temporary
 * file or a journal left behind fails the comparison too. Two tests also use the step hook, which
 * is global to the process: one sets it only in a forked child, the other clears it again before
 * its checks. The last tests cover the folder lock and the form of temporary names.
 */
#include "kavo/game/containerless/UpdateJournal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kavo/game/containerless/PostWorkArray.h"
#include "kavo/testsupport/DeepTree.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo_ContainerlessUpdate {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Folders are keyed with a trailing slash and empty contents, the form Write takes, so an expected
// result can tell an empty folder from an empty file.
Files Read(const std::string& folder) {
  Files out;
  // The iterator does not descend into links to folders, while is_directory() follows them: such a
  // link would be listed as a folder with nothing below it.
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).generic_string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Names must not be empty, since back() is taken of each. A name ending in "/" makes a folder; any
// other makes a file along with the folders above it, so "g/h/G" needs no entries for "g/" and
// "g/h/".
void Write(const std::string& folder, const Files& files) {
  for (const auto& [name, data] : files) {
    if (name.back() == '/') {
      fs::create_directories(folder + "/" + name);
      continue;
    }
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    std::ofstream(folder + "/" + name, std::ios::binary) << data;
  }
}

// A journal line per step; paths are relative here and made absolute.
struct Step {
  // An empty `a` or `b` means the line has no such field: 'C' has neither, 'N' only the first.
  char kind;
  std::string a, b;
};

// The folder's files as `files`, and a synced journal of `steps` in it.
::testing::AssertionResult Prepare(const kavo::test::TempDir& dir, const Files& files, const std::vector<Step>& steps) {
  Write(dir.path(), files);
  // The journal object ends with this function while its file stays on disk, which is the state a
  // dead process leaves to the next one. An AssertionResult is returned because gtest's ASSERT
  // macros work only in functions returning void.
  UpdateJournal j(dir.path());
  for (const Step& s : steps)
    if (!j.Add(s.kind, s.a.empty() ? "" : dir / s.a, s.b.empty() ? "" : dir / s.b))
      return ::testing::AssertionFailure() << "journal line " << s.kind << " " << s.a << " " << s.b;
  if (!j.Sync()) return ::testing::AssertionFailure() << "journal sync";
  return ::testing::AssertionSuccess();
}

TEST(UpdateJournalTest, RecoveryFinishesOrUndoesWhatTheJournalNames) {
  struct Case {
    const char* name;
    Files before;
    std::vector<Step> steps;
    Files after;
  };
  // What is on disk decides which renames are still to be taken. In the first case .F.2.9.temp
  // exists, so 'A' counts as taken; .F.1.9.temp exists too, so 'P' is pending and puts "new" at F,
  // after which the moved-aside file is deleted. In the two cases that end with F "old" and
  // .F.1.9.temp still there, the temporary file stays because no 'N' line names it. In the last
  // case the unnamed sub/.G.4.9.temp has to go with the folder that the 'F' line says was created.
  const Case cases[] = {
      {"commit cut after the old file went aside",
       {{"F", "old"}, {".F.1.9.temp", "new"}, {".F.2.9.temp", ""}},
       {{'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'C', "", ""}},
       {{"F", "new"}}},
      {"commit cut before any rename",
       {{"F", "old"}, {".F.1.9.temp", "new"}},
       {{'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'C', "", ""}},
       {{"F", "new"}}},
      {"commit whose renames were all taken, cut in the cleanup",
       {{"F", "new"}, {".F.2.9.temp", "old"}},
       {{'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'C', "", ""}, {'D', "", ""}},
       {{"F", "new"}}},
      {"plan not complete: rolled back",
       {{"F", "old"}, {".F.1.9.temp", "new"}},
       {{'A', "F", ".F.2.9.temp"}},
       {{"F", "old"}, {".F.1.9.temp", "new"}}},
      {"commit being undone",
       {{"F", "new"}, {".F.2.9.temp", "old"}},
       {{'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'C', "", ""}, {'U', "", ""}},
       {{"F", "old"}, {".F.1.9.temp", "new"}}},
      {"old file moved aside during the installation, new one written",
       {{"F", "new"}, {".F.3.9.temp", "old"}, {"sub/", ""}, {"sub/.G.4.9.temp", "partial"}},
       {{'A', "F", ".F.3.9.temp"}, {'N', "F", ""}, {'F', "sub", ""}},
       {{"F", "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavo::test::TempDir dir;
    ASSERT_TRUE(Prepare(dir, c.before, c.steps));
    ASSERT_EQ(UpdateJournal::Recover(dir.path()), kavo::E_SUCCESS);
    EXPECT_EQ(Read(dir.path()), c.after);
  }
}

// The step to die at, counted from 1, and the steps counted so far. Both are set in the forked
// child, so the parent's copies stay 0.
int gKillAt = 0, gSteps = 0;
void KillHook(const char*, const char*) {
  // The hook runs before the change it announces, so dying at step 3 leaves two changes made.
  // SIGKILL cannot be caught, so no destructor or exit handler tidies up first.
  if (++gSteps == gKillAt) ::kill(::getpid(), SIGKILL);
}

TEST(UpdateJournalTest, ARecoveryKilledAtAnyOfItsStepsIsFinishedByTheNext) {
  struct Case {
    const char* name;
    Files before;
    std::vector<Step> steps;
    Files after;
  };
  // F is replaced, G removed (its folder with it), B a folder of ours that replaces the file B.
  const Files committing = {{"F", "old"},           {".F.1.9.temp", "new"}, {"g/h/G", "gone"},
                            {"B", "file"},          {".B.5.9.temp/", ""},   {".B.5.9.temp/in", "in"},
                            {".S.6.9.temp", "tmp"}, {"user.txt", "kept"}};
  // The 'N' and 'T' lines name what a rollback has to remove. The 'A' and 'P' lines after them are
  // the commit's renames, and the closing 'C' alone turns the outcome from `old` to `committed`.
  const std::vector<Step> plan = {
      {'N', ".F.1.9.temp", ""},  {'T', ".B.5.9.temp", ""},  {'N', ".S.6.9.temp", ""},
      {'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'A', "g/h/G", "g/h/.G.3.9.temp"},
      {'A', "B", ".B.4.9.temp"}, {'P', ".B.5.9.temp", "B"}, {'C', "", ""}};
  // g/h/G was the only file below g, so both emptied folders go with it. user.txt is in no journal
  // line and has to survive in either direction.
  const Files committed = {{"F", "new"}, {"B/", ""}, {"B/in", "in"}, {"user.txt", "kept"}};
  // 'U' after 'C' turns the recovery back. From `halfway`, the new F must return to .F.1.9.temp
  // before the old one can take its place; the 'N' line then removes the temporary file. B was not
  // moved yet, as .B.4.9.temp does not exist, so it stays as it is.
  std::vector<Step> undoing = plan;
  undoing.push_back({'U', "", ""});
  // The commit cut after some of its renames.
  const Files halfway = {{"F", "new"},           {".F.2.9.temp", "old"}, {"g/h/.G.3.9.temp", "gone"},
                         {"B", "file"},          {".B.5.9.temp/", ""},   {".B.5.9.temp/in", "in"},
                         {".S.6.9.temp", "tmp"}, {"user.txt", "kept"}};
  const Files old = {{"F", "old"}, {"g/", ""}, {"g/h/", ""}, {"g/h/G", "gone"}, {"B", "file"}, {"user.txt", "kept"}};
  // The third case drops the plan's last line, the 'C', and so must roll back. In the last case
  // .E.7.9.temp is gone, which by the 'A' rule alone would look like a rename not yet taken and
  // move the new E away; the 'S' line marks it as taken.
  const Case cases[] = {
      {"rolled forward", committing, plan, committed},
      {"rolled forward from halfway", halfway, plan, committed},
      {"rolled back", committing, std::vector<Step>(plan.begin(), plan.end() - 1), old},
      {"undone from halfway", halfway, undoing, old},
      // Replaced during the installation, its old file deleted at once: the commit must not
      // take that rename again.
      {"an early cleanup's replacement kept",
       {{"E", "new"}, {"user.txt", "kept"}},
       {{'A', "E", ".E.7.9.temp"}, {'N', "E", ""}, {'S', "", ""}, {'C', "", ""}},
       {{"E", "new"}, {"user.txt", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of steps is not known beforehand, so the kill point moves up by one until a child
    // gets through without reaching it. Every round starts from a fresh folder.
    for (int killAt = 1;; ++killAt) {
      SCOPED_TRACE(killAt);
      kavo::test::TempDir dir;
      ASSERT_TRUE(Prepare(dir, c.before, c.steps));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child leaves by _exit, so that neither its copy of `dir` deletes the folder the parent
      // is about to read nor gtest's own exit work runs twice.
      if (child == 0) {
        gKillAt = killAt;
        gSteps = 0;
        SetFsStepHook(KillHook);
        ::_exit(UpdateJournal::Recover(dir.path()) == kavo::E_SUCCESS ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A killed child did not exit normally, so this is false for it and the parent runs the
      // second recovery, with no hook set. A child that exited must have succeeded on its own.
      const bool ranThrough = WIFEXITED(status);
      if (ranThrough)
        EXPECT_EQ(WEXITSTATUS(status), 0);
      else
        ASSERT_EQ(UpdateJournal::Recover(dir.path()), kavo::E_SUCCESS);
      // An ASSERT rather than an EXPECT: a failure has to leave the test, as the loop has no upper
      // bound.
      ASSERT_EQ(Read(dir.path()), c.after);
      if (ranThrough) break;
    }
  }
}

TEST(UpdateJournalTest, AJournalNamingAnythingOutsideItsFolderIsRefused) {
  kavo::test::TempDir dir, outside;
  outside.WriteFile("victim", "keep");
  fs::create_directory_symlink(outside.path(), dir / "link");
  // A link made in the folder since is no reason to refuse the journal for ever: the steps
  // through it are passed over, said once, and the journal goes.
  const std::pair<std::string, kavo::Error> targets[] = {{outside / "victim", kavo::E_DATA_ERROR},
                                                         {dir / "../victim", kavo::E_DATA_ERROR},
                                                         {dir / "a//b", kavo::E_DATA_ERROR},
                                                         {dir.path(), kavo::E_DATA_ERROR},
                                                         {dir / "link/victim", kavo::E_ACCESS_DENIED}};
  // The link comes last in the list on purpose: its error is reported once and the journal goes,
  // so the recovery after the loop must find nothing and succeed. The refused journals are kept,
  // and are removed by hand here so that the next target starts a new one.
  for (const auto& [target, code] : targets) {
    SCOPED_TRACE(target);
    {
      UpdateJournal j(dir.path());
      ASSERT_TRUE(j.Add('N', target));
    }
    EXPECT_EQ(UpdateJournal::Recover(dir.path()), code);
    EXPECT_EQ(outside.ReadFile("victim"), "keep");
    EXPECT_EQ(fs::exists(dir / UpdateJournal::kName), code == kavo::E_DATA_ERROR);
    fs::remove(dir / UpdateJournal::kName);
  }
  EXPECT_EQ(UpdateJournal::Recover(dir.path()), kavo::E_SUCCESS);
}

TEST(UpdateJournalTest, ALeftoverTreeOfAnyDepthIsDeletedAndItsRecordGoes) {
  kavo::test::TempDir dir, outside;
  outside.WriteFile("keep", "k");
  dir.WriteFile("user.txt", "kept");
  // Old bundles an earlier cleanup could not delete: moved aside, their paths outgrew the limits.
  const struct {
    const char* aside;
    int depth;
    // A length the tree's paths must exceed; without that check a tree too shallow would pass
    // without testing long paths.
    size_t pathsPast;
  } asides[] = {{".Game.app.7.99.temp", 6, 1023}, {".Tool.app.8.99.temp", 24, 4096}};
  std::vector<std::string> recorded;
  for (const auto& a : asides) {
    ASSERT_EQ(::mkdir((dir / a.aside).c_str(), 0777), 0);
    ASSERT_GT(kavo::test::MakeDeepTree(dir / a.aside, a.depth, 200, outside.path()), a.pathsPast);
    recorded.push_back(a.aside);
  }
  // There is no journal in this folder: the leftovers record alone must be enough for a recovery
  // to delete the trees.
  ASSERT_TRUE(KeepLeftovers(dir.path(), recorded));
  EXPECT_EQ(UpdateJournal::Recover(dir.path()), kavo::E_SUCCESS);
  for (const auto& a : asides) {
    struct stat st;
    // lstat does not follow links, so even a dangling link left at the name would be noticed.
    EXPECT_NE(::lstat((dir / a.aside).c_str(), &st), 0) << a.aside;
  }
  EXPECT_FALSE(fs::exists(dir / kLeftoversName));
  EXPECT_EQ(outside.ReadFile("keep"), "k");
}

// At the first step on a path below `gSwapBelow`, swaps the folder `gSwapIn` for a link to `gSwapTo`.
std::string gSwapBelow, gSwapIn, gSwapTo;
// Runs just before a change, so the swap falls between what the recovery has seen of the folder
// and what it does to it. The prefix test also matches the path `gSwapBelow` itself.
void SwapForALinkBelow(const char*, const char* path) {
  if (gSwapBelow.empty() || std::string(path).rfind(gSwapBelow, 0) != 0) return;
  fs::rename(gSwapIn, gSwapIn + ".away");
  fs::create_directory_symlink(gSwapTo, gSwapIn);
  // Disarms the hook after one swap; the test also reads the empty string as proof that the swap
  // took place.
  gSwapBelow.clear();
}

TEST(UpdateJournalTest, ALinkSwappedIntoATreeTheRecoveryDeletesDoesNotLeadItOut) {
  kavo::test::TempDir dir, outside;
  outside.WriteFile("x1", "keep");
  outside.WriteFile("x2", "keep");
  // The folder B was replaced: its old tree, moved aside, is what the recovery deletes.
  ASSERT_TRUE(Prepare(dir, {{"B/", ""}, {".B.4.9.temp/sub/x1", "old"}, {".B.4.9.temp/sub/x2", "old"}},
                      {{'A', "B", ".B.4.9.temp"}, {'P', ".B.5.9.temp", "B"}, {'C', "", ""}}));
  gSwapBelow = dir / ".B.4.9.temp";
  gSwapIn = dir / ".B.4.9.temp/sub";
  gSwapTo = outside.path();
  SetFsStepHook(SwapForALinkBelow);
  const kavo::Error recovered = UpdateJournal::Recover(dir.path());
  // Cleared before the first ASSERT, which may leave the test, so that later tests do not run with
  // this hook.
  SetFsStepHook(nullptr);
  ASSERT_TRUE(gSwapBelow.empty()) << "never swapped";
  EXPECT_EQ(recovered, kavo::E_SUCCESS);
  EXPECT_EQ(outside.ReadFile("x1"), "keep");
  EXPECT_EQ(outside.ReadFile("x2"), "keep");
  // The real folder was renamed to sub.away inside the same tree, so it has to be deleted as well,
  // along with the link itself.
  EXPECT_EQ(Read(dir.path()), (Files{{"B/", ""}}));
}

// A journal as builds before the facts wrote it: its steps alone, with the folder's name then.
void WriteEarlierJournal(const std::string& folder, const std::string& namedAs, const std::vector<Step>& steps) {
  std::string text;
  // A field is a space, the path's length in bytes, a colon and the path. With the folder named
  // "/t/game", moving F aside reads "A 9:/t/game/F 19:/t/game/.F.2.9.temp". The length lets a path
  // contain spaces or line breaks.
  auto field = [](const std::string& path) { return " " + std::to_string(path.size()) + ":" + path; };
  for (const Step& s : steps) {
    text += s.kind;
    if (!s.a.empty()) text += field(namedAs + "/" + s.a);
    if (!s.b.empty()) text += field(namedAs + "/" + s.b);
    text += '\n';
  }
  std::ofstream(folder + "/" + UpdateJournal::kName, std::ios::binary) << text;
}

TEST(UpdateJournalTest, AnEarlierBuildsJournalRecoversUnderAnyNameOfItsFolder) {
  // Every rename of the plan is already taken here, so the recovery only has to delete the two
  // moved-aside files and the folder g, which that leaves empty.
  const Files halfway = {{"F", "new"}, {".F.2.9.temp", "old"}, {"g/", ""}, {"g/.G.3.9.temp", "gone"}};
  const std::vector<Step> plan = {
      {'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'A', "g/G", "g/.G.3.9.temp"}, {'C', "", ""}};
  const Files committed = {{"F", "new"}};
  kavo::test::TempDir parent;
  const std::string folder = parent / "game";
  // "via" points at the parent itself, so via/game and game are one folder under two names that
  // differ as strings. As the link names the parent, it stays good when the folder is made anew in
  // each round.
  fs::create_directory_symlink(parent.path(), parent / "via");
  // The name the journal was written with, and the one the recovery is given.
  const std::pair<std::string, std::string> names[] = {
      {folder, folder}, {folder, folder + "/"}, {parent / "via/game", folder}, {folder, parent / "via/game"}};
  for (const auto& [namedAs, given] : names) {
    SCOPED_TRACE(namedAs + " recovered as " + given);
    fs::remove_all(folder);
    fs::create_directory(folder);
    Write(folder, halfway);
    WriteEarlierJournal(folder, namedAs, plan);
    ASSERT_EQ(UpdateJournal::Recover(given), kavo::E_SUCCESS);
    EXPECT_EQ(Read(folder), committed);
  }
  // Moved away from the name it was written with, it cannot be told from another folder's.
  fs::remove_all(folder);
  fs::create_directory(folder);
  Write(folder, halfway);
  WriteEarlierJournal(folder, parent / "elsewhere", plan);
  UpdateJournal::Recovery recovery;
  EXPECT_EQ(UpdateJournal::Recover(folder, &recovery), kavo::E_DATA_ERROR);
  // The caller is told which folder the journal was written for, and the journal is kept.
  EXPECT_EQ(recovery.otherFolder, parent / "elsewhere");
  EXPECT_TRUE(fs::exists(folder + "/" + UpdateJournal::kName));
}

TEST(UpdateJournalTest, TheRecoveryTellsWhichBuildTheFolderHolds) {
  const kavo::Key oldBuild = kavo::Key::FromHex("0123456789abcdef0123456789abcdef"),
                  newBuild = kavo::Key::FromHex("fedcba9876543210fedcba9876543210");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    kavo::Key holds;
  };
  // The new build is held only where 'C' stands without 'U'; the other cases end with the old one.
  const Case cases[] = {
      {"nothing taken yet", {}, oldBuild},
      {"rolled back", {{'A', "F", ".F.2.9.temp"}}, oldBuild},
      {"rolled forward", {{'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'C', "", ""}}, newBuild},
      {"undone", {{'A', "F", ".F.2.9.temp"}, {'P', ".F.1.9.temp", "F"}, {'C', "", ""}, {'U', "", ""}}, oldBuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavo::test::TempDir dir;
    Write(dir.path(), {{"F", "old"}, {".F.1.9.temp", "new"}});
    {
      UpdateJournal j(dir.path());
      // Comes before the first Add, because the builds are written when the journal is begun. The
      // 'S' line then begins it even for the case that has no steps.
      j.SetBuilds(newBuild, oldBuild);
      ASSERT_TRUE(j.Add('S'));
      for (const Step& s : c.steps)
        ASSERT_TRUE(j.Add(s.kind, s.a.empty() ? "" : dir / s.a, s.b.empty() ? "" : dir / s.b));
      ASSERT_TRUE(j.Sync());
    }
    UpdateJournal::Recovery recovery;
    ASSERT_EQ(UpdateJournal::Recover(dir.path(), &recovery), kavo::E_SUCCESS);
    EXPECT_EQ(recovery.build.ToHexString(), c.holds.ToHexString());
  }
}

// A whole line ends in a line break, which this "C" lacks. If it counted, F would become "new"; as
// it must not, the journal rolls back, and since neither rename was taken the files stay as they
// were.
TEST(UpdateJournalTest, ATornLastLineIsAStepNeverTaken) {
  kavo::test::TempDir dir;
  Write(dir.path(), {{"F", "old"}, {".F.1.9.temp", "new"}});
  {
    UpdateJournal j(dir.path());
    ASSERT_TRUE(j.Add('A', dir / "F", dir / ".F.2.9.temp"));
    ASSERT_TRUE(j.Add('P', dir / ".F.1.9.temp", dir / "F"));
  }
  // The 'C' line was being written when the process died.
  std::ofstream(dir / UpdateJournal::kName, std::ios::app) << "C";
  ASSERT_EQ(UpdateJournal::Recover(dir.path()), kavo::E_SUCCESS);
  EXPECT_EQ(Read(dir.path()), (Files{{"F", "old"}, {".F.1.9.temp", "new"}}));
}

// flock belongs to the open file, not to the process, so two objects that each open the lock file
// exclude one another even within one process.
TEST(UpdateJournalTest, TheFolderLockKeepsASecondHolderOut) {
  kavo::test::TempDir dir;
  FolderLock first, second;
  ASSERT_TRUE(first.Acquire(dir.path()));
  EXPECT_FALSE(second.Acquire(dir.path()));
  first.Release();
  // Checked before the second Acquire, which makes the file again.
  EXPECT_FALSE(fs::exists(dir / UpdateJournal::kLockName));
  EXPECT_TRUE(second.Acquire(dir.path()));
}

// The form is a leading dot, a name, two fields of digits and "temp", looked for in the last path
// component only. ".app.123.temp" has one number too few, and ".ab.1x.2.temp" has a letter among
// its digits.
TEST(UpdateJournalTest, TemporaryNamesOfAnyRunAreRecognised) {
  const std::pair<const char*, bool> cases[] = {
      {".app.1.123.temp", true}, {"dir/.x.12.4567.temp", true}, {".a.b.1.2.temp", true}, {"app.1.123.temp", false},
      {".app.123.temp", false},  {".a.1.2.tmp", false},         {".x..temp", false},     {".ab.1x.2.temp", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(IsTempName(name), expected) << name;
  EXPECT_TRUE(IsTempName(MakeTempName("/some/folder/file.bin")));
  EXPECT_TRUE(HasOwnTempSuffix(MakeTempName("file")));
  // This name has the right form, yet it must not pass for one that this process made.
  EXPECT_FALSE(HasOwnTempSuffix(".file.1.1.temp"));
}

}  // namespace
}  // namespace kavo_ContainerlessUpdate
