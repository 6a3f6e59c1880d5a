/*
 * Tests the batch planning functions on literal text, with a temporary directory only where files
 * are listed and read. Most tests run a table of cases through one function and print the case on
 * failure. The cases follow a batch from shard choice and file naming through input parsing to
 * results read back and picked for a retry. Several check that what one function writes, another
 * reads.
 */
#include "cli/batch_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testing/temp_dir.h"

namespace norvale::cli {
namespace {

using testing::TempDir;

TEST(ShardTest, ParsesIOfNAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    // Zero by default, so refused cases can leave out the numbers that are never compared.
    int64_t index = 0, count = 0;
  };
  // The refusals cover different checks: "3/3" breaks I < N, "0/0" has no shard to take, "1" has
  // no slash, "/2" and "1/" leave one side empty, " 1/2" has a leading blank, and the last index
  // is too large for int64_t.
  for (const Case& c : std::vector<Case>{{"0/1", true, 0, 1},
                                         {"2/3", true, 2, 3},
                                         {"3/3", false},
                                         {"0/0", false},
                                         {"-1/2", false},
                                         {"1", false},
                                         {"1/2/3", false},
                                         {"/2", false},
                                         {"1/", false},
                                         {" 1/2", false},
                                         {"99999999999999999999/2", false}}) {
    Result<Shard> s = ParseShard(c.text);
    // bool(s) makes the Result's conversion explicit, so that it can be compared with the expected
    // flag.
    ASSERT_EQ(bool(s), c.ok) << c.text;
    if (!s) {
      EXPECT_NE(s.error().Message().find("expected I/N"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(s->index, c.index) << c.text;
    EXPECT_EQ(s->count, c.count) << c.text;
  }
}

TEST(ShardTest, ShardsTogetherTakeEveryLineExactlyOnce) {
  // Twenty lines are more than two rounds of the largest count, 7, so the wrap from the last shard
  // back to the first is covered.
  for (int64_t n : {1, 2, 3, 7}) {
    for (int64_t line = 1; line <= 20; ++line) {
      int takers = 0;
      // Takes returns a bool that adds as 0 or 1; a sum of 0 would mean a lost line, and 2 a line
      // run twice.
      for (int64_t i = 0; i < n; ++i) takers += Shard{.index = i, .count = n}.Takes(line);
      EXPECT_EQ(takers, 1) << "line " << line << " of " << n << " shards";
    }
  }
  EXPECT_TRUE((Shard{.index = 0, .count = 2}.Takes(1)));  // from the 0th line (line 1)
  EXPECT_TRUE((Shard{.index = 1, .count = 2}.Takes(4)));
}

TEST(ShardTest, SlurmArrayVariablesGiveTheShard) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::pair<int64_t, int64_t>> shard;  // nullopt: not in an array
    std::string error;                                 // part of the error, when failing
  };
  // An empty error means success is expected. In the stepped case, task 16 less 10, divided by 3,
  // is index 2 of 3. The two "does not fit" cases fail on opposite sides: task 5 lies beyond a
  // count of 2, and task 0 lies below the minimum of 1.
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, std::pair{2, 4}, ""},
      // Arrays that start at 1 (--array=1-4) and that step (--array=10-16:3).
      {{{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "1"}},
       std::pair{0, 4},
       ""},
      {{{"SLURM_ARRAY_TASK_ID", "16"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_MIN", "10"},
        {"SLURM_ARRAY_TASK_STEP", "3"}},
       std::pair{2, 3},
       ""},
      {{{"SLURM_ARRAY_TASK_ID", "3"}}, std::nullopt, "SLURM_ARRAY_TASK_COUNT is not set"},
      {{{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_COUNT", "2"}},
       std::nullopt,
       "SLURM_ARRAY_TASK_ID=\"x\""},
      {{{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "2"}},
       std::nullopt,
       "does not fit"},
      {{{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "2"},
        {"SLURM_ARRAY_TASK_MIN", "1"}},
       std::nullopt,
       "does not fit"},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the test neither reads nor changes real variables
    // and also passes when run inside a Slurm job.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Result<std::optional<Shard>> s = ShardFromSlurm(env);
    // The map is const, so operator[] isn't available; the first case has no ID and needs a label
    // for its messages.
    const std::string id =
        c.env.contains("SLURM_ARRAY_TASK_ID") ? c.env.at("SLURM_ARRAY_TASK_ID") : "(none)";
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << id;
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    // Two layers are checked: `s` itself says whether the call succeeded, and the optional inside
    // it whether there is a shard.
    ASSERT_EQ(s->has_value(), c.shard.has_value()) << id;
    if (c.shard) {
      EXPECT_EQ((*s)->index, c.shard->first) << id;
      EXPECT_EQ((*s)->count, c.shard->second) << id;
    }
  }
}

TEST(ResultsFileNameTest, EachShardHasItsOwnFileAndOnlyThoseCount) {
  EXPECT_EQ(ResultsFileName({.index = 0, .count = 1}), "results.jsonl");
  EXPECT_EQ(ResultsFileName({.index = 3, .count = 8}), "results-3-of-8.jsonl");
  for (std::string_view name :
       {"results.jsonl", "results-0-of-2.jsonl", "results-10-of-12.jsonl"}) {
    EXPECT_TRUE(IsResultsFileName(name)) << name;
  }
  // Each name breaks one part of the pattern: a wrong ending, an empty count, an index that isn't
  // a number, no "-of-", no prefix at all, or extra text before it.
  for (std::string_view name : {"results.jsonl.tmp", "results-0-of-.jsonl", "results-a-of-2.jsonl",
                                "results-0-2.jsonl", "runs", "xresults.jsonl"}) {
    EXPECT_FALSE(IsResultsFileName(name)) << name;
  }
}

TEST(InputsJsonlTest, EveryLineIsCheckedAndTheShardsLinesAreTaken) {
  const std::string text =
      "{\"q\":\"a\"}\n"
      "\n"
      "  {\"q\":\"c\",\"n\":3}\r\n"
      "{}\n"
      "{\"q\":\"e\"}";  // no line break at the end
  Result<std::vector<BatchLine>> all = ParseInputsJsonl(text, Shard{});
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<int64_t> numbers;
  for (const BatchLine& l : *all) numbers.push_back(l.line);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 4, 5}));  // the blank line 2 is skipped
  EXPECT_EQ((*all)[1].inputs.Get("q").AsString(), "c");
  EXPECT_EQ((*all)[1].inputs.Get("n").AsNumber(), 3);

