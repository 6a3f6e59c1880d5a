#include "base/mime.h"

#include <cstdint>

namespace norvale {
namespace {

// Sniffing looks at no more than this many leading bytes.
constexpr size_t kSniffLen = 512;

constexpr std::string_view kTextPlainUTF8 = "text/plain; charset=utf-8";

// White space as the sniffing rules define it.
bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that never occur in text.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

unsigned char At(std::string_view data, size_t i) { return static_cast<unsigned char>(data[i]); }

// `data` starts with `pattern` once each byte is masked. An empty mask means
// all bits count. Patterns are string literals, so embedded zero bytes need
// the explicit length that std::string_view literals carry.
bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask = {}) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char m = mask.empty() ? 0xFF : At(mask, i);
    if ((At(data, i) & m) != At(pattern, i)) return false;
  }
  return true;
}

// An HTML signature: the tag, compared without regard to ASCII letter case,
// then a byte that ends a tag name (a blank or '>').
bool MatchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = At(data, i);
    const auto t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  const unsigned char end = At(data, tag.size());
  return end == ' ' || end == '>';
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint64_t box_size = (uint64_t{At(data, 0)} << 24) | (uint64_t{At(data, 1)} << 16) |
                            (uint64_t{At(data, 2)} << 8) | uint64_t{At(data, 3)};
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint64_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: an exact prefix
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Checked in order after the markup signatures; the first match wins.
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte order marks. Each needs two more bytes after the mark.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kTextPlainUTF8},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video, except MP4 and WebM, which follow below.
    {".snd"sv, {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

constexpr Signature kLateSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts. An embedded OpenType font has "LP" after a 34-byte header.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives. RAR uses the marks of RAR's own documentation (1.5 to 4.x, and 5).
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {".md", "text/markdown"}, {".markdown", "text/markdown"}, {".pdf", "application/pdf"},
    {".xml", "text/xml"},     {".csv", "text/csv"},           {".htm", "text/html"},
    {".html", "text/html"},   {".json", "application/json"},
};

// From the last '.' to the end, or empty when a path separator follows it.
std::string_view ExtensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

bool EqualsLowered(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = At(text, i);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

}  // namespace

std::string DetectMIMEType(std::string_view path, std::string_view data) {
  const std::string_view ext = ExtensionOf(path);
  for (const Extension& e : kExtensions) {
    if (EqualsLowered(ext, e.ext)) return std::string(e.type);
  }
  return SniffContentType(data);
}

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  // Markup may follow leading white space.
  size_t first = 0;
  while (first < data.size() && IsWhitespace(At(data, first))) ++first;
  const std::string_view markup = data.substr(first);
  for (std::string_view tag : kHTMLTags) {
    if (MatchHTML(markup, tag)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(markup, "<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& s : kSignatures) {
    if (MatchMasked(data, s.pattern, s.mask)) return std::string(s.type);
  }
  if (MatchMP4(data)) return "video/mp4";
  for (const Signature& s : kLateSignatures) {
    if (MatchMasked(data, s.pattern, s.mask)) return std::string(s.type);
  }

  for (size_t i = first; i < data.size(); ++i) {
    if (IsBinaryByte(At(data, i))) return "application/octet-stream";
  }
  return std::string(kTextPlainUTF8);
}

}  // namespace norvale
