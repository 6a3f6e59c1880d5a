// Canonical JSON: the text a fingerprint hashes and the prior-outputs pool
// file holds, the same on every machine. Compact; object members in
// ascending byte order of their keys; strings with \" \\ \b \f \n \r \t,
// \u00XX for other controls, <, > and & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, and every byte that is not part of valid UTF-8 written as
// \ufffd; all other characters as their UTF-8 bytes. Numbers in the shortest
// form that reads back exactly, as every output writes them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace norvale::reuse {

// Appends `s` quoted and escaped as above.
void AppendCanonicalString(std::string& out, std::string_view s);

// Appends `v`. Files, file arrays and images are written in their tagged
// encoding (exec/snapshot.h). Fails on a NaN or infinite number with
// "json: unsupported value: NaN" (or +Inf, -Inf); `out` then holds a part.
Result<void> AppendCanonicalJSON(std::string& out, const Value& v);

// `v` as canonical JSON text.
Result<std::string> EncodeCanonical(const Value& v);

}  // namespace norvale::reuse
