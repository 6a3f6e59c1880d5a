/*
 * Checks the media type chosen for fixed byte strings and paths by comparing the returned string
 * with the exact expected one, charset included. Three sniffing tests keep their rows in local
 * arrays and hand them to one shared loop, while a fourth builds longer strings in place to probe
 * the size limit. The last test enters through the path lookup, so its rows show when the
 * extension decides and when the bytes do. The tests share no state and can run in any order.
 */
#include "base/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace norvale {
namespace {

using namespace std::string_view_literals;

// The views own nothing, so whatever backs them must outlive the loop over the rows. Literals do,
// and a string built at run time has to be declared before its table.
struct Case {
  std::string_view name;
  // A plain literal converts by its length up to the first zero byte, so a row that depends on a
  // zero byte takes the sv suffix. Without it "abc\0def" would arrive as the three bytes abc and
  // sniff as text.
  std::string_view data;
  std::string_view want;
};

// Walks the half-open range from begin to end. EXPECT_EQ is not fatal, so one failing row does not
// keep the later ones from running.
void ExpectSniffs(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // Puts the row name into failure messages; the trace ends with the loop body, so names do not
    // pile up.
    SCOPED_TRACE(c->name);
    EXPECT_EQ(SniffContentType(c->data), c->want);
  }
}

// Rows without a byte order mark reach the final scan for binary bytes, where 0x1B passes because
// the binary ranges leave it out, while 0x0B and 0x1F do not. A mark matches before that scan, so
// the UTF-8 mark followed by 0x01 and 0x02 still gives text.
TEST(SniffContentTypeTest, TextAndBinary) {
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain", "hello, world\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "naïve café 日本", "text/plain; charset=utf-8"},
      {"escape and form feed are text", "\x1b[0m\x0c\x0d\x0a\x09", "text/plain; charset=utf-8"},
      {"nul byte", "abc\0def"sv, "application/octet-stream"},
      {"vertical tab", "a\x0b", "application/octet-stream"},
      {"control 0x1f", "a\x1f", "application/octet-stream"},
      {"random bytes", "\x01\x02\x03\x04", "application/octet-stream"},
      {"utf-16be bom", "\xfe\xff\x00h"sv, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfeh\x00"sv, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"utf-8 bom before binary", "\xef\xbb\xbf\x01\x02"sv, "text/plain; charset=utf-8"},
  };
  ExpectSniffs(std::begin(cases), std::end(cases));
}

