#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::TempDir;

// The permission bits of `path`, or -1 when it cannot be read.
int ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  return names;
}

TEST(ReadFileTest, ReadsWholeFile) {
  TempDir dir;
  std::string data(100000, 'x');
  data[0] = '\0';
  data.back() = '\xff';
  const std::string path = dir.Write("big.bin", data);
  Result<std::string> r = ReadFile(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, data);

  r = ReadFile(dir.Write("empty", ""));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
}

TEST(ReadFileTest, LeavesSpareCapacity) {
  TempDir dir;
  // Large enough for the buffer to be given huge pages.
  std::string data(9 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, data.size()}) {
    SCOPED_TRACE(size);
    const std::string expected = data.substr(0, size);
    Result<std::string> r = ReadFile(dir.Write("f" + std::to_string(size), expected), 64);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, expected);
    EXPECT_GE(r->capacity(), r->size() + 64);
  }
}

TEST(ReadFileTest, ReadsAStreamOfUnknownSize) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than the first guess for a file that reports no size.
  std::string data(50000, 'y');
  data.back() = 'z';
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Small pieces, so the reader meets short reads.
    for (size_t at = 0; at < data.size(); at += 1000) {
      ASSERT_EQ(::write(fd, data.data() + at, 1000), 1000);
    }
    ::close(fd);
  });
  Result<std::string> r = ReadFile(fifo, 64);
  writer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, data);
  EXPECT_GE(r->capacity(), r->size() + 64);
}

TEST(ReadFileTest, MissingFileAndDirectory) {
  TempDir dir;
  const std::string missing = dir.Path("missing.txt");
  Result<std::string> r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(kNotFound));

  r = ReadFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(r.error().Is(kNotFound));

  const std::string under_file = dir.Write("plain", "x") + "/child";
  r = ReadFile(under_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + under_file + ": not a directory");
}

TEST(ListDirTest, SortedWithDirectoryFlags) {
  TempDir dir;
  dir.Write("b.txt", "");
  dir.Write("a.txt", "");
  dir.Write("B", "");
  dir.Write("sub/inner.txt", "");
  dir.MakeDir("Z-dir");
  ASSERT_EQ(::symlink(dir.Path("sub").c_str(), dir.Path("link").c_str()), 0);

  Result<std::vector<DirEntry>> r = ListDir(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"B", "Z-dir", "a.txt", "b.txt", "link", "sub"}));
  for (const DirEntry& e : *r) {
    SCOPED_TRACE(e.name);
    // The link points at a folder but is not one itself.
    EXPECT_EQ(e.is_dir, e.name == "Z-dir" || e.name == "sub");
  }

  r = ListDir(dir.MakeDir("empty"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST(ListDirTest, MissingDirectoryAndFile) {
  TempDir dir;
  const std::string missing = dir.Path("nope");
  Result<std::vector<DirEntry>> r = ListDir(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(kNotFound));

  const std::string file = dir.Write("file.txt", "x");
  r = ListDir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + file + ": not a directory");
  EXPECT_FALSE(r.error().Is(kNotFound));
}

TEST(AtomicWriteFileTest, CreatesAndReplaces) {
  TempDir dir;
  const std::string path = dir.Path("out.json");
  ASSERT_TRUE(AtomicWriteFile(path, "first", 0600));
  EXPECT_EQ(ReadFile(path).value_or("?"), "first");
  EXPECT_EQ(ModeOf(path), 0600);

  const std::string dropped = dir.Write("old.json", "a much longer old content");
  ASSERT_TRUE(AtomicWriteFile(dropped, "new", 0644));
  EXPECT_EQ(ReadFile(dropped).value_or("?"), "new");
  EXPECT_EQ(ModeOf(dropped), 0644);

  ASSERT_TRUE(AtomicWriteFile(path, "", 0644));
  EXPECT_EQ(ReadFile(path).value_or("?"), "");
  EXPECT_EQ(ModeOf(path), 0644);

  // No temporary file stays behind.
  Result<std::vector<DirEntry>> entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"old.json", "out.json"}));
}

TEST(AtomicWriteFileTest, RelativePathWritesInWorkingDirectory) {
  TempDir dir;
  std::error_code ec;
  const std::filesystem::path before = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec);
  std::filesystem::current_path(dir.path(), ec);
  ASSERT_FALSE(ec);
  Result<void> w = AtomicWriteFile("plain.txt", "data", 0644);
  std::filesystem::current_path(before, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(ReadFile(dir.Path("plain.txt")).value_or("?"), "data");
}

TEST(AtomicWriteFileTest, FailureLeavesTargetAlone) {
  TempDir dir;
  const std::string missing = dir.Path("no-such-dir/out.json");
  Result<void> w = AtomicWriteFile(missing, "data", 0644);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("open " + missing + ".tmp-")) << w.error().message();
  EXPECT_TRUE(w.error().message().ends_with(": no such file or directory")) << w.error().message();

  // A rename that cannot happen (the target is a non-empty folder) keeps the
  // folder and removes the temporary file.
  const std::string target = dir.MakeDir("target");
  dir.Write("target/keep.txt", "kept");
  w = AtomicWriteFile(target, "data", 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "rename " + target + ": is a directory");
  EXPECT_EQ(ReadFile(dir.Path("target/keep.txt")).value_or("?"), "kept");
  Result<std::vector<DirEntry>> entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"target"}));
}

TEST(WriteFileTest, CreatesAndTruncates) {
  TempDir dir;
  const std::string path = dir.Write("log.txt", "a long first version");
  ASSERT_TRUE(WriteFile(path, "short", 0644));
  EXPECT_EQ(ReadFile(path).value_or("?"), "short");

  const std::string fresh = dir.Path("fresh.txt");
  const mode_t old_mask = ::umask(022);
  Result<void> w = WriteFile(fresh, "x", 0666);
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(ModeOf(fresh), 0644);

  const std::string bad = dir.Path("missing/x.txt");
  w = WriteFile(bad, "x", 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + bad + ": no such file or directory");
}

TEST(MakeDirsTest, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.Path("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0755));
  EXPECT_EQ(ModeOf(dir.Path("a")), 0755);
  EXPECT_EQ(ModeOf(deep), 0755);
  EXPECT_TRUE(MakeDirs(deep, 0755));
  EXPECT_TRUE(MakeDirs(dir.Path("a/b/"), 0755));
  EXPECT_TRUE(MakeDirs(dir.Path("a//d/"), 0755));
  EXPECT_EQ(ModeOf(dir.Path("a/d")), 0755);

  const std::string file = dir.Write("file", "x");
  Result<void> r = MakeDirs(file, 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");
  r = MakeDirs(file + "/sub", 0755);
  ASSERT_FALSE(r);
  // The failing step is the parent that is a file.
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");
}

TEST(PathTest, BaseName) {
  struct Case {
    std::string_view path, want;
  };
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
