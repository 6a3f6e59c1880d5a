// What the JSON grammar counts as white space, for the readers in this
// folder.
#pragma once

namespace norvale::json::detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace norvale::json::detail
