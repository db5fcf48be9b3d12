// Exit handlers and module shutdowns run at process exit, so each test runs
// its scenario in a forked child and reads back what the child recorded.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/module/AtExit.h"
#include "base/module/Using.h"

namespace {

// Write end of the pipe, set only in the child; the parent keeps -1, which turns Record into a
// no-op.
int g_out = -1;

void Record(const char* text) {
  // Writes straight to the descriptor, with no buffer that could be lost when the child ends
  // through _Exit. A failed write ends the child with status 3, which InChild reports as "<child
  // failed>".
  if (g_out >= 0 && write(g_out, text, std::strlen(text)) < 0) _exit(3);
}

// Runs body in a child that then exits normally; returns what it recorded.
std::string InChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Output still buffered at the fork would be copied into the child and printed a second time
  // when it exits.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_out = fds[1];
    body();
    // Runs the exit-time work under test, and keeps the child from returning into the test runner.
    std::exit(0);
  }
  // While the parent held its own write end open, the read loop would never see the end of the
  // pipe.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
  return out;
}

void Say(void* text) { Record(static_cast<const char*>(text)); }

// Runs as a handler itself, so its call to AtExit arrives after the table has closed.
void RegisterDuringShutdown(void*) { Record(crv::AtExit(Say, const_cast<char*>("late")) ? "[accepted]" : "[refused]"); }

TEST(ExitHandlers, RunNewestFirstOnceAndRefuseLateRegistrations) {
  std::string out = InChild([] {
    crv::AtExit(Say, const_cast<char*>("A"));
    crv::AtExit(RegisterDuringShutdown, nullptr);
    crv::AtExit(Say, const_cast<char*>("B"));
    crv::AtExit(Say, const_cast<char*>("C"));
  });
  // Newest first gives C, then B, then the handler whose own registration is refused, then A.
  // "late" never shows up.
  EXPECT_EQ(out, "CB[refused]A");
}

TEST(ExitHandlers, RunAfterTheModuleShutdowns) {
  std::string out = InChild([] {
    // Registered before the module's shutdown and still expected after it, so the order of these
    // two calls does not decide.
    crv::AtExit(Say, const_cast<char*>("[handler]"));
    Corvanta::Using::SetShutdown("Corvanta::Memory", [] { Record("[memory]"); });
  });
  EXPECT_EQ(out, "[memory][handler]");
}

TEST(ExitHandlers, TableHoldsAtMost512) {
  std::string out = InChild([] {
    // Static, so that the captureless lambda, which must convert to a plain function pointer, can
    // count in it.
    static int ran = 0;
    size_t accepted = 0;
    while (crv::AtExit([](void*) { ++ran; }, nullptr)) ++accepted;
    Record(crv::internal::ExitHandlerCount() == crv::kMaxExitHandlers ? "full " : "not full ");
    Record(crv::AtExit(Say, const_cast<char*>("x")) ? "accepted " : "refused ");
    // Slots that were already taken before the loop began; they explain why accepted may be less
    // than 512 although the table is full.
    size_t others = crv::kMaxExitHandlers - accepted;
    // Called by hand so that the count can be recorded while the child is still running.
    crv::RunExitHandlers();
    Record(size_t(ran) == accepted && others < crv::kMaxExitHandlers ? "all ran" : "missing");
  });
  EXPECT_EQ(out, "full refused all ran");
}

TEST(ExitHandlers, AnEarlyRunClosesTheTable) {
  std::string out = InChild([] {
    crv::AtExit(Say, const_cast<char*>("once "));
    crv::RunExitHandlers();
    Record(crv::AtExit(Say, const_cast<char*>("again")) ? "accepted" : "refused");
  });
  EXPECT_EQ(out, "once refused");
}

using Corvanta::Using::AddDependency;
using Corvanta::Using::GetModule;
using Corvanta::Using::ModuleUse;
using Corvanta::Using::SetShutdown;

TEST(ModuleRegistry, SharedModuleShutsDownAfterBothUsers) {
  std::string out = InChild([] {
    const char* usesB[] = {"Test::B"};
    auto* a = new ModuleUse(
        "Test::A", [] { Record("A"); }, usesB, 1);
    auto* c = new ModuleUse(
        "Test::C", [] { Record("C"); }, usesB, 1);
    SetShutdown("Test::B", [] { Record("B"); });
    // C still uses B, so only A shuts down here. Deleting c then releases C and, with its last
    // user gone, B.
    delete a;
    Record("|");
    delete c;
  });
  EXPECT_EQ(out, "A|CB");
}

TEST(ModuleRegistry, RepeatedDependencyCountsOnceAndShutdownRunsOnce) {
  std::string out = InChild([] {
    // The repeated call must also return true, yet leave the use count and the dependency count at
    // 1.
    bool added = AddDependency("Test::User", "Test::Used") && AddDependency("Test::User", "Test::Used");
    Record(added ? "" : "refused ");
    Record(GetModule("Test::Used")->useCount == 1 ? "once " : "twice ");
    Record(GetModule("Test::User")->dependencyCount == 1 ? "one-node " : "two-nodes ");

    SetShutdown("Test::Once", [] { Record("down "); });
    auto* use = new ModuleUse("Test::Once");
    delete use;  // count 0: shuts down
    ++GetModule("Test::Once")->useCount;
    --GetModule("Test::Once")->useCount;
    // A function set after the module has shut down must not run, so "re-armed" is missing from
    // the expected text.
    SetShutdown("Test::Once", [] { Record("re-armed "); });
    Corvanta::Using::RunShutdowns();
    Record("end");
  });
  EXPECT_EQ(out, "once one-node down end");
}

