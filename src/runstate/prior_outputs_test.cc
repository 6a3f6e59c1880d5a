/*
 * Checks the prior-outputs pool from both ends: what LoadPriorOutputs accepts from a file and
 * warns about, and what Put, Get and Save do with the outputs of a run. Most tests fill a pool,
 * then read it back through Get or compare the saved file byte by byte, so they also fix the
 * canonical layout and the key order. Warnings stands in for the sink and MapPool for a shared
 * pool, which makes warning lines and fetches countable. FileSizeLimit makes a save fail on
 * purpose.
 */
#include "runstate/prior_outputs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/task_group.h"
#include "json/json.h"
#include "testing/temp_dir.h"

namespace norvale::runstate {
namespace {

using testing::TempDir;

const std::string kFP1(64, 'a');
// Sorts before kFP1, since '0' is less than 'a', so saved files list it first whatever the order
// of banking. Its first 12 characters all differ, which shows in a warning that the short form is
// the start of the fingerprint.
const std::string kFP2 = "0123456789ab" + std::string(52, 'f');

Value Obj(std::vector<Object::Entry> entries) {
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}
Value Str(std::string s) { return Value::String(std::move(s)); }

// Collects the warning lines a pool writes.
struct Warnings {
  std::vector<std::string> lines;
  // The sink keeps a pointer to this object, so a Warnings must outlive the pool it is given to
  // and stay where it is. Lines are copied because the view is only good during the call.
  WarnFunc Sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

std::string Read(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string();
}

TEST(LoadPriorOutputsTest, LoadsOrWarnsAndStartsEmpty) {
  TempDir dir;
  const std::string entry = R"({"out":"x"})";
  struct Case {
    std::string name;
    std::string content;  // the file's text; empty: no file
    size_t loaded;
    std::string warning;  // with "<path>" for the file's path
  };
  // The columns can be counted out. The text {"v": has 5 characters, so its error is at column 6,
  // just past the end; column 171 is the t of tru, and column 95 the brace after the stray comma.
  // That last text also has a string as its version, but the whole document is parsed before a
  // field is looked at, so the syntax error is the one reported. A duplicate that a later entry
  // replaces is not checked for being an object, so "x" followed by an object loads without a
  // warning.
  const Case cases[] = {
      {"missing file", "", 0, ""},
      {"version 1", R"({"v":1,"entries":{")" + kFP1 + R"(":)" + entry + "}}", 1, ""},
      {"no version", R"({"entries":{")" + kFP1 + R"(":)" + entry + "}}", 1, ""},
      {"null version", R"({"v":null,"entries":{")" + kFP1 + R"(":)" + entry + "}}", 1, ""},
      {"keys in other letter case, other keys ignored",
       R"( { "V" : 1, "Entries": {")" + kFP1 + R"(":)" + entry + R"(}, "x": [] } )", 1, ""},
      {"null entry skipped",
       R"({"v":1,"entries":{")" + kFP1 + R"(":null,")" + kFP2 + R"(":)" + entry + "}}", 1, ""},
      {"no entries", R"({"v":1})", 0, ""},
      {"null document", "null", 0, ""},
      {"array", "[]", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "cannot decode array as object\n"},
      {"not JSON", "{\"v\":", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "invalid JSON: malformed structure (missing or extra commas, colons, brackets or braces) "
       "at line 1, column 6\n"},
      {"entry not an object", R"({"v":1,"entries":{")" + kFP1 + R"(":"x"}})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: entry \"" + kFP1 +
           "\": cannot decode string as object\n"},
      {"entries not an object", R"({"v":1,"entries":[]})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "field \"entries\": cannot decode array as object\n"},
      {"version a string", R"({"v":"1"})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "field \"v\": cannot decode string as integer\n"},
      {"version with a fraction", R"({"v":1.5})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "field \"v\": cannot decode number 1.5 as integer\n"},
      {"version 2", R"({"v":2,"entries":{")" + kFP1 + R"(":)" + entry + "}}", 0,
       "prior-outputs: <path> is version 2, want 1 \u2014 ignoring\n"},
      {"later duplicate wins",
       R"({"entries":{")" + kFP1 + R"(":"x",")" + kFP1 + R"(":)" + entry + "}}", 1, ""},
      {"later null removes",
       R"({"entries":{")" + kFP1 + R"(":)" + entry + R"(,")" + kFP1 + R"(":null}})", 0, ""},
      {"exact key before other letter case",
       R"({"Entries":[],"entries":{")" + kFP1 + R"(":)" + entry + "}}", 1, ""},
      {"broken output",
       R"({"v":1,"entries":{")" + kFP2 + R"(":)" + entry + R"(,")" + kFP1 + R"(":{"a":[tru]}}})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "invalid JSON: unknown literal (expected true, false or null) at line 1, column 171\n"},
      {"broken output before a wrong version",
       R"({"v":"x","entries":{")" + kFP1 + R"(":{"a":1,}}})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: "
       "invalid JSON: malformed structure (missing or extra commas, colons, brackets or braces) "
       "at line 1, column 95\n"},
      {"of several entries not objects, the lowest is named",
       R"({"entries":{")" + kFP1 + R"(":[],")" + kFP2 + R"(":true}})", 0,
       "prior-outputs: cannot parse <path>, continuing without reuse: entry \"" + kFP2 +
           "\": cannot decode boolean as object\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("pool" + std::to_string(n++) + ".json");
    if (!c.content.empty()) dir.Write(BaseName(path), c.content);
    Warnings warnings;
    std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(path, warnings.Sink());
    ASSERT_NE(pool, nullptr);
    std::vector<std::string> want;
    if (!c.warning.empty()) {
      std::string w = c.warning;
      // The path is known only once the folder exists; 6 is the length of the placeholder, which
      // every warning in the table contains.
      w.replace(w.find("<path>"), 6, path);
      want.push_back(w);
    }
    EXPECT_EQ(warnings.lines, want);
    EXPECT_EQ(pool->Added(), 0u);
    const bool has1 = pool->Get(kFP1).has_value();
    const bool has2 = pool->Get(kFP2).has_value();
    EXPECT_EQ(static_cast<size_t>(has1) + static_cast<size_t>(has2), c.loaded);
  }
}

TEST(LoadPriorOutputsTest, UnreadableFileAndEmptyPath) {
  TempDir dir;
  Warnings warnings;
  // The folder itself is passed as the file: it exists, so the read fails with something other
  // than not found, the one read error that stays silent.
  std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(dir.Path(), warnings.Sink());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(warnings.lines, std::vector<std::string>{"prior-outputs: cannot read " + dir.Path() +
                                                     ", continuing without reuse: read " +
                                                     dir.Path() + ": is a directory\n"});

  Warnings none;
  ASSERT_NE(LoadPriorOutputs("", none.Sink()), nullptr);
  EXPECT_TRUE(none.lines.empty());
}

TEST(PriorOutputsTest, GetHandsBackDecodedCopies) {
  Warnings warnings;
  PriorOutputs pool(warnings.Sink());
  const Value doc = Value::File(FileValue{"a.pdf", MakeBytes("%PDF"), "application/pdf"});
  const Value out = Obj({{"doc", doc}, {"n", Value::Number(2)}});
  pool.Put(kFP1, out);
  std::optional<Value> got = pool.Get(kFP1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, out);
  EXPECT_TRUE(got->AsObject().Find("doc")->IsFile());

  EXPECT_FALSE(pool.Get(kFP2));
  EXPECT_FALSE(pool.Get(""));
  EXPECT_TRUE(warnings.lines.empty());
}

TEST(PriorOutputsTest, PutBanksObjectsAndReplacesEarlierOnes) {
  PriorOutputs pool;
  pool.Put("", Obj({{"a", Str("x")}}));
  pool.Put(kFP1, Value());
  pool.Put(kFP1, Str("not an object"));
  EXPECT_EQ(pool.Added(), 0u);
  EXPECT_FALSE(pool.Get(kFP1));

  pool.Put(kFP1, Obj({{"v", Value::Number(1)}}));
  pool.Put(kFP1, Obj({{"v", Value::Number(2)}}));
  // An empty object is still an object and is banked. The two puts under kFP1 count once, which
  // gives 2 in all.
  pool.Put(kFP2, Obj({}));
  EXPECT_EQ(pool.Added(), 2u);
  EXPECT_EQ(*pool.Get(kFP1), Obj({{"v", Value::Number(2)}}));
}

TEST(PriorOutputsTest, CapsBankedOutputsAtOneMebibyte) {
  // {"a":"<n characters>"} takes n + 8 bytes.
  const auto output_of = [](size_t bytes) {
    return Obj({{"a", Str(std::string(bytes - 8, 'x'))}});
  };
  Warnings warnings;
  PriorOutputs pool(warnings.Sink());
  // Put refuses only what is larger than the cap, so 1048576 bytes are banked here and 1048577 are
  // refused below.
  pool.Put(kFP1, output_of(kMaxBankedBytes));
  EXPECT_TRUE(pool.Get(kFP1));
  EXPECT_TRUE(warnings.lines.empty());

  pool.Put(kFP2, output_of(kMaxBankedBytes + 1));
  EXPECT_FALSE(pool.Get(kFP2));
  EXPECT_EQ(pool.Added(), 1u);
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{"prior-outputs: not banking 0123456789ab, 1048577 bytes "
                                     "exceeds the 1048576-byte cap\n"});
}

// Another process's pool, as a map of stored texts.
class MapPool : public SharedPool {
 public:
  std::optional<std::string> Fetch(std::string_view fingerprint) override {
    ++fetches;
    const auto it = texts.find(std::string(fingerprint));
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
  void Store(std::string_view fingerprint, std::string_view output) override {
    // emplace leaves a text that is already there in place, as Store promises; assigning would
    // replace another worker's output.
    texts.emplace(fingerprint, output);
  }

  std::map<std::string, std::string> texts;
  int fetches = 0;
};

TEST(PriorOutputsTest, ASharedPoolServesWhatThisOneLacksAndGetsWhatItBanks) {
  MapPool shared;
  // Another worker's output, a file in it, in the stored form.
  shared.texts[kFP1] =
      R"({"doc":{"__type":"file_value","data":"JVBERg==","media_type":"application/pdf",)"
      R"("name":"a.pdf"}})";
  shared.texts[kFP2] = "[1]";  // not an output: never handed out
  PriorOutputs pool;
  pool.SetShared(&shared);
  std::optional<Value> got = pool.Get(kFP1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->AsObject().Find("doc")->IsFile());
  EXPECT_FALSE(pool.Get(kFP2));
  EXPECT_FALSE(pool.Get(""));
  // One fetch each for kFP1 and kFP2; the empty fingerprint returns before the shared pool is
  // asked.
  EXPECT_EQ(shared.fetches, 2);

  // What this pool banks goes to the shared one, the cap included.
  const std::string fp3 = "fedcba9876543210";
  pool.Put(fp3, Obj({{"v", Value::Number(3)}}));
  // With the 8 bytes around the string this comes to 1048584 bytes, over the cap, and Put returns
  // before it reaches Store.
  pool.Put("big", Obj({{"a", Str(std::string(kMaxBankedBytes, 'x'))}}));
  EXPECT_EQ(shared.texts[fp3], R"({"v":3})");
  EXPECT_FALSE(shared.texts.contains("big"));
  EXPECT_EQ(*pool.Get(fp3), Obj({{"v", Value::Number(3)}}));
  // The third fetch is the Get just above: Put kept no copy of fp3 here, so even its own output is
  // read back from the shared pool.
  EXPECT_EQ(shared.fetches, 3);
  // Nothing is kept here: a worker that runs for weeks holds none of it.
  EXPECT_EQ(pool.Added(), 0u);
}

TEST(PriorOutputsTest, WarnsAboutOutputsWithoutJSONForm) {
  Warnings warnings;
  PriorOutputs pool(warnings.Sink());
  // The encoding fails before there is a size to compare with the cap. A fingerprint shorter than
  // 12 characters appears whole in the warning.
  pool.Put("abc", Obj({{"x", Value::Number(std::nan(""))}}));
  EXPECT_FALSE(pool.Get("abc"));
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{
                "prior-outputs: not banking abc, unserializable: json: unsupported value: NaN\n"});
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(PriorOutputsTest, SavesOnlyThisRunsOutputs) {
  TempDir dir;
  const std::string in = dir.Write("in.json", R"({"v":1,"entries":{")" + kFP2 + R"(":{"old":1}}})");
  std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(in);
  pool->Put(kFP1, Obj({{"text", Str("<b>\xff")},
                       {"img", Value::Image(ToolImageOutput{MakeBytes("abc"), "image/png"})}}));
  const std::string out = dir.Path("out.json");
  ASSERT_TRUE(pool->Save(out));
  // The loaded kFP2 entry is absent, as only banked outputs are saved by default. The text shows
  // the canonical form: img comes before text although it was given second, the angle brackets are
  // escaped, and the byte 0xff, which is not valid UTF-8, becomes the replacement character
  // U+FFFD.
  EXPECT_EQ(Read(out), R"({"v":1,"entries":{")" + kFP1 +
                           R"(":{"img":{"__type":"tool_image","data":"YWJj",)"
                           R"("media_type":"image/png"},"text":"\u003cb\u003e\ufffd"}}})");
  EXPECT_EQ(ModeOf(out), 0600u);

  // What was saved loads back and decodes to the banked output.
  std::unique_ptr<PriorOutputs> again = LoadPriorOutputs(out);
  std::optional<Value> img = again->Get(kFP1);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img->AsObject().Find("img")->AsImage().data, "abc");

  PriorOutputs empty;
  ASSERT_TRUE(empty.Save(out));
  EXPECT_EQ(Read(out), R"({"v":1,"entries":{}})");
  EXPECT_TRUE(empty.Save(""));
}

TEST(PriorOutputsTest, ThisRunsOutputsHideTheFilesOnes) {
  TempDir dir;
  const std::string path =
      dir.Write("pool.json",
                R"({"v":1,"entries":{")" + kFP1 + R"(":{"old":[1,-0,12345678901234567890123]}}})");
  std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(path);
  std::optional<Value> old = pool->Get(kFP1);
  ASSERT_TRUE(old);
  const Array& numbers = old->AsObject().Find("old")->AsArray();
  ASSERT_EQ(numbers.size(), 3u);
  // Minus zero compares equal to zero, so only the sign bit shows that the sign survived. The next
  // number has 23 digits, more than a 64-bit integer holds, and must come back as the nearest
  // double.
  EXPECT_TRUE(std::signbit(numbers[1].AsNumber()));
  EXPECT_EQ(numbers[2].AsNumber(), 12345678901234567890123.0);

  pool->Put(kFP1, Obj({{"new", Value::Bool(true)}}));
  EXPECT_EQ(pool->Get(kFP1), Obj({{"new", Value::Bool(true)}}));
}

TEST(PriorOutputsTest, SavesManyEntriesInKeyOrder) {
  TempDir dir;
  PriorOutputs pool;
  // More entries than one gathered write takes.
  constexpr int kCount = 1500;
  std::string want_entries;
  std::vector<std::string> keys;
  for (int i = 0; i < kCount; ++i) keys.push_back("fp" + std::to_string(i));
  // Banked from the last to the first, so the order in the file cannot come from the order of the
  // calls. The keys sort as text: fp10 comes before fp2.
  for (int i = kCount - 1; i >= 0; --i) pool.Put(keys[i], Obj({{"i", Value::Number(i)}}));
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) {
    if (!want_entries.empty()) want_entries += ',';
    want_entries += "\"" + k + R"(":{"i":)" + k.substr(2) + "}";
  }
  const std::string path = dir.Path("pool.json");
  // Save passes 3001 pieces to the writer: the head, 1500 entries, 1499 commas and the closing
  // braces.
  ASSERT_TRUE(pool.Save(path));
  EXPECT_EQ(Read(path), R"({"v":1,"entries":{)" + want_entries + "}}");
}

TEST(PriorOutputsTest, TheSameFileCanBeReadAndWritten) {
  TempDir dir;
  const std::string path =
      dir.Write("pool.json", R"({"v":1,"entries":{")" + kFP1 + R"(":{"a":1}}})");
  // Starts from a wider mode, so the 0600 found after saving must come from Save and not from the
  // file that was there.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(path);
  // A run that reuses everything banks nothing.
  ASSERT_TRUE(pool->Get(kFP1));
  ASSERT_TRUE(pool->Save(path));
  EXPECT_EQ(Read(path), R"({"v":1,"entries":{}})");
  EXPECT_EQ(ModeOf(path), 0600u);
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

TEST(PriorOutputsTest, SavingWithTheLoadedEntriesKeepsWhatWasReused) {
  TempDir dir;
  const std::string k_f_p3(64, 'c');
  // Hand-written layout and an entry this run replaces.
  const std::string path =
      dir.Write("pool.json", R"({ "entries": { ")" + kFP1 + R"(": { "a" : 1 }, ")" + k_f_p3 +
                                 R"(": {"stale": true}, ")" + kFP2 + R"(": null }, "v": 1 })");
  std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(path);
  ASSERT_TRUE(pool->Get(kFP1));
  pool->Put(kFP2, Obj({{"b", Str("<")}}));
  pool->Put(k_f_p3, Obj({{"fresh", Value::Bool(true)}}));
  ASSERT_TRUE(pool->Save(path, /*with_loaded=*/true));
  // kFP1 was only reused and is carried over, its hand-written blanks gone. The fresh output takes
  // the place of the stale one under the same fingerprint, and kFP2, null in the file and so no
  // entry at all, appears because this run banked it. The order is by first character: 0, a, c.
  EXPECT_EQ(Read(path), R"({"v":1,"entries":{")" + kFP2 + R"(":{"b":"\u003c"},")" + kFP1 +
                            R"(":{"a":1},")" + k_f_p3 + R"(":{"fresh":true}}})");
  EXPECT_EQ(pool->Added(), 2u);
  // Loaded back, every entry is served.
  std::unique_ptr<PriorOutputs> again = LoadPriorOutputs(path);
  EXPECT_EQ(again->Get(kFP1), Obj({{"a", Value::Number(1)}}));
  EXPECT_EQ(again->Get(k_f_p3), Obj({{"fresh", Value::Bool(true)}}));
}