  Result<std::vector<BatchLine>> odd = ParseInputsJsonl(text, Shard{.index = 1, .count = 2});
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].line, 4);
}

TEST(InputsJsonlTest, ABadLineIsRefusedByNumberWhicheverShardTakesIt) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The unclosed object shows that a value can't continue on the next line, and "{} {}" that a
  // line holds exactly one value. The latter also follows a blank line, so its number proves that
  // blanks are counted.
  const std::vector<Case> cases = {
      {"{}\n{\"a\":\n{}\n", "line 2: not JSON"},   {"{}\n{}\n[1,2]\n", "line 3: not a JSON object"},
      {"\"text\"\n", "line 1: not a JSON object"}, {"{}\n\n{} {}\n", "line 3: not JSON"},
      {"{}\n42\n", "line 2: not a JSON object"},
  };
  for (const Case& c : cases) {
    // For each bad line, one of the two shards takes it and parses it fully, while the other only
    // checks it. Both paths must name the same line.
    for (int64_t i = 0; i < 2; ++i) {
      Result<std::vector<BatchLine>> r = ParseInputsJsonl(c.text, Shard{.index = i, .count = 2});
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, because the paths end their messages differently: the full
      // parse adds the kind of value it found.
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << "shard " << i << ": " << r.error().Message();
    }
  }
}

TEST(ResultsTest, TornAndForeignLinesAreLeftOutAndTheLastWins) {
  std::map<int64_t, std::string> results;
  CollectResults(
      "{\"line\":2,\"state\":\"failed\",\"error\":\"x\"}\n"
      "not json\n"
      "{\"line\":0}\n"
      "{\"line\":1.5}\n"
      "{\"state\":\"done\"}\n"
      "{\"line\":1,\"state\":\"done\"}\n"
      "{\"line\":2,\"state\":\"done\"}\n"
      "{\"line\":3,\"sta",
      results);
  // Checked before the lookups below, because operator[] would add a missing line and hide its
  // absence.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], "{\"line\":1,\"state\":\"done\"}");
  EXPECT_EQ(results[2], "{\"line\":2,\"state\":\"done\"}");

  EXPECT_EQ(WholeLinesLength(""), 0u);
  EXPECT_EQ(WholeLinesLength("{\"li"), 0u);
  EXPECT_EQ(WholeLinesLength("a\nb\n"), 4u);
  EXPECT_EQ(WholeLinesLength("a\nb"), 2u);
}

