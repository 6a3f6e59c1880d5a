#include "base/text.h"

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(TextTest, EqualFoldIgnoresOnlyASCIILetterCase) {
  EXPECT_TRUE(EqualFold("Entries", "eNTRIES"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("entries", "entrie"));
  // '@' and '`' sit next to the letters; bytes above ASCII stay as they are.
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
}

TEST(TextTest, TrimSpaceRemovesCLocaleWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n\r\f\va b\v"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");
}

}  // namespace
}  // namespace norvale
