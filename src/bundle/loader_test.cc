/*
 * Checks that Load turns a bundle folder into a manifest plus flows, nodes and tools keyed by name
 * and version, and that ParseRef and the Find lookups resolve "name@version" refs. Most tests
 * write a small tree into a TempDir, load it, and compare either the decoded records or the full
 * text of the one error reported. Expected messages carry "{dir}" where a path belongs, and Expand
 * fills it in once the temporary folder exists. Since whole messages are compared, rewording an
 * error or changing the order in which files are walked shows up here. Node preparation is
 * compared by flattening its results to text with Prepared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bundle/bundle.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace norvale::bundle {
namespace {

using norvale::testing::TempDir;

// Initialised at run time before main, because TestDataDir is an ordinary call, so tests can use
// it freely but other namespace-scope constants in other source files should not rely on it being
// ready.
const std::string kTestdata = testing::TestDataDir();
// The small manifest most trees start from. Its entry names main@1, a flow many of those trees do
// not have, and they still load, so Load does not check that the entry exists.
constexpr char kManifest[] = R"({"name": "t", "entry": "main@1"})";

using Files = std::map<std::string, std::string>;

// Writes `files` (relative path -> content) into `dir`.
void WriteAll(const TempDir& dir, const Files& files) {
  // Paths are written in map order, that is sorted by path and not in the order a test lists them,
  // so no case can depend on creation order.
  for (const auto& [rel, content] : files) dir.Write(rel, content);
}

// Replaces every "{dir}" in `s` with `dir`.
std::string Expand(std::string s, const std::string& dir) {
  // The 5 below is the length of "{dir}". Searching resumes after the inserted path, so a
  // directory whose own name held "{dir}" would not be expanded again without end. With dir "/t",
  // "{dir}/a {dir}/b" becomes "/t/a {dir}/b", then "/t/a /t/b".
  for (size_t at = s.find("{dir}"); at != std::string::npos; at = s.find("{dir}", at)) {
    s.replace(at, 5, dir);
    at += dir.size();
  }
  return s;
}

// Only the first "@" separates, so "a@b@c" gives name "a" and version "b@c". Both sides must be
// non-empty; when one is missing, ok is false and name and version both come back empty, even for
// "a@", where a name could be read.
TEST(ParseRefTest, SplitsAtFirstAt) {
  struct Case {
    std::string_view ref, name, version;
    bool ok;
  };
  const Case cases[] = {
      {"a@b", "a", "b", true},     {"summarize@1.0", "summarize", "1.0", true},
      {"a@b@c", "a", "b@c", true}, {"a", "", "", false},
      {"@b", "", "", false},       {"a@", "", "", false},
      {"", "", "", false},         {"@", "", "", false},
  };
  for (const Case& c : cases) {
    // Adds the ref to any failure message, since the checks below share the same lines for each
    // case.
    SCOPED_TRACE(c.ref);
    Ref r = ParseRef(c.ref);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.version, c.version);
  }
}

// Compares the bundle in the test data folder field by field, so an edit to those files has to be
// matched here.
TEST(LoadTest, ReadsEveryRecordOfAFullBundle) {
  const std::string path = kTestdata + "/bundles/valid";
  Result<Bundle> b = Load(path);
  // ASSERT leaves the test on failure, so the uses of b-> below are reached only when a bundle is
  // there; the streamed error message is evaluated only on failure.
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->path, path);

  const Manifest& m = b->manifest;
  EXPECT_EQ(m.bundle_version, "1.2.0");
  EXPECT_EQ(m.runtime_version, "0.1");
  EXPECT_EQ(m.name, "research");
  EXPECT_EQ(m.description, "Summarises a topic with the help of a search tool.");
  EXPECT_EQ(m.entry, "main@1");
  // A vector comparison, so the order of the manifest's list has to be kept as well as its
  // members.
  EXPECT_EQ(m.tools_required, (std::vector<std::string>{"search@1", "gemini:google_search"}));

  const Flow* flow = b->FindFlow("main@1");
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->description, "Search, then summarise.");
  ASSERT_EQ(flow->inputs.size(), 2u);
  EXPECT_EQ(flow->inputs.at("topic").type, "string");
  EXPECT_EQ(flow->inputs.at("limit").type, "integer");
  ASSERT_EQ(flow->outputs.size(), 2u);
  EXPECT_EQ(flow->outputs.at("summary").from, "$.write.output.text");
  // This asks whether from_any is present at all, not whether it is empty: an output given by a
  // single path has none, which differs from one given an empty list.
  EXPECT_FALSE(flow->outputs.at("summary").from_any);
  EXPECT_EQ(flow->outputs.at("sources").from, "");
  // Comparing the optional list with a plain vector succeeds only if the list is present and
  // equal, so no separate presence check is needed.
  EXPECT_EQ(flow->outputs.at("sources").from_any,
            (std::vector<std::string>{"$.fetch.output.hits", "$.inputs.topic"}));
  EXPECT_EQ(flow->entry, "fetch");
  // The transparent comparator std::less<> is part of the map's type and must match the field's
  // type, or the comparison does not compile.
  EXPECT_EQ(flow->nodes, (std::map<std::string, std::string, std::less<>>{{"fetch", "fetch@1"},
                                                                          {"write", "write@1"}}));
  ASSERT_EQ(flow->edges.size(), 1u);
  EXPECT_EQ(flow->edges[0].from, "fetch");
  EXPECT_EQ(flow->edges[0].to, "write");

  const Node* fetch = b->FindNode("fetch@1");
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->type, "tool_call");
  EXPECT_EQ(fetch->description, "Looks the topic up.");
  EXPECT_EQ(fetch->on_error, "fail");
  EXPECT_EQ(fetch->inputs.at("topic").from, "$.inputs.topic");
  EXPECT_EQ(fetch->inputs.at("topic").type, "");
  EXPECT_FALSE(fetch->inputs.at("topic").optional);
  // Config values stay as JSON text, one entry per top-level key. The "{{ topic }}" placeholder
  // inside args is therefore still unexpanded after loading, and the nested object is not split
  // up.
  EXPECT_EQ(fetch->config,
            (RawMap{{"args", R"({"q": "{{ topic }}", "limit": 5})"}, {"tool", R"("search@1")"}}));
  EXPECT_TRUE(fetch->output_schema.empty());

  const Node* write = b->FindNode("write@1");
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->type, "prompt");
  EXPECT_EQ(write->inputs.at("paper").type, "file_path");
  EXPECT_TRUE(write->inputs.at("paper").optional);
  EXPECT_EQ(write->output_schema, (RawMap{{"text", R"({"type": "string"})"}}));
  // Raw values keep their exact text: the string with its quotes, the
  // number as written, null as the text null.
  EXPECT_EQ(write->config, (RawMap{{"max_tokens", "800"},
                                   {"model", R"("claude-sonnet-4-5")"},
                                   {"temperature", "null"},
                                   {"tools", R"(["search@1", "gemini:google_search"])"}}));

  const ToolSignature* search = b->FindTool("search@1");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->description, "Web search.");
  EXPECT_EQ(search->input_schema, R"({"type": "object", "properties": {"q": {"type": "string"}}})");
  // The four letters null, kept as raw text. A signature that gives no schema has an empty string
  // instead, as ReadingRules checks for the input schema of tools/u.
  EXPECT_EQ(search->output_schema, "null");
  EXPECT_EQ(search->timeout_seconds, 30);

  // A miss gives a null pointer and no error. The cases are a wrong version, an unknown name, a
  // ref without a version, and a node's ref looked up among the tools, which shows that each kind
  // has its own store.
  EXPECT_EQ(b->FindFlow("main@2"), nullptr);
  EXPECT_EQ(b->FindFlow("other@1"), nullptr);
  EXPECT_EQ(b->FindFlow("main"), nullptr);
  EXPECT_EQ(b->FindTool("fetch@1"), nullptr);
}

// The flows, nodes and tools folders are optional: when one is absent its store is empty and the
// load succeeds.
TEST(LoadTest, ManifestAloneGivesEmptyStores) {
  TempDir dir;
  dir.Write("manifest.json", kManifest);
  Result<Bundle> b = Load(dir.Path());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->manifest.name, "t");
  EXPECT_TRUE(b->flows.empty());
  EXPECT_TRUE(b->nodes.empty());
  EXPECT_TRUE(b->tools.empty());
}

// Covers the lenient side of decoding. A null counts as if the value had not been given, key names
// match whatever their case, and unknown keys are passed over, while a value of a wrong type is an
// error, as the Failures test shows.
TEST(LoadTest, ReadingRules) {
  TempDir dir;
  WriteAll(dir, {
                    // Unknown keys ignored; "Entry" fills entry, "NAME" fills name.
                    {"manifest.json",
                     R"({"Entry": "main@1", "NAME": "n", "extra": {"deep": [1, 2]},
                         "tools_required": null, "description": null})"},
                    {"flows/main/1/flow.json",
                     R"({"entry": "a", "nodes": {"a": "x@1", "b": null},
                         "outputs": {"none": {"from": "$.a.output"},
                                     "null": {"from_any": null},
                                     "empty": {"from_any": []},
                                     "two": {"FROM_ANY": ["$.a", "$.b"]},
                                     "blank": null},
                         "inputs": null, "edges": [null, {"From": "a", "to": "b"}]})"},
                    {"nodes/x/1/node.json",
                     R"({"type": "prompt", "inputs": {"i": {"from": "$.inputs.i",
                         "optional": null}}, "config": null, "output_schema": {}})"},
                    {"tools/t/1/signature.json", R"({"timeout_seconds": null})"},
                    {"tools/u/1/signature.json", "null"},
                });
  Result<Bundle> b = Load(dir.Path());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->manifest.entry, "main@1");
  EXPECT_EQ(b->manifest.name, "n");
  EXPECT_TRUE(b->manifest.tools_required.empty());

  const Flow& f = b->flows.at("main").at("1");
  // A null ref keeps its key: "b" is still a node of the flow, with an empty ref. Dropping the key
  // would make at() throw.
  EXPECT_EQ(f.nodes.at("b"), "");
  EXPECT_FALSE(f.outputs.at("none").from_any);
  // A null from_any is the same as a missing one, but the empty list checked next is present with
  // no members. Code that reads outputs can tell the two apart, so decoding must not merge them.
  EXPECT_FALSE(f.outputs.at("null").from_any);
  ASSERT_TRUE(f.outputs.at("empty").from_any);
  EXPECT_TRUE(f.outputs.at("empty").from_any->empty());
  EXPECT_EQ(f.outputs.at("two").from_any, (std::vector<std::string>{"$.a", "$.b"}));
  EXPECT_EQ(f.outputs.at("blank").from, "");
  EXPECT_FALSE(f.outputs.at("blank").from_any);
  // The null edge keeps its place as a blank record, so the real edge stays at index 1. Skipping
  // nulls would shift the positions that error messages such as "edges"[1] refer to.
  ASSERT_EQ(f.edges.size(), 2u);
  EXPECT_EQ(f.edges[0].from, "");
  EXPECT_EQ(f.edges[1].from, "a");
  EXPECT_EQ(f.edges[1].to, "b");

  const Node& n = b->nodes.at("x").at("1");
  EXPECT_FALSE(n.inputs.at("i").optional);
  // A null config and an empty output_schema object both end as empty maps, so for these two
  // fields the difference is not kept.
  EXPECT_TRUE(n.config.empty());
  EXPECT_TRUE(n.output_schema.empty());
  EXPECT_EQ(b->tools.at("t").at("1").timeout_seconds, 0);
  // The whole file is the JSON value null, and that still gives a record: version 1 of "u" is
  // stored, with its fields at their defaults.
  EXPECT_EQ(b->tools.at("u").at("1").input_schema, "");
}

TEST(LoadTest, WalksVersionDirectoriesOnly) {
  TempDir dir;
  WriteAll(dir, {
                    {"manifest.json", kManifest},
                    {"flows/x/1/flow.json", R"({"entry": "one"})"},
                    {"flows/x/2/flow.json", R"({"entry": "two"})"},
                    // Beside the version file, other files are not read.
                    {"flows/x/2/notes.json", "not json"},
                    // Plain files under flows/ and inside a name folder are skipped.
                    {"flows/README", "not a flow"},
                    {"flows/x/README", "not a version"},
                    {"nodes/n/1/node.json", R"({"type": "router"})"},
                });
  // A symbolic link counts as not a directory, even one to a version folder.
  ASSERT_EQ(symlink(dir.Path("flows/x").c_str(), dir.Path("flows/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("flows/x/1").c_str(), dir.Path("flows/x/3").c_str()), 0);

  Result<Bundle> b = Load(dir.Path());
  ASSERT_TRUE(b) << b.error().Message();
  // These counts are what prove the links were skipped. Had they been followed, flows/link would
  // have added a second name and flows/x/3 a third version of "x".
  ASSERT_EQ(b->flows.size(), 1u);
  const auto& versions = b->flows.at("x");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.at("1").entry, "one");
  EXPECT_EQ(versions.at("2").entry, "two");
  EXPECT_EQ(b->nodes.at("n").at("1").type, "router");
  EXPECT_TRUE(b->tools.empty());
}

// Pins the exact text of each failure. Decoding errors in the manifest carry no file name, while
// those in other files start with the path relative to the bundle. Failures to open or read a file
// inside a version folder start with "reading" and the full path, and a store folder that cannot
// be listed gives "open" and its path.
TEST(LoadTest, Failures) {
  struct Case {
    std::string name;
    Files files;
    std::string want;  // "{dir}" stands for the bundle directory
  };
  const std::string m(kManifest);
  // Kept without a position so that each case can append its own line and column.
  const std::string k_malformed =
      "invalid JSON: malformed structure (missing or extra commas, colons, brackets or braces)";
  // Columns count from 1. The truncated manifest has 12 characters, so the error is at column 13,
  // just past the end; in the signature with a trailing comma it is at column 21, the closing
  // brace. Positions in nested values are spelled from the outside in: an outer field, then a
  // quoted key or a zero-based index, then the inner field. In "first broken file wins" version
  // "10" comes before "2" because names are compared as bytes, not as numbers, so the expected
  // error is in flows/a/10.
  const std::vector<Case> cases = {
      {"no manifest",
       {{"flows/x/1/flow.json", "{}"}},
       "manifest.json: open {dir}/manifest.json: no such file or directory"},
      {"manifest is a directory",
       {{"manifest.json/inner", "{}"}},
       "manifest.json: read {dir}/manifest.json: is a directory"},
      {"manifest empty", {{"manifest.json", ""}}, "invalid JSON: empty input"},
      {"manifest only blanks", {{"manifest.json", " \n\t"}}, "invalid JSON: empty input"},
      {"manifest truncated",
       {{"manifest.json", R"({"name": "a")"}},
       k_malformed + " at line 1, column 13"},
      {"manifest is an array", {{"manifest.json", "[]"}}, "cannot decode array as object"},
      {"manifest entry is a number",
       {{"manifest.json", R"({"entry": 1})"}},
       R"(field "entry": cannot decode number as string)"},
      {"manifest tools_required holds a number",
       {{"manifest.json", R"({"tools_required": ["a@1", 2]})"}},
       R"(field "tools_required": cannot decode number as string)"},
      {"manifest invalid UTF-8",
       {{"manifest.json", "{\"name\": \"\xff\"}"}},
       "invalid JSON: the input is not valid UTF-8 at line 1, column 11"},
      {"manifest number out of range",
       {{"manifest.json", R"({"x": 1e999})"}},
       "invalid JSON: malformed number or number out of range"},
      {"flows is a file",
       {{"manifest.json", m}, {"flows", "x"}},
       "open {dir}/flows: not a directory"},
      {"version folder without its file",
       {{"manifest.json", m}, {"flows/summarize/1.0/other.json", "{}"}},
       "reading {dir}/flows/summarize/1.0/flow.json: open {dir}/flows/summarize/1.0/flow.json: "
       "no such file or directory"},
      {"flow file is a directory",
       {{"manifest.json", m}, {"flows/f/1/flow.json/x", "{}"}},
       "reading {dir}/flows/f/1/flow.json: read {dir}/flows/f/1/flow.json: is a directory"},
      {"node type is a number",
       {{"manifest.json", m}, {"nodes/a/1/node.json", R"({"type": 1})"}},
       R"(nodes/a/1/node.json: field "type": cannot decode number as string)"},
      {"flow inputs is an array",
       {{"manifest.json", m}, {"flows/f/1/flow.json", R"({"inputs": []})"}},
       R"(flows/f/1/flow.json: field "inputs": cannot decode array as object)"},
      {"flow input field is a string",
       {{"manifest.json", m}, {"flows/f/1/flow.json", R"({"inputs": {"a": "string"}})"}},
       R"(flows/f/1/flow.json: field "inputs"["a"]: cannot decode string as object)"},
      {"flow node ref is a number",
       {{"manifest.json", m}, {"flows/f/1/flow.json", R"({"nodes": {"a": "x@1", "b": 2}})"}},
       R"(flows/f/1/flow.json: field "nodes"["b"]: cannot decode number as string)"},
      {"flow edges is an object",
       {{"manifest.json", m}, {"flows/f/1/flow.json", R"({"edges": {}})"}},
       R"(flows/f/1/flow.json: field "edges": cannot decode object as array)"},
      {"flow edge end is a number",
       {{"manifest.json", m},
        {"flows/f/1/flow.json", R"({"edges": [{"from": "a", "to": "b"}, {"to": 3}]})"}},
       R"(flows/f/1/flow.json: field "edges"[1]: field "to": cannot decode number as string)"},
      {"flow edge is a string",
       {{"manifest.json", m}, {"flows/f/1/flow.json", R"({"edges": ["a"]})"}},
       R"(flows/f/1/flow.json: field "edges"[0]: cannot decode string as object)"},
      {"flow from_any is a string",
       {{"manifest.json", m},
        {"flows/f/1/flow.json", R"({"outputs": {"o": {"from_any": "$.a"}}})"}},
       R"(flows/f/1/flow.json: field "outputs"["o"]: field "from_any": cannot decode string as array)"},
      {"node optional is a string",
       {{"manifest.json", m},
        {"nodes/n/1/node.json", R"({"inputs": {"i": {"from": "$.a", "optional": "yes"}}})"}},
       R"(nodes/n/1/node.json: field "inputs"["i"]: field "optional": cannot decode string as boolean)"},
      {"node config is an array",
       {{"manifest.json", m}, {"nodes/n/1/node.json", R"({"config": [1]})"}},
       R"(nodes/n/1/node.json: field "config": cannot decode array as object)"},
      {"node output_schema is a string",
       {{"manifest.json", m}, {"nodes/n/1/node.json", R"({"output_schema": "x"})"}},
       R"(nodes/n/1/node.json: field "output_schema": cannot decode string as object)"},
      {"node file is an array",
       {{"manifest.json", m}, {"nodes/n/1/node.json", "[]"}},
       "nodes/n/1/node.json: cannot decode array as object"},
      {"signature timeout is a fraction",
       {{"manifest.json", m}, {"tools/t/1/signature.json", R"({"timeout_seconds": 1.5})"}},
       R"(tools/t/1/signature.json: field "timeout_seconds": cannot decode number 1.5 as integer)"},
      {"signature empty",
       {{"manifest.json", m}, {"tools/t/1/signature.json", ""}},
       "tools/t/1/signature.json: invalid JSON: empty input"},
      {"signature invalid JSON",
       {{"manifest.json", m}, {"tools/t/1/signature.json", R"({"description": "a",})"}},
       "tools/t/1/signature.json: " + k_malformed + " at line 1, column 21"},
      // The walk stops at the first broken file: flows before nodes before
      // tools, names and versions in ascending byte order.
      {"first broken file wins",
       {{"manifest.json", m},
        {"flows/b/1/flow.json", "!"},
        {"flows/a/2/flow.json", "["},
        {"flows/a/10/flow.json", "{"},
        {"nodes/a/1/node.json", "!"}},
       "flows/a/10/flow.json: " + k_malformed + " at line 1, column 2"},
      {"nodes before tools",
       {{"manifest.json", m}, {"tools/a/1/signature.json", "!"}, {"nodes/z/1/node.json", "!"}},
       "nodes/z/1/node.json: " + k_malformed + " at line 1, column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files left by one cannot change the error of the next.
    TempDir dir;
    WriteAll(dir, c.files);
    Result<Bundle> b = Load(dir.Path());
    ASSERT_FALSE(b);
    // The expected text is expanded only here because the temporary path differs for each case.
    EXPECT_EQ(b.error().Message(), Expand(c.want, dir.Path()));
  }
}

// A bundle folder that does not exist has no error of its own: the manifest is the first file
// opened, so the failure is reported against it.
TEST(LoadTest, MissingOrMisplacedBundleDirectory) {
  TempDir dir;
  const std::string missing = dir.Path("nowhere");
  Result<Bundle> b = Load(missing);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "manifest.json: open " + missing + "/manifest.json: no such file or directory");

  // Here the bundle path is a plain file, so the system refuses to look for manifest.json beneath
  // it and the reason changes from a missing file to "not a directory".
  const std::string file = dir.Write("plain", "{}");
  b = Load(file);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "manifest.json: open " + file + "/manifest.json: not a directory");
}

// Malformed or extreme input has to end in an ordinary error. The texts are put in a node file, so
// each message starts with that file's relative path.
TEST(LoadTest, HostileJsonFailsCleanly) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The nesting limit is 1024, so the 1025th opening bracket is the one reported and the other
  // brackets do not matter. The bad key breaks at column 5, the byte 0xc3, because 0x28 cannot
  // continue a UTF-8 sequence. The number 1e999 is refused although config values are kept as
  // text, so raw values are still checked. The NUL case passes the length 15 explicitly, since a
  // string built from the literal alone would end at the NUL, which is the 12th byte.
  const std::vector<Case> cases = {
      {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'),
       "nodes/n/1/node.json: invalid JSON: nesting deeper than 1024 levels at line 1, column "
       "1025"},
      {"invalid UTF-8 in a key", "{\"ty\xc3\x28pe\": \"prompt\"}",
       "nodes/n/1/node.json: invalid JSON: the input is not valid UTF-8 at line 1, column 5"},
      {"number out of range in config", R"({"config": {"max_tokens": 1e999}})",
       "nodes/n/1/node.json: invalid JSON: malformed number or number out of range"},
      {"NUL byte", std::string("{\"type\": \"a\0b\"}", 15),
       "nodes/n/1/node.json: invalid JSON: unescaped control character in a string at line 1, "
       "column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir, {{"manifest.json", std::string(kManifest)}, {"nodes/n/1/node.json", c.text}});
    Result<Bundle> b = Load(dir.Path());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.want);
  }
}

// Every file of a bundle is a regular file of bounded size inside the
// bundle: a link out of it, a FIFO, a device or a giant file fails at once
// with the file's name, and nothing outside is read.
TEST(LoadTest, SealedBundle) {
  const std::string m(kManifest);
  // Still holds "{dir}", so the same text serves for building expected messages and, through
  // Expand, for creating the FIFO.
  const std::string node = "{dir}/bundle/nodes/n/1/node.json";
  struct Case {
    std::string name;
    // Makes the bundle under "{dir}/bundle"; "{dir}/outside.json" exists.
    std::function<void(const TempDir&)> make;
    std::string want;  // "" when the bundle loads
  };
  // The target goes through Expand, so a case can give an absolute path under "{dir}" or a
  // relative one, which passes unchanged and is resolved from the folder holding the link. The
  // link's own location is relative to the temporary folder.
  auto link = [](const TempDir& d, const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(Expand(target, d.Path()).c_str(), d.Path(at).c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"manifest links outside",
       [&](const TempDir& d) {
         // Written so that the bundle folder exists before the link is placed in it; symlink does
         // not create parent folders. The small files written beside node.json in later cases do
         // the same for the version folder.
         d.Write("bundle/flows/.keep", "");
         link(d, "{dir}/outside.json", "bundle/manifest.json");
       },
       "manifest.json: open {dir}/bundle/manifest.json: path leads outside {dir}/bundle"},
      {"node.json links outside by a relative link",
       [&](const TempDir& d) {
         d.Write("bundle/manifest.json", m);
         d.Write("bundle/nodes/n/1/prompt.txt", "");
         // Four steps up from bundle/nodes/n/1 reach the temporary folder itself, where
         // outside.json does exist. The refusal is therefore about where the link leads, not about
         // a dangling target.
         link(d, "../../../../outside.json", "bundle/nodes/n/1/node.json");
       },
       "reading " + node + ": open " + node + ": path leads outside {dir}/bundle"},
      {"node.json links to a device",
       [&](const TempDir& d) {
         d.Write("bundle/manifest.json", m);
         d.Write("bundle/nodes/n/1/x", "");
         // Reading /dev/zero never reaches an end, so the refusal has to come before any attempt
         // to read the whole file.
         link(d, "/dev/zero", "bundle/nodes/n/1/node.json");
       },
       "reading " + node + ": open " + node + ": path leads outside {dir}/bundle"},
      {"node.json is a FIFO",
       [&](const TempDir& d) {
         d.Write("bundle/manifest.json", m);
         d.Write("bundle/nodes/n/1/x", "");
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // plain blocking open would hang the test instead of failing it.
         ASSERT_EQ(::mkfifo(Expand(node, d.Path()).c_str(), 0600), 0);
       },
       "reading " + node + ": read " + node + ": not a regular file"},
      {"node.json larger than the cap",
       [&](const TempDir& d) {
         // The node file created next is extended to 64 * 1048576 + 1 = 67108865 bytes, the
         // smallest size over the cap.
         d.Write("bundle/manifest.json", m);
         // Sparse: the size alone refuses it, nothing is read.
         ASSERT_EQ(::truncate(d.Write("bundle/nodes/n/1/node.json", "{}").c_str(), (64 << 20) + 1),
                   0);
       },
       "reading " + node + ": " + node + ": file is larger than the 64 MiB limit for bundle files"},
      {"nodes folder links outside",
       [&](const TempDir& d) {
         d.Write("bundle/manifest.json", m);
         d.Write("elsewhere/n/1/node.json", "{}");
         // A link in place of the nodes folder itself is an error when it leads outside. Links one
         // or two levels deeper, in place of a name or version folder, are skipped instead, as
         // WalksVersionDirectoriesOnly shows.
         link(d, "{dir}/elsewhere", "bundle/nodes");
       },
       "open {dir}/bundle/nodes: path leads outside {dir}/bundle"},
      {"node.json links to a file inside the bundle",
       [&](const TempDir& d) {
         d.Write("bundle/manifest.json", m);
         d.Write("bundle/shared/node.json", R"({"type": "prompt"})");
         d.Write("bundle/nodes/n/1/x", "");
         // Links as such are allowed: three steps up from the version folder is the bundle root,
         // so the target stays inside and the node loads with the type written in
         // shared/node.json.
         link(d, "../../../shared/node.json", "bundle/nodes/n/1/node.json");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Valid JSON that would also decode as a manifest or a node, so a link that was wrongly
    // followed would make the load succeed and the ASSERT_FALSE below would catch it.
    dir.Write("outside.json", R"({"name": "outside", "entry": "main@1"})");
    c.make(dir);
    // The bundle is a subfolder, which leaves room in the temporary folder for files that lie
    // outside it.
    Result<Bundle> b = Load(dir.Path("bundle"));
    if (c.want.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_EQ(b->FindNode("n@1")->type, "prompt");
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), Expand(c.want, dir.Path()));
    }
  }
}

// What a node's preparation read from its folder: settings (or their
// error) with the prompt texts, the on_error policy and the digests.
std::string Prepared(const Node& n) {
  std::string out;
  if (!n.settings) {
    out += "settings error: " + n.settings.error().Message() + "\n";
  } else {
    // The index tells which kind of settings the variant holds. Only prompt and router settings
    // have their texts added below, so a new kind that reads text from its folder needs its own
    // branch here to have that text compared.
    out += "settings kind " + std::to_string(n.settings->index()) + "\n";
    if (const auto* p = std::get_if<PromptSettings>(&*n.settings)) {
      out += "system: " + p->system + "\nuser: " + p->user + "\n";
    }
    // The pointer is tested before decide_with is read, because get_if gives null for other kinds,
    // and decide_with is itself optional in a router.
    if (const auto* r = std::get_if<RouterSettings>(&*n.settings); r && r->decide_with) {
      out += "decide_with: " + r->decide_with->prompt_text + "\n";
    }
  }
  out += n.on_error_policy ? "on_error ok\n" : "on_error: " + n.on_error_policy.error().Message();
  // Without digests there is nothing more to list, but the settings and policy lines gathered so
  // far are still returned, so several errors in one node are compared together.
  if (!n.digests) return out + "digests error: " + n.digests.error().Message() + "\n";
  out += "node.json " + n.digests->node_def + "\n";
  // Assets are printed in stored order, so two nodes with the same digests in a different order
  // compare as different.
  for (const auto& [name, digest] : n.digests->assets) out += name + " " + digest + "\n";
  return out;
}

// Load prepares each node from the folder listing it already made and the
// node.json it already read; the result must be what preparing the node on
// its own, reading its folder afresh, gives. Checked on every bundle the
// tests and examples use, and on a bundle of awkward node folders.
TEST(LoadTest, NodesPreparedAsOnTheirOwn) {
  TempDir awkward;
  // Names no prompt file, so the folders below differ in what they hold beside node.json: a
  // user.prompt file, none, a folder of that name, or a link.
  const std::string prompt = R"({"type": "prompt", "config": {"model": "m"}})";
  // One folder per awkward situation: router 1 names a prompt that exists in a subfolder and
  // router 2 one that does not, sub 1 points at a flow of this bundle and sub 2 at a missing one.
  // The content of asset.bin is given a length of 3 because it starts with a NUL byte.
  WriteAll(awkward,
           {
               {"manifest.json", kManifest},
               {"flows/main/1/flow.json", R"({"entry": "a", "nodes": {"a": "files@1"}})"},
               {"nodes/files/1/node.json", prompt},
               {"nodes/files/1/system.prompt", "be brief"},
               {"nodes/files/1/user.prompt", "hello {{ x }}"},
               {"nodes/files/1/asset.bin", std::string("\0\x01\xff", 3)},
               {"nodes/files/1/sub/ignored.txt", "folders are not hashed"},
               {"nodes/nouser/1/node.json", prompt},
               {"nodes/userdir/1/node.json", prompt},
               {"nodes/userdir/1/user.prompt/inner", "a folder where the file should be"},
               {"nodes/linked/1/node.json", prompt},
               {"nodes/linked/1/real.txt", "through a link"},
               {"nodes/out/1/node.json", prompt},
               {"outside.txt", "outside"},
               {"nodes/router/1/node.json",
                R"({"type": "router", "config": {"branches": [{"default": true, "goto": "a"}],
                    "decide_with": {"model": "m", "prompt": "./q/ask.txt", "choices": ["a"]}}})"},
               {"nodes/router/1/q/ask.txt", "which one?"},
               {"nodes/router/2/node.json",
                R"({"type": "router", "config": {"branches": [{"default": true, "goto": "a"}],
                    "decide_with": {"model": "m", "prompt": "./gone.txt", "choices": ["a"]}}})"},
               {"nodes/sub/1/node.json", R"({"type": "subflow", "config": {"flow": "main@1"}})"},
               {"nodes/sub/2/node.json", R"({"type": "subflow", "config": {"flow": "none@1"}})"},
               {"nodes/bad/1/node.json", R"({"type": "map", "on_error": "sometimes"})"},
               {"shared/node.json", prompt},
               {"nodes/elsewhere/1/user.prompt", "hi"},
           });
  // Inside the bundle but not inside the node's folder: the digest of
  // node.json fails as it does when the folder is hashed on its own.
  ASSERT_EQ(
      ::symlink("../../../shared/node.json", awkward.Path("nodes/elsewhere/1/node.json").c_str()),
      0);
  // A relative target without any "..", so this link stays within its own node folder, unlike the
  // one for "out" below.
  ASSERT_EQ(::symlink("real.txt", awkward.Path("nodes/linked/1/user.prompt").c_str()), 0);
  // Leads three levels up to the root of this bundle: outside the node's folder, yet still inside
  // the bundle.
  ASSERT_EQ(::symlink("../../../outside.txt", awkward.Path("nodes/out/1/user.prompt").c_str()), 0);

  std::vector<std::string> bundles = {awkward.Path()};
  for (const std::string& root : {kTestdata + "/bundles", kTestdata + "/../examples"}) {
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      // Any subfolder with a manifest.json counts as a bundle and must load, so a deliberately
      // broken one placed in either root would fail this test.
      if (std::filesystem::exists(e.path() / "manifest.json")) bundles.push_back(e.path());
    }
  }
  // Guards against the scan finding too little, which would let the loop pass while checking
  // almost nothing. One entry is the awkward bundle, so at least five must come from the two
  // roots.
  ASSERT_GT(bundles.size(), 5u);
  for (const std::string& path : bundles) {
    SCOPED_TRACE(path);
    Result<Bundle> b = Load(path);
    // The awkward bundle must load too: trouble in preparing a node is held in that node's
    // settings, on_error_policy or digests, and does not fail the load.
    ASSERT_TRUE(b) << b.error().Message();
    for (const auto& [name, versions] : b->nodes) {
      for (const auto& [version, node] : versions) {
        SCOPED_TRACE(name + "@" + version);
        // A copy, so the node as Load prepared it is still there to compare with after PrepareNode
        // has worked on this one.
        Node alone = node;
        PrepareNode(alone, path + "/nodes/" + name + "/" + version, *b);
        EXPECT_EQ(Prepared(node), Prepared(alone));
      }
    }
  }
}

// A bundle big enough to be read on several threads loads every record in
// its place, and of several broken files the one reported is the first in
// walk order (flows before nodes before tools, names and versions
// ascending), wherever the others lie.
TEST(LoadTest, ManyFilesReadAtOnce) {
  // The cases further down break files up to number 159, so a smaller count would leave them
  // naming files that do not exist.
  constexpr int kCount = 160;
  auto number = [](int i) {
    std::string s = std::to_string(i);
    // Pads to three digits, 7 becoming "007", so that byte order and numeric order agree. The
    // subtraction is unsigned and would wrap for a number of four digits, so the count must not go
    // above 1000.
    return std::string(3 - s.size(), '0') + s;  // names sort as numbers
  };
  // Kept for the whole test: it is also the source from which broken files are restored.
  Files files = {{"manifest.json", kManifest}};
  for (int i = 0; i < kCount; ++i) {
    const std::string n = number(i);
    files["flows/f" + n + "/1/flow.json"] = R"({"entry": "f)" + n + R"("})";
    files["flows/f" + n + "/2/flow.json"] = R"({"entry": "f)" + n + R"(v2"})";
    files["nodes/n" + n + "/1/node.json"] = R"({"type": "n)" + n + R"("})";
    // Gives each node one file beside node.json, which is why exactly one asset digest is expected
    // below; node.json has its own digest and is not listed among the assets.
    files["nodes/n" + n + "/1/user.prompt"] = "prompt " + n;
    files["tools/t" + n + "/1/signature.json"] = R"({"description": "t)" + n + R"("})";
  }
  TempDir dir;
  WriteAll(dir, files);
  {
    Result<Bundle> b = Load(dir.Path());
    ASSERT_TRUE(b) << b.error().Message();
    // The braces convert the constant to size_t at compile time, which avoids comparing signed
    // with unsigned.
    ASSERT_EQ(b->flows.size(), size_t{kCount});
    ASSERT_EQ(b->nodes.size(), size_t{kCount});
    ASSERT_EQ(b->tools.size(), size_t{kCount});
    for (int i = 0; i < kCount; ++i) {
      const std::string n = number(i);
      EXPECT_EQ(b->flows.at("f" + n).at("1").entry, "f" + n);
      EXPECT_EQ(b->flows.at("f" + n).at("2").entry, "f" + n + "v2");
      const Node& node = b->nodes.at("n" + n).at("1");
      // The type is made from the node's number, so a record stored under the wrong name by a
      // parallel read would show here.
      EXPECT_EQ(node.type, "n" + n);
      ASSERT_TRUE(node.digests) << node.digests.error().Message();
      ASSERT_EQ(node.digests->assets.size(), 1u);
      EXPECT_EQ(node.digests->assets[0].first, "user.prompt");
      EXPECT_EQ(b->tools.at("t" + n).at("1").description, "t" + n);
    }
  }

  // Each case breaks files of the bundle above, then puts them back.
  const std::string gone_marker = "<gone>";      // the file is removed
  const std::string folder_marker = "<folder>";  // a folder stands in its place
  struct Case {
    std::string name;
    Files broken;
    std::string want;  // "{dir}" stands for the bundle directory
  };
  const std::string k_type = R"(field "type": cannot decode number as string)";
  // Each case breaks two files, and the one expected in the message is the earlier in walk order.
  // For example f007 is reported and not f150, and f159 is reported although n000 has a lower
  // number, because all flows come before any node. The order in which threads happen to finish
  // must not show through.
  const std::vector<Case> cases = {
      {"late parse error after an early one",
       {{"flows/f150/1/flow.json", "{"}, {"flows/f007/2/flow.json", R"({"entry": 1})"}},
       R"(flows/f007/2/flow.json: field "entry": cannot decode number as string)"},
      {"missing file before a parse error",
       {{"flows/f140/1/flow.json", "{"}, {"flows/f100/2/flow.json", gone_marker}},
       "reading {dir}/flows/f100/2/flow.json: open {dir}/flows/f100/2/flow.json: "
       "no such file or directory"},
      {"a flow error wins over a node error of a lower name",
       {{"nodes/n000/1/node.json", R"({"type": 5})"}, {"flows/f159/1/flow.json", "[1]"}},
       "flows/f159/1/flow.json: cannot decode array as object"},
      {"a node error wins over a tool error",
       {{"tools/t000/1/signature.json", "1"}, {"nodes/n159/1/node.json", R"({"type": 5})"}},
       "nodes/n159/1/node.json: " + k_type},
      {"version 1 before version 2 of the same name",
       {{"flows/f080/2/flow.json", "{"}, {"flows/f080/1/flow.json", R"({"entry": 1})"}},
       R"(flows/f080/1/flow.json: field "entry": cannot decode number as string)"},
      {"a folder in place of the file",
       {{"tools/t159/1/signature.json", folder_marker},
        {"tools/t158/1/signature.json", folder_marker}},
       "reading {dir}/tools/t158/1/signature.json: read {dir}/tools/t158/1/signature.json: "
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, content] : c.broken) {
      // The file has to go first: a folder cannot be made where a file stands, and for the removal
      // marker this is the whole change.
      std::filesystem::remove(dir.Path(rel));
      if (content == folder_marker) {
        dir.MakeDir(rel);
      } else if (content != gone_marker) {
        dir.Write(rel, content);
      }
    }
    Result<Bundle> b = Load(dir.Path());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), Expand(c.want, dir.Path()));
    for (const auto& [rel, content] : c.broken) {
      // Works for all three kinds of breakage, since filesystem::remove deletes a file or an empty
      // folder and just returns false when nothing is there.
      std::filesystem::remove(dir.Path(rel));
      // Throws if a case names a path that the original set lacks, so cases can break only files
      // that were there from the start.
      dir.Write(rel, files.at(rel));
    }
  }
  // A last load shows that the repairs left a whole bundle behind, so damage did not carry over
  // from the cases.
  EXPECT_TRUE(Load(dir.Path()));
}

TEST(LoadTest, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  TempDir dir;
  WriteAll(dir, {{"manifest.json", std::string(kManifest)}, {"flows/f/1/flow.json", "{}"}});
  // With mode 0 the file still appears in its folder's listing, so the failure comes when it is
  // opened and the message has the "reading" form.
  ASSERT_EQ(chmod(dir.Path("flows/f/1/flow.json").c_str(), 0), 0);
  Result<Bundle> b = Load(dir.Path());
  ASSERT_FALSE(b);
  const std::string file = dir.Path("flows/f/1/flow.json");
  EXPECT_EQ(b.error().Message(), "reading " + file + ": open " + file + ": permission denied");

  // Now the name folder itself cannot be listed. That is met before any file inside it, so the
  // error names the folder and has no "reading" part, although the flow file is still unreadable
  // as well.
  ASSERT_EQ(chmod(dir.Path("flows/f").c_str(), 0), 0);
  b = Load(dir.Path());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "open " + dir.Path("flows/f") + ": permission denied");
}

}  // namespace
}  // namespace norvale::bundle
