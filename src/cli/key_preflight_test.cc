#include "cli/key_preflight.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace norvale::cli {
namespace {

llm::EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
// A bundle whose entry flow "main@1" uses these nodes (id -> config JSON
// object members), each defined as "<id>@1" of `type`.
class BundleBuilder {
 public:
  BundleBuilder() {
    b_.Manifest.Name = "demo";
    b_.Manifest.Entry = "main@1";
  }
  BundleBuilder& node(std::string flow, std::string id, std::string type,
                      std::map<std::string, std::string, std::less<>> config) {
    b_.Flows[flow]["1"].Nodes[id] = flow + "." + id + "@1";
    bundle::Node& n = b_.Nodes[flow + "." + id]["1"];
    n.Type = std::move(type);
    n.Config = std::move(config);
    return *this;
  }
  const bundle::Bundle& get() const { return b_; }

 private:
  bundle::Bundle b_;
};

std::string describe(const std::vector<MissingKeyInfo>& infos) {
  std::string out;
  for (const MissingKeyInfo& i : infos) {
    out += i.envVar + " models=[";
    for (const std::string& m : i.models) out += m + ";";
    out += "] nodes=[";
    for (const std::string& n : i.nodes) out += n + ";";
    out += "]\n";
  }
  return out;
}

TEST(CollectMissingKeysTest, ListsEachMissingKeyWithItsModelsAndNodes) {
  BundleBuilder b;
  b.node("main", "write", "prompt", {{"model", R"("openai/gpt-4o")"}})
      .node("main", "review", "prompt", {{"model", R"("openai/gpt-4o")"}})
      .node("main", "plan", "prompt", {{"model", R"("anthropic/claude-sonnet-4-6")"}})
      .node("main", "bare", "prompt", {{"model", R"("claude-x")"}})
      .node("main", "local", "prompt", {{"model", R"("ollama/llama3")"}})
      .node("main", "odd", "prompt", {{"model", "42"}})
      .node("main", "route", "router", {{"decide_with", R"({"model":"gemini/gemini-2.5-flash"})"}})
      .node("main", "sub", "subflow", {{"flow", R"("child@1")"}})
      .node("child", "summarize", "prompt", {{"model", R"("gemini/gemini-2.5-flash")"}})
      .node("child", "write", "prompt", {{"model", R"("openai/gpt-4.1")"}})
      .node("child", "again", "subflow", {{"flow", R"("child@1")"}})
      .node("child", "nowhere", "subflow", {{"flow", R"("ghost@1")"}});
  // A node whose definition is missing is skipped.
  bundle::Bundle bundle = b.get();
  bundle.Flows["main"]["1"].Nodes["lost"] = "nosuch@1";

  EXPECT_EQ(describe(collectMissingKeys(bundle, envOf({{"GEMINI_API_KEY", ""}}))),
            "ANTHROPIC_API_KEY models=[anthropic/claude-sonnet-4-6;] nodes=[plan;]\n"
            "GEMINI_API_KEY models=[gemini/gemini-2.5-flash;] nodes=[summarize;]\n"
            "OPENAI_API_KEY models=[openai/gpt-4.1;openai/gpt-4o;] nodes=[review;write;]\n");
  EXPECT_EQ(describe(collectMissingKeys(
                bundle, envOf({{"ANTHROPIC_API_KEY", "k"}, {"GEMINI_API_KEY", "k"}}))),
            "OPENAI_API_KEY models=[openai/gpt-4.1;openai/gpt-4o;] nodes=[review;write;]\n");
  EXPECT_TRUE(collectMissingKeys(bundle, envOf({{"ANTHROPIC_API_KEY", "k"},
                                                {"OPENAI_API_KEY", "k"},
                                                {"GEMINI_API_KEY", "k"}}))
                  .empty());
}

TEST(CollectMissingKeysTest, MalformedEntryReportsNothing) {
  BundleBuilder b;
  b.node("main", "write", "prompt", {{"model", R"("openai/gpt-4o")"}});
  bundle::Bundle bundle = b.get();
  for (std::string entry : {"main", "@1", "main@", "other@1"}) {
    SCOPED_TRACE(entry);
    bundle.Manifest.Entry = entry;
    EXPECT_TRUE(collectMissingKeys(bundle, envOf({})).empty());
  }
}

}  // namespace
}  // namespace norvale::cli
