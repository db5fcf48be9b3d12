/*
 * Checks the parser on short made-up texts with exact results, then the named queries on the
 * machine that runs the test, where the expected values come from sysconf or hold on any machine.
 */
#include "platform/sysinfo/MachineInfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::sysinfo {
namespace {

TEST(CpuDescriptionTest, ParsesTheFirstProcessorAndCountsPackages) {
  // The second block differs in vendor and flags to show that the first one wins, while its
  // physical id 1 raises both counts to 2.
  const char* text =
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
      "model name\t: Test CPU @ 2.00GHz\nstepping\t: 4\ncpu MHz\t\t: 1995.312\nphysical id\t: 0\ncore id\t: 0\n"
      "flags\t\t: fpu mmx sse sse2 pni sse4_1 avx\n\n"
      "processor\t: 1\nvendor_id\t: OtherVendor\ncpu family\t: 6\nphysical id\t: 1\ncore id\t: 0\nflags\t\t: fpu\n\n";
  CpuDescription d = ParseCpuInfo(text);
  EXPECT_EQ(d.vendor, "GenuineIntel");
  EXPECT_EQ(d.brand, "Test CPU @ 2.00GHz");
  EXPECT_EQ(d.family, 6u);
  EXPECT_EQ(d.extendedFamily, 0u);
  EXPECT_EQ(d.model, 5u);
  EXPECT_EQ(d.extendedModel, 5u);
  EXPECT_EQ(d.stepping, 4u);
  EXPECT_EQ(d.signature, 0x50654u);
  EXPECT_TRUE(d.mmx && d.sse && d.sse2 && d.sse3 && d.sse4);
  EXPECT_EQ(d.packages, 2u);
  EXPECT_EQ(d.physicalCores, 2u);
  // 1995.312 MHz times 1e6.
  EXPECT_EQ(d.frequencyHz, 1995312000u);
}

TEST(CpuDescriptionTest, ExtendedFamilyAboveFifteen) {
  // There is no blank line at the end: fields count as they are read, not when a block closes.
  CpuDescription d = ParseCpuInfo("vendor_id : AuthenticAMD\ncpu family : 25\nmodel : 1\nstepping : 1\n");
  EXPECT_EQ(d.family, 15u);
  EXPECT_EQ(d.extendedFamily, 10u);
  // Extended family 10 from bit 20, family 15 from bit 8, model 1 from bit 4, stepping 1.
  EXPECT_EQ(d.signature, 0xA00F11u);
  EXPECT_EQ(d.packages, 0u);
}

TEST(CpuDescriptionTest, NamedQueries) {
  EXPECT_EQ(QueryNumber("hw.ncpu"), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(QueryNumber("hw.memsize").value_or(0), 0);
  // Equality with a number also requires that the optional holds one.
  EXPECT_EQ(QueryNumber("hw.optional.altivec"), 0);
  EXPECT_FALSE(QueryNumber("hw.nonsense").has_value());
  EXPECT_FALSE(QueryText("hw.nonsense").has_value());
}

}  // namespace
}  // namespace platform::sysinfo
