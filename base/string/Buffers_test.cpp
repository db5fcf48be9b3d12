/*
 * Checks the text and byte buffers where their storage changes hands: from the inline area to the
 * heap and back, and between shared, borrowed and moved texts. The sizes sit on or around the
 * limits, so an off-by-one in counting the terminator shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/string/SharedText.h"
#include "base/string/SmallBuffer.h"
#include "base/string/StackBuffer.h"

namespace Corvanta {
namespace {

// With its terminator, a text of 299 characters fills 300 bytes and stays inline; one more
// character needs 301 and goes to the heap. A null source reads as empty.
TEST(SmallBuffer, InlineUpToTheAreaThenHeap) {
  std::string fits(299, 'x'), spills(300, 'y');
  String::SmallBuffer a(fits.c_str()), b(spills.c_str()), c(nullptr);
  EXPECT_TRUE(a.IsInline());
  EXPECT_EQ(a.Size(), 300u);
  EXPECT_EQ(std::string(a.Text()), fits);
  EXPECT_FALSE(b.IsInline());
  EXPECT_EQ(b.Size(), 301u);
  EXPECT_EQ(std::string(b.Text()), spills);
  EXPECT_STREQ(c.Text(), "");
}

TEST(WideSmallBuffer, ConvertsLongTextIntoItsHeapBlock) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xe2\x82\xac";  // 600 bytes, 200 units
  String::WideSmallBuffer w(text.c_str());
  EXPECT_EQ(w.Result(), 0);
  // Capacity follows the 600 source bytes plus a terminator, not the 200 units they convert to.
  EXPECT_EQ(w.Capacity(), 601u);
  EXPECT_EQ(w.Text()[199], char16_t(0x20ac));
  EXPECT_EQ(w.Text()[200], 0);
  String::WideSmallBuffer s("ab");
  EXPECT_EQ(s.Capacity(), 300u);
  EXPECT_EQ(s.Text()[1], u'b');
}

TEST(StackBuffer, KeepsContentAcrossTheInlineBoundary) {
  Util::StackBuffer buffer(16);
  EXPECT_TRUE(buffer.IsInline());
  std::memcpy(buffer.Data(), "0123456789abcdef", 16);
  ASSERT_TRUE(buffer.Resize(4096));
  EXPECT_FALSE(buffer.IsInline());
  EXPECT_EQ(std::memcmp(buffer.Data(), "0123456789abcdef", 16), 0);
  buffer.Data()[4095] = 'z';
  // Shrinking moves the content back inline, so the first 8 bytes must survive a second move.
  ASSERT_TRUE(buffer.Resize(8));
  EXPECT_TRUE(buffer.IsInline());
  EXPECT_EQ(std::memcmp(buffer.Data(), "01234567", 8), 0);
  ASSERT_TRUE(buffer.Resize(8));
  EXPECT_EQ(buffer.Size(), 8u);
}

TEST(SharedText, CopiesShareOneBlockFreedByTheLast) {
  String::SharedText empty;
  EXPECT_STREQ(empty.Text(), "");
  String::SharedText a = String::SharedText::CopyOf("key");
  EXPECT_EQ(a.UseCount(), 1);
  {
    String::SharedText b = a;
    String::SharedText c;
    c = b;
    EXPECT_EQ(a.UseCount(), 3);
    EXPECT_EQ(c.Text(), a.Text());
    c = c;  // self-assignment keeps the share
    EXPECT_EQ(a.UseCount(), 3);
  }
  // The inner scope's end released the shares of b and c.
  EXPECT_EQ(a.UseCount(), 1);
  const char* borrowed = "borrowed";
  String::SharedText d = String::SharedText::Borrow(borrowed);
  // Comparing addresses, not characters, shows that borrowing makes no copy.
  EXPECT_EQ(d.Text(), borrowed);
  EXPECT_FALSE(d.Owns());
  d = a;
  EXPECT_EQ(a.UseCount(), 2);
  String::SharedText made = String::SharedText::Allocate(5);
  // This writes six bytes, so the test relies on Allocate(5) leaving room for the terminator.
  std::strcpy(made.MutableText(), "hello");
  EXPECT_STREQ(made.Text(), "hello");
  String::SharedText moved = std::move(made);
  EXPECT_STREQ(made.Text(), "");
  // Moving hands the share over, so the count stays 1.
  EXPECT_EQ(moved.UseCount(), 1);
}

}  // namespace
}  // namespace Corvanta
