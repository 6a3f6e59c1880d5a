// End-to-end test of how API keys travel: only in request headers, never in
// a URL, an error, a trace line or anything the program prints.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testing/fake_provider.h"
#include "testing/http_test_server.h"
#include "testing/paths.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using testing::RunNorvale;
using testing::TempDir;

const std::string kBundle = std::string(testing::TestDataDir()) + "/bundles/three_models";
const std::string kAnthropicKey = "sk-ant-SENTINEL-1f3a";
const std::string kOpenAIKey = "sk-openai-SENTINEL-9b2c";
const std::string kGeminiKey = "gemini-SENTINEL-77d0";

std::map<std::string, std::string> Env(const FakeProvider& fake) {
  return {{"ANTHROPIC_API_KEY", kAnthropicKey},
          {"OPENAI_API_KEY", kOpenAIKey},
          {"GEMINI_API_KEY", kGeminiKey},
          {"ANTHROPIC_BASE_URL", fake.BaseURL(FakeApi::kAnthropic)},
          {"OPENAI_BASE_URL", fake.BaseURL(FakeApi::kOpenAI)},
          {"GOOGLE_GEMINI_BASE_URL", fake.BaseURL(FakeApi::kGemini)}};
}

void ExpectNoKeyIn(const std::string& where, const std::string& text) {
  for (const std::string& key : {kAnthropicKey, kOpenAIKey, kGeminiKey}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key << " leaked into " << where;
    EXPECT_EQ(text.find("SENTINEL"), std::string::npos) << "part of a key leaked into " << where;
  }
}

TEST(SecretsTest, KeysTravelOnlyInHeaders) {
  FakeProvider fake;
  fake.Answer(FakeApi::kAnthropic, {.text = {"hi ", "from claude"}});
  fake.Answer(FakeApi::kOpenAI, {.text = {"hi from gpt"}});
  fake.Answer(FakeApi::kGemini, {.text = {"hi from gemini"}});
  TempDir dir;
  std::string trace = dir.Path("trace.jsonl");
  CommandResult r = RunNorvale({"run", kBundle, "--trace", trace}, Env(fake));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"a\": {\n    \"text\": \"hi from claude\"\n  },\n  \"b\": {\n    \"text\": \"hi "
            "from gpt\"\n  },\n  \"c\": {\n    \"text\": \"hi from gemini\"\n  }\n}\n");
  ExpectNoKeyIn("standard output", r.out);
  ExpectNoKeyIn("standard error", r.err);
  ExpectNoKeyIn("the trace file", *ReadFile(trace));

  std::vector<FakeProvider::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].http.Header("x-api-key"), kAnthropicKey);
  EXPECT_EQ(calls[1].http.Header("authorization"), "Bearer " + kOpenAIKey);
  EXPECT_EQ(calls[2].http.Header("x-goog-api-key"), kGeminiKey);
  for (const FakeProvider::Call& call : calls) {
    ExpectNoKeyIn("a URL", call.http.path + "?" + call.http.query);
    ExpectNoKeyIn("a request body", call.http.body);
  }
}

