/*
 * Turns a folder into one JSON text and back. Packing collects the files into a map of relative
 * path to raw bytes, writes it as JSON and hashes the resulting text. Unpacking checks each path
 * before it decodes and writes that file's content.
 */
#include "cluster/bundle_archive.h"

#include <fmt/core.h>

#include <map>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/value.h"
#include "json/json.h"

namespace norvale::cluster {

namespace {

constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

// Adds every file below `dir`/`rel` to `files`, keyed by its path below `dir`.
Result<void> Collect(const std::string& dir, const std::string& rel,
                     std::map<std::string, std::string>& files, size_t& total) {
  const std::string here = rel.empty() ? dir : JoinPath(dir, rel);
  Result<std::vector<DirEntry>> entries = ListDir(here);
  if (!entries) return Fail(std::move(entries.error()));
  for (const DirEntry& e : *entries) {
    if (e.name.starts_with('.')) continue;
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      // The test is on the path below `dir`, so only the top-level folder is skipped: "lib/tests"
      // is packed, and so is a plain file named "tests".
      if (path == "tests") continue;
      if (Result<void> done = Collect(dir, path, files, total); !done) return done;
      continue;
    }
    Result<std::string> content = ReadFileWithin(dir, JoinPath(dir, path), kBundleFileLimit);
    if (!content) return Fail(std::move(content.error()));
    // `total` is shared by the whole recursion and counts raw bytes, before Base64 adds a third.
    total += content->size();
    if (total > kMaxArchiveBytes) {
      return Fail(fmt::format("bundle is larger than {} bytes", kMaxArchiveBytes));
    }
    files.emplace(path, *std::move(content));
  }
  return {};
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Without a further slash, `slash` is npos and substr cuts the length to the rest of the path.
    // "a/../b" fails at its second part, "a/" at its empty last one.
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<BundleArchive> PackBundle(const std::string& dir) {
  std::map<std::string, std::string> files;
  size_t total = 0;
  if (Result<void> done = Collect(dir, "", files, total); !done) {
    return FailWrap(fmt::format("packing bundle {}", Quote(dir)), std::move(done.error()));
  }
  json::Writer w;
  w.BeginObject();
  w.Key("files");
  w.BeginObject();
  // The map's sorted order gives the same files the same text, and so the same hash, whatever
  // order ListDir returns.
  for (const auto& [path, content] : files) {
    w.Key(path);
    w.Bytes(content);
  }
  w.EndObject();
  w.EndObject();
  BundleArchive archive;
  archive.text = w.Take();
  archive.hash = Sha256Hex(archive.text);
  return archive;
}

Result<void> UnpackBundle(std::string_view text, const std::string& dir) {
  // Base64 turns 3 bytes into 4, so 64 MiB of content becomes about 85 MiB of text; the doubled
  // limit leaves room for that, the paths and the JSON.
  if (text.size() > kMaxArchiveBytes * 2) return Fail("stored bundle is too large");
  Result<Object> root = json::ParseObject(text);
  if (!root) return FailWrap("stored bundle", std::move(root.error()));
  const Value files = root->Get("files");
  if (!files.IsObject()) return Fail("stored bundle: no \"files\" object");
  // Each file is written before the next entry is checked, so an error leaves the earlier files on
  // disk.
  for (const auto& [path, content] : files.AsObject()) {
    if (!IsSafeRelativePath(path)) {
      return Fail(fmt::format("stored bundle: refusing file path {}", Quote(path)));
    }
    if (!content.IsString())
      return Fail(fmt::format("stored bundle: {} is not a string", Quote(path)));
    Result<std::string> bytes = Base64Decode(content.AsString());
    if (!bytes) return FailWrap(fmt::format("stored bundle: {}", Quote(path)), bytes.error());
    const std::string target = JoinPath(dir, path);
    const size_t slash = target.rfind('/');
    if (Result<void> made = MakeDirs(target.substr(0, slash), kDirMode); !made) return made;
    if (Result<void> written = WriteFile(target, *bytes, kFileMode); !written) return written;
  }
  return {};
}

}  // namespace norvale::cluster
