#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace norvale {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor over without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now, returning the errno of a failed close (0 on success); a
  // delayed write error can surface here.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Writes every part in order, gathering up to IOV_MAX parts per call;
// returns 0 or the errno of the failed write.
int WriteAllParts(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  for (size_t next = 0; next < parts.size();) {
    iov.clear();
    for (; next < parts.size() && iov.size() < IOV_MAX; ++next) {
      if (parts[next].empty()) continue;
      iov.push_back(iovec{const_cast<char*>(parts[next].data()), parts[next].size()});
    }
    size_t first = 0;  // the iovec the next write starts at
    while (first < iov.size()) {
      const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // Skip what was written; a short write leaves a part half done.
      auto left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  return 0;
}

std::string_view DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in `dir` durable.
int SyncDir(const std::string& dir) {
  const int raw = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (raw < 0) return errno;
  Fd fd(raw);
  if (::fsync(fd.Get()) != 0) return errno;
  return fd.Close();
}

// Asks the kernel to back the 2 MiB-aligned middle of a large buffer that
// is about to be filled with huge pages: one page fault per 2 MiB instead
// of one per 4 KiB, which on a virtual machine is most of the cost of
// reading a file of a hundred megabytes. Only advice: where the kernel has
// no huge pages to give, nothing changes.
void AdviseHugePages(char* buf, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  constexpr size_t kWorthIt = size_t{8} << 20;
  if (size < kWorthIt) return;
  // Offsets from `buf`, so the advised address stays a pointer into it.
  const uintptr_t at = reinterpret_cast<uintptr_t>(buf);
  const size_t head = static_cast<size_t>((kHuge - at % kHuge) % kHuge);
  const size_t tail = static_cast<size_t>((at + size) % kHuge);
  if (size > head + tail) ::madvise(buf + head, size - head - tail, MADV_HUGEPAGE);
}

// "64 MiB", "2 GiB", or the bytes for a size that is neither.
std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kGiB = 1024 * kMiB;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Error TooLarge(std::string_view path, const ReadLimit& limit) {
  std::string message(path);
  message.append(": file is larger than the ").append(SizeText(limit.max_bytes)).append(" limit");
  if (!limit.what.empty()) message.append(" for ").append(limit.what);
  return Error::New(std::move(message));
}

// Where `path` leads once every symbolic link on it is resolved.
Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(PathError("open", path, errno));
  return std::string(real.get());
}

// Whether the resolved path `real` is `root` or lies below it.
bool IsWithin(std::string_view root, std::string_view real) {
  if (root == "/" || real == root) return true;
  return real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

Error Outside(const std::string& path, const SealedFolder& root) {
  return Error::New("open " + path + ": path leads outside " + root.path);
}

// Where the file open as `fd` lies: the kernel's own name for it, or, where
// /proc is not mounted, `path` resolved.
Result<std::string> OpenedRealPath(int fd, const std::string& path) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string real(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), real.data(), real.size());
  if (n > 0 && static_cast<size_t>(n) < real.size() && real[0] == '/') {
    real.resize(static_cast<size_t>(n));
    return real;
  }
  return RealPath(path);
}

// Opens `path` for reading and checks that it lies inside `root` (when
// given) and is a regular file of at most `limit`; returns the descriptor
// and sets `size`. O_NONBLOCK makes the open of a FIFO return at once
// instead of waiting for a writer; it is cleared again for the regular
// file's reads.
Result<int> OpenRegular(const std::string& path, const SealedFolder* root, const ReadLimit& limit,
                        uint64_t& size) {
  const int raw = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return Fail(PathError("open", path, errno));
  Fd fd(raw);
  if (root != nullptr) {
    Result<std::string> real = OpenedRealPath(fd.Get(), path);
    if (!real) return Fail(std::move(real.error()));
    if (!IsWithin(root->real, *real)) return Fail(Outside(path, *root));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("read " + path + ": not a regular file"));
  size = static_cast<uint64_t>(st.st_size);
  if (size > limit.max_bytes) return Fail(TooLarge(path, limit));
  if (::fcntl(fd.Get(), F_SETFL, 0) != 0) return Fail(PathError("read", path, errno));
  return fd.Release();
}

