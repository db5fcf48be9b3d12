/*
 * Tests local bitfields, replacement of the current factory, and bitfields that several processes
 * share through a named memory object. The shared tests open the same path more than once, in one
 * process or in a forked child, and check the bits, the use count and whether the object still
 * exists. A child reports through its exit status, because gtest failures recorded there do not
 * reach the parent. Tests that change the current factory must put the original back.
 */
#include "base/streaming/storage/Bitfield.h"
#include "base/streaming/storage/SharedLocality.h"

#include "base/system/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace Corvanta {
namespace Storage {
namespace {

TEST(LocalBitfieldTest, CreateSizesAndZeroesAndSeedIsKept) {
  struct Case {
    uint64_t bits;
    uint32_t bitCount, bytes;
  } cases[] = {{0, 0, 0},
               {1, 1, 1},
               {8, 8, 1},
               {9, 9, 2},
               {16385, 16385, 2049},
               {(1ull << 32) + 9, 9, 2} /* truncated to 32 bits */};
  LocalBitfieldFactory factory;
  for (const Case& c : cases) {
    Bitfield* b = factory.Create(c.bits);
    ASSERT_NE(b, nullptr) << c.bits;
    EXPECT_EQ(b->bitCount, c.bitCount) << c.bits;
    EXPECT_EQ(b->byteCount, c.bytes) << c.bits;
    for (uint32_t i = 0; i < b->byteCount; ++i) ASSERT_EQ(b->bits[i], 0) << c.bits;
    EXPECT_EQ(b->owner, b->bits);
    // Bit 8 is the first one outside byte 0: 8 / 8 = 1 and 8 % 8 = 0, so byte 1 becomes 1. Smaller
    // fields have no such byte.
    if (c.bitCount > 8) {
      b->Set(8);
      EXPECT_EQ(b->bits[1], 1) << "least significant bit first";
      EXPECT_TRUE(b->Test(8));
      EXPECT_FALSE(b->Test(7));
    }
    // The local factory hands back the seed itself, so the single Destroy below frees everything.
    EXPECT_EQ(factory.CreateForPath("/x/y", c.bits, b), b);
    factory.Destroy(b);
  }
  factory.Destroy(nullptr);
}

// Counts its destructions in an int owned by the test, which must outlive the factory.
class CountingFactory : public LocalBitfieldFactory {
 public:
  explicit CountingFactory(int* deleted) : deleted_(deleted) {}
  ~CountingFactory() override { ++*deleted_; }
  int* deleted_;
};

TEST(BitfieldFactoryTest, ReplacingDeletesAllButTheStaticOne) {
  IBitfieldFactory* original = GetBitfieldFactory();
  ASSERT_NE(dynamic_cast<LocalBitfieldFactory*>(original), nullptr);
  int deleted = 0;
  SetBitfieldFactory(new CountingFactory(&deleted));
  // Replacing the first counting factory deletes it; the static one replaced before it adds
  // nothing to the count.
  SetBitfieldFactory(new CountingFactory(&deleted));
  EXPECT_EQ(deleted, 1);
  // Clearing deletes the second counting factory and leaves no current factory at all.
  ClearBitfieldFactory();
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(GetBitfieldFactory(), nullptr);
  SetBitfieldFactory(original);
  SetBitfieldFactory(new CountingFactory(&deleted));
  SetBitfieldFactory(original);  // the static instance survived being replaced
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(GetBitfieldFactory(), original);

  // Passing true keeps the current factory. Passing false installs the shared one and raises the
  // soft limit on open files to 10240, or to the hard limit if that is lower.
  UseSharedLocality(true);
  EXPECT_EQ(GetBitfieldFactory(), original);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  UseSharedLocality(false);
  EXPECT_NE(dynamic_cast<SharedLocalityFactory*>(GetBitfieldFactory()), nullptr);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(before.rlim_max, 10240));
  // Deletes the shared factory and leaves the static one for the tests that follow.
  SetBitfieldFactory(original);
}

// Gives each test its own path, built from the process id and the test name, so that objects of
// parallel or earlier runs do not collide. TearDown unlinks an object that a failed test left
// behind.
class SharedBitfieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "/tmp/qh-shared-bits-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/Data.ARC";
  }
  void TearDown() override {
    if (ObjectExists()) shm_unlink(ObjectName().c_str());
  }
  // The name depends on the byte count as well as the path, so a different size means a different
  // object.
  std::string ObjectName(uint32_t bytes = kBytes) const {
    char name[SharedMemory::kNameSize];
    EXPECT_TRUE(SharedMemory::MakeName(path_.c_str(), static_cast<int>(bytes), name));
    return std::string("/") + name;
  }
  bool ObjectExists() const {
    // Opened without O_CREAT, so that looking for the object cannot create it.
    int fd = shm_open(ObjectName().c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  // The second 32-bit word of the header holds the number of uses.
  static uint32_t Uses(SharedMemory* s) { return static_cast<uint32_t*>(s->Header())[1]; }

  static constexpr uint32_t kBytes = 100;
  std::string path_;
};

// Runs body in a child process and returns its exit status (0 = every check passed).
template <typename Body>
int InChild(Body body) {
  pid_t child = fork();
  // _exit keeps the child from running the parent's exit handlers and the remaining tests.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  // 100 stands for a child that did not exit normally; the bodies here return small numbers of
  // their own.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SharedBitfieldTest, SecondOpenAndOtherProcessShareTheBits) {
  SharedMemory* first = nullptr;
  SharedMemory* second = nullptr;
  ASSERT_EQ(OpenSharedBitfield(path_.c_str(), kBytes, &first), kSharedOpenFresh);
  ASSERT_EQ(OpenSharedBitfield(path_.c_str(), kBytes, &second), kSharedOpenShared);
  // Two opens in one process count as two uses.
  EXPECT_EQ(Uses(first), 2u);
  static_cast<uint8_t*>(first->Data())[3] = 0x5A;
  EXPECT_EQ(static_cast<uint8_t*>(second->Data())[3], 0x5A);

  int rc = InChild([&] {
    SharedMemory* s = nullptr;
    if (OpenSharedBitfield(path_.c_str(), kBytes, &s) != kSharedOpenShared) return 1;
    if (static_cast<uint8_t*>(s->Data())[3] != 0x5A) return 2;
    static_cast<uint8_t*>(s->Data())[99] = 0x81;
    // The child gives back its own use, so the parent still counts 2 afterwards.
    ReleaseSharedBitfield(s);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(static_cast<uint8_t*>(first->Data())[99], 0x81) << "the child's bits are seen at once";
  EXPECT_EQ(Uses(first), 2u);
  ReleaseSharedBitfield(second);
  EXPECT_TRUE(ObjectExists());
  ReleaseSharedBitfield(first);
  EXPECT_FALSE(ObjectExists()) << "the last release removes the object";
}

TEST_F(SharedBitfieldTest, ProcessThatDiedOpenLeavesAFreshObjectToTheNext) {
  int rc = InChild([&] {
    SharedMemory* s = nullptr;
    if (OpenSharedBitfield(path_.c_str(), kBytes, &s) != kSharedOpenFresh) return 1;
    static_cast<uint8_t*>(s->Data())[0] = 0xFF;
    return 0;  // ends without releasing
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(ObjectExists());

  // Through the factory: a fresh object takes the seed's bits over whatever the dead process left.
  SharedLocalityFactory factory;
  Bitfield* seed = factory.Create(kBytes * 8);
  // Bit 9 lies in byte 1. Byte 0 must therefore read 0 afterwards, which shows that the dead
  // child's 0xFF was overwritten.
  seed->Set(9);
  Bitfield* b = factory.CreateForPath(path_.c_str(), kBytes * 8, seed);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->byteCount, kBytes);
  EXPECT_EQ(b->bits[0], 0);
  EXPECT_TRUE(b->Test(9));
  EXPECT_EQ(Uses(static_cast<SharedMemory*>(b->owner)), 1u) << "the dead process's use was dropped";
  factory.Destroy(b);
  EXPECT_FALSE(ObjectExists());
}

TEST_F(SharedBitfieldTest, StaleObjectIsReplaced) {
  SharedMemory* s = nullptr;
  ASSERT_EQ(OpenSharedBitfield(path_.c_str(), kBytes, &s), kSharedOpenFresh);
  static_cast<uint8_t*>(s->Data())[5] = 7;
  s->LockWord()->store(0x80000001u);
  // Closed rather than released, so that the next open meets the object with this lock word.
  SharedMemory::Close(s);

  ASSERT_EQ(OpenSharedBitfield(path_.c_str(), kBytes, &s), kSharedOpenFresh);
  EXPECT_EQ(s->LockWord()->load(), 0u);
  EXPECT_EQ(static_cast<uint8_t*>(s->Data())[5], 0) << "a new object, not the stale one";
  ReleaseSharedBitfield(s);
}

TEST_F(SharedBitfieldTest, LastUserReleasingRemovesTheObjectWhileEarlierUsersLive) {
  // The pipes fix the order: the child opens second and reports, the parent releases first, and
  // only then does the child release as the last user.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  SharedMemory* s = nullptr;
  ASSERT_EQ(OpenSharedBitfield(path_.c_str(), kBytes, &s), kSharedOpenFresh);
  pid_t child = fork();
  if (child == 0) {
    SharedMemory* mine = nullptr;
    char c = OpenSharedBitfield(path_.c_str(), kBytes, &mine) == kSharedOpenShared ? 'y' : 'n';
    if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(3);
    ReleaseSharedBitfield(mine);
    // Exit status 4 means the object outlived its last user, 3 that a pipe failed.
    _exit(ObjectExists() ? 4 : 0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ReleaseSharedBitfield(s);  // this process stays alive but no longer uses the object
  ASSERT_EQ(write(toChild[1], &c, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(ObjectExists());
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);

  // The next opener starts fresh and seeds the bits from disk.
  ASSERT_EQ(OpenSharedBitfield(path_.c_str(), kBytes, &s), kSharedOpenFresh);
  ReleaseSharedBitfield(s);
}

TEST_F(SharedBitfieldTest, NoAbsolutePathGivesNoBitfieldAndDestroysTheSeed) {
  SharedLocalityFactory factory;
  int released = 0;
  auto* seed = new Bitfield;
  seed->owner = &released;
  // Counts releases instead of freeing memory, so the test can see that the seed was destroyed
  // exactly once.
  seed->release = [](void* owner) { ++*static_cast<int*>(owner); };
  EXPECT_EQ(factory.CreateForPath(nullptr, 8, seed), nullptr);
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace Storage
}  // namespace Corvanta
