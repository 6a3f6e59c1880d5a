#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/adapter_test_support.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {
namespace {

using test::Expected;
using testing::FakeAnswer;
using testing::FakeApi;

class OpenAITest : public test::AdapterTest {
 protected:
  Result<CompletionResponse> complete(const CompletionRequest& req) {
    return provider_->Complete(ctx_, req);
  }
  Result<CompletionResponse> completeHello() {
    CompletionRequest req;
    req.Model = "gpt-4o";
    req.MaxTokens = 1000;
    req.Messages = {Message{.Role = "user", .Content = "hello"}};
    return complete(req);
  }

  std::unique_ptr<LLMProvider> provider_ = NewOpenAIProvider(client(FakeApi::kOpenAI));
};

TEST_F(OpenAITest, FoldsRecordedStreamsReadInAnyPieces) {
  struct Case {
    std::string_view file;
    Expected want;
    std::string_view error;
  };
  const Case cases[] = {
      {"openai-text-usage.sse",
       {.content = "Paris is the capital of France.",
        .stop = "end_turn",
        .input_tokens = 24,
        .output_tokens = 7},
       ""},
      {"openai-parallel-tool-calls.sse",
       {.calls = {{"call_Qm8rV2xKp5LwN1tZc7HyB4dE", "get_weather__1_0_0", "{\"city\": \"Oslo\"}",
                   ""},
                  {"call_Jd3sW9nTq6RvX2bLm8KpF5cA", "get_local_time__1_0_0",
                   "{\"timezone\": \"Europe/Oslo\"}", ""}},
        .stop = "tool_use",
        .input_tokens = 96,
        .output_tokens = 51},
       ""},
      {"openai-error-midstream.sse",
       {},
       "openai: API call failed: stream error (as HTTP 500): server_error: The server had an error "
       "while processing your request. Sorry about that!"},
  };
  for (const Case& c : cases) {
    std::string body = test::ReadFixture(c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    for (size_t piece : {body.size(), size_t{1}, size_t{13}}) {
      SCOPED_TRACE(std::string(c.file) + " in pieces of " + std::to_string(piece));
      fake_.Enqueue(FakeApi::kOpenAI, testing::SplitStreamReply(body, piece));
      Result<CompletionResponse> r = completeHello();
      if (!c.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(isTransient(r.error()));
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      test::ExpectResponse(*r, c.want);
    }
  }
}

TEST_F(OpenAITest, MapsTheFinishReason) {
  struct Case {
    std::string_view name;
    FakeAnswer answer;
    Expected want;
  };
  const Case cases[] = {
      {"cut by the token limit",
       {.text = {"partial"}, .stop_reason = "length", .input_tokens = 3, .output_tokens = 4},
       {.content = "partial", .stop = "max_tokens", .input_tokens = 3, .output_tokens = 4}},
      {"tool calls without the tool_calls finish are ignored",
       {.text = {"hi"},
        .tool_calls = {{.id = "c1", .name = "t", .input_fragments = {"{}"}}},
        .stop_reason = "stop"},
       {.content = "hi", .stop = "end_turn"}},
      {"empty answer is no error", {.stop_reason = "content_filter"}, {.stop = "end_turn"}},
      {"text with tool calls",
       {.text = {"Checking", "."},
        .tool_calls = {{.id = "c1", .name = "t", .input_fragments = {"{\"a\":", "1}"}}}},
       {.content = "Checking.", .calls = {{"c1", "t", "{\"a\":1}", ""}}, .stop = "tool_use"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer(FakeApi::kOpenAI, c.answer);
    Result<CompletionResponse> r = completeHello();
    ASSERT_TRUE(r) << r.error().message();
    test::ExpectResponse(*r, c.want);
  }
}

TEST_F(OpenAITest, StreamErrors) {
  std::string usage_only =
      "data: {\"id\":\"x\",\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":0}}"
      "\n\ndata: [DONE]\n\n";
  std::string text = test::ReadFixture("openai-text-usage.sse");
  struct Case {
    std::string_view name;
    std::string stream, error;
    bool transient;
  };
  const Case cases[] = {
      {"no choices", usage_only, "openai: no choices in response", false},
      {"no [DONE]", text.substr(0, text.find("data: [DONE]")),
       "openai: API call failed: stream ended before [DONE]: unexpected EOF", true},
      {"bad chunk", "data: {\"choices\": [}\n\n",
       "openai: API call failed: decoding stream chunk: " + test::ParseErrorOf("{\"choices\": [}"),
       false},
      {"rate limit in the stream",
       "data: {\"error\":{\"message\":\"slow "
       "down\",\"type\":\"tokens\",\"code\":\"rate_limit_exceeded\"}}\n\n",
       "openai: API call failed: stream error (as HTTP 429): tokens/rate_limit_exceeded: slow down",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeApi::kOpenAI, testing::StreamReply({c.stream}));
    Result<CompletionResponse> r = completeHello();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(isTransient(r.error()), c.transient);
  }
}

TEST_F(OpenAITest, ReportsApiErrorsWithStatusAndType) {
  std::string url = fake_.BaseURL(FakeApi::kOpenAI) + "/chat/completions";
  fake_.Enqueue(FakeApi::kOpenAI,
                {.status = 429, .body = test::ReadFixture("openai-429-rate-limit.json")});
  Result<CompletionResponse> r = completeHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "openai: API call failed: POST \"" + url +
          "\": 429 Too Many Requests: tokens/rate_limit_exceeded: Rate limit reached for "
          "gpt-4o in organization org-T3kqW8rZpLm2VxN5cYb1HdJe on tokens per min (TPM): Limit "
          "30000, Used 29113, Requested 2288. Please try again in 2.802s. Visit "
          "https://platform.openai.com/account/rate-limits to learn more.");
  EXPECT_TRUE(isTransient(r.error()));

  fake_.Enqueue(FakeApi::kOpenAI, testing::OpenAIErrorReply(404, "invalid_request_error", "",
                                                            "The model `x` does not exist"));
  r = completeHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "openai: API call failed: POST \"" + url +
                                     "\": 404 Not Found: invalid_request_error: The model `x` "
                                     "does not exist");
  EXPECT_FALSE(isTransient(r.error()));
}

TEST_F(OpenAITest, WritesTheRequestAsTheApiExpects) {
  CompletionRequest req;
  req.Model = "gpt-4o";
  req.MaxTokens = 16000;
  req.System = "Be brief.";
  ContentBlock png{.Type = "image", .Data = MakeBytes("\x89PNG"), .MediaType = "image/png"};
  req.Messages = {
      Message{.Role = "user", .Content = "plain"},
      Message{.Role = "USER",
              .Blocks = {ContentBlock{.Type = "text", .Text = "What is this?"}, png}},
      Message{.Role = "assistant",
              .Blocks = {ContentBlock{.Type = "thinking", .Text = "t", .Data = MakeBytes("s")},
                         ContentBlock{.Type = "text", .Text = "First."},
                         ContentBlock{.Type = "text", .Text = "Checking both."},
                         ContentBlock{.Type = "tool_use",
                                      .ToolUseID = "c1",
                                      .ToolName = "w",
                                      .ToolInput = "{\"city\": \"Oslo\"}"},
                         ContentBlock{.Type = "tool_use",
                                      .ToolUseID = "c2",
                                      .ToolName = "t",
                                      .ToolInput = "{}"}}},
      Message{
          .Role = "user",
          .Blocks = {ContentBlock{.Type = "text", .Text = "dropped"},
                     ContentBlock{.Type = "tool_result",
                                  .Text = "{\"temp_c\":4}",
                                  .ToolUseID = "c1",
                                  .IsError = true},
                     ContentBlock{.Type = "tool_result", .ToolUseID = "c2", .SubBlocks = {png}}}},
      Message{.Role = "assistant",
              .Blocks = {ContentBlock{.Type = "text", .Text = "a"},
                         ContentBlock{.Type = "text", .Text = "b"}}},
      Message{.Role = "assistant"},
  };
  req.Temperature = 0.2;
  req.ReasoningEffort = "high";  // not a reasoning model: not sent
  req.OutputSchema = test::Schema(R"({"type":"object","properties":{"route":{"type":"string"}}})");
  req.Tools = {ToolDefinition{.Name = "w",
                              .Description = "Weather",
                              .InputSchema = test::Schema(R"({"type":"object"})")},
               ToolDefinition{.Name = "t"}};
  fake_.Answer(FakeApi::kOpenAI, FakeAnswer{.text = {"ok"}});
  Result<CompletionResponse> r = complete(req);
  ASSERT_TRUE(r) << r.error().message();

  std::vector<testing::FakeProvider::Call> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const testing::HttpTestServer::Request& http = calls[0].http;
  EXPECT_EQ(http.path, "/v1/chat/completions");
  EXPECT_EQ(http.Header("authorization"), "Bearer " + std::string(test::kTestKey));
  EXPECT_EQ(
      http.body,
      R"({"model":"gpt-4o","max_tokens":16000,"messages":[)"
      R"({"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"plain"},)"
      R"({"role":"user","content":[{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw=="}}]},)"
      R"({"role":"assistant","content":"Checking both.","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"w","arguments":"{\"city\": \"Oslo\"}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"t","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"{\"temp_c\":4}"},)"
      R"({"role":"tool","tool_call_id":"c2","content":""},)"
      R"({"role":"assistant","content":"ab"},)"
      R"({"role":"assistant","content":""}],)"
      R"("response_format":{"type":"json_schema","json_schema":{"name":"response","strict":true,)"
      R"("schema":{"additionalProperties":false,"properties":{"route":{"type":"string"}},"type":"object"}}},)"
      R"("temperature":0.2,)"
      R"("tools":[{"type":"function","function":{"name":"w","description":"Weather","parameters":{"type":"object"}}},)"
      R"({"type":"function","function":{"name":"t","description":""}}],)"
      R"("stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(OpenAITest, TokenLimitInTheMiddleOfAToolCallIsAnError) {
  fake_.Answer(FakeApi::kOpenAI,
               {.text = {"Let me"},
                .tool_calls = {{.id = "c1", .name = "t", .input_fragments = {"{\"city\": \"Os"}}},
                .stop_reason = "length"});
  Result<CompletionResponse> r = completeHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "openai: answer cut at the token limit in the middle of a tool call (finish_reason: "
            "length)");
  EXPECT_FALSE(isTransient(r.error()));
}