TEST(SecretsTest, ErrorsNeverCarryTheKey) {
  struct Case {
    FakeApi api;
    testing::HttpTestServer::Reply reply;
  };
  const Case cases[] = {
      {FakeApi::kAnthropic,
       testing::AnthropicErrorReply(401, "authentication_error", "invalid x-api-key")},
      {FakeApi::kOpenAI, testing::OpenAIErrorReply(401, "invalid_request_error", "invalid_api_key",
                                                   "Incorrect API key provided")},
      {FakeApi::kGemini, testing::GeminiErrorReply(400, "INVALID_ARGUMENT", "API key not valid")},
  };
  for (const Case& c : cases) {
    // The nodes before the failing one answer; the failing one gets the error.
    FakeProvider fake;
    for (FakeApi api : {FakeApi::kAnthropic, FakeApi::kOpenAI, FakeApi::kGemini}) {
      if (api == c.api) break;
      fake.Answer(api, {.text = {"ok"}});
    }
    fake.Enqueue(c.api, c.reply);
    TempDir dir;
    CommandResult r =
        RunNorvale({"run", kBundle, "--data-dir", dir.Path("data"), "--run-id", "r"}, Env(fake));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("error running flow: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("transient error"), std::string::npos) << r.err;
    ExpectNoKeyIn("standard output", r.out);
    ExpectNoKeyIn("standard error", r.err);
    ExpectNoKeyIn("meta.json", *ReadFile(dir.Path("data/runs/r/meta.json")));
    ExpectNoKeyIn("trace.jsonl", *ReadFile(dir.Path("data/runs/r/trace.jsonl")));
  }
}

// Every place a secret could leave the process, in one run: the provider key
// and a key in a tool URL's query must not appear in standard output or
// error, the trace, the checkpoint, the pool, SDK mode's files, what the
// model is told about the tool's failure, or the process's command line.
TEST(SecretsTest, ASentinelNeverLeavesByAnyRoad) {
  const std::string tool_secret = "TOOLKEY-SENTINEL-5e1d";
  testing::HttpTestServer tool;
  tool.Handle("/t", testing::HttpTestServer::Reply{.status = 500, .body = "upstream failed"});
  const std::string tool_url = "http://user:" + tool_secret + "@" +
                               tool.Url("/t").substr(std::string("http://").size()) +
                               "?key=" + tool_secret;

  TempDir dir;
  dir.Write("b/manifest.json", R"({"name": "s", "entry": "main@1", "tools_required": ["t@1"]})");
  dir.Write("b/flows/main/1/flow.json",
            R"({"inputs": {"q": {"type": "string"}}, "entry": "p", "nodes": {"p": "p@1"},)"
            R"( "edges": [], "outputs": {"a": {"from": "$.p.output"}}})");
  dir.Write("b/nodes/p/1/node.json",
            R"({"type": "prompt", "inputs": {"q": {"from": "$.inputs.q"}},)"
            R"( "config": {"model": "anthropic/m", "user": "ask {{ q }}", "tools": ["t@1"]}})");

  FakeProvider fake;
  // The first answer asks for the tool and arrives late enough for the
  // command line to be read while the run is under way.
  testing::HttpTestServer::Reply call = testing::StreamReply(testing::AnthropicEvents(
      {.tool_calls = {{.id = "c1", .name = "t__1", .input_fragments = {"{}"}}}}));
  call.delay = std::chrono::milliseconds(700);
  fake.Enqueue(FakeApi::kAnthropic, call);
  fake.Answer(FakeApi::kAnthropic, {.text = {"done"}});

  const std::string trace = dir.Path("trace.jsonl");
  const std::string checkpoint = dir.Path("c.json");
  const std::string pool = dir.Path("pool.json");
  const std::vector<std::string> args = {"run",
                                         dir.Path("b"),
                                         "--input",
                                         "q=hi",
                                         "--tool",
                                         "t@1=" + tool_url,
                                         "--trace",
                                         trace,
                                         "--checkpoint",
                                         checkpoint,
                                         "--prior-outputs-out",
                                         pool};
  std::future<CommandResult> running =
      std::async(std::launch::async, [&] { return RunNorvale(args, Env(fake)); });

  // The child is the process whose command line names this test's
  // checkpoint; read its command line while it waits for the model, once
  // its checkpoint lock shows that its flags were read.
  std::string cmdline;
  for (int tries = 0; cmdline.empty() && tries < 500; ++tries) {
    if (access((checkpoint + ".lock").c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (DIR* proc = opendir("/proc")) {
      while (dirent* e = readdir(proc)) {
        Result<std::string> text = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (text && text->find(checkpoint) != std::string::npos &&
            text->find("--tool") != std::string::npos) {
          cmdline = *text;
        }
      }
      closedir(proc);
    }
    if (cmdline.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CommandResult r = running.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(cmdline.empty()) << "the run's command line was never seen";

  std::vector<std::pair<std::string, std::string>> places = {
      {"standard output", r.out},
      {"standard error", r.err},
      {"the command line", cmdline},
      {"the trace", *ReadFile(trace)},
      {"the checkpoint", *ReadFile(checkpoint)},
      {"the pool", *ReadFile(pool)}};
  std::vector<FakeProvider::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call carries the tool's failure back to the model.
  EXPECT_NE(calls[1].http.body.find("500"), std::string::npos) << calls[1].http.body;
  for (const FakeProvider::Call& c : calls) places.emplace_back("a request body", c.http.body);

  // SDK mode keeps its own files: the same run there.
  fake.Answer(FakeApi::kAnthropic,
              {.tool_calls = {{.id = "c1", .name = "t__1", .input_fragments = {"{}"}}}});
  fake.Answer(FakeApi::kAnthropic, {.text = {"done"}});
  CommandResult sdk =
      RunNorvale({"run", dir.Path("b"), "--input", "q=hi", "--tool", "t@1=" + tool_url,
                  "--data-dir", dir.Path("data"), "--run-id", "r"},
                 Env(fake));
  ASSERT_EQ(sdk.exit_code, 0) << sdk.err;
  places.emplace_back("SDK standard output", sdk.out);
  for (const char* file : {"meta.json", "trace.jsonl", "output.json"}) {
    places.emplace_back(file, *ReadFile(dir.Path(std::string("data/runs/r/") + file)));
  }

  for (const auto& [where, text] : places) {
    ExpectNoKeyIn(where, text);
    EXPECT_EQ(text.find(tool_secret), std::string::npos) << "the tool's key leaked into " << where;
  }
}

}  // namespace
}  // namespace norvale