// Reads the open regular file whole. `size` is what fstat reported: the file
// may grow or shrink while it is read, and some (those of /proc) report 0.
// A read asks for one byte more than that, so a file that has not changed
// since (the common case) comes in one read: a read of a regular file that
// returns less than asked has met the file's end, and ending exactly at
// `size` confirms it. A file that grew is read on to its new end, one that
// shrank up to a read that returns nothing. The read stops one byte past
// the cap, which is enough to tell an oversized file.
Result<std::string> ReadOpened(int fd, const std::string& path, uint64_t size,
                               const ReadLimit& limit, size_t spare) {
  // One byte more than the hint lets the read see the end without growing
  // the buffer.
  uint64_t room = size > 0 ? size + 1 : 4096;
  std::string data;
  size_t used = 0;
  int read_errno = 0;
  bool at_end = false;
  while (!at_end && read_errno == 0 && used <= limit.max_bytes) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(room, limit.max_bytes + 1 - used));
    // The bytes are read straight into the string: nothing is zero-filled
    // first, which for a large file would touch every page twice.
    data.resize_and_overwrite(used + want + spare, [&](char* buf, size_t buf_size) {
      AdviseHugePages(buf + used, buf_size - used);
      const size_t end = used + want;
      while (used < end) {
        const ssize_t n = ::read(fd, buf + used, end - used);
        if (n < 0) {
          if (errno == EINTR) continue;
          read_errno = errno;
          break;
        }
        if (n == 0) {
          at_end = true;
          break;
        }
        used += static_cast<size_t>(n);
        if (size > 0 && used == size && used < end) {
          at_end = true;
          break;
        }
      }
      return used;
    });
    room = used;
  }
  if (read_errno != 0) return Fail(PathError("read", path, read_errno));
  if (used > limit.max_bytes) return Fail(TooLarge(path, limit));
  return data;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message;
  message.reserve(op.size() + path.size() + reason.size() + 3);
  message.append(op).append(" ").append(path).append(": ").append(reason);
  const ErrorTag* tag = nullptr;
  if (err == ENOENT) tag = &kNotFound;
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) tag = &kNoSpace;
  return Error::New(std::move(message), tag);
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path, const ReadLimit& limit, size_t spare) {
  uint64_t size = 0;
  Result<int> raw = OpenRegular(path, nullptr, limit, size);
  if (!raw) return Fail(std::move(raw.error()));
  Fd fd(*raw);
  return ReadOpened(fd.Get(), path, size, limit, spare);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path, uint64_t size,
                                 const ReadLimit& limit) {
  return ReadOpened(fd, path, size, limit, 0);
}

Result<std::string> ReadFile(const std::string& path, size_t spare) {
  return ReadFile(path, kStateFileLimit, spare);
}

Result<SealedFolder> SealFolder(const std::string& path) {
  Result<std::string> real = RealPath(path);
  if (!real) return Fail(std::move(real.error()));
  return SealedFolder{path, *std::move(real)};
}

Result<std::string> ReadFileWithin(const SealedFolder& root, const std::string& path,
                                   const ReadLimit& limit) {
  uint64_t size = 0;
  Result<int> raw = OpenRegular(path, &root, limit, size);
  if (!raw) return Fail(std::move(raw.error()));
  Fd fd(*raw);
  return ReadOpened(fd.Get(), path, size, limit, 0);
}

Result<std::string> ReadFileWithin(const std::string& root, const std::string& path,
                                   const ReadLimit& limit) {
  Result<SealedFolder> folder = SealFolder(root);
  if (!folder) {
    if (folder.error().Is(kNotFound)) return Fail(PathError("open", path, ENOENT));
    return Fail(std::move(folder.error()));
  }
  return ReadFileWithin(*folder, path, limit);
}