TEST_F(OpenAITest, ReasoningModelsTakeCompletionTokensAndEffort) {
  struct Case {
    std::string_view model;
    std::optional<std::string> effort;
    std::string limit_key;
    std::string effort_json;  // "" when not sent
    std::string temperature;  // "" when not sent: reasoning models take only their default
  };
  const Case cases[] = {
      {"o3-mini", "high", "max_completion_tokens", "\"high\"", ""},
      {"o1", "low", "max_completion_tokens", "\"low\"", ""},
      {"gpt-5-mini", "medium", "max_completion_tokens", "\"medium\"", ""},
      {"o3-mini", "extreme", "max_completion_tokens", "", ""},
      {"gpt-4o", "high", "max_tokens", "", "0"},
      {"o0", "high", "max_tokens", "", "0"},
      {"O3", "high", "max_tokens", "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.effort.value_or(""));
    CompletionRequest req;
    req.Model = std::string(c.model);
    req.MaxTokens = 16000;
    req.ReasoningEffort = c.effort;
    req.Temperature = 0;  // what a router's decision sends
    req.Messages = {Message{.Role = "user", .Content = "hi"}};
    fake_.Answer(FakeApi::kOpenAI, FakeAnswer{.text = {"ok"}});
    ASSERT_TRUE(complete(req));
    EXPECT_EQ(member(c.limit_key), "16000");
    EXPECT_EQ(member(c.limit_key == "max_tokens" ? "max_completion_tokens" : "max_tokens"), "");
    EXPECT_EQ(member("reasoning_effort"), c.effort_json);
    EXPECT_EQ(member("temperature"), c.temperature);
  }
}

TEST_F(OpenAITest, RefusesWhatTheApiCannotTake) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::vector<BuiltinTool> builtins;
    std::string error;
  };
  const Case cases[] = {
      {"built-in tools",
       {Message{.Role = "user", .Content = "x"}},
       {{"anthropic:web_search"}},
       "openai: provider-managed built-in tools are not supported in the Chat Completions API"},
      {"document",
       {Message{.Role = "user",
                .Blocks = {ContentBlock{.Type = "document", .MediaType = "application/pdf"}}}},
       {},
       "openai: document inputs are not supported; use the Anthropic provider or convert to an "
       "image"},
      {"tool_use from the user",
       {Message{.Role = "user", .Blocks = {ContentBlock{.Type = "tool_use"}}}},
       {},
       "openai: unsupported content block type \"tool_use\""},
      {"image from the assistant",
       {Message{.Role = "assistant", .Blocks = {ContentBlock{.Type = "image"}}}},
       {},
       "openai: assistant content block type \"image\" is not supported (only text)"},
      {"role", {Message{.Role = "System", .Content = "x"}}, {}, "openai: unknown role \"System\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRequest req;
    req.Model = "gpt-4o";
    req.MaxTokens = 10;
    req.Messages = c.messages;
    req.BuiltinTools = c.builtins;
    Result<CompletionResponse> r = complete(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace norvale::llm
