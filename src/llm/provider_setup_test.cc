#include "llm/provider_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "llm/adapter_test_support.h"

namespace norvale::llm {
namespace {

EnvLookup EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BuildProviderRegistryTest, RegistersTheProvidersWhoseKeysAreSet) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> env;
    bool anthropic, openai, gemini;
  };
  const Case cases[] = {
      {"none", {}, false, false, false},
      {"only gemini", {{"GEMINI_API_KEY", "g"}}, false, false, true},
      {"empty counts as unset",
       {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "o"}, {"GEMINI_API_KEY", ""}},
       false,
       true,
       false},
      {"all",
       {{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}, {"GEMINI_API_KEY", "g"}},
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderRegistry r = BuildProviderRegistry(EnvOf(c.env));
    EXPECT_EQ(r.DefaultProvider(), "anthropic");
    EXPECT_EQ(r.Has("anthropic"), c.anthropic);
    EXPECT_EQ(r.Has("openai"), c.openai);
    EXPECT_EQ(r.Has("gemini"), c.gemini);
  }
}

TEST(ProviderClientFromEnvTest, BaseUrlsAndKeys) {
  auto http = std::make_shared<net::HttpClient>();
  EnvLookup unset = EnvOf({{"ANTHROPIC_BASE_URL", ""}});
  EXPECT_EQ(AnthropicClientFromEnv(unset, http).base_url, "https://api.anthropic.com");
  EXPECT_EQ(OpenAIClientFromEnv(unset, http).base_url, "https://api.openai.com/v1");
  EXPECT_EQ(GeminiClientFromEnv(unset, http).base_url, "https://generativelanguage.googleapis.com");

  EnvLookup set = EnvOf({{"ANTHROPIC_BASE_URL", "http://a"},
                         {"OPENAI_BASE_URL", "http://o/v1"},
                         {"GOOGLE_GEMINI_BASE_URL", "http://g"},
                         {"ANTHROPIC_API_KEY", "ka"},
                         {"OPENAI_API_KEY", "ko"},
                         {"GEMINI_API_KEY", "kg"}});
  ProviderClient a = AnthropicClientFromEnv(set, http);
  ProviderClient o = OpenAIClientFromEnv(set, http);
  ProviderClient g = GeminiClientFromEnv(set, http);
  EXPECT_EQ(a.base_url + " " + a.api_key, "http://a ka");
  EXPECT_EQ(o.base_url + " " + o.api_key, "http://o/v1 ko");
  EXPECT_EQ(g.base_url + " " + g.api_key, "http://g kg");
}

