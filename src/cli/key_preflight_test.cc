/*
 * Exercises CollectMissingKeys on bundles built in memory and environments given as maps, so
 * neither files nor the variables of the test process affect the outcome. BundleBuilder fills the
 * flows and node definitions, EnvOf turns a map into the lookup function, and Describe flattens
 * the result into one string, so that a single comparison checks grouping, order and content.
 */
#include "cli/key_preflight.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace norvale::cli {
namespace {

// The lookup owns its variables because the map is moved into the lambda, so temporaries may be
// passed. A variable set to "" comes back as an empty string, not nullopt, which lets a test tell
// empty from unset.
llm::EnvLookup EnvOf(std::map<std::string, std::string, std::less<>> vars) {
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
    b_.manifest.name = "demo";
    b_.manifest.entry = "main@1";
  }
  BundleBuilder& Node(std::string flow, std::string id, std::string type,
                      std::map<std::string, std::string, std::less<>> config) {
    // The definition's name carries the flow's name, so equal ids in two flows stay separate:
    // "write" becomes main.write@1 in one and child.write@1 in the other.
    b_.flows[flow]["1"].nodes[id] = flow + "." + id + "@1";
    bundle::Node& n = b_.nodes[flow + "." + id]["1"];
    n.type = std::move(type);
    n.config = std::move(config);
    return *this;
  }
  // Call it after Node for the same flow and id: operator[] would otherwise create a definition
  // that has no type yet.
  BundleBuilder& Schema(std::string flow, std::string id) {
    b_.nodes[flow + "." + id]["1"].output_schema = {{"city", R"({"type": "string"})"}};
    return *this;
  }
  const bundle::Bundle& Get() const { return b_; }

 private:
  bundle::Bundle b_;
};

// One line per key, with a semicolon after each item, as in "GEMINI_API_KEY
// models=[gemini/gemini-2.5-flash;] nodes=[extract;]". An empty list gives "".
std::string Describe(const std::vector<MissingKeyInfo>& infos) {
  std::string out;
  for (const MissingKeyInfo& i : infos) {
    out += i.env_var + " models=[";
    for (const std::string& m : i.models) out += m + ";";
    out += "] nodes=[";
    for (const std::string& n : i.nodes) out += n + ";";
    out += "]\n";
  }
  return out;
}

// The nodes that must add nothing are bare (no provider prefix), local (a provider without a key
// variable), odd (model is not a string), route (its model is nested, not top-level) and nowhere
// (no such flow). The node again calls its own flow, so the walk ends only because visited flows
// are remembered.
TEST(CollectMissingKeysTest, ListsEachMissingKeyWithItsModelsAndNodes) {
  BundleBuilder b;
  b.Node("main", "write", "prompt", {{"model", R"("openai/gpt-4o")"}})
      .Node("main", "review", "prompt", {{"model", R"("openai/gpt-4o")"}})
      .Node("main", "plan", "prompt", {{"model", R"("anthropic/claude-sonnet-4-6")"}})
      .Node("main", "bare", "prompt", {{"model", R"("claude-x")"}})
      .Node("main", "local", "prompt", {{"model", R"("ollama/llama3")"}})
      .Node("main", "odd", "prompt", {{"model", "42"}})
      .Node("main", "route", "router", {{"decide_with", R"({"model":"gemini/gemini-2.5-flash"})"}})
      .Node("main", "sub", "subflow", {{"flow", R"("child@1")"}})
      .Node("child", "summarize", "prompt", {{"model", R"("gemini/gemini-2.5-flash")"}})
      .Node("child", "write", "prompt", {{"model", R"("openai/gpt-4.1")"}})
      .Node("child", "again", "subflow", {{"flow", R"("child@1")"}})
      .Node("child", "nowhere", "subflow", {{"flow", R"("ghost@1")"}});
  // A node whose definition is missing is skipped.
  bundle::Bundle bundle = b.Get();
  bundle.flows["main"]["1"].nodes["lost"] = "nosuch@1";

  // The Gemini key is set but empty and must count as missing. The id write needs the OpenAI key
  // in both flows, yet is listed once.
  EXPECT_EQ(Describe(CollectMissingKeys(bundle, EnvOf({{"GEMINI_API_KEY", ""}}))),
            "ANTHROPIC_API_KEY models=[anthropic/claude-sonnet-4-6;] nodes=[plan;]\n"
            "GEMINI_API_KEY models=[gemini/gemini-2.5-flash;] nodes=[summarize;]\n"
            "OPENAI_API_KEY models=[openai/gpt-4.1;openai/gpt-4o;] nodes=[review;write;]\n");
  EXPECT_EQ(Describe(CollectMissingKeys(
                bundle, EnvOf({{"ANTHROPIC_API_KEY", "k"}, {"GEMINI_API_KEY", "k"}}))),
            "OPENAI_API_KEY models=[openai/gpt-4.1;openai/gpt-4o;] nodes=[review;write;]\n");
  EXPECT_TRUE(CollectMissingKeys(bundle, EnvOf({{"ANTHROPIC_API_KEY", "k"},
                                                {"OPENAI_API_KEY", "k"},
                                                {"GEMINI_API_KEY", "k"}}))
                  .empty());
}

TEST(CollectMissingKeysTest, MalformedEntryReportsNothing) {
  BundleBuilder b;
  b.Node("main", "write", "prompt", {{"model", R"("openai/gpt-4o")"}});
  bundle::Bundle bundle = b.Get();
  // The first three lack a name or a version; "other@1" has both but names no flow in the bundle,
  // so the walk finds nothing to visit.
  for (std::string entry : {"main", "@1", "main@", "other@1"}) {
    SCOPED_TRACE(entry);
    bundle.manifest.entry = entry;
    EXPECT_TRUE(CollectMissingKeys(bundle, EnvOf({})).empty());
  }
}

// The extraction fallback of a node with an output schema needs no key of
// its own by default (it uses Anthropic's when set, else the node's own
// provider); a model named in NORVALE_EXTRACTION_MODEL needs its key.
TEST(CollectMissingKeysTest, NamesTheKeyOfAChosenExtractionModel) {
  BundleBuilder b;
  b.Node("main", "extract", "prompt", {{"model", R"("openai/gpt-4o")"}})
      .Schema("main", "extract")
      .Node("main", "free", "prompt", {{"model", R"("openai/gpt-4o")"}});
  const std::map<std::string, std::string, std::less<>> openai = {{"OPENAI_API_KEY", "k"}};
  EXPECT_EQ(Describe(CollectMissingKeys(b.Get(), EnvOf(openai))), "");

  std::map<std::string, std::string, std::less<>> chosen = openai;
  chosen["NORVALE_EXTRACTION_MODEL"] = "gemini/gemini-2.5-flash";
  // Both nodes use the same model, but only extract has an output schema, so free is not listed.
  EXPECT_EQ(Describe(CollectMissingKeys(b.Get(), EnvOf(chosen))),
            "GEMINI_API_KEY models=[gemini/gemini-2.5-flash;] nodes=[extract;]\n");
  chosen["GEMINI_API_KEY"] = "g";
  EXPECT_EQ(Describe(CollectMissingKeys(b.Get(), EnvOf(chosen))), "");
}

}  // namespace
}  // namespace norvale::cli
