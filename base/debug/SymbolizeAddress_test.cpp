/*
 * Checks address lookup against addr2line run on this same program, then the cases around it:
 * addresses in no function, a short buffer, and a reload after release. The last two tests drive
 * the demangler child, first directly and then through DemangleSymbol. The lookup tests take the
 * addresses of functions and data in the running program, and subtract the load bias where
 * addr2line needs file addresses.
 */
#include "base/debug/SymbolizeAddress.h"

#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/debug/DemanglerChild.h"
#include "base/debug/SafeFormat.h"
#include "base/debug/StackWalk.h"
#include "base/debug/SymbolInfo.h"

namespace Corvanta::Debug {
namespace {

__attribute__((noinline)) int PlainFunctionForLookup(int x) { return x * 3 + 1; }

namespace deep::name {
template <typename T>
__attribute__((noinline)) T Twice(T value) {
  return value + value;
}
}  // namespace deep::name

// Lies in a loaded image but in no function.
int g_data = 5;

// The bias is the difference between run-time and file addresses; it is 0 for a program linked at
// a fixed address.
uintptr_t ProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* raw) {
        *static_cast<uintptr_t*>(raw) = info->dlpi_addr;
        return 1;  // the program is listed first
      },
      &bias);
  return bias;
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // The text from readlink has no terminator, so its length comes from the result.
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The function names addr2line gives for file addresses of this program.
std::vector<std::string> Addr2line(const std::vector<uintptr_t>& fileAddresses) {
  std::string command = "addr2line -f -C -e '" + SelfPath() + "'";
  for (uintptr_t a : fileAddresses) {
    char text[32];
    snprintf(text, sizeof text, " 0x%lx", (unsigned long)a);
    command += text;
  }
  std::vector<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[8192];
  // With -f, addr2line prints two lines for an address, the function and then the file and line,
  // so every second line is skipped. A line must fit the buffer, or its pieces would upset the
  // alternation.
  for (bool name = true; fgets(line, sizeof line, pipe); name = !name) {
    line[strcspn(line, "\n")] = '\0';
    if (name) names.push_back(line);
  }
  pclose(pipe);
  return names;
}

TEST(SymbolizeAddressTest, NamesFunctionsAsAddr2lineDoes) {
  volatile int keep = PlainFunctionForLookup(1) + int(deep::name::Twice<long>(2)) + int(deep::name::Twice<short>(3));
  (void)keep;
  struct Case {
    uintptr_t address;
    uint32_t into;
  } cases[] = {
      {reinterpret_cast<uintptr_t>(&PlainFunctionForLookup), 0},
      {reinterpret_cast<uintptr_t>(&PlainFunctionForLookup), 4},
      {reinterpret_cast<uintptr_t>(&deep::name::Twice<long>), 1},
      {reinterpret_cast<uintptr_t>(&deep::name::Twice<short>), 0},
      {reinterpret_cast<uintptr_t>(&SafeVFormat), 16},
      {reinterpret_cast<uintptr_t>(&WalkThreadStack), 2},
      {reinterpret_cast<uintptr_t>(&SymbolizeAddress), 8},
  };
  uintptr_t bias = ProgramBias();
  std::vector<uintptr_t> fileAddresses;
  // A function at 0x5130 with bias 0x4000 and `into` 4 is asked for as 0x1134.
  for (const Case& c : cases) fileAddresses.push_back(c.address + c.into - bias);
  std::vector<std::string> expected = Addr2line(fileAddresses);
  // Also stops the test when addr2line could not be run, as the list is then empty.
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    char name[0x6000];
    // No case expects 99, so the cases with offset 0 show that the call wrote it.
    uint32_t offset = 99;
    SymbolizeAddress(cases[i].address + cases[i].into, name, sizeof name, &offset);
    EXPECT_EQ(std::string(name), expected[i]) << i;
    EXPECT_EQ(offset, cases[i].into) << expected[i];
    // The crash path's lookup agrees.
    SymbolInfo info = GetSymbolInfo(cases[i].address + cases[i].into);
    // The names are not compared here: without a running crash demangler child this lookup leaves
    // them mangled.
    EXPECT_EQ(info.offset, cases[i].into) << expected[i];
  }
}

TEST(SymbolizeAddressTest, AddressesOutsideFunctionsHaveNoName) {
  char name[256] = "stale";
  char file[64] = "stale";
  uint32_t offset = 77, line = 77;
  // Address 8 is in the lowest page, where no image is loaded.
  SymbolizeAddress(8, name, sizeof name, &offset, file, sizeof file, true, &line);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(file, "");
  EXPECT_EQ(offset, 77u) << "an address in no image leaves the offset alone";
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&g_data), name, sizeof name, &offset, file, sizeof file, true, &line);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(line, 0u);
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&PlainFunctionForLookup), nullptr, 0);  // no buffer: nothing
}

TEST(SymbolizeAddressTest, ANameIsCutToTheBuffer) {
  char name[12];
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&deep::name::Twice<long>), name, sizeof name);
  // Eleven characters and the terminator fit: the return type, which a template function's
  // demangled name begins with, a space, and six letters of the namespace.
  EXPECT_STREQ(name, "long Corvan");
}

TEST(SymbolizeAddressTest, ReleasedTablesAreLoadedAgain) {
  char before[512], after[512];
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&PlainFunctionForLookup), before, sizeof before);
  ReleaseSymbolTables();
  SymbolizeAddress(reinterpret_cast<uintptr_t>(&PlainFunctionForLookup), after, sizeof after);
  EXPECT_STREQ(before, after);
  // Two empty names would also be equal, so the text itself is checked; getting it demangled needs
  // the child that the release stopped to be started again.
  EXPECT_NE(std::string(after).find("PlainFunctionForLookup(int)"), std::string::npos) << after;
}

TEST(DemanglerChildTest, DemanglesWhatItCanAndEchoesTheRest) {
  DemanglerChild child;
  ASSERT_TRUE(child.Start());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},  {"_ZNK5Shape4AreaEd", "Shape::Area(double) const"}, {"main", "main"},
      {"_Znot a name", "_Znot a name"}, {"St13runtime_error", "std::runtime_error"},
  };
  for (const Case& c : cases) {
    char out[256];
    ASSERT_TRUE(child.Demangle(c.in, out, sizeof out)) << c.in;
    EXPECT_STREQ(out, c.out);
  }
  char out[256];
  EXPECT_FALSE(child.Demangle("two\nlines", out, sizeof out));
  child.Stop();
  // A stopped child is not started again by Demangle.
  EXPECT_FALSE(child.Demangle("_ZN3foo3barEv", out, sizeof out));
}

TEST(DemangleSymbolTest, MangledNamesAreDemangledAndCNamesKeepTheirLeadingUnderscores) {
  // DemangleSymbol does not start the child itself, so without this the first case would return
  // false.
  ASSERT_TRUE(CrashDemangler().Start());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"_ZN3foo3barEv", "foo::bar()"},
               {"__libc_start_main", "__libc_start_main"},
               {"__cxa_throw", "__cxa_throw"},
               {"__ZN3foo3barEv", "__ZN3foo3barEv"},  // not a mangled name on ELF
               {"memcpy", "memcpy"},
               {"", ""}};
  for (const Case& c : cases) {
    char out[64];
    EXPECT_TRUE(DemangleSymbol(c.in, out, sizeof out));
    EXPECT_STREQ(out, c.out);
  }
}

}  // namespace
}  // namespace Corvanta::Debug
