// Readers for one raw JSON config value of a node (the exact text of the
// bundle file) as a given kind. JSON null reads as the kind's zero value.
// A value of another kind fails with "cannot decode <kind> as <wanted>"
// (numbers show their text). Internal to the engine library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace norvale::engine::detail {

// "cannot decode <kind> as <wanted>".
Error CannotDecode(const json::Node& node, std::string_view wanted);

// A JSON integer literal (no fraction, no exponent) that fits in 64 bits.
Result<int64_t> RawInt(std::string_view raw);
Result<double> RawNumber(std::string_view raw);
Result<std::string> RawString(std::string_view raw);
Result<std::vector<std::string>> RawStringArray(std::string_view raw);

}  // namespace norvale::engine::detail
