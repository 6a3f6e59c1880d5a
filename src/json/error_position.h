// Where a JSON text goes wrong, for the readers in this folder: the parser
// says what is wrong but not where, so a text it refuses is scanned again
// by the grammar alone to find the place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::json::detail {

// The byte offset of the first byte at which `text` stops being one JSON
// value (the end of the text when it ends too early), counting nesting
// beyond `max_depth` as a fault at the bracket that opens it. nullopt when
// the grammar finds no fault, or the text is empty or blank.
std::optional<size_t> SyntaxErrorOffset(std::string_view text, size_t max_depth);

// The byte offset of the first byte of `text` that is not part of a valid
// UTF-8 sequence, or nullopt.
std::optional<size_t> InvalidUtf8Offset(std::string_view text);

// " at line L, column C" for byte `offset` of `text`, both counted from 1;
// columns count characters, not bytes.
std::string PositionText(std::string_view text, size_t offset);

}  // namespace norvale::json::detail
