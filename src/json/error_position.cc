/*
 * Finds the byte offset of the first fault in a JSON text and turns an offset into a line and
 * column. The scanner builds no values: it moves one position forward through the grammar, and the
 * first failing step records its offset and ends the scan through a chain of false returns.
 * Separate functions find the first malformed UTF-8 sequence and format the position text.
 */
#include "json/error_position.h"

#include <vector>

#include "base/text.h"
#include "json/space.h"

namespace norvale::json::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A scan of the grammar that stops at the first fault.
class Scanner {
 public:
  Scanner(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<size_t> Run() {
    SkipSpace();
    // Blank text gives no offset, just as valid text does, so nullopt alone does not prove that a
    // value was present.
    if (at_ == s_.size()) return std::nullopt;
    if (!Document()) return fault_;
    SkipSpace();
    // One complete value has been read, so anything left is the fault: 1 2 gives offset 2.
    if (at_ != s_.size()) return at_;
    return std::nullopt;
  }

 private:
  // One value and the containers it opens, without recursion: `open`
  // holds the kind of each container not yet closed.
  bool Document() {
    std::vector<char> open;
    for (;;) {
      SkipSpace();
      if (!Scalar(open)) return false;
      // After a value: close containers, or go on to the next member.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (at_ == s_.size()) return Fault(at_);
        const char closer = open.back() == '{' ? '}' : ']';
        if (s_[at_] == closer) {
          ++at_;
          open.pop_back();
          continue;
        }
        if (s_[at_] != ',') return Fault(at_);
        ++at_;
        // After a comma another member is required. In [1,] the next value is missing and the
        // fault is the bracket at offset 3.
        if (open.back() == '{' && !Key()) return false;
        break;
      }
    }
  }

  // A value; an opening bracket is pushed onto `open` together with its
  // first member's key, and an empty container is closed at once.
  bool Scalar(std::vector<char>& open) {
    if (at_ == s_.size()) return Fault(at_);
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      // With a limit of 2, [[[1]]] faults at offset 2, the third bracket. An empty container is
      // held to the limit too, although it is never pushed.
      if (open.size() >= max_depth_) return Fault(at_);
      ++at_;
      SkipSpace();
      const char closer = c == '{' ? '}' : ']';
      if (at_ < s_.size() && s_[at_] == closer) {
        ++at_;
        return true;
      }
      open.push_back(c);
      // Brackets that directly follow one another recurse here; the depth check above bounds the
      // recursion.
      if (c == '{') return Key() && Scalar(open);
      SkipSpace();
      return Scalar(open);
    }
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      // A partial word such as tru is reported at its first letter.
      if (s_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return Fault(at_);
  }

  // A member's key and its colon, leaving the scan at the value.
  bool Key() {
    SkipSpace();
    if (at_ == s_.size() || s_[at_] != '"') return Fault(at_);
    if (!String()) return false;
    SkipSpace();
    if (at_ == s_.size() || s_[at_] != ':') return Fault(at_);
    ++at_;
    SkipSpace();
    return true;
  }

  bool String() {
    // Keeps the offset of the opening quote, which is reported when the text ends inside the
    // string.
    const size_t start = at_++;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fault(at_);
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      // Steps over a whole UTF-8 sequence, so a bad one is reported at its first byte.
      const size_t len = Utf8SequenceLength(s_.substr(at_));
      if (len == 0) return Fault(at_);
      at_ += len;
    }
    return Fault(start);  // never closed
  }

  // An escape, with a surrogate pair in two \u escapes.
  bool Escape() {
    const size_t start = at_++;
    if (at_ == s_.size()) return Fault(start);
    const char c = s_[at_];
    if (c != 'u') {
      if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) return Fault(start);
      ++at_;
      return true;
    }
    std::optional<unsigned> unit = Hex4(at_ + 1);
    if (!unit) return Fault(start);
    // Skips the u and its four digits.
    at_ += 5;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return Fault(start);
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    std::optional<unsigned> low = s_.substr(at_, 2) == "\\u" ? Hex4(at_ + 2) : std::nullopt;
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return Fault(start);
    at_ += 6;
    return true;
  }

  std::optional<unsigned> Hex4(size_t from) const {
    if (from + 4 > s_.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t i = from; i < from + 4; ++i) {
      const char c = s_[i];
      if (!IsHex(c)) return std::nullopt;
      // Setting bit 0x20 lowers the letter, so F becomes f and counts as 15.
      value = value * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  }

  bool Number() {
    if (s_[at_] == '-') ++at_;
    if (at_ == s_.size() || !IsDigit(s_[at_])) return Fault(at_);
    // A leading zero stands alone: in 01 the scan stops after the 0, and the last check reports
    // the 1 at offset 1.
    if (s_[at_] == '0') {
      ++at_;
    } else {
      Digits();
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (at_ == s_.size() || !IsDigit(s_[at_])) return Fault(at_);
      Digits();
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (at_ == s_.size() || !IsDigit(s_[at_])) return Fault(at_);
      Digits();
    }
    // A number runs into the next token only through a separator.
    if (at_ < s_.size() && (IsDigit(s_[at_]) || s_[at_] == '.')) return Fault(at_);
    return true;
  }

  void Digits() {
    while (at_ < s_.size() && IsDigit(s_[at_])) ++at_;
  }

  void SkipSpace() {
    while (at_ < s_.size() && IsSpace(s_[at_])) ++at_;
  }

  bool Fault(size_t at) {
    // Callers return the false at once, so the first recorded offset is not overwritten.
    fault_ = at;
    return false;
  }

  std::string_view s_;
  size_t max_depth_;
  size_t at_ = 0;
  size_t fault_ = 0;
};

}  // namespace

std::optional<size_t> SyntaxErrorOffset(std::string_view text, size_t max_depth) {
  return Scanner(text, max_depth).Run();
}

std::optional<size_t> InvalidUtf8Offset(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t len = Utf8SequenceLength(text.substr(at));
    if (len == 0) return at;
    at += len;
  }
  return std::nullopt;
}

std::string PositionText(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  // Stops at the end of the text if the offset lies beyond it.
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace norvale::json::detail
