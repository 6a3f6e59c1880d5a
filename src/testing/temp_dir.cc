/*
 * Creates a uniquely named directory for a test, builds paths below it and deletes the tree at the
 * end. The constructor sets `path_` only on success, and the destructor takes an empty `path_` as
 * nothing to delete. Failures to create or write are reported through gtest without stopping the
 * caller.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace norvale::testing {

TempDir::TempDir() {
  std::error_code ec;
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` must be writable and
  // afterwards holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "norvale-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << tmpl;
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Restore permissions a test may have taken away, so everything can go.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symlinks, so a link could otherwise alter a file outside this
    // directory.
    if (!it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::MakeDir(std::string_view rel) const {
  const std::string full = Path(rel);
  std::error_code ec;
  std::filesystem::create_directories(full, ec);
  if (ec) ADD_FAILURE() << "creating " << full << ": " << ec.message();
  return full;
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  const std::string full = Path(rel);
  std::error_code ec;
  // `ec` is not checked here: without its parent folder the file cannot be opened, which the check
  // below reports.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so testing `f` only afterwards also catches a late write error.
  f.close();
  if (!f) ADD_FAILURE() << "writing " << full;
  return full;
}

}  // namespace norvale::testing
