// Small text helpers for ASCII text, the same in every locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale {

// Whether `a` and `b` are equal when ASCII letter case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// The C locale's white space: blank, \t, \n, \r, \f and \v.
bool IsSpace(char c);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The candidate nearest to `word` by edit distance (insertions, deletions,
// substitutions and swaps of two neighbours, each counting 1), when it is
// near enough to be a likely misspelling: at most a third of the longer
// word's length, and at least 1 and at most 3 edits away. Of equally near
// candidates the first wins.
std::optional<std::string> Closest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// The length of the valid UTF-8 sequence that starts `s`, or 0 when none
// does: an empty text, a stray or cut-off byte, an overlong form, a
// surrogate or a code point past U+10FFFF.
size_t Utf8SequenceLength(std::string_view s);

// `s` with its "%XX" escapes decoded; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s);

}  // namespace norvale
