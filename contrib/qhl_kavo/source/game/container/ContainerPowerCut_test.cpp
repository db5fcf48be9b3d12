// A power cut under a writer of a local container.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kavo/container/ContainerHandler.h"
#include "testsupport/PowerCutDisk.h"
#include "testsupport/QueryRead.h"

namespace kavo {
namespace {

Key KeyOf(uint32_t i) {
  uint8_t b[16];
  uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(b, &mixed, 8);
  // The second half is derived from the first so that the two differ. Both follow from i alone, so
  // the writer process and the check after the cut agree on a key by sharing nothing but its
  // number.
  mixed = mixed * 31 + 7;
  std::memcpy(b + 8, &mixed, 8);
  return Key(b, 16);
}

// Sizes run from 1 to 30000 bytes, so no object is empty: i = 0 gives 1 byte and i = 4 gives 1 +
// 31676 % 30000 = 1677. Seeding with i lets the check rebuild the same bytes later.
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
  // The buffer already has the expected length, so comparing bytes alone would not show an object
  // whose recorded size changed; r.size is compared for that.
  return r.error == E_SUCCESS && r.size == want.size() && got == want;
}

// A writer stores objects and reports each acknowledged one; the power is cut
// under it, the disk comes back, and every acknowledged object must read back.
TEST(ContainerPowerCutTest, EveryObjectAcknowledgedBeforeTheCutReadsBackAfterIt) {
  test::PowerCutDisk disk;
  std::string why;
  if (!disk.Open(96, &why)) GTEST_SKIP() << "no loop-mounted ext4 to cut the power of: " << why;
  const std::string data = disk.MountPoint() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ::sync();
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(acks[0]);
    ContainerHandlerParams params;
    params.path = data;
    Error e = E_SUCCESS;
    ContainerHandler* h = CreateContainerHandler(params, &e);
    if (h == nullptr) ::_exit(2);
    for (uint32_t i = 0;; ++i) {
      if (!Store(h, i)) ::_exit(3);
      // The number enters the pipe only after Store has returned true, so the parent does not
      // count an object that was still being written. The loop has no end of its own: a failing
      // store, a failing pipe write or the parent's SIGKILL stops the writer.
      if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(acks[1]);
  std::set<uint32_t> stored;
  uint32_t i;
  while (stored.size() < 120 && ::read(acks[0], &i, sizeof i) == sizeof i) stored.insert(i);
  ASSERT_TRUE(disk.CutPower());
  // Whatever the writer was told before its calls began to fail counts too.
  ::kill(writer, SIGKILL);
  while (::read(acks[0], &i, sizeof i) == sizeof i) stored.insert(i);
  ::close(acks[0]);
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(disk.Remount(&why)) << why;
  ASSERT_GE(stored.size(), 120u);

  ContainerHandlerParams params;
  params.path = data;
  params.expectExisting = true;
  Error e = E_SUCCESS;
  ContainerHandler* h = CreateContainerHandler(params, &e);
  ASSERT_NE(h, nullptr) << e;
  int lost = 0;
  for (uint32_t n : stored) lost += ReadsBack(h, n) ? 0 : 1;
  h->Release();
  EXPECT_EQ(lost, 0) << lost << " of the " << stored.size() << " objects acknowledged before the cut do not read back";
}

}  // namespace
}  // namespace kavo
