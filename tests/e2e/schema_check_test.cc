// End-to-end: a prompt node's output held to its output_schema through the
// binary, against the fake provider. The repair call is recorded and
// replayed like every other call, and --schema-check picks what a mismatch
// meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "testing/fake_provider.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::RunNorvale;
using testing::TempDir;

// Blank keys stand in for a machine without credentials. A replay that succeeds with them shows
// that it needs neither a key nor a provider.
const std::map<std::string, std::string> kOffline = {
    {"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"GEMINI_API_KEY", ""}};

TEST(SchemaCheckRunTest, TheRepairCallRecordsAndReplays) {
  TempDir dir;
  dir.Write("b/manifest.json", R"({"name": "moons", "entry": "main@1"})");
  dir.Write("b/flows/main/1/flow.json", R"({"entry": "ask", "nodes": {"ask": "ask@1"},
    "edges": [], "outputs": {"n": {"from": "$.ask.output.n"}}})");
  // The schema wants a number for n, so an answer of "two" is valid JSON but still a mismatch.
  dir.Write("b/nodes/ask/1/node.json", R"({"type": "prompt",
    "config": {"model": "anthropic/claude-x", "user": "Count the moons of Mars."},
    "output_schema": {"n": {"type": "number"}}})");
  const std::string bundle = dir.Path("b");
  const std::string tape = dir.Path("tape");
  FakeProvider fake;
  // The answers are served in order: the first breaks the schema and sets off the repair call, and
  // the second, with the number 2, satisfies it.
  fake.Answer(FakeApi::kAnthropic, {.text = {R"({"n": "two"})"}});
  fake.Answer(FakeApi::kAnthropic, {.text = {R"({"n": 2})"}});
  CommandResult recorded = RunNorvale({"run", bundle, "--record", tape},
                                      {{"ANTHROPIC_API_KEY", "sk-test"},
                                       {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)}});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "{\n  \"n\": 2\n}\n");
  ASSERT_EQ(fake.Calls().size(), 2u);
  // The second request has to carry the mismatch itself, so that the model is told what to
  // correct.
  EXPECT_THAT(fake.Calls()[1].http.body, HasSubstr(R"($.n: want number, got string)"));
  // One entry per call: the rejected answer is kept beside the repaired one, and the replays below
  // depend on it.
  EXPECT_EQ(ListDir(tape).value().size(), 2u);

  CommandResult replayed = RunNorvale({"run", bundle, "--replay", tape}, kOffline);
  ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);

  // The other modes need only the first answer of the cassette.
  CommandResult failed =
      RunNorvale({"run", bundle, "--replay", tape, "--schema-check", "fail"}, kOffline);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.ends_with(
      "error running flow: node \"ask\": output does not match output_schema: $.n: want number, "
      "got string\n"))
      << failed.err;
  CommandResult warned =
      RunNorvale({"run", bundle, "--replay", tape, "--schema-check", "warn"}, kOffline);
  ASSERT_EQ(warned.exit_code, 0) << warned.err;
  // With "warn" the mismatched value is passed on unchanged, so the flow outputs the string "two"
  // and still exits with 0.
  EXPECT_EQ(warned.out, "{\n  \"n\": \"two\"\n}\n");
  EXPECT_THAT(warned.err, HasSubstr("warning: node \"ask\": output does not match output_schema: "
                                    "$.n: want number, got string\n"));
  CommandResult unchecked =
      RunNorvale({"run", bundle, "--replay", tape, "--schema-check", "off"}, kOffline);
  ASSERT_EQ(unchecked.exit_code, 0) << unchecked.err;
  // "off" gives the same output as "warn"; the two differ only in whether the mismatch is
  // mentioned on standard error.
  EXPECT_EQ(unchecked.out, warned.out);
  EXPECT_THAT(unchecked.err, ::testing::Not(HasSubstr("warning")));
}

}  // namespace
}  // namespace norvale
