/*
 * Runs ItemJournal against real files in a temporary folder: records are appended, the journal is
 * closed, and a second one opened on the same file shows through Find what a resumed run would
 * get. Find serves the records taken at Open, not those the same journal appended, so the tests
 * reopen a file to see what was written. Framed builds lines by hand, so that a test can damage
 * them at known offsets.
 */
#include "runstate/item_journal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/task_group.h"
#include "testing/temp_dir.h"

namespace norvale::runstate {
namespace {

Value Output(std::string text) {
  Object o;
  o.Set("text", Value::String(std::move(text)));
  return Value::FromObject(std::move(o));
}

// A missing record and an output without a text string give different placeholders, so a failed
// comparison tells which of the two came back.
std::string Text(const std::optional<Value>& v) {
  if (!v || !v->IsObject()) return "<none>";
  const Value* t = v->AsObject().Find("text");
  return t != nullptr && t->IsString() ? t->AsString() : "<no text>";
}

std::unique_ptr<ItemJournal> OpenOrDie(const std::string& path, const std::string& resume_from) {
  Result<std::unique_ptr<ItemJournal>> j = ItemJournal::Open(path, resume_from, false);
  EXPECT_TRUE(j) << j.error().Message();
  return j ? std::move(*j) : nullptr;
}

// A line as the journal frames it, around any payload.
std::string Framed(std::string_view payload) {
  // The checksum takes offsets 0 to 15, the blank is at 16 and the payload starts at 17; the
  // damage cases below cut and erase by these offsets.
  return Sha256Hex(payload).substr(0, 16) + " " + std::string(payload) + "\n";
}

TEST(ItemJournalTest, ResumedRunFindsWhatWasRecorded) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.json.items");
  {
    auto j = OpenOrDie(path, "");
    ASSERT_TRUE(j->Append("k1", 0, Output("a")));
    ASSERT_TRUE(j->Append("k1", 2, Output("c")));
    // The byte 0x89 is not valid UTF-8 on its own, so the image comes back intact only if its
    // bytes are encoded before they enter the JSON.
    ASSERT_TRUE(
        j->Append("k2", 0, Value::Image(ToolImageOutput{MakeBytes("\x89PNG"), "image/png"})));
    // A run that was not resumed knows of nothing before it.
    EXPECT_EQ(j->Find("k1", 0), std::nullopt);
  }
  auto j = OpenOrDie(path, path);
  EXPECT_EQ(Text(j->Find("k1", 0)), "a");
  EXPECT_EQ(Text(j->Find("k1", 2)), "c");
  EXPECT_EQ(j->Find("k1", 1), std::nullopt);
  std::optional<Value> image = j->Find("k2", 0);
  ASSERT_TRUE(image && image->IsImage());
  EXPECT_EQ(*image->AsImage().data, "\x89PNG");
  EXPECT_EQ(image->AsImage().media_type, "image/png");
  EXPECT_EQ(j->Find("k3", 0), std::nullopt) << "another execution's key";
}

TEST(ItemJournalTest, DamagedLinesAreIgnoredAndSpoilNothingAfterThem) {
  const std::string good = Framed(R"({"i":0,"k":"k","o":{"text":"zero"}})");
  const std::string payload1 = R"({"i":1,"k":"k","o":{"text":"one"}})";
  struct Case {
    std::string name;
    std::string tail;  // what follows one intact record
  };
  // The framed payload1 is 52 bytes: 16 digits, a blank, 34 bytes of payload and the line break.
  // Cutting it to 30 leaves 13 payload bytes, cutting it to 7 leaves part of the checksum, and
  // erasing offset 16 removes the blank. The records with a payload of the wrong form carry a
  // matching checksum, so the checks on the payload itself have to refuse them.
  const Case cases[] = {
      {"record cut in its payload", Framed(payload1).substr(0, 30)},
      {"record cut before its line break", Framed(payload1).substr(0, Framed(payload1).size() - 1)},
      {"record cut in its checksum", Framed(payload1).substr(0, 7)},
      {"checksum of other bytes", Sha256Hex("x").substr(0, 16) + " " + payload1 + "\n"},
      {"payload changed after it was framed",
       Framed(payload1).replace(Framed(payload1).find("one"), 3, "two")},
      {"no blank after the checksum", Framed(payload1).erase(16, 1)},
      {"payload not JSON", Framed(R"({"i":1,"k":"k","o":)")},
      {"index not a whole number", Framed(R"({"i":1.5,"k":"k","o":{"text":"one"}})")},
      {"negative index", Framed(R"({"i":-1,"k":"k","o":{"text":"one"}})")},
      {"key not a string", Framed(R"({"i":1,"k":7,"o":{"text":"one"}})")},
      {"no output", Framed(R"({"i":1,"k":"k"})")},
      {"zeros a lost write left", std::string(64, '\0')},
      {"zeros ending in a line break", std::string(40, '\0') + "\n"},
      {"a line break alone", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write("c.json.items", good + c.tail);
    {
      auto j = OpenOrDie(path, path);
      EXPECT_EQ(Text(j->Find("k", 0)), "zero");
      EXPECT_EQ(j->Find("k", 1), std::nullopt);
      // The resumed run appends after the damage.
      ASSERT_TRUE(j->Append("k", 2, Output("two")));
    }
    auto again = OpenOrDie(path, path);
    EXPECT_EQ(Text(again->Find("k", 0)), "zero");
    // Several tails have no line break. Were the new record joined to one of them, it would be
    // ignored with the rest of that line, so it has to start on a line of its own.
    EXPECT_EQ(Text(again->Find("k", 2)), "two");
    // A record whose every byte but the line break was written may count
    // once the line is closed; nothing else of the damage ever does.
    if (std::optional<Value> one = again->Find("k", 1)) {
      EXPECT_EQ(Text(one), "one");
    }
  }
}

TEST(ItemJournalTest, KeysTellExecutionsAndItemsApart) {
  const Value items = Value::FromArray({Value::String("a"), Value::String("b")});
  const Value other = Value::FromArray({Value::String("a"), Value::String("c")});
  const Value image =
      Value::FromArray({Value::Image(ToolImageOutput{MakeBytes("1"), "image/png"})});
  const Value image2 =
      Value::FromArray({Value::Image(ToolImageOutput{MakeBytes("2"), "image/png"})});
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // text would end at "run" and the variant ending in n would give the same key.
  Result<std::string> base = ItemJournal::Key(std::string("run\0m", 5), items);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  EXPECT_EQ(*ItemJournal::Key(std::string("run\0m", 5), items), *base) << "stable";
  EXPECT_NE(*ItemJournal::Key(std::string("run\0m", 5), other), *base);
  EXPECT_NE(*ItemJournal::Key(std::string("run2\0m", 6), items), *base);
  EXPECT_NE(*ItemJournal::Key(std::string("run\0n", 5), items), *base);
  EXPECT_NE(*ItemJournal::Key("x", image), *ItemJournal::Key("x", image2))
      << "files and images count by their bytes";
  EXPECT_FALSE(ItemJournal::Key("x", Value::FromArray({Value::Number(std::nan(""))})));
}

TEST(ItemJournalTest, AFreshRunStartsEmptyAndAnotherPathTakesTheRecords) {
  testing::TempDir dir;
  const std::string old_path = dir.Path("old.items");
  {
    auto j = OpenOrDie(old_path, "");
    ASSERT_TRUE(j->Append("k", 0, Output("a")));
  }
  ASSERT_TRUE(ReadFile(old_path));
  {
    // Resumed from old, checkpointing to new: new holds the records, so a
    // second interruption loses none of them.
    const std::string new_path = dir.Path("new.items");
    dir.Write("new.items", "left over\n");
    auto j = OpenOrDie(new_path, old_path);
    EXPECT_EQ(Text(j->Find("k", 0)), "a");
    // The first journal is still open here, so the record must have reached new.items during Open
    // and not when the journal is destroyed.
    auto again = OpenOrDie("", new_path);
    EXPECT_EQ(Text(again->Find("k", 0)), "a");
  }
  // A run that does not resume drops whatever its journal held.
  auto fresh = OpenOrDie(old_path, "");
  EXPECT_FALSE(ReadFile(old_path)) << "removed";
  EXPECT_EQ(fresh->Find("k", 0), std::nullopt);
  // A journal to read that does not exist holds nothing.
  auto none = OpenOrDie("", dir.Path("missing.items"));
  EXPECT_EQ(none->Find("k", 0), std::nullopt);
}

TEST(ItemJournalTest, ResetForgetsAndRemovesTheFile) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.items");
  {
    auto j = OpenOrDie(path, "");
    ASSERT_TRUE(j->Append("k", 0, Output("a")));
  }
  auto j = OpenOrDie(path, path);
  // Nothing was appended since this journal was opened, so Sync must also succeed with nothing to
  // flush.
  ASSERT_TRUE(j->Sync());
  ASSERT_TRUE(j->Reset());
  EXPECT_EQ(j->Find("k", 0), std::nullopt);
  EXPECT_FALSE(ReadFile(path));
  // Recording starts over in a new file.
  ASSERT_TRUE(j->Append("k", 1, Output("b")));
  auto again = OpenOrDie("", path);
  // Looked up in the file as well as in memory above: the append after Reset must not bring the
  // old record back.
  EXPECT_EQ(again->Find("k", 0), std::nullopt);
  EXPECT_EQ(Text(again->Find("k", 1)), "b");
}

TEST(ItemJournalTest, ConcurrentAppendsKeepEveryRecordWhole) {
  testing::TempDir dir;
  const std::string path = dir.Path("c.items");
  constexpr size_t kTasks = 4;
  constexpr size_t kEach = 50;
  {
    Result<std::unique_ptr<ItemJournal>> j = ItemJournal::Open(path, "", false);
    ASSERT_TRUE(j);
    TaskGroup group(RunContext(), kTasks);
    for (size_t t = 0; t < kTasks; ++t) {
      group.Go([&j, t](const RunContext&) -> Result<void> {
        for (size_t i = 0; i < kEach; ++i) {
          // Each task gets its own block of 50 indexes: task 2 at i = 7 writes index 107, and the
          // check below finds its letter again as 107 / 50 = 2, a 'c'.
          const size_t index = t * kEach + i;
          // Long enough that a torn write would show.
          if (Result<void> r =
                  (*j)->Append("k", index, Output(std::string(3000, static_cast<char>('a' + t))));
              !r) {
            return r;
          }
          // Flushing after each append makes the flushes of one task overlap the appends of the
          // others.
          if (Result<void> r = (*j)->Sync(); !r) return r;
        }
        return {};
      });
    }
    ASSERT_TRUE(group.Wait());
  }
  auto j = OpenOrDie("", path);
  for (size_t index = 0; index < kTasks * kEach; ++index) {
    ASSERT_EQ(Text(j->Find("k", index)), std::string(3000, 'a' + index / kEach)) << index;
  }
}

TEST(ItemJournalTest, ReportsAJournalThatCannotBeRead) {
  testing::TempDir dir;
  // A folder exists but cannot be read as a file, whoever runs the test; a missing file would
  // count as an empty journal instead of an error.
  const std::string folder = dir.MakeDir("a-folder.items");
  Result<std::unique_ptr<ItemJournal>> j = ItemJournal::Open("", folder, false);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "read " + folder + ": is a directory");
}

}  // namespace
}  // namespace norvale::runstate
