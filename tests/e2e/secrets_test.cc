// End-to-end test of how API keys travel: only in request headers, never in
// a URL, an error, a trace line or anything the program prints.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/file.h"
#include "testing/fake_provider.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::FakeApi;
using testing::FakeProvider;
using testing::RunNorvale;
using testing::TempDir;

const std::string kBundle = std::string(NORVALE_TESTDATA) + "/bundles/three_models";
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

}  // namespace
}  // namespace norvale
