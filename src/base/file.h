// File helpers: whole-file reads, sorted directory listings and atomic
// replacement. Errors carry the path and the system's reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvale {

// ::open with O_CLOEXEC added, retried while a signal interrupts it: the
// descriptor, or -1 with errno set.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

// Tag of the error ReadFile and ListDir return for a path that does not exist.
inline constexpr ErrorTag kNotFound{"not found"};

// Tag of the error a write returns when the storage had no room for it (no
// space left, a quota or a file size limit reached): a fault of the machine,
// not of the work being written.
inline constexpr ErrorTag kNoSpace{"no space"};

// "<op> <path>: <reason>", the reason in the system's words with a lower-case
// first letter ("open a.txt: no such file or directory"), tagged kNotFound or
// kNoSpace when `err` says so.
Error PathError(std::string_view op, std::string_view path, int err);

// The most a reader takes from one file, and the name of its kind of file
// in the error for a larger one ("file is larger than the 64 MiB limit for
// bundle files").
struct ReadLimit {
  uint64_t max_bytes = 0;
  std::string_view what;
};

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// The caps of norvale's readers: far above any real file of each kind, and
// low enough that a wrong path cannot run the process out of memory.
// A bundle's JSON documents and prompt files.
inline constexpr ReadLimit kBundleFileLimit{64 * kMiB, "bundle files"};
// The other files of a node folder, which are only hashed.
inline constexpr ReadLimit kNodeAssetLimit{1024 * kMiB, "node assets"};
// --inputs-file.
inline constexpr ReadLimit kInputsFileLimit{256 * kMiB, "inputs files"};
// --input key=@path and file_path inputs.
inline constexpr ReadLimit kFileInputLimit{2048 * kMiB, "file inputs"};
// Seeds, checkpoint snapshots and prior-outputs pools: ReadFile's default.
inline constexpr ReadLimit kStateFileLimit{1024 * kMiB, "seed, snapshot and pool files"};

// The whole file. Fails on a missing file ("open <path>: no such file or
// directory", tagged kNotFound), a directory, anything else that is not a
// regular file ("read <path>: not a regular file"; a FIFO is refused without
// waiting for a writer), a file larger than `limit`, or a read error. The
// string keeps at least `spare` bytes of capacity past its end, for parsers
// that read ahead of the last byte.
Result<std::string> ReadFile(const std::string& path, const ReadLimit& limit, size_t spare = 0);
// The same under kStateFileLimit.
Result<std::string> ReadFile(const std::string& path, size_t spare = 0);

// The rest of the regular file open as `fd`, which `path` names in errors.
// `size` is its size as seen before (0 when unknown): the common case of an
// unchanged file takes one read, and a file that has grown or shrunk since
// is still read whole, never cut at the old size. Fails on a read error or
// past `limit`.
Result<std::string> ReadOpenFile(int fd, const std::string& path, uint64_t size,
                                 const ReadLimit& limit);

// A folder that files are read within: its path as given, which errors
// name, and where it resolves once every symbolic link is followed.
// Resolved once, it serves any number of reads.
struct SealedFolder {
  std::string path;
  std::string real;
};
// Fails when the folder cannot be resolved ("open <path>: no such file or
// directory", tagged kNotFound, for a missing one).
Result<SealedFolder> SealFolder(const std::string& path);

// As ReadFile, for a file that must lie inside the folder `root` once every
// symbolic link on its path is followed: one that leads elsewhere fails
// ("open <path>: path leads outside <root>"). The check is made on the file
// as opened, so a link swapped in meanwhile cannot slip past it.
Result<std::string> ReadFileWithin(const SealedFolder& root, const std::string& path,
                                   const ReadLimit& limit);
// The same for a folder not resolved beforehand; a missing folder fails as
// a missing file does.
Result<std::string> ReadFileWithin(const std::string& root, const std::string& path,
                                   const ReadLimit& limit);

// Reads the file in pieces of at most `chunk` bytes and hands each to
// `sink`, so a large file can be digested without holding it whole. Fails
// as ReadFileWithin does.
Result<void> ReadFileChunks(const SealedFolder& root, const std::string& path, size_t chunk,
                            const ReadLimit& limit,
                            const std::function<void(std::string_view)>& sink);

// Fails as ReadFileWithin does when `path` (a file or a folder) lies outside
// `root` once symbolic links are followed, or does not exist.
Result<void> CheckWithin(const SealedFolder& root, const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a symbolic link counts as not a directory
};
// The entries of a directory (without "." and ".."), in ascending byte order
// of their names. A missing directory fails tagged kNotFound.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// A sealed folder held open, so that the files and folders below it are
// opened through it in a system call or two each, the kernel refusing any
// path that would lead outside it. Move-only; reads through it may run on
// several threads at once.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  const SealedFolder& Sealed() const { return sealed_; }

 private:
  friend FolderHandle OpenFolder(const SealedFolder& folder);
  friend Result<std::string> ReadFileBelow(const FolderHandle& root, std::string_view rel,
                                           const std::string& path, const ReadLimit& limit,
                                           bool* direct);
  friend Result<std::vector<DirEntry>> ListDirBelow(const FolderHandle& root, std::string_view rel,
                                                    const std::string& path);

  SealedFolder sealed_;
  int fd_ = -1;
};
// Opens `folder`. Should that fail, every read through the handle takes the
// usual road (see below), which then reports the folder's trouble.
FolderHandle OpenFolder(const SealedFolder& folder);

// The file `rel` (a relative path below `root`) whole, with one open, one
// fstat and one read when nothing is out of the ordinary. `path` is the
// same file as the caller names it: anything unusual on the way (a symbolic
// link, a file that is not regular or is over `limit`, a failed call) hands
// the read to ReadFileWithin(root, path, limit), so results and errors are
// exactly ReadFileWithin's. `direct`, when given, tells whether the file
// was reached without following any link, and so lies inside every folder
// on `rel`.
Result<std::string> ReadFileBelow(const FolderHandle& root, std::string_view rel,
                                  const std::string& path, const ReadLimit& limit,
                                  bool* direct = nullptr);

// ListDir(path) for the folder `rel` below `root`, which `path` names: one
// open and a read or two of the entries; any failure hands the listing to
// ListDir(path), so results and errors are exactly ListDir's.
Result<std::vector<DirEntry>> ListDirBelow(const FolderHandle& root, std::string_view rel,
                                           const std::string& path);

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

// Writes all of `data` to `fd`, going on after short writes and
// interruptions; returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Creates `path` and missing parents with `mode`.
Result<void> MakeDirs(const std::string& path, unsigned mode);

// A private folder (mode 0700) that a process keeps for as long as it runs,
// removed with everything in it when the WorkFolder goes away. The process
// holds an advisory lock (flock) on the folder's file "held", which the
// system drops however the process ends, so a folder whose holder was
// killed can be told from one in use and swept by the next process.
class WorkFolder {
 public:
  // Removes the folders "<parent>/<prefix>*" of this user whose holder is
  // gone, then creates "<parent>/<prefix>XXXXXX" and holds it. A folder
  // without a "held" file (one being set up this moment) is left alone.
  static Result<WorkFolder> Create(const std::string& parent, std::string_view prefix);

  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder();

  const std::string& Path() const { return path_; }

 private:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}

  std::string path_;
  int fd_ = -1;
};

// The last element of a path ("a/b.pdf" -> "b.pdf"; "a/" -> "a"; "" -> ".").
std::string BaseName(std::string_view path);

// `a` and `b` joined with one "/".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace norvale
