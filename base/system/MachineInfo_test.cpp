/*
 * Compares the machine queries with the system the test runs on and with one another, so no
 * processor or memory size is written down here.
 */
#include "base/system/MachineInfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace Corvanta::System {
namespace {

TEST(MachineInfoTest, CountsAndTheCpuRecord) {
  EXPECT_EQ(GetLogicalProcessorCount(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(GetPackageCount(), 1u);
  CpuInfo info;
  ASSERT_TRUE(GetCpuInfo(&info));
  EXPECT_EQ(info.kind & 0xffffffffu, 1u);
  EXPECT_EQ(info.kind >> 32, GetCpuFeatures());
  EXPECT_EQ(info.cores >> 32, GetLogicalProcessorCount());
  EXPECT_GE(info.cores & 0xffffffffu, 1u);
  EXPECT_LE(info.cores & 0xffffffffu, info.cores >> 32);
  EXPECT_GT(GetMemorySize(), 0u);
#if defined(__x86_64__)
  EXPECT_TRUE(GetCpuFeatures() & kCpuSse2) << "every x86-64 processor has SSE2";
#endif
}

TEST(MachineInfoTest, TextsAreBoundedAndTheVendorCopyIsNotTerminated) {
  char brand[8];
  GetCpuBrand(brand, sizeof brand);
  EXPECT_LT(std::strlen(brand), sizeof brand);
  char vendor[6];
  std::memset(vendor, 'x', sizeof vendor);
  // With size 5 the copy fills vendor[0] to vendor[4]. The 'x' left in vendor[5] shows both that
  // the bound holds and that no terminator was added.
  GetMachineVendor(vendor, 5);
  EXPECT_EQ(std::string(vendor, 6), "Applex");
}

}  // namespace
}  // namespace Corvanta::System
