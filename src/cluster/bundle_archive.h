// A bundle folder as one text, so a queue can hold the bundle its runs need
// and a worker on another machine can lay it out again: every file below the
// folder (its tests and hidden files aside), keyed by its relative path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale::cluster {

struct BundleArchive {
  std::string hash;  // SHA-256 of `text`, lower-case hex: the bundle's identity
  std::string text;  // {"files":{"<relative path>":"<Base64 content>",...}}, paths sorted
};

// The largest archive packed or unpacked.
inline constexpr size_t kMaxArchiveBytes = 64u << 20;

// Packs the files below `dir`. Leaves out `tests/` (cases and cassettes,
// which runs do not read) and names that start with a dot; follows no
// symbolic links out of the folder.
Result<BundleArchive> PackBundle(const std::string& dir);

// Writes the files of `text` below `dir` (created, mode 0755). Refuses a
// path that is absolute or has an empty, "." or ".." component, so a stored
// archive can never write outside `dir`.
Result<void> UnpackBundle(std::string_view text, const std::string& dir);

}  // namespace norvale::cluster
