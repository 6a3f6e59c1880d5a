/*
 * Checks SHA-256 and Base64 against fixed vectors and against generated data. Digests are computed
 * both in one call and through an incremental Sha256, and encodings are decoded back to their
 * input. Rejected Base64 is judged by its exact message, so the reported byte offsets are pinned
 * too.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace norvale {
namespace {

using namespace std::string_view_literals;

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Sha256Hex(c.in), c.want);
    Sha256 h;
    h.Update(c.in);
    EXPECT_EQ(h.HexDigest(), c.want);
  }
}

TEST(Sha256Test, IncrementalMatchesOneShot) {
  // A million 'a's, fed in uneven pieces.
  const std::string data(1000000, 'a');
  Sha256 h;
  size_t at = 0;
  // Piece sizes run 1, 8, 57, 400, 2801, 19608, 6215 and stay within 1 to 65521, so pieces end at
  // varied points of SHA-256's 64-byte blocks.
  for (size_t piece = 1; at < data.size(); piece = piece * 7 % 65521 + 1) {
    const size_t n = std::min(piece, data.size() - at);
    h.Update(std::string_view(data).substr(at, n));
    at += n;
  }
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(h.HexDigest(), want);
  EXPECT_EQ(Sha256Hex(data), want);
}

TEST(Base64Test, EncodesWithPadding) {
  struct Case {
    std::string_view in, want;
  };
  // The sv suffix keeps the three NUL bytes, which a plain literal would lose. The bytes fb ff bf
  // split into 62, 63, 62, 63, reaching both '+' and '/'.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\0\0\0"sv, "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\xff\xff", "//8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64Encode(c.in), c.want);
    std::string out = "prefix:";
    AppendBase64(out, c.in);
    EXPECT_EQ(out, "prefix:" + std::string(c.want));
    Result<std::string> back = Base64Decode(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string data;
  // 37 is odd, so each run of 256 bytes holds every value once; 256 % 3 is 1, so over three runs
  // each value meets all three places in a group.
  for (int i = 0; i < 256 * 3 + 2; ++i) data += static_cast<char>(i * 37 + 11);
  for (size_t n = 0; n <= data.size(); n += 1 + n / 8) {
    SCOPED_TRACE(n);
    const std::string_view in = std::string_view(data).substr(0, n);
    const std::string encoded = Base64Encode(in);
    EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
    Result<std::string> back = Base64Decode(encoded);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, in);
  }
}

TEST(Base64Test, RejectsInvalidInput) {
  struct Case {
    std::string_view in, want;
  };
  // A quantum cut off by the end of the text is reported at its start ("Zg" gives 0), a missing
  // second '=' at its own place ("Zg=" gives 3), and text after a padded quantum where it begins
  // ("Zg==Zg==" gives 4).
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zm9-", "illegal base64 data at input byte 3"},
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9=Zg==", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm=v", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = Base64Decode(c.in);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace norvale
