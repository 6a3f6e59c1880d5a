/*
 * Checks the file helpers against a real file system: each test builds files, folders, links or
 * FIFOs under a TempDir, calls one helper or a few, and compares content, permission bits and the
 * full error text. Error messages are matched nearly word for word, so rewording one in the
 * helpers means changing it here as well. Where two helpers promise the same result, such as a
 * read through a held folder and a plain one, one serves as the yardstick for the other. Two tests
 * change state of the whole process, the working directory and the umask, and put it back before
 * they assert on the outcome.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::TempDir;

// The permission bits of `path`, or -1 when it cannot be read.
int ModeOf(const std::string& path) {
  // stat follows symbolic links, so the mode is that of the target. The mask drops the file type
  // bits and keeps the permission, setuid, setgid and sticky bits, so that a result compares
  // directly with a literal such as 0600.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Keeps the order of the entries, so comparing the result with a list checks the sorting along
// with the names.
std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  return names;
}

// A folder every file lies in.
const SealedFolder kAnywhere{"/", "/"};

TEST(ReadFileTest, ReadsWholeFile) {
  TempDir dir;
  // A NUL as the first byte and 0xff as the last show that content is carried by length and as raw
  // bytes: anything treating it as a C string would stop at once.
  std::string data(100000, 'x');
  data[0] = '\0';
  data.back() = '\xff';
  const std::string path = dir.Write("big.bin", data);
  Result<std::string> r = ReadFile(path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, data);

  // An empty file is a success with an empty string, not an error.
  r = ReadFile(dir.Write("empty", ""));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "");
}

TEST(ReadFileTest, LeavesSpareCapacity) {
  TempDir dir;
  // Large enough for the buffer to be given huge pages.
  std::string data(9 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes: 4096 % 251
  // is 80, so a block that was repeated or put 4096 bytes off would differ from what is expected
  // there.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, data.size()}) {
    SCOPED_TRACE(size);
    const std::string expected = data.substr(0, size);
    Result<std::string> r = ReadFile(dir.Write("f" + std::to_string(size), expected), 64);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, expected);
    // The spare bytes count from the end of the content, not from zero: the empty file still needs
    // a capacity of 64, and the 4096-byte one needs 4160.
    EXPECT_GE(r->capacity(), r->size() + 64);
  }
}

// Files of /proc report a size of 0: the read goes on past the first guess
// until the end, and the cap still holds.
TEST(ReadFileTest, ReadsAFileThatReportsNoSize) {
  // The 64 is the spare capacity, not a limit: this is the overload that reads under
  // kStateFileLimit.
  Result<std::string> r = ReadFile("/proc/self/maps", 64);
  ASSERT_TRUE(r) << r.error().Message();
  // The text must be longer than 4096 bytes for the test to mean something: the stack's entry and
  // the closing newline then show that the tail arrived, not only a first piece.
  EXPECT_GT(r->size(), 4096u);
  EXPECT_NE(r->find("[stack]"), std::string::npos);
  EXPECT_EQ(r->back(), '\n');
  EXPECT_GE(r->capacity(), r->size() + 64);

  // With a reported size of 0 a look at the size cannot refuse the file, so the cap has to be
  // applied to the bytes as they come in. The read above got more than 4096 of them, well past
  // 1000.
  r = ReadFile("/proc/self/maps", ReadLimit{1000, "maps"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "/proc/self/maps: file is larger than the 1000 bytes limit for maps");
}

// Only regular files are read: a FIFO fails at once instead of waiting for a
// writer, and a device, however endless, is never read.
TEST(ReadFileTest, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.Path("zero");
  // The device is reached through a link to show that the kind of file is judged after following
  // it, while the error still names the link.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Result<std::string> r = ReadFile(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "read " + path + ": not a regular file");
    // The root "/" contains every path, so a refusal here can only come from the kind of file, not
    // from where it lies.
    Result<void> chunks =
        ReadFileChunks(kAnywhere, path, 16, kNodeAssetLimit, [](std::string_view) {});
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().Message(), "read " + path + ": not a regular file");
  }
}

TEST(ReadFileTest, EveryReaderHasACap) {
  TempDir dir;
  const std::string ten = dir.Write("ten", "0123456789");
  const ReadLimit ten_bytes{10, "test files"};
  const ReadLimit nine_bytes{9, "test files"};
  // The cap is inclusive: ten bytes pass under a limit of 10 and fail under a limit of 9.
  EXPECT_EQ(ReadFile(ten, ten_bytes).value_or("?"), "0123456789");
  Result<std::string> r = ReadFile(ten, nine_bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), ten + ": file is larger than the 9 bytes limit for test files");

  std::string seen;
  // Pieces hold at most 4 bytes, so ten bytes need at least three calls of the sink. Appending
  // them checks that they come in order, with nothing lost or repeated.
  Result<void> chunks =
      ReadFileChunks(kAnywhere, ten, 4, ten_bytes, [&](std::string_view c) { seen.append(c); });
  ASSERT_TRUE(chunks) << chunks.error().Message();
  EXPECT_EQ(seen, "0123456789");
  chunks = ReadFileChunks(kAnywhere, ten, 4, nine_bytes, [](std::string_view) {});
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().Message(),
            ten + ": file is larger than the 9 bytes limit for test files");

  // The named caps, each refusing a sparse file one byte over it by its size
  // alone (nothing is read).
  struct Case {
    ReadLimit limit;
    std::string text;
  };
  // The message gives the limit in the largest unit that fits: 64 * kMiB reads "64 MiB" and 1024 *
  // kMiB reads "1 GiB", whereas the small limits above are spelled in bytes.
  const Case cases[] = {
      {kBundleFileLimit, "64 MiB limit for bundle files"},
      {kInputsFileLimit, "256 MiB limit for inputs files"},
      {kStateFileLimit, "1 GiB limit for seed, snapshot and pool files"},
      {kNodeAssetLimit, "1 GiB limit for node assets"},
      {kFileInputLimit, "2 GiB limit for file inputs"},
  };
  const std::string big = dir.Write("big", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The one file is resized for each case, which takes next to no disk space as it has no data.
    // The last case leaves it at 2 GiB and one byte, and the check after the loop needs it to be
    // still over 1 GiB.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(c.limit.max_bytes + 1)), 0);
    r = ReadFile(big, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), big + ": file is larger than the " + c.text);
  }
  // ReadFile without a limit takes the one of seeds, snapshots and pools.
  r = ReadFile(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            big + ": file is larger than the 1 GiB limit for seed, snapshot and pool files");
}

// A file read within a folder may be reached through links that stay in it,
// never through one that leads out.
TEST(ReadFileTest, WithinAFolder) {
  TempDir dir;
  const std::string root = dir.Path("root");
  dir.Write("root/sub/inner.txt", "inner");
  dir.Write("outside.txt", "outside");
  dir.MakeDir("root/sub/deeper");
  // The target is stored as written, so a relative one resolves from the folder holding the link,
  // not from the working directory. A failed assertion leaves only this lambda, not the test.
  auto link = [&](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), dir.Path(at).c_str()), 0);
  };
  link("sub/inner.txt", "root/in_link");
  link("../outside.txt", "root/out_link");
  link(dir.Path("outside.txt"), "root/out_abs");
  link("..", "root/up");
  link("..", "root/sub/deeper/back");
  link("missing.txt", "root/dangling");
  // One case serves every reader: `rel` goes to ReadFileBelow as it is, and joined to the root it
  // is the path for the others.
  struct Case {
    std::string rel;
    std::string want;  // the content, or "error: " and the message after the path
  };
  // What counts is where a path ends up, not how it is spelled. "sub/deeper/back" leads up to
  // "sub", so its inner.txt is inside; "up" leads to the parent of the root, so its outside.txt is
  // not. Two dot-dots without any link are refused just the same, and a dangling link inside the
  // root is reported as missing, not as leading outside.
  const Case cases[] = {
      {"sub/inner.txt", "inner"},
      {"in_link", "inner"},
      {"sub/deeper/back/inner.txt", "inner"},
      {"sub/../sub/inner.txt", "inner"},
      {"out_link", "error: : path leads outside " + root},
      {"out_abs", "error: : path leads outside " + root},
      {"up/outside.txt", "error: : path leads outside " + root},
      {"sub/../../outside.txt", "error: : path leads outside " + root},
      {"dangling", "error: : no such file or directory"},
  };
  // Resolved and opened once, then used for all the cases.
  Result<SealedFolder> folder = SealFolder(root);
  ASSERT_TRUE(folder) << folder.error().Message();
  const FolderHandle handle = OpenFolder(*folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = JoinPath(root, c.rel);
    Result<std::string> r = ReadFileWithin(root, path, kBundleFileLimit);
    // Through a held folder: the same content or the same error.
    Result<std::string> below = ReadFileBelow(handle, c.rel, path, kBundleFileLimit);
    // Both must agree on success before the next line, which takes the content or the message from
    // each according to its own state.
    ASSERT_EQ(below.has_value(), r.has_value());
    EXPECT_EQ(below ? *below : below.error().Message(), r ? *r : r.error().Message());
    Result<void> check = CheckWithin(*folder, path);
    std::string seen;
    // With pieces of at most 3 bytes, "inner" cannot arrive in a single call.
    Result<void> chunks = ReadFileChunks(*folder, path, 3, kBundleFileLimit,
                                         [&](std::string_view piece) { seen.append(piece); });
    if (c.want.starts_with("error: ")) {
      // 7 is the length of "error: ". What is left starts at the colon, giving "open <path>: path
      // leads outside <root>".
      const std::string want = "open " + path + c.want.substr(7);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), want);
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().Message(), want);
      ASSERT_FALSE(chunks);
      EXPECT_EQ(chunks.error().Message(), want);
    } else {
      EXPECT_EQ(r.value_or("?"), c.want);
      EXPECT_TRUE(check);
      EXPECT_TRUE(chunks);
      EXPECT_EQ(seen, c.want);
    }
  }
  // A missing file keeps its tag, so callers can treat it as absent; so
  // does one in a missing folder, which names the file.
  for (const std::string& in : {root, dir.Path("gone")}) {
    const std::string path = JoinPath(in, "nope");
    SCOPED_TRACE(path);
    Result<std::string> r = ReadFileWithin(in, path, kBundleFileLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "open " + path + ": no such file or directory");
    EXPECT_TRUE(r.error().Is(kNotFound));
  }
  // The folder itself may be reached through a link.
  link(root, "root_link");
  // Both the root and the file are named through the link. The file counts as inside because the
  // folder is compared by where it resolves.
  EXPECT_EQ(ReadFileWithin(dir.Path("root_link"), dir.Path("root_link/in_link"), kBundleFileLimit)
                .value_or("?"),
            "inner");
}

// The size a reader saw before it read (from a listing or an fstat) may be
// out of date by the time it reads: a file that grew or shrank meanwhile is
// read whole as it is now, never cut at the old size nor padded to it.
TEST(ReadFileTest, ReadOpenFileWhateverSizeWasSeen) {
  TempDir dir;
  const std::string data = [] {
    std::string d(20000, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('a' + i % 26);
    return d;
  }();
  const std::string path = dir.Write("f.txt", data);
  struct Case {
    std::string name;
    uint64_t seen;
  };
  // The data is 20000 bytes. A size of 19999 must not lose the last byte, and one of 20001 or
  // 200000 must end at the end of the file without padding.
  const Case cases[] = {
      {"unknown", 0},
      {"one byte", 1},
      {"one byte short", data.size() - 1},
      {"exact", data.size()},
      {"one byte over", data.size() + 1},
      {"far over", data.size() * 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh descriptor, because ReadOpenFile reads from the current offset and
    // the previous case left that at the end. The test closes it, since the caller owns it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Result<std::string> r = ReadOpenFile(fd, path, c.seen, kBundleFileLimit);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, data);
  }

  // The file changes between the look at its size and the read.
  struct Change {
    std::string name;
    std::string now;
  };
  // Against the 20000 bytes seen by fstat, the file holds 40000, 1000 or no bytes when it is read.
  const Change changes[] = {
      {"grew", data + data},
      {"shrank", data.substr(0, 1000)},
      {"emptied", ""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Puts back the full data, as the previous change left its own content in the file.
    dir.Write("f.txt", data);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    // The size has to be taken before the rewrite below, so that it is out of date when it reaches
    // ReadOpenFile.
    ASSERT_EQ(::fstat(fd, &st), 0);
    dir.Write("f.txt", c.now);  // the same file, truncated and rewritten
    Result<std::string> r =
        ReadOpenFile(fd, path, static_cast<uint64_t>(st.st_size), kBundleFileLimit);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.now);
  }

  // A file that grew past the cap meanwhile is refused, not cut at the cap.
  dir.Write("f.txt", "0123456789");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  dir.Write("f.txt", "0123456789abc");
  // The size seen, 10, fits the cap of 12, but the file now holds 13 bytes. Only counting what is
  // really read can refuse it.
  Result<std::string> r = ReadOpenFile(fd, path, 10, ReadLimit{12, "test files"});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), path + ": file is larger than the 12 bytes limit for test files");
}

TEST(ReadFileTest, MissingFileAndDirectory) {
  TempDir dir;
  const std::string missing = dir.Path("missing.txt");
  Result<std::string> r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(kNotFound));

  // A directory can be opened for reading, so the message names the read and not the open. It must
  // not carry kNotFound, or a caller would take an existing path for an absent one.
  r = ReadFile(dir.Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + dir.Path() + ": is a directory");
  EXPECT_FALSE(r.error().Is(kNotFound));

  // A plain file used as a folder gives its own reason, distinct from that of a missing file.
  const std::string under_file = dir.Write("plain", "x") + "/child";
  r = ReadFile(under_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + under_file + ": not a directory");
}

TEST(ListDirTest, SortedWithDirectoryFlags) {
  TempDir dir;
  dir.Write("b.txt", "");
  dir.Write("a.txt", "");
  dir.Write("B", "");
  dir.Write("sub/inner.txt", "");
  dir.MakeDir("Z-dir");
  ASSERT_EQ(::symlink(dir.Path("sub").c_str(), dir.Path("link").c_str()), 0);

  Result<std::vector<DirEntry>> r = ListDir(dir.Path());
  ASSERT_TRUE(r) << r.error().Message();
  // Byte order puts capitals first: 'B' (0x42) and 'Z' (0x5a) come before 'a' (0x61). The list
  // also shows that the listing does not descend, as sub/inner.txt is not in it.
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"B", "Z-dir", "a.txt", "b.txt", "link", "sub"}));
  for (const DirEntry& e : *r) {
    SCOPED_TRACE(e.name);
    // The link points at a folder but is not one itself.
    EXPECT_EQ(e.is_dir, e.name == "Z-dir" || e.name == "sub");
  }

  // An empty folder is a success with no entries, so callers can tell it from a missing one.
  r = ListDir(dir.MakeDir("empty"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

TEST(ListDirTest, MissingDirectoryAndFile) {
  TempDir dir;
  const std::string missing = dir.Path("nope");
  Result<std::vector<DirEntry>> r = ListDir(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(kNotFound));

  // The path exists but is no folder, so the error is not tagged kNotFound.
  const std::string file = dir.Write("file.txt", "x");
  r = ListDir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + file + ": not a directory");
  EXPECT_FALSE(r.error().Is(kNotFound));
}

// A listing through a held folder gives what ListDir gives, errors
// included, whatever the folder below it is.
TEST(ListDirTest, BelowAFolderListsAsListDir) {
  TempDir dir;
  const std::string root = dir.Path("root");
  dir.Write("root/sub/a.txt", "a");
  dir.Write("root/sub/B", "b");
  dir.MakeDir("root/sub/inner");
  dir.MakeDir("root/empty");
  dir.Write("root/file.txt", "x");
  dir.Write("outside/o.txt", "o");
  // The links cover two questions: this one is an entry inside a listed folder and must not count
  // as a directory, while the next two are themselves the folder to list, one staying in the root
  // and one leaving it.
  ASSERT_EQ(::symlink("inner", dir.Path("root/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.Path("root/sub_link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("outside").c_str(), dir.Path("root/out_link").c_str()), 0);
  // Enough entries to take more than one read of the folder.
  for (int i = 0; i < 600; ++i)
    dir.Write("root/many/entry-with-a-long-name-" + std::to_string(i), "");
  Result<SealedFolder> folder = SealFolder(root);
  ASSERT_TRUE(folder) << folder.error().Message();
  const FolderHandle handle = OpenFolder(*folder);
  for (const std::string rel :
       {"sub", "empty", "many", "sub_link", "out_link", "missing", "file.txt", "sub/inner"}) {
    SCOPED_TRACE(rel);
    const std::string path = JoinPath(root, rel);
    // ListDir's answer is the yardstick, and no expected lists are written out. ListDir knows of
    // no root, so the link that leads out has to give the same result through the handle as well.
    Result<std::vector<DirEntry>> want = ListDir(path);
    Result<std::vector<DirEntry>> got = ListDirBelow(handle, rel, path);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      EXPECT_EQ(got.error().Is(kNotFound), want.error().Is(kNotFound));
      continue;
    }
    EXPECT_EQ(Names(*got), Names(*want));
    // Bounded by both sizes, because the comparison of names above does not stop the test when the
    // lists differ in length.
    for (size_t i = 0; i < got->size() && i < want->size(); ++i) {
      EXPECT_EQ((*got)[i].is_dir, (*want)[i].is_dir) << (*got)[i].name;
    }
  }
}

TEST(AtomicWriteFileTest, CreatesAndReplaces) {
  TempDir dir;
  const std::string path = dir.Path("out.json");
  ASSERT_TRUE(AtomicWriteFile(path, "first", 0600));
  EXPECT_EQ(ReadFile(path).value_or("?"), "first");
  EXPECT_EQ(ModeOf(path), 0600);

  const std::string dropped = dir.Write("old.json", "a much longer old content");
  // The new content is shorter than the old, so any remainder of the old file would show.
  ASSERT_TRUE(AtomicWriteFile(dropped, "new", 0644));
  EXPECT_EQ(ReadFile(dropped).value_or("?"), "new");
  EXPECT_EQ(ModeOf(dropped), 0644);

  // The file had mode 0600 from the first write. The mode of the latest call wins over that of the
  // file replaced, and empty data is valid content.
  ASSERT_TRUE(AtomicWriteFile(path, "", 0644));
  EXPECT_EQ(ReadFile(path).value_or("?"), "");
  EXPECT_EQ(ModeOf(path), 0644);

  // No temporary file stays behind.
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"old.json", "out.json"}));
}

TEST(AtomicWriteFileTest, RelativePathWritesInWorkingDirectory) {
  TempDir dir;
  std::error_code ec;
  const std::filesystem::path before = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec);
  std::filesystem::current_path(dir.Path(), ec);
  ASSERT_FALSE(ec);
  // The path has no folder part, so the temporary file's folder must be taken to be the working
  // directory.
  Result<void> w = AtomicWriteFile("plain.txt", "data", 0644);
  // The working directory belongs to the whole process, so it is restored before the write's
  // result is asserted: a failed assertion returns at once and would leave later tests in the
  // temporary folder.
  std::filesystem::current_path(before, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(ReadFile(dir.Path("plain.txt")).value_or("?"), "data");
}

TEST(AtomicWriteFileTest, FailureLeavesTargetAlone) {
  TempDir dir;
  const std::string missing = dir.Path("no-such-dir/out.json");
  Result<void> w = AtomicWriteFile(missing, "data", 0644);
  ASSERT_FALSE(w);
  // The temporary file's name goes on after ".tmp-" with a part the test does not know, so only
  // the two ends of the message are compared.
  EXPECT_TRUE(w.error().Message().starts_with("open " + missing + ".tmp-")) << w.error().Message();
  EXPECT_TRUE(w.error().Message().ends_with(": no such file or directory")) << w.error().Message();

  // A rename that cannot happen (the target is a non-empty folder) keeps the
  // folder and removes the temporary file.
  const std::string target = dir.MakeDir("target");
  dir.Write("target/keep.txt", "kept");
  // Here the temporary file can be written, and only the last step, the rename, fails. The error
  // names the target rather than the temporary file.
  w = AtomicWriteFile(target, "data", 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "rename " + target + ": is a directory");
  EXPECT_EQ(ReadFile(dir.Path("target/keep.txt")).value_or("?"), "kept");
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"target"}));
}

TEST(WriteFileTest, CreatesAndTruncates) {
  TempDir dir;
  const std::string path = dir.Write("log.txt", "a long first version");
  ASSERT_TRUE(WriteFile(path, "short", 0644));
  EXPECT_EQ(ReadFile(path).value_or("?"), "short");

  const std::string fresh = dir.Path("fresh.txt");
  // The mode passes through the umask: 0666 without the bits of 022 is 0644. The mask is fixed so
  // that the result does not depend on the environment, and is restored before the assertions as
  // it is shared by the process.
  const mode_t old_mask = ::umask(022);
  Result<void> w = WriteFile(fresh, "x", 0666);
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(ModeOf(fresh), 0644);

  // Missing parent folders are not created. The error names the path itself, as there is no
  // temporary file.
  const std::string bad = dir.Path("missing/x.txt");
  w = WriteFile(bad, "x", 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "open " + bad + ": no such file or directory");
}

TEST(MakeDirsTest, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.Path("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0755));
  EXPECT_EQ(ModeOf(dir.Path("a")), 0755);
  EXPECT_EQ(ModeOf(deep), 0755);
  // A folder that is already there is a success, so callers need not check first. Trailing and
  // doubled slashes add no elements: "a//d/" makes "a/d".
  EXPECT_TRUE(MakeDirs(deep, 0755));
  EXPECT_TRUE(MakeDirs(dir.Path("a/b/"), 0755));
  EXPECT_TRUE(MakeDirs(dir.Path("a//d/"), 0755));
  EXPECT_EQ(ModeOf(dir.Path("a/d")), 0755);

  const std::string file = dir.Write("file", "x");
  // The system's mkdir says "file exists" for any path already taken. The error must instead say
  // that what is there is not a directory, so only an existing folder is accepted.
  Result<void> r = MakeDirs(file, 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + file + ": not a directory");
  r = MakeDirs(file + "/sub", 0755);
  ASSERT_FALSE(r);
  // The failing step is the parent that is a file.
  EXPECT_EQ(r.error().Message(), "mkdir " + file + ": not a directory");
}

// A holder that was killed leaves its folder with a "held" file nobody
// locks; that is all the sweep may remove.
TEST(WorkFolderTest, SweepsOnlyFoldersWhoseHolderIsGone) {
  TempDir dir;
  // Stays alive through the whole test. An flock lock belongs to the open file, not to the
  // process, so the second Create below finds this folder held even though both run in one
  // process.
  Result<WorkFolder> live = WorkFolder::Create(dir.Path(), "w-");
  ASSERT_TRUE(live) << live.error().Message();
  dir.Write("w-killed/held", "");
  dir.Write("w-killed/bundle/node.json", "{}");
  // This group must survive the sweep: a folder without "held", a plain file with the prefix, an
  // abandoned folder under another prefix, and a link with the prefix whose target looks
  // abandoned. Following that link would delete a folder the prefix does not cover.
  dir.MakeDir("w-starting");
  dir.Write("w-file", "");
  dir.Write("other-killed/held", "");
  dir.Write("elsewhere/held", "");
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), dir.Path("w-link").c_str()), 0);

  Result<WorkFolder> next = WorkFolder::Create(dir.Path(), "w-");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("w-killed")));
  for (const std::string& kept : {live->Path(), dir.Path("w-starting"), dir.Path("w-file"),
                                  dir.Path("other-killed"), dir.Path("elsewhere/held")}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  EXPECT_NE(next->Path(), live->Path());
  EXPECT_EQ(ModeOf(next->Path()), 0700);

  // A copy, since Path() returns a reference and the move empties the path in `next`. Ownership
  // passes to `moved`, whose end at the closing brace removes the folder.
  const std::string gone = next->Path();
  { WorkFolder moved = std::move(*next); }
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(live->Path()));
}

TEST(WorkFolderTest, ReportsAFolderItCannotMake) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  // The parent is a plain file, so there is nothing to sweep and no folder can be made. The name
  // in the error keeps its X's, as none was ever filled in.
  Result<WorkFolder> made = WorkFolder::Create(file, "w-");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "mkdir " + file + "/w-XXXXXX: not a directory");
}

TEST(PathTest, BaseName) {
  struct Case {
    std::string_view path, want;
  };
  // Trailing slashes are dropped before the last element is taken, so "a//" gives "a", and a path
  // of slashes alone gives "/". Nothing is resolved: "a/.." gives "..", not the folder it leads
  // to.
  const Case cases[] = {
      {"a/b.pdf", "b.pdf"}, {"b.pdf", "b.pdf"},     {"a/", "a"},
      {"a//", "a"},         {"/x/y", "y"},          {"", "."},
      {"/", "/"},           {"///", "/"},           {".", "."},
      {"a/..", ".."},       {"dir.d/file", "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.want);
  }
}

TEST(PathTest, JoinPath) {
  struct Case {
    std::string_view a, b, want;
  };
  // Slashes on both sides of the seam collapse into one. An empty side adds none: "" and "b" give
  // "b", because "/b" would turn a relative path into an absolute one.
  const Case cases[] = {
      {"a", "b", "a/b"},  {"a/", "b", "a/b"},
      {"a", "/b", "a/b"}, {"a/", "/b", "a/b"},
      {"/", "b", "/b"},   {"", "b", "b"},
      {"a", "", "a"},     {"runs/x", "meta.json", "runs/x/meta.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace norvale
