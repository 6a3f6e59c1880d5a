// norvale init: every template validates, lints and runs offline as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale::e2e {
namespace {

using testing::CommandResult;
using ::testing::HasSubstr;
using testing::RunNorvale;
using testing::TempDir;

// No key and no provider to reach: only the cassettes can answer.
const std::map<std::string, std::string> kOffline = {{"ANTHROPIC_API_KEY", ""},
                                                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}};

// Each template is written by init into its own temp directory, and the later commands work on
// what init left there. A failed init therefore ends the test at once, while a failing validate,
// lint, test or run is recorded and the remaining checks still go ahead.
TEST(InitTest, EveryTemplateValidatesLintsAndRunsOffline) {
  for (const std::string name : {"prompt", "router", "map-agent", "refine"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string bundle = dir.Path("my-" + name);
    CommandResult init = RunNorvale({"init", bundle, "--template", name});
    ASSERT_EQ(init.exit_code, 0) << init.err;
    EXPECT_THAT(init.out, HasSubstr("wrote the " + name + " template"));
    EXPECT_EQ(RunNorvale({"validate", bundle}).exit_code, 0);
    EXPECT_EQ(RunNorvale({"lint", bundle}).exit_code, 0);
    CommandResult test = RunNorvale({"test", bundle}, kOffline);
    EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
    EXPECT_EQ(test.out, "PASS basic\n1 passed, 0 failed\n");
    // A plain run is fed from the cassette of the template's own basic test, so inputs.json has to
    // lead to calls which that cassette can answer.
    std::vector<std::string> run = {"run",           bundle,
                                    "--inputs-file", bundle + "/inputs.json",
                                    "--replay",      bundle + "/tests/basic/cassette"};
    // The result of lookup@1 is passed on the command line as name=JSON; the other templates run
    // without a --tool option.
    if (name == "map-agent")
      run.insert(run.end(), {"--tool", R"(lookup@1={"definition":"see the glossary"})"});
    CommandResult replayed = RunNorvale(run, kOffline);
    EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
    struct stat st {};
    ASSERT_EQ(::stat((bundle + "/tests/basic/cassette").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps the permission bits alone. 0700 means
    // full access for the owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(InitTest, RefusesWhatWouldLoseOrGuess) {
  TempDir dir;
  dir.Write("taken/notes.txt", "mine");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last two cases differ in what is missing, the directory or the value of --template, yet
  // both must give the same usage line.
  const Case cases[] = {
      {{"init", dir.Path("taken")},
       "error: \"" + dir.Path("taken") + "\" exists and is not empty\n"},
      {{"init", dir.Path("x"), "--template", "chat"},
       "error: unknown template \"chat\" (want prompt, router, map-agent or refine)\n"},
      {{"init"}, "usage: norvale init <dir> [--template prompt|router|map-agent|refine]\n"},
      {{"init", dir.Path("y"), "--template"},
       "usage: norvale init <dir> [--template prompt|router|map-agent|refine]\n"},
  };
  for (const Case& c : cases) {
    CommandResult r = RunNorvale(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace norvale::e2e
