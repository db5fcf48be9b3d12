// A power cut under a writer of a local container.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kavo/container/ContainerHandler.h"
#include "kavo/testsupport/PowerCutDisk.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/tools/Repair.h"

namespace kavo {
namespace {

Key KeyOf(uint32_t i) {
  uint8_t b[16];
  uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(b, &mixed, 8);
  mixed = mixed * 31 + 7;
  std::memcpy(b + 8, &mixed, 8);
  return Key(b, 16);
}

std::vector<uint8_t> Content(uint32_t i) {
  std::vector<uint8_t> v(1 + (i * 7919u) % 30000);
  std::mt19937 rng(i);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

bool Store(IQueryHandler* h, uint32_t i) { return test::StoreWhole(h, KeyOf(i), Content(i)); }

bool ReadsBack(IQueryHandler* h, uint32_t i) {
  const auto want = Content(i);
  std::vector<uint8_t> got(want.size());
  QueryParams q;
  q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
  q.key = KeyOf(i);
  q.span = kWholeKeySpan;
  q.data = got.data();
  const QueryResult r = h->Query(q);
  return r.error == E_SUCCESS && r.size == want.size() && got == want;
}

// Every acknowledged object of the writers, by its number.
int CountLost(const std::string& data, const std::set<uint32_t>& stored, bool expectExisting) {
  ContainerHandlerParams params;
  params.path = data;
  params.expectExisting = expectExisting;
  Error e = E_SUCCESS;
  ContainerHandler* h = CreateContainerHandler(params, &e);
  if (h == nullptr) return static_cast<int>(stored.size());
  int lost = 0;
  for (uint32_t n : stored) lost += ReadsBack(h, n) ? 0 : 1;
  h->Release();
  return lost;
}

// Writers store objects and report each acknowledged one; the power is cut
// under them, the disk comes back, and every acknowledged object must read
// back: from the index as it was left and, once every index file is damaged,
// from an index rebuilt out of the data files alone.
TEST(ContainerPowerCutTest, EveryObjectAcknowledgedBeforeTheCutReadsBackAfterItAndAfterARebuild) {
  constexpr uint32_t kWriters = 4, kPerWriter = 1u << 20;
  struct Case {
    const char* name;
    bool writersWait;  // every writer stops storing and waits before the cut, its last store just acknowledged
  } cases[] = {{"cut while the writers store", false}, {"cut right after each writer's last store", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PowerCutDisk disk;
    std::string why;
    if (!disk.Open(96, &why)) GTEST_SKIP() << "no loop-mounted ext4 to cut the power of: " << why;
    const std::string data = disk.MountPoint() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ::sync();
    int acks[2], waiting[2];
    ASSERT_EQ(::pipe(acks), 0);
    ASSERT_EQ(::pipe(waiting), 0);
    std::vector<pid_t> writers;
    for (uint32_t w = 0; w < kWriters; ++w) {
      const pid_t writer = ::fork();
      if (writer == 0) {
        ::close(acks[0]);
        ::close(waiting[0]);
        ContainerHandlerParams params;
        params.path = data;
        Error e = E_SUCCESS;
        ContainerHandler* h = CreateContainerHandler(params, &e);
        if (h == nullptr) ::_exit(2);
        for (uint32_t i = w * kPerWriter;; ++i) {
          if (!Store(h, i)) ::_exit(3);
          if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
          if (c.writersWait && i == w * kPerWriter + 30) {
            (void)!::write(waiting[1], "w", 1);
            ::pause();
          }
        }
      }
      writers.push_back(writer);
    }
    ::close(acks[1]);
    ::close(waiting[1]);
    std::set<uint32_t> stored;
    uint32_t i;
    if (c.writersWait) {
      char w;
      for (uint32_t n = 0; n < kWriters; ++n) ASSERT_EQ(::read(waiting[0], &w, 1), 1);
    } else {
      while (stored.size() < 120 && ::read(acks[0], &i, sizeof i) == sizeof i) stored.insert(i);
    }
    ASSERT_TRUE(disk.CutPower());
    // Whatever the writers were told before their calls began to fail counts too.
    for (pid_t writer : writers) ::kill(writer, SIGKILL);
    while (::read(acks[0], &i, sizeof i) == sizeof i) stored.insert(i);
    ::close(acks[0]);
    ::close(waiting[0]);
    for (pid_t writer : writers) ::waitpid(writer, nullptr, 0);
    ASSERT_TRUE(disk.Remount(&why)) << why;
    ASSERT_GE(stored.size(), 120u);

    EXPECT_EQ(CountLost(data, stored, true), 0)
        << "of the " << stored.size() << " objects acknowledged before the cut, read from the index as it was left";
    for (const auto& file : std::filesystem::directory_iterator(data))
      if (file.path().extension() == ".idx") std::filesystem::resize_file(file.path(), 100);
    ASSERT_TRUE(RebuildContainerIndex(data.c_str()));
    EXPECT_EQ(CountLost(data, stored, true), 0)
        << "of the " << stored.size() << " objects acknowledged before the cut, read from a rebuilt index";
  }
}

}  // namespace
}  // namespace kavo