// A result line carries what its run was the run of and why it stopped,
// and --retry picks lines by what their last result says.
TEST(ResultsTest, MarksRoundTripAndRetryPicksByOutcome) {
  const ResultMark stopped{.inputs_sha256 = "in", .bundle_sha256 = "b", .budget_stopped = true};
  const std::string line =
      ResultLine("r-1", 1, "failed", std::nullopt, "budget: the next call...", &stopped);
  // Compared as a whole, so the order of the keys and the closing line break are fixed too.
  EXPECT_EQ(line,
            "{\"run_id\":\"r-1\",\"line\":1,\"state\":\"failed\",\"error\":\"budget: the next "
            "call...\",\"stopped\":\"budget\",\"inputs_sha256\":\"in\",\"bundle_sha256\":\"b\"}\n");
  const PastResult back = ReadResult(line);
  EXPECT_EQ(back.state, "failed");
  EXPECT_EQ(back.mark.inputs_sha256, "in");
  EXPECT_EQ(back.mark.bundle_sha256, "b");
  EXPECT_TRUE(back.mark.budget_stopped);
  // Written without a mark (by an older batch, or a queue), it reads empty.
  EXPECT_EQ(ReadResult(ResultLine("r-2", 2, "done", "{}", std::nullopt)).mark.inputs_sha256, "");

  // Built by hand with just the fields that RetryTakes looks at; the hashes stay empty.
  const PastResult done{.state = "done"};
  const PastResult failed{.state = "failed"};
  const PastResult budget{.state = "failed", .mark = {.budget_stopped = true}};
  struct Case {
    std::string_view flag;
    bool done, failed, stopped;  // whether each is run again
  };
  // The `done` column is false throughout. "failed" and "stopped" split the failed runs between
  // them, and "all" takes both.
  for (const Case& c : std::vector<Case>{{"failed", false, true, false},
                                         {"stopped", false, false, true},
                                         {"all", false, true, true}}) {
    Result<Retry> retry = ParseRetry(c.flag);
    ASSERT_TRUE(retry) << c.flag;
    EXPECT_EQ(RetryTakes(*retry, done), c.done) << c.flag;
    EXPECT_EQ(RetryTakes(*retry, failed), c.failed) << c.flag;
    EXPECT_EQ(RetryTakes(*retry, budget), c.stopped) << c.flag;
  }
  // kNone has no spelling that ParseRetry accepts, so it is tested directly.
  EXPECT_FALSE(RetryTakes(Retry::kNone, failed));
  Result<Retry> bad = ParseRetry("done");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "--retry \"done\": expected failed, stopped or all");
}

TEST(ResultsTest, AllShardsFilesAreReadAndOthersIgnored) {
  TempDir dir;
  dir.Write("out/results-0-of-2.jsonl", "{\"line\":1}\n{\"line\":3}\n");
  dir.Write("out/results-1-of-2.jsonl", "{\"line\":2}\n{\"line\":4");
  dir.Write("out/results.jsonl", "{\"line\":5}\n");
  dir.Write("out/notes.jsonl", "{\"line\":6}\n");
  dir.Write("out/runs/7/checkpoint", "{\"line\":7}\n");
  Result<std::map<int64_t, std::string>> all = ReadAllResults(dir.Path("out"));
  ASSERT_TRUE(all) << all.error().Message();
  std::set<int64_t> lines;
  for (const auto& [line, text] : *all) lines.insert(line);
  EXPECT_EQ(lines, (std::set<int64_t>{1, 2, 3, 5}));
  // A missing folder is an error, not an empty set of results.
  EXPECT_FALSE(ReadAllResults(dir.Path("missing")));
}

}  // namespace
}  // namespace norvale::cli
