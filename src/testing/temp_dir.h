// Test support: a fresh directory under the system's temporary folder,
// removed with everything in it when the TempDir goes away. For tests that
// write small bundles or input files from inline text.
#pragma once

#include <string>
#include <string_view>

namespace norvale::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // path()/rel.
  std::string Path(std::string_view rel) const;
  // Writes `content` to path()/rel, creating missing parent folders. Returns
  // the full path. A failure is reported as a test failure.
  std::string Write(std::string_view rel, std::string_view content) const;
  // Creates path()/rel and missing parents; returns the full path.
  std::string MakeDir(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace norvale::testing
