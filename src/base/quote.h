// Quote: the %q of every message. Double quotes around the text; `\"` and
// `\\`; \a \b \f \n \r \t \v; \xNN for other control bytes and for bytes of
// invalid UTF-8; \uXXXX (\UXXXXXXXX above the BMP) for other non-printable
// code points (controls, format characters, separators other than the ASCII
// blank). Printable non-ASCII text stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace norvale {

std::string Quote(std::string_view s);

}  // namespace norvale
