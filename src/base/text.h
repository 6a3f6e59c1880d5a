// Small text helpers for ASCII text, the same in every locale.
#pragma once

#include <string_view>

namespace norvale {

// Whether `a` and `b` are equal when ASCII letter case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// The C locale's white space: blank, \t, \n, \r, \f and \v.
bool IsSpace(char c);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace norvale
