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

namespace norvale {
namespace {

TEST(Utf8SequenceLengthTest, ValidSequencesOnly) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0},          // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xE2\x82", 0},
      {"\x80", 0},  // cut off, stray
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8SequenceLength(c.text), c.want) << c.text.size();
}

TEST(PercentDecodeTest, DecodesEscapesAndKeepsMalformedOnes) {
  EXPECT_EQ(PercentDecode("a%3Db%2cc"), "a=b,c");
  EXPECT_EQ(PercentDecode("k%0d%0a"), "k\r\n");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace norvale
