// Media types of files: a small extension table, else content sniffing over
// the first 512 bytes by the WHATWG MIME Sniffing rules for a resource that
// declares no type.
#pragma once

#include <string>
#include <string_view>

namespace norvale {

// The lower-cased extension of `path` looked up in the table (.md .markdown
// .pdf .xml .csv .htm .html .json); otherwise SniffContentType(data).
std::string DetectMIMEType(std::string_view path, std::string_view data);

// WHATWG sniffing of a body with no declared type: PDF, PostScript, images,
// audio and video, fonts, archives, HTML and XML, BOM-marked text; then
// "text/plain; charset=utf-8" for text (and empty input) and
// "application/octet-stream" for binary data.
std::string SniffContentType(std::string_view data);

}  // namespace norvale
