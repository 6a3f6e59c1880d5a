#include "base/quote.h"

#include <gtest/gtest.h>

#include <string_view>

namespace norvale {
namespace {

using namespace std::string_view_literals;

TEST(QuoteTest, EscapesLikeMessages) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"a\0b"sv, R"("a\x00b")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      // Invalid UTF-8: a stray continuation byte, a lone lead byte, a
      // truncated sequence, an overlong form, an encoded surrogate and a
      // value above U+10FFFF each come out byte by byte.
      {"\x80", R"("\x80")"},
      {"\xff", R"("\xff")"},
      {"a\xe6\x97z", R"("a\xe6\x97z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Non-printable code points: C1 control, no-break space, soft hyphen,
      // zero-width space, line and paragraph separators, bidi controls,
      // ideographic space, byte order mark, private use, noncharacters.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202e\u2066", R"("\u202e\u2066")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeffx", R"("\ufeffx")"},
      {"\ue000", R"("\ue000")"},
      {"\ufdd0\uffff", R"("\ufdd0\uffff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010fffd", R"("\U0010fffd")"},
      {"\u2065\ufff0", R"("\u2065\ufff0")"},
      {"\U0001d173", R"("\U0001d173")"},
      // Printable non-ASCII text stays as it is, U+FFFD included.
      {"café", R"("café")"},
      {"日本語", R"("日本語")"},
      {"😀 ok", R"("😀 ok")"},
      {"\ufffd", R"("�")"},
      {"Ωмир", R"("Ωмир")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace norvale