TEST(CallLimitsFromEnvTest, SecondsFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> env;
    std::chrono::milliseconds idle, call;
    std::string error;
  };
  const Case cases[] = {
      {"defaults", {}, std::chrono::minutes(5), std::chrono::minutes(30), ""},
      {"empty keeps the default",
       {{"NORVALE_STREAM_IDLE_TIMEOUT", ""}},
       std::chrono::minutes(5),
       std::chrono::minutes(30),
       ""},
      {"both set",
       {{"NORVALE_STREAM_IDLE_TIMEOUT", "900"}, {"NORVALE_LLM_CALL_TIMEOUT", "7200"}},
       std::chrono::seconds(900),
       std::chrono::seconds(7200),
       ""},
      {"zero",
       {{"NORVALE_STREAM_IDLE_TIMEOUT", "0"}},
       {},
       {},
       "NORVALE_STREAM_IDLE_TIMEOUT=\"0\": want a whole number of seconds from 1 to 86400"},
      {"fraction",
       {{"NORVALE_LLM_CALL_TIMEOUT", "1.5"}},
       {},
       {},
       "NORVALE_LLM_CALL_TIMEOUT=\"1.5\": want a whole number of seconds from 1 to 86400"},
      {"beyond any integer",
       {{"NORVALE_LLM_CALL_TIMEOUT", "99999999999999999999"}},
       {},
       {},
       "NORVALE_LLM_CALL_TIMEOUT=\"99999999999999999999\": want a whole number of seconds from 1 "
       "to 86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CallLimits> limits = CallLimitsFromEnv(EnvOf(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(limits);
      EXPECT_EQ(limits.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(limits) << limits.error().Message();
    EXPECT_EQ(limits->idle_timeout, c.idle);
    EXPECT_EQ(limits->call_timeout, c.call);
  }
  std::string warned;
  ProviderRegistry r = BuildProviderRegistry(
      EnvOf({{"ANTHROPIC_API_KEY", "a"}, {"NORVALE_STREAM_IDLE_TIMEOUT", "soon"}}),
      [&](std::string_view line) { warned += line; });
  EXPECT_TRUE(r.Has("anthropic"));
  EXPECT_EQ(warned,
            "warning: NORVALE_STREAM_IDLE_TIMEOUT=\"soon\": want a whole number of seconds from 1 "
            "to 86400\n");
}

class BuiltRegistryTest : public test::AdapterTest {};

TEST_F(BuiltRegistryTest, TheIdleLimitComesFromTheEnvironment) {
  testing::HttpTestServer::Reply silent = testing::StreamReply({": hi\n\n", "never sent"});
  silent.before_chunk = [this](size_t) { fake_.Server().Pause(std::chrono::seconds(60)); };
  fake_.Enqueue(testing::FakeApi::kAnthropic, silent);
  std::unique_ptr<LLMProvider> p = NewAnthropicProvider(AnthropicClientFromEnv(
      EnvOf({{"ANTHROPIC_API_KEY", "ka"},
             {"ANTHROPIC_BASE_URL", fake_.BaseURL(testing::FakeApi::kAnthropic)},
             {"NORVALE_STREAM_IDLE_TIMEOUT", "1"}}),
      http_));
  CompletionRequest req;
  req.model = "claude-x";
  req.max_tokens = 100;
  req.messages = {Message{.role = "user", .content = "hi"}};
  Result<CompletionResponse> r = p->Complete(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no data received for 1s (idle limit)"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(IsTransient(r.error()));
}

TEST_F(BuiltRegistryTest, RoutesEachPrefixToItsApi) {
  // A trailing "/" on a base URL is not doubled.
  ProviderRegistry registry = BuildProviderRegistry(
      EnvOf({{"ANTHROPIC_API_KEY", "ka"},
             {"OPENAI_API_KEY", "ko"},
             {"GEMINI_API_KEY", "kg"},
             {"ANTHROPIC_BASE_URL", fake_.BaseURL(testing::FakeApi::kAnthropic) + "/"},
             {"OPENAI_BASE_URL", fake_.BaseURL(testing::FakeApi::kOpenAI)},
             {"GOOGLE_GEMINI_BASE_URL", fake_.BaseURL(testing::FakeApi::kGemini) + "/"}}));
  fake_.Answer(testing::FakeApi::kAnthropic, {.text = {"from anthropic"}});
  fake_.Answer(testing::FakeApi::kOpenAI, {.text = {"from openai"}});
  fake_.Answer(testing::FakeApi::kGemini, {.text = {"from gemini"}});
  struct Case {
    std::string model, content, key_header, key;
  };
  const Case cases[] = {
      {"claude-x", "from anthropic", "x-api-key", "ka"},
      {"openai/gpt-4o", "from openai", "authorization", "Bearer ko"},
      {"gemini/gemini-2.5-flash", "from gemini", "x-goog-api-key", "kg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CompletionRequest req;
    req.model = c.model;
    req.max_tokens = 100;
    req.messages = {Message{.role = "user", .content = "hi"}};
    Result<CompletionResponse> r = registry.Complete(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(fake_.Calls().back().http.Header(c.key_header), c.key);
  }
}

TEST_F(BuiltRegistryTest, ServesConcurrentCalls) {
  ProviderRegistry registry = BuildProviderRegistry(EnvOf(
      {{"OPENAI_API_KEY", "ko"}, {"OPENAI_BASE_URL", fake_.BaseURL(testing::FakeApi::kOpenAI)}}));
  fake_.SetFallback(testing::FakeApi::kOpenAI,
                    testing::StreamReply(testing::OpenAIEvents({.text = {"same", " answer"}})));
  constexpr size_t kCalls = 16;
  std::vector<std::string> answers(kCalls);
  TaskGroup group(ctx_, 4);
  for (size_t i = 0; i < kCalls; ++i) {
    group.Go([&, i](const RunContext& ctx) -> Result<void> {
      CompletionRequest req;
      req.model = "openai/gpt-4o";
      req.max_tokens = 10;
      req.messages = {Message{.role = "user", .content = "call " + std::to_string(i)}};
      Result<CompletionResponse> r = registry.Complete(ctx, req);
      if (!r) return Fail(r.error());
      answers[i] = r->content;
      return {};
    });
  }
  Result<void> done = group.Wait();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(answers, std::vector<std::string>(kCalls, "same answer"));
  EXPECT_EQ(fake_.Calls().size(), kCalls);
}

}  // namespace
}  // namespace norvale::llm
