// The flow pictures: golden Mermaid and DOT texts for a bundle with every
// node type, label escaping in each format, ids that stay apart, subflows
// that call themselves, and the errors for a flow or format that is not
// there.
#include "bundle/graph.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace norvale::bundle {
namespace {

using testing::TempDir;

std::string Golden(const std::string& name) {
  Result<std::string> text = ReadFile(std::string(testing::TestDataDir()) + "/graphs/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

Bundle LoadEveryType() {
  Result<Bundle> b = Load(std::string(testing::TestDataDir()) + "/bundles/every_type");
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return *std::move(b);
}

// A failure shows the difference line by line (GoogleTest diffs multi-line
// strings).
TEST(GraphTest, EveryNodeTypeMatchesTheGoldenFiles) {
  const Bundle b = LoadEveryType();
  struct Case {
    GraphFormat format;
    const char* golden;
  };
  for (const Case& c :
       {Case{GraphFormat::kMermaid, "every_type.mmd"}, Case{GraphFormat::kDot, "every_type.dot"}}) {
    Result<std::string> text = DrawFlow(b, "", c.format);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, Golden(c.golden)) << c.golden;
    // The same bundle always gives the same text.
    EXPECT_EQ(DrawFlow(b, "main@1", c.format).value_or(""), *text);
  }
}

TEST(GraphTest, ChosenFlowIsDrawnAlone) {
  Result<std::string> text = DrawFlow(LoadEveryType(), "child@1", GraphFormat::kMermaid);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "flowchart TD\n"
            "  s_start((\"start\"))\n"
            "  n_done[\"done<br/>transform\"]\n"
            "  n_inner[\"inner<br/>prompt<br/>anthropic/claude-sonnet-4-5\"]\n"
            "  s_start --> n_inner\n"
            "  n_inner --> n_done\n");
}

// A bundle written to `dir` with one flow main@1 whose nodes are `nodes`
// (JSON object text) and whose node records are prepared by Load.
Bundle WriteAndLoad(const TempDir& dir, const std::string& flow,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  dir.Write("manifest.json", R"({"name": "t", "entry": "main@1"})");
  dir.Write("flows/main/1/flow.json", flow);
  for (const auto& [rel, content] : files) dir.Write(rel, content);
  Result<Bundle> b = Load(dir.Path());
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return *std::move(b);
}

TEST(GraphTest, LabelsAreEscapedForEachFormat) {
  // A branch condition holding every character either format treats
  // specially, and a line break from the raw JSON of its operand.
  TempDir dir;
  const Bundle b = WriteAndLoad(
      dir, R"({"entry": "r", "nodes": {"r": "r@1", "x": "x@1"}})",
      {{"nodes/x/1/node.json", R"({"type": "transform"})"},
       {"nodes/r/1/node.json",
        "{\"type\": \"router\", \"config\": {\"branches\": [{\"when\": {\"field\": \"f\", "
        "\"op\": \"in\", \"value\": [\"a\\\"b\\\\c\", \"<&>|#`\",\n 1]}, \"goto\": \"x\"}]}}"}});
  struct Case {
    GraphFormat format;
    std::string edge;
  };
  const Case cases[] = {
      {GraphFormat::kMermaid,
       "  n_r -->|\"f in [#quot;a\\#quot;b\\\\c#quot;, "
       "#quot;#lt;#amp;#gt;#124;#35;#96;#quot;,<br/> "
       "1]\"| n_x\n"},
      {GraphFormat::kDot,
       "  n_r -> n_x [label=\"f in [\\\"a\\\\\\\"b\\\\\\\\c\\\", \\\"&lt;&amp;&gt;|#`\\\",\\n "
       "1]\"];\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = DrawFlow(b, "", c.format);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(c.edge), std::string::npos) << *text;
  }
}

TEST(GraphTest, IdsOfDifferentNodesNeverMeet) {
  // "a-b" and "a_b" would both become "a_b" if unsafe characters were
  // simply replaced; "end" is a Mermaid keyword.
  TempDir dir;
  const Bundle b = WriteAndLoad(
      dir, R"({"entry": "a-b", "nodes": {"a-b": "x@1", "a_b": "x@1", "end": "x@1", "a@b": "x@1"}})",
      {{"nodes/x/1/node.json", R"({"type": "transform"})"}});
  Result<std::string> text = DrawFlow(b, "", GraphFormat::kMermaid);
  ASSERT_TRUE(text.has_value());
  for (const char* line : {"  n_a_2db[", "  n_a_5fb[", "  n_end[", "  n_a_40b["}) {
    EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
  }
}

TEST(GraphTest, SubflowThatCallsItselfIsDrawnOnce) {
  TempDir dir;
  const Bundle b = WriteAndLoad(
      dir, R"({"entry": "again", "nodes": {"again": "s@1"}})",
      {{"nodes/s/1/node.json", R"({"type": "subflow", "config": {"flow": "main@1"}})"}});
  Result<std::string> text = DrawFlow(b, "", GraphFormat::kDot);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "digraph \"main@1\" {\n"
            "  node [shape=box];\n"
            "  s_start [label=\"start\", shape=circle];\n"
            "  n_again [label=\"again\\nsubflow\", peripheries=2];\n"
            "  s_start -> n_again;\n"
            "  n_again -> n_again [label=\"calls main@1\", style=dashed];\n"
            "}\n");
}

TEST(GraphTest, FlowOrFormatNotThereFails) {
  const Bundle b = LoadEveryType();
  struct Case {
    const char* flow;
    const char* want;
  };
  for (const Case& c : {Case{"nope@1", "flow \"nope\" not found in bundle"},
                        Case{"main@9", "flow \"main\" version \"9\" not found in bundle"},
                        Case{"main", "flow \"main\": invalid name@version format"}}) {
    Result<std::string> text = DrawFlow(b, c.flow, GraphFormat::kMermaid);
    ASSERT_FALSE(text.has_value()) << c.flow;
    EXPECT_EQ(text.error().Message(), c.want);
  }
  EXPECT_EQ(ParseGraphFormat("svg").error().Message(),
            "unknown graph format \"svg\" (want mermaid or dot)");
  EXPECT_EQ(ParseGraphFormat("dot").value(), GraphFormat::kDot);
}

}  // namespace
}  // namespace norvale::bundle
