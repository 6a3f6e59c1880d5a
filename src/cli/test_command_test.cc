/*
 * Holds CheckExpectations to its exact failure lines on one fixed outputs object, without a child
 * process or a cassette.
 */
#include "cli/test_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"

namespace norvale::cli {
namespace {

TEST(CheckExpectationsTest, ReportsEachExpectationThatFails) {
  // Has a present null beside the keys that are absent, because the two are reported differently:
  // "got null" and "got nothing".
  const Object outputs =
      json::ParseObject(R"({"summary":"Rain in Oslo","n":3,"items":[{"id":"a"}],"none":null})")
          .value();
  struct Case {
    std::string name;
    Expectation x;
    std::string failure;  // "" when it holds
  };
  // The rows compare whole lines, including the engine's own error texts, so a change of wording
  // there shows up here as well.
  const Case cases[] = {
      {"contains", {"outputs.summary", "contains", R"("Rain")"}, ""},
      {"contains fails",
       {"outputs.summary", "contains", R"("Sun")"},
       R"(  outputs.summary contains "Sun": got "Rain in Oslo")"},
      {"eq number", {"outputs.n", "eq", "3"}, ""},
      {"gt fails", {"outputs.n", "gt", "5"}, "  outputs.n gt 5: got 3"},
      {"index", {"outputs.items[0].id", "eq", R"("a")"}, ""},
      {"dollar", {"$.outputs.items[0].id", "in", R"(["a","b"])"}, ""},
      {"length",
       {"outputs.items", "length_eq", "2"},
       R"(  outputs.items length_eq 2: got [{"id":"a"}])"},
      {"exists", {"outputs.summary", "exists", ""}, ""},
      {"null does not exist", {"outputs.none", "exists", ""}, "  outputs.none exists: got null"},
      {"absent", {"outputs.missing", "exists", ""}, "  outputs.missing exists: got nothing"},
      {"absent eq",
       {"outputs.missing", "eq", R"("x")"},
       R"(  outputs.missing eq "x": evalCondition: field "outputs.missing" not found)"},
      {"wrong kind",
       {"outputs.n", "contains", R"("3")"},
       R"(  outputs.n contains "3": contains: field "outputs.n" is neither string nor array, got number)"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; the source line alone is the same for all rows.
    SCOPED_TRACE(c.name);
    // One expectation per call, so ElementsAre also proves that a failure gives exactly one line.
    std::vector<std::string> lines = CheckExpectations(outputs, {c.x});
    if (c.failure.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(lines, ::testing::ElementsAre(c.failure));
    }
  }
}

}  // namespace
}  // namespace norvale::cli
