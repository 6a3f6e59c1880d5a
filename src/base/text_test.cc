#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

TEST(TextTest, ClosestFindsALikelyMisspellingOnly) {
  const std::vector<std::string> nodes = {"ask_ai", "judge", "summarize", "temperature"};
  struct Case {
    std::string_view word;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ask_al", "ask_ai"},             // one substitution
      {"jugde", "judge"},               // two neighbours swapped
      {"sumarize", "summarize"},        // one deletion
      {"temprature", "temperature"},    // one deletion in a long word
      {"judge", std::nullopt},          // the word itself is no suggestion
      {"plan", std::nullopt},           // nothing near
      {"ab", std::nullopt},             // too short to guess at
      {"summarise_all", std::nullopt},  // too far
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Closest(c.word, nodes), c.want) << c.word;
  }
  EXPECT_EQ(Closest("x", {}), std::nullopt);
}

}  // namespace
}  // namespace norvale