TEST(ModuleRegistry, BaseModulesShutDownUsersFirstThenTheHandlersRun) {
  std::string out = InChild([] {
    const char* names[] = {
        "Corvanta::Using::GlobalUse",   "Corvanta::Log",    "Corvanta::Time",  "Corvanta::File", "Corvanta::Inode",
        "Corvanta::ThreadLocalStorage", "Corvanta::Thread", "Corvanta::Memory"};
    // Static for the same reason as the recorders' plain function type: captureless lambdas cannot
    // reach an ordinary local array.
    static const char* const kTags[] = {"G", "L", "T", "F", "I", "S", "H", "M"};
    // One recorder per module; the index picks the tag.
    static void (*const kRecorders[])() = {[] { Record(kTags[0]); }, [] { Record(kTags[1]); }, [] { Record(kTags[2]); },
                                           [] { Record(kTags[3]); }, [] { Record(kTags[4]); }, [] { Record(kTags[5]); },
                                           [] { Record(kTags[6]); }, [] { Record(kTags[7]); }};
    for (size_t i = 0; i < std::size(names); ++i) SetShutdown(names[i], kRecorders[i]);
    crv::AtExit(Say, const_cast<char*>("!"));
  });
  // Eight tags and the "!" make nine. A missing second tag would yield npos and pass the
  // comparisons below, so the length is checked first.
  ASSERT_EQ(out.size(), 9u) << out;
  SCOPED_TRACE(out);
  auto before = [&](char first, char second) { return out.find(first) < out.find(second); };
  EXPECT_TRUE(before('G', 'L')) << out;
  EXPECT_TRUE(before('L', 'T')) << out;
  EXPECT_TRUE(before('T', 'F')) << out;
  EXPECT_TRUE(before('F', 'I')) << out;
  EXPECT_TRUE(before('F', 'S')) << out;
  EXPECT_TRUE(before('S', 'H')) << out;
  EXPECT_TRUE(before('H', 'M')) << out;
  EXPECT_TRUE(before('I', 'M')) << out;
  EXPECT_EQ(out.back(), '!') << out;
}

TEST(ModuleRegistry, LimitsAreNeverOverrun) {
  std::string out = InChild([] {
    // Long names overflow the name pool long before 32 modules exist.
    char name[64];
    std::string last;
    for (int i = 0; i < 100; ++i) {
      // Each name has 42 characters and fits the 64-byte buffer, so a cut name can only come from
      // the registry.
      std::snprintf(name, sizeof name, "Test::Module::%03d::with-a-rather-long-name", i);
      if (GetModule(name)) last = name;
    }
    Record(GetModule("Test::Module::099::with-a-rather-long-name") == nullptr ? "full " : "room ");
    uint16_t index = 0;
    // A module whose name was cut is still found by its full name.
    Record(Corvanta::Using::FindModule(last.c_str(), &index) ? "found " : "lost ");
    Record(Corvanta::Using::FindModule("Test::Never", &index) ? "phantom " : "absent ");

    // Every pair of modules as a dependency: the node pool runs out first.
    struct Names {
      std::string list[Corvanta::Using::kMaxModules];
      size_t n = 0;
    } names;
    Corvanta::Using::EnumerateSlots(
        [](const Corvanta::Using::HashSlot&, const Corvanta::Using::Module& m, void* context) {
          // The lambda captures nothing, so the list it fills travels through the context pointer.
          auto* all = static_cast<Names*>(context);
          all->list[all->n++] = m.name;
        },
        &names);
    size_t refused = 0;
    for (size_t a = 0; a < names.n; ++a) {
      for (size_t b = 0; b < names.n; ++b) {
        // Both directions of each pair are tried, n * (n - 1) calls for n modules.
        if (a != b && !AddDependency(names.list[a].c_str(), names.list[b].c_str())) ++refused;
      }
    }
    Record(names.n == Corvanta::Using::kMaxModules && refused > 0 ? "nodes-exhausted" : "??");
    // Skips all exit-time work; the records are already in the pipe.
    std::_Exit(0);  // the tangle above would never shut down cleanly; nothing to check at exit
  });
  EXPECT_EQ(out, "full found absent nodes-exhausted");
}

TEST(ModuleRegistry, HashStartsFromThePrime) {
  EXPECT_EQ(Corvanta::Using::Hash(""), 16777619u);
  // One round xors, then multiplies: 16777619 ^ 97 is 16777714, and the product wraps modulo 2^32.
  // The empty string goes through no round and returns the start value.
  EXPECT_EQ(Corvanta::Using::Hash("a"), uint32_t((16777619u ^ 97u) * 16777619u));
}

}  // namespace