// Tag letters are compared with bit 0x20 cleared, so 'h' (0x68) becomes 'H' (0x48). <abbr> matches
// <A but fails on the 'b' after it. The XML prefix is compared exactly, so there letter case
// counts and no closing byte is needed.
TEST(SniffContentTypeTest, Markup) {
  const Case cases[] = {
      {"doctype", "<!DOCTYPE HTML><p>x", "text/html; charset=utf-8"},
      {"doctype lower case", "<!doctype html>", "text/html; charset=utf-8"},
      {"html tag", "<html><body>", "text/html; charset=utf-8"},
      {"mixed case", "<HtMl lang=en>", "text/html; charset=utf-8"},
      {"leading white space", " \t\r\n\x0c<head>", "text/html; charset=utf-8"},
      {"script", "<script>x</script>", "text/html; charset=utf-8"},
      {"iframe", "<iframe src=x>", "text/html; charset=utf-8"},
      {"h1", "<h1>Title</h1>", "text/html; charset=utf-8"},
      {"div", "<div>", "text/html; charset=utf-8"},
      {"font", "<font>", "text/html; charset=utf-8"},
      {"table", "<table>", "text/html; charset=utf-8"},
      {"anchor", "<a href=x>", "text/html; charset=utf-8"},
      {"style", "<style>", "text/html; charset=utf-8"},
      {"title", "<title>", "text/html; charset=utf-8"},
      {"bold", "<b>", "text/html; charset=utf-8"},
      {"body", "<body>", "text/html; charset=utf-8"},
      {"br", "<br>", "text/html; charset=utf-8"},
      {"paragraph", "<p>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      // The tag must be followed by a blank or '>'.
      {"tag without terminator", "<html", "text/plain; charset=utf-8"},
      {"longer tag name", "<abbr>", "text/plain; charset=utf-8"},
      {"bold prefix of other tag", "<bdi>", "text/plain; charset=utf-8"},
      {"tag then newline", "<p\n>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n  <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
  };
  ExpectSniffs(std::begin(cases), std::end(cases));
}

// Signatures are matched against the untrimmed data, so a space before %PDF- defeats the match,
// unlike with markup. In the MP4 row with compatible brands the box size is 0x18, or 24: offset 8
// holds isom, 12 is skipped, 16 holds isom and 20 holds mp41, which matches.
TEST(SniffContentTypeTest, Signatures) {
  // An embedded OpenType font has "LP" at offset 34.
  const std::string eot = std::string(34, '\0') + std::string("LP\x02\x00", 4);
  // A hex escape takes in every hex digit that follows, so "\x18" and "ftyp" must stay separate
  // literals or the 'f' would join the number.
  const Case cases[] = {
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf needs the signature at the start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"gif87a", "GIF87a\x01\x00", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"sv, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"bmp", "BM\x36\x00"sv, "image/bmp"},
      {"icon", "\0\0\x01\0\x01\0"sv, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"sv, "image/x-icon"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "sv, "image/webp"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "sv, "audio/wave"},
      {"avi",
       "RIFF\x24\0\0\0"
       "AVI LIST"sv,
       "video/avi"},
      {"riff of another kind", "RIFF\x24\0\0\0XXXX"sv, "application/octet-stream"},
      {"aiff",
       "FORM\0\0\0\x10"
       "AIFFCOMM"sv,
       "audio/aiff"},
      {"basic audio", ".snd\0\0\0\x18"sv, "audio/basic"},
      {"mp3 with id3", "ID3\x04\0\0"sv, "audio/mpeg"},
      {"ogg", "OggS\0\x02"sv, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"sv, "audio/midi"},
      {"midi with wrong header length", "MThd\0\0\0\x07"sv, "application/octet-stream"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"sv,
       "video/mp4"},
      {"mp4 brand among compatible ones",
       "\0\0\0\x18"
       "ftypisom\0\0\0\0isommp41"sv,
       "video/mp4"},
      {"mp4 version field is not a brand",
       "\0\0\0\x10"
       "ftypisom"
       "mp4x"sv,
       "application/octet-stream"},
      {"mp4 box longer than data",
       "\0\0\0\x20"
       "ftypmp42\0\0\0\0"sv,
       "application/octet-stream"},
      {"webm", "\x1a\x45\xdf\xa3\x9f"sv, "video/webm"},
      {"otf", "OTTO\0\x0a"sv, "font/otf"},
      {"ttf", "\0\x01\0\0\0\x0a"sv, "font/ttf"},
      {"collection", "ttcf\0\x01"sv, "font/collection"},
      {"woff", "wOFF\0\x01"sv, "font/woff"},
      {"woff2", "wOF2\0\x01"sv, "font/woff2"},
      {"embedded opentype", eot, "application/vnd.ms-fontobject"},
      {"gzip", "\x1f\x8b\x08\0"sv, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"sv, "application/zip"},
      {"rar 4", "Rar!\x1a\x07\0\xcf"sv, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1a\x07\x01\0"sv, "application/x-rar-compressed"},
      {"wasm", "\0asm\x01\0\0\0"sv, "application/wasm"},
  };
  // The near misses among the RIFF, MIDI and MP4 rows end as binary, not text, because their
  // length fields contain zero bytes.
  ExpectSniffs(std::begin(cases), std::end(cases));
}

TEST(SniffContentTypeTest, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The zero byte sits at index 512, just past the cut, so it is not seen.
  EXPECT_EQ(SniffContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // Index 511 is the last byte inside the limit.
  text[511] = '\0';
  EXPECT_EQ(SniffContentType(text), "application/octet-stream");
  // An MP4 box that ends past the sniffed bytes does not count.
  std::string mp4(
      "\0\0\x02\x04"
      "ftypmp42"sv);
  // The size field 0x0204 is 516, so the box fits the whole string and is a multiple of 4. Only
  // the cut to 512 bytes makes it too long.
  mp4.resize(516, '\0');
  EXPECT_EQ(SniffContentType(mp4), "application/octet-stream");
}

// A known extension wins without a look at the data, as "not a pdf" under report.pdf shows. Only
// the last dot counts, so page.html.bak yields .bak, which is not in the table, and its content is
// sniffed.
TEST(DetectMIMETypeTest, ExtensionTableThenContent) {
  struct PathCase {
    std::string_view path;
    std::string_view data;
    std::string_view want;
  };
  const PathCase cases[] = {
      {"notes.md", "", "text/markdown"},
      {"notes.markdown", "", "text/markdown"},
      {"report.pdf", "not a pdf", "application/pdf"},
      {"report.PDF", "", "application/pdf"},
      {"feed.xml", "", "text/xml"},
      {"table.csv", "a,b\n", "text/csv"},
      {"page.htm", "", "text/html"},
      {"page.HTML", "", "text/html"},
      {"data.json", "{}", "application/json"},
      {"dir/sub/data.Json", "", "application/json"},
      // Everything else is sniffed.
      {"image.png", "\x89PNG\r\n\x1a\n", "image/png"},
      {"photo.jpg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"readme.txt", "hello", "text/plain; charset=utf-8"},
      {"noext", "%PDF-1.4", "application/pdf"},
      {"blob.bin", "\x01\x02", "application/octet-stream"},
      {"page.html.bak", "<html>", "text/html; charset=utf-8"},
      // A dot in a folder name is no extension of the file.
      {"a.pdf/file", "hello", "text/plain; charset=utf-8"},
      {"a.md\\file", "hello", "text/plain; charset=utf-8"},
      {"trailing.", "hello", "text/plain; charset=utf-8"},
      {".md", "", "text/markdown"},
  };
  for (const PathCase& c : cases) {
    // The path doubles as the row's label, so paths should stay distinct.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DetectMIMEType(c.path, c.data), c.want);
  }
}

}  // namespace
}  // namespace norvale