Result<void> ReadFileChunks(const SealedFolder& root, const std::string& path, size_t chunk,
                            const ReadLimit& limit,
                            const std::function<void(std::string_view)>& sink) {
  uint64_t size = 0;
  Result<int> raw = OpenRegular(path, &root, limit, size);
  if (!raw) return Fail(std::move(raw.error()));
  Fd fd(*raw);
  std::string buf(chunk, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return {};
    total += static_cast<uint64_t>(n);
    if (total > limit.max_bytes) return Fail(TooLarge(path, limit));
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

Result<void> CheckWithin(const SealedFolder& root, const std::string& path) {
  Result<std::string> real = RealPath(path);
  if (!real) return Fail(std::move(real.error()));
  if (!IsWithin(root.real, *real)) return Fail(Outside(path, root));
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      // Some file systems leave the type out; lstat keeps a link a link.
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry vanished between readdir and the stat: skip it.
        if (errno == ENOENT) continue;
        return Fail(PathError("lstat", JoinPath(path, name), errno));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : sealed_(std::move(other.sealed_)), fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    sealed_ = std::move(other.sealed_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FolderHandle OpenFolder(const SealedFolder& folder) {
  FolderHandle handle;
  handle.sealed_ = folder;
  handle.fd_ = OpenRetrying(folder.real.c_str(), O_RDONLY | O_DIRECTORY);
  return handle;
}

namespace {

// Opens `rel` below the folder open as `dir_fd`, refusing any path that
// would resolve outside it through ".." (EXDEV) and any symbolic link on the
// way (ELOOP); -1 with errno set on failure.
int OpenBeneath(int dir_fd, std::string_view rel, uint64_t flags) {
  const std::string name(rel);
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

Result<std::string> ReadFileBelow(const FolderHandle& root, std::string_view rel,
                                  const std::string& path, const ReadLimit& limit, bool* direct) {
  if (direct != nullptr) *direct = false;
  auto usual_road = [&] { return ReadFileWithin(root.Sealed(), path, limit); };
  if (root.fd_ < 0) return usual_road();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it does
  // not change how a regular file reads.
  const int raw = OpenBeneath(root.fd_, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return usual_road();
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit.max_bytes) {
    return usual_road();
  }
  if (direct != nullptr) *direct = true;
  return ReadOpened(fd.Get(), path, static_cast<uint64_t>(st.st_size), limit, 0);
}

Result<std::vector<DirEntry>> ListDirBelow(const FolderHandle& root, std::string_view rel,
                                           const std::string& path) {
  if (root.fd_ < 0) return ListDir(path);
  const int raw = OpenBeneath(root.fd_, rel, O_RDONLY | O_DIRECTORY);
  if (raw < 0) return ListDir(path);
  Fd fd(raw);
  std::vector<DirEntry> entries;
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd.Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ListDir(path);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out; lstat keeps a link a link.
        struct stat st;
        if (::fstatat(fd.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // vanished since: skip it
          return ListDir(path);
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.push_back(DirEntry{std::string(name), is_dir});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// Writes `parts` to the open temporary file `tmp`, sets `mode` (an earlier
// file of that name keeps its own through O_TRUNC), flushes it to disk and
// renames it over `path`. On failure the temporary file is removed.
Result<void> ReplaceWith(Fd& fd, const std::string& tmp, const std::string& path,
                         std::span<const std::string_view> parts, unsigned mode) {
  auto fail = [&](std::string_view op, const std::string& p, int err) {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, p, err));
  };
  if (int err = WriteAllParts(fd.Get(), parts)) return fail("write", tmp, err);
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", tmp, errno);
  if (::fsync(fd.Get()) != 0) return fail("sync", tmp, errno);
  if (int err = fd.Close()) return fail("close", tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return {};
}

}  // namespace

Result<void> AtomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return AtomicWriteFileParts(path, std::span<const std::string_view>(&data, 1), mode);
}

Result<void> AtomicWriteFileParts(const std::string& path, std::span<const std::string_view> parts,
                                  unsigned mode) {
  // Unique within the process by the counter, across processes by the pid;
  // O_EXCL catches anything left over from an earlier crash.
  static std::atomic<unsigned long> counter{0};
  const std::string dir(DirName(path));
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    raw = OpenRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (raw < 0 && (errno != EEXIST || attempt >= 100)) return Fail(PathError("open", tmp, errno));
  }
  Fd fd(raw);
  if (Result<void> r = ReplaceWith(fd, tmp, path, parts, mode); !r) return r;
  if (int err = SyncDir(dir)) return Fail(PathError("sync", dir, err));
  return {};
}

Result<void> ReplaceFileVia(const std::string& path, const std::string& tmp, std::string_view data,
                            unsigned mode) {
  const int raw =
      OpenRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  if (raw < 0) return Fail(PathError("open", tmp, errno));
  Fd fd(raw);
  return ReplaceWith(fd, tmp, path, std::span<const std::string_view>(&data, 1), mode);
}

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const int raw =
      OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  if (raw < 0) return Fail(PathError("open", path, errno));
  Fd fd(raw);
  if (int err = WriteAll(fd.Get(), data)) return Fail(PathError("write", path, err));
  if (int err = fd.Close()) return Fail(PathError("close", path, err));
  return {};
}

Result<void> MakeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parents first; a path of only slashes or dots needs nothing.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto parent = MakeDirs(std::string(trimmed.substr(0, slash)), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

namespace {

constexpr std::string_view kHeldFile = "held";

// The lock on `fd` without waiting, retried while a signal interrupts it:
// 0, or -1 with errno set.
int LockNow(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked;
}

// Removes `dir` when it is a real folder of this user whose "held" file no
// process holds any more.
void RemoveIfAbandoned(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  Fd held(OpenRetrying(JoinPath(dir, kHeldFile).c_str(), O_RDONLY | O_NOFOLLOW));
  if (held.Get() < 0 || LockNow(held.Get()) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

Result<WorkFolder> WorkFolder::Create(const std::string& parent, std::string_view prefix) {
  if (Result<std::vector<DirEntry>> entries = ListDir(parent)) {
    for (const DirEntry& e : *entries) {
      if (e.is_dir && e.name.starts_with(prefix)) RemoveIfAbandoned(JoinPath(parent, e.name));
    }
  }
  const std::string pattern = JoinPath(parent, std::string(prefix) + "XXXXXX");
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) return Fail(PathError("mkdir", pattern, errno));
  WorkFolder folder(path);
  // The lock is taken before the file gets the name sweepers look for, so
  // none of them can take it first.
  const std::string fresh = JoinPath(path, "held.new");
  folder.fd_ = OpenRetrying(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (folder.fd_ < 0) return Fail(PathError("open", fresh, errno));
  if (LockNow(folder.fd_) != 0) return Fail(PathError("lock", fresh, errno));
  const std::string held = JoinPath(path, kHeldFile);
  if (::rename(fresh.c_str(), held.c_str()) != 0) return Fail(PathError("rename", held, errno));
  return folder;
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (fd_ >= 0) ::close(fd_);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  const bool a_slash = out.back() == '/';
  const bool b_slash = b.front() == '/';
  if (a_slash && b_slash) {
    b.remove_prefix(1);
  } else if (!a_slash && !b_slash) {
    out += '/';
  }
  out.append(b);
  return out;
}

}  // namespace norvale
