/*
 * Runs a small three-node flow through the bundle fixture and checks what the transform node in
 * the middle produces. Each test calls Build with a config for that node and then Run, and
 * compares the flow's outputs or its error. The echo nodes on either side feed it a list and show
 * what the next node receives.
 */
#include "engine/transform.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/test_fixture.h"

namespace norvale::engine {
namespace {

// Writes the flow and its nodes anew on each Build call, so a test can loop over several configs.
class TransformTest : public BundleTest {
 protected:
  // Flow main@1: search (echo of the inputs) -> shape (transform with
  // `config`, inputs q and hits) -> after (echo of shape's output).
  void Build(std::string_view config,
             std::string_view edges_after = R"(,{"from":"shape","to":"after"})") {
    // `edges_after` is pasted in right after the first edge, so it must start with a comma or be
    // empty. Empty leaves "after" with no edge leading to it.
    Flow("main@1",
         R"({"entry":"search","nodes":{"search":"search@1","shape":"shape@1","after":"after@1"},
         "edges":[{"from":"search","to":"shape"})" +
             std::string(edges_after) + R"(],
         "outputs":{"shape":{"from":"$.shape.output"},"after":{"from":"$.after.output"}}})");
    Node("search@1", R"({"type":"tool_call","config":{"tool":"echo@1",
         "args":{"hits":["h0","h1","h2"],"q":"{{ q }}"}},"inputs":{"q":{"from":"$.inputs.q"}}})");
    Node("shape@1", R"({"type":"transform","config":)" + std::string(config) + R"(,
         "inputs":{"q":{"from":"$.inputs.q"},"hits":{"from":"$.search.output.hits"}}})");
    // Optional because many of the configs produce no title.
    EchoNode("after@1", "$.shape.output.title", /*optional=*/true);
  }
};

TEST_F(TransformTest, BuildsItsOutputFromPathsValuesAndTemplates) {
  Build(R"({"output":{
      "first":{"from":"$.search.output.hits[0]"},
      "all":{"from":"$.search.output.hits"},
      "fixed":{"value":{"n":[1,null,true]}},
      "nothing":{"value":null},
      "title":{"template":"{{ q }}: {{ hits[-1] }}"}}})");
  // The template combines an input with the last list element: q = "cats" and hits[-1] = "h2" give
  // "cats: h2".
  Result<Object> out = Run(Object::FromEntries({{"q", Value::String("cats")}}));
  EXPECT_EQ(Json(out), R"({"after":{"x":"cats: h2"},"shape":{"all":["h0","h1","h2"],)"
                       R"("first":"h0","fixed":{"n":[1,null,true]},"nothing":null,)"
                       R"("title":"cats: h2"}})");
  // Traced like any node, with no tool or model events of its own.
  EXPECT_EQ(EventsNamed("tool_start").size(), 2u);
  std::vector<std::string> names = EventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "node_done:shape"), names.end());
}

// With nothing to build and no edge out, it is where a branch ends.
TEST_F(TransformTest, EmptyOutputEndsTheFlow) {
  // A missing, an empty and a null output are all accepted and mean the same.
  for (std::string_view config : {R"({})", R"({"output":{}})", R"({"output":null})"}) {
    SCOPED_TRACE(config);
    Build(config, "");
    Result<Object> out = Run(Object::FromEntries({{"q", Value::String("x")}}));
    // No edge reaches "after", so its flow output is null, while "shape" did run and gave an empty
    // object.
    EXPECT_EQ(Json(out), R"({"after":null,"shape":{}})");
  }
}

TEST_F(TransformTest, Failures) {
  struct Case {
    std::string config;
    std::string error;
  };
  // The first two cases fail while a field is being built, from a missing index and an unknown
  // placeholder. The rest have a malformed config. Both kinds are reported through the run's
  // error.
  const Case cases[] = {
      {R"({"output":{"a":{"from":"$.search.output.hits[7]"}}})",
       R"(transform node: output "a": path "$.search.output.hits[7]": index 7 not found in a list of 3)"},
      {R"({"output":{"a":{"template":"{{ missing }}"}}})",
       R"(transform node: output "a": template placeholder {{ missing }} has no corresponding input)"},
      {R"({"output":[1]})",
       "transform node: config.output must be an object: cannot decode array as object"},
      {R"({"output":{"a":"$.inputs.q"}})",
       R"(transform node: output "a" must be an object with one of from, value or template)"},
      {R"({"output":{"a":{"from":"$.inputs.q","value":1}}})",
       R"(transform node: output "a": give one of from, value or template)"},
      {R"({"output":{"a":{}}})",
       R"(transform node: output "a": give one of from, value or template)"},
      {R"({"output":{"a":{"template":5}}})",
       R"(transform node: output "a": template must be a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Build(c.config);
    Result<Object> out = Run(Object::FromEntries({{"q", Value::String("x")}}));
    ASSERT_FALSE(out);
    // Looks for the text anywhere in the message, so what the run puts around it is not pinned
    // down.
    EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << out.error().Message();
  }
}

}  // namespace
}  // namespace norvale::engine
