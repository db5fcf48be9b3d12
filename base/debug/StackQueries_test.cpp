/*
 * Checks the stack queries against the test process itself: its own stack, images, C library and
 * threads. WalkFromHere serves as a function with a known address, whether called for its frame or
 * used as a plain address to look up and symbolize.
 */
#include "base/debug/StackQueries.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/debug/Images.h"
#include "base/debug/ThreadSuspension.h"

namespace Corvanta::Debug {
namespace {

__attribute__((noinline)) size_t WalkFromHere(uintptr_t* addresses, size_t count) {
  size_t n = WalkCurrentStack(addresses, count);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return n;
}

TEST(StackQueriesTest, TheCurrentStackStartsAtTheCaller) {
  uintptr_t addresses[16];
  size_t n = WalkFromHere(addresses, 16);
  ASSERT_GT(n, 2u);
  uintptr_t start = reinterpret_cast<uintptr_t>(&WalkFromHere);
  // The first entry is a return address inside WalkFromHere, so it lies past the start; 256 bytes
  // allow for the function's length.
  EXPECT_GT(addresses[0], start);
  EXPECT_LT(addresses[0], start + 256);
}

TEST(StackQueriesTest, OffsetsHashesAndWords) {
  ImageInfo image;
  uintptr_t here = reinterpret_cast<uintptr_t>(&WalkFromHere);
  ASSERT_TRUE(FindImage(here, &image));
  EXPECT_EQ(GetImageOffset(here), here - image.loadAddress);
  EXPECT_EQ(GetImageOffset(8), 0u);

  uint8_t hashes[2][16], zero[16] = {};
  // One call site for both (a volatile count keeps the loop from being unrolled).
  volatile int count = 2;
  // The return address into this test is part of the hash, so two separate calls would give
  // different results.
  for (int i = 0; i < count; ++i) ComputeStackHash(CurrentThreadId(), hashes[i]);
  const uint8_t* first = hashes[0];
  const uint8_t* second = hashes[1];
  EXPECT_EQ(memcmp(first, second, 16), 0) << "the same call path hashes the same";
  EXPECT_NE(memcmp(first, zero, 16), 0);

  uint32_t word = 0x11223344, read = 0;
  EXPECT_TRUE(ReadWordSafely(reinterpret_cast<uintptr_t>(&word), &read));
  EXPECT_EQ(read, 0x11223344u);
  // A marker value that shows a failed read leaves the output alone.
  read = 7;
  EXPECT_FALSE(ReadWordSafely(16, &read));
  EXPECT_EQ(read, 7u);
}

TEST(StackQueriesTest, SymbolsOfALoadedLibraryAndThreadNames) {
  ImageInfo images[512];
  size_t n = CollectImages(images, 512);
  const char* libc = nullptr;
  for (size_t i = 0; i < n; ++i)
    if (strstr(images[i].path, "/libc.so")) libc = images[i].path;
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(FindSymbolInLibrary(libc, "strlen") != 0, true);
  // Missing from the dynamic symbols, so this also goes through the image search and the file's
  // symbol table.
  EXPECT_EQ(FindSymbolInLibrary(libc, "no_such_function_here"), 0u);
  EXPECT_EQ(FindSymbolInLibrary("/nonexistent/lib.so", "strlen"), 0u);

  // Runs on a thread of its own, so that the test runner's thread keeps its name.
  std::thread([] {
    SetThreadNameFromSymbol(reinterpret_cast<uintptr_t>(&WalkFromHere) + 1);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "Corvanta::Debug");  // the demangled name, cut to what the kernel keeps
  }).join();
}

TEST(StackQueriesTest, TextBacktracesOfTheCallerOrOfEveryThread) {
  std::string mine = GetAllThreadsBacktrace(0, 0, 0);
  EXPECT_TRUE(mine.starts_with("Thread 0 0x")) << mine;
  EXPECT_NE(mine.find(" (Current)\n"), std::string::npos);
  EXPECT_NE(mine.find("TextBacktracesOfTheCallerOrOfEveryThread"), std::string::npos) << mine;
  EXPECT_TRUE(mine.ends_with("\n\n\n"));

  // Keeps the second thread alive until it has been walked.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) std::this_thread::yield();
  });
  // Frames are numbered from 0, so a limit of 3 ends at 2, and a line starting with "  3 0x" would
  // be a fourth.
  std::string all = GetAllThreadsBacktrace(kBacktraceAllThreads, 3, 0);
  stop = true;
  other.join();
  EXPECT_NE(all.find("Thread 1 0x"), std::string::npos) << all;
  EXPECT_EQ(all.find("  3 0x"), std::string::npos) << "at most three frames per thread: " << all;

  uintptr_t addresses[] = {reinterpret_cast<uintptr_t>(&WalkFromHere) + 4, 8};
  EXPECT_EQ(FormatThreadBacktrace(addresses, 2, 5, "label").substr(0, 14), "Thread 5 label");
  std::string text = FormatThreadBacktrace(addresses, 2, 5, "label");
  EXPECT_NE(text.find("WalkFromHere(unsigned long*, unsigned long)+4\n"), std::string::npos) << text;
  // One newline ends the frame line and three close the backtrace; address 8 has no symbol, so
  // only the number is shown.
  EXPECT_NE(text.find("  1 0x00000008\n\n\n\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace Corvanta::Debug
