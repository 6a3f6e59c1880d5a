// File helpers: whole-file reads, sorted directory listings and atomic
// replacement. Errors carry the path and the system's reason.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvale {

// Tag of the error ReadFile and ListDir return for a path that does not exist.
inline constexpr ErrorTag kNotFound{"not found"};

// The whole file. Fails on a missing file ("open <path>: no such file or
// directory", tagged kNotFound), a directory, or a read error. The string
// keeps at least `spare` bytes of capacity past its end, for parsers that
// read ahead of the last byte.
Result<std::string> ReadFile(const std::string& path, size_t spare = 0);

// Reads the file in pieces of at most `chunk` bytes and hands each to
// `sink`, so a large file can be digested without holding it whole. Fails
// as ReadFile does.
Result<void> ReadFileChunks(const std::string& path, size_t chunk,
                            const std::function<void(std::string_view)>& sink);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a symbolic link counts as not a directory
};
// The entries of a directory (without "." and ".."), in ascending byte order
// of their names. A missing directory fails tagged kNotFound.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Writes `data` to a temporary file in the same folder, flushes it to disk,
// sets `mode` and renames it over `path`, so a reader sees either the old
// file or the whole new one, never a torn one.
Result<void> AtomicWriteFile(const std::string& path, std::string_view data, unsigned mode);
// The same for content given in pieces, written in order without first
// joining them into one buffer (a large file assembled from kept texts).
Result<void> AtomicWriteFileParts(const std::string& path, std::span<const std::string_view> parts,
                                  unsigned mode);

// Writes `data` to `tmp` (created or truncated), sets `mode`, flushes it to
// disk and renames it over `path`, for writers whose temporary file has a
// fixed name. On failure `tmp` is removed and `path` keeps its old content.
// The folder is not synced: after a crash `path` holds the old or the new
// content, each of them whole.
Result<void> ReplaceFileVia(const std::string& path, const std::string& tmp, std::string_view data,
                            unsigned mode);

// Creates or truncates `path` with `mode` (before the umask) and writes
// `data`; no rename. For the few files that are plain writes.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` and missing parents with `mode`.
Result<void> MakeDirs(const std::string& path, unsigned mode);

// The last element of a path ("a/b.pdf" -> "b.pdf"; "a/" -> "a"; "" -> ".").
std::string BaseName(std::string_view path);

// `a` and `b` joined with one "/".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace norvale