// Lowers the file size limit so writes past `bytes` fail with EFBIG (the
// tests run as any user, root included, whom permissions would not stop).
class FileSizeLimit {
 public:
  // A write past the limit raises SIGXFSZ, which by default ends the process. It is ignored before
  // the limit is lowered, so that the write returns EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit is lowered. A process without privileges could not raise the hard limit
    // again, and the destructor has to restore the old values.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the steps in reverse: the limit goes back up while the signal is still ignored, so no
  // write can meet the low limit with the default action in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(PriorOutputsTest, AFailedSaveLeavesTheOldFileIntact) {
  TempDir dir;
  const std::string old_text = R"({"v":1,"entries":{")" + kFP1 + R"(":{"a":1}}})";
  const std::string path = dir.Write("pool.json", old_text);
  std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(path);
  pool->Put(kFP2, Obj({{"big", Str(std::string(4096, 'x'))}}));
  // The limit holds for the whole process, so it lasts only for this call: the lambda's end
  // restores it before the checks below run and print. The 4096-character output cannot fit in
  // 1024 bytes.
  Result<void> saved = [&] {
    FileSizeLimit limit(1024);
    return pool->Save(path);
  }();
  ASSERT_FALSE(saved);
  // Only the start and the end of the message are compared, which leaves the rest of the temporary
  // file's name open.
  EXPECT_TRUE(saved.error().Message().starts_with("write " + path + ".tmp"))
      << saved.error().Message();
  EXPECT_TRUE(saved.error().Message().ends_with(": file too large")) << saved.error().Message();
  EXPECT_EQ(Read(path), old_text);
  Result<std::vector<DirEntry>> entries = ListDir(dir.Path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST(PriorOutputsTest, ServesConcurrentTasks) {
  PriorOutputs pool;
  constexpr int kTasks = 8;
  constexpr int kPerTask = 50;
  TaskGroup group(RunContext(), 0);
  for (int t = 0; t < kTasks; ++t) {
    group.Go([&pool, t](const RunContext&) -> Result<void> {
      for (int i = 0; i < kPerTask; ++i) {
        const std::string fp = std::to_string(t) + "-" + std::to_string(i);
        pool.Put(fp, Obj({{"i", Value::Number(i)}}));
        // Every task also reads what another one banks under a shared key.
        pool.Put("shared", Obj({{"t", Value::Number(t)}}));
        // Which task's value is found under "shared" depends on timing, so only its presence is
        // checked; entries are replaced but not removed, so it must be there after this task's own
        // Put.
        if (!pool.Get(fp) || !pool.Get("shared")) return Fail("lost " + fp);
        (void)pool.Added();
      }
      return {};
    });
  }
  ASSERT_TRUE(group.Wait());
  // 8 tasks with 50 fingerprints of their own make 400, and the shared one, banked 400 times, adds
  // a single entry: 401.
  EXPECT_EQ(pool.Added(), size_t{kTasks * kPerTask + 1});
}

}  // namespace
}  // namespace norvale::runstate
