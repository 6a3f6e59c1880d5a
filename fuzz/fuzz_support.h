// Helpers shared by the fuzz targets whose input is a file: one scratch
// file per process, rewritten for every input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvale::fuzz {

// A folder of this process's own under TMPDIR (else /dev/shm, a memory
// file system, else /tmp), made on first use and removed at exit.
inline const std::string& ScratchDir() {
  // Never destroyed, so that the exit handler can still read it.
  static const std::string* const kDir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0'  ? tmp
                       : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                       : "/tmp";
    auto* path = new std::string(base + "/norvale-fuzz-XXXXXX");
    if (mkdtemp(path->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return path;
  }();
  return *kDir;
}

// Writes `data` to the file `name` in the scratch folder and returns its
// path.
inline std::string WriteScratch(std::string_view name, std::string_view data) {
  std::string path = ScratchDir() + "/" + std::string(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

}  // namespace norvale::fuzz
