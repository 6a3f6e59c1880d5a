/*
 * Runs the OpenAI provider against a fake API and checks both directions: the JSON it sends, and
 * the answer or error it makes of what comes back. A test queues a reply in fake_, makes a call
 * through Complete or CompleteHello, then compares the response or the exact error text. Replies
 * are raw event streams, recorded fixtures or streams the fake builds from a FakeAnswer. A reply
 * must be queued before the call that is to consume it. Requests that should be refused queue none
 * and check that nothing was sent.
 */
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
  Result<CompletionResponse> Complete(const CompletionRequest& req) {
    return provider_->Complete(ctx_, req);
  }
  // The plain request for tests where the reply alone matters. Its model is not a reasoning model,
  // so the ordinary members are sent.
  Result<CompletionResponse> CompleteHello() {
    CompletionRequest req;
    req.model = "gpt-4o";
    req.max_tokens = 1000;
    req.messages = {Message{.role = "user", .content = "hello"}};
    return Complete(req);
  }

  // The base class is constructed before this member, so Client can be called in the initializer.
  std::unique_ptr<LLMProvider> provider_ = NewOpenAIProvider(Client(FakeApi::kOpenAI));
};

// Chunks of text are read in place; whatever they hold, the answer (or the
// error) is the one the general path gives.
TEST_F(OpenAITest, ChunksReadInPlaceFoldAsTheGeneralPathDoes) {
  // Mixes chunks that can be folded in place with ones that must be handed over, such as a
  // fractional index, a usage object, an empty choices array or tool calls. Repeated keys and
  // values of the wrong kind are here because two readers could easily treat them differently.
  const std::string chunks[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hi \u00e9"},"finish_reason":null}]})",
      R"({"choices":[{"index":0.0,"delta":{"content":"a","content":"b"}}],"usage":null})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"content":null}}]})",
      R"({"choices":[{"index":0,"delta":{"content":7}}]})",
      R"({"choices":[{"index":0,"delta":"text"}]})",
      R"({"choices":[{"index":1,"delta":{"content":"one"}}]})",
      R"({"choices":[{"index":0.5,"delta":{"content":"x"}}]})",
      R"({"choices":[{"index":"0","delta":{"content":"x"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"length"}]})",
      R"({"choices":["not an object"]})",
      R"({"choices":[]})",
      R"({"choices":{"index":0}})",
      R"({"choices":[{"index":0,"delta":{"content":"x"}}],"error":"just text"})",
      R"({"choices":[{"index":0,"delta":{"content":"x"}}],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"index":0,"delta":{"content":"x"}}],"usage":{"prompt_tokens":0.5}})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
  };
  for (const std::string& chunk : chunks) {
    SCOPED_TRACE(chunk);
    // The second chunk adds "!" to choice 0 and ends the answer, so that what the first chunk left
    // behind shows in the result: "Hi é" becomes "Hi é!". After the chunk for index 1, choice 0
    // exists too and is the one returned.
    const std::string stream = "data: " + chunk +
                               "\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"!\"},"
                               "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    fake_.Enqueue(FakeApi::kOpenAI, testing::StreamReply({stream}));
    std::string fast = test::Outcome(CompleteHello());
    // The same stream again, in the form that OnTheGeneralPath gives it.
    fake_.Enqueue(FakeApi::kOpenAI, testing::StreamReply({test::OnTheGeneralPath(stream)}));
    // Only equality is asserted, so an answer and an error count alike and the cases need no
    // expected text of their own.
    EXPECT_EQ(fast, test::Outcome(CompleteHello()));
  }
}

TEST_F(OpenAITest, FoldsRecordedStreamsReadInAnyPieces) {
  struct Case {
    std::string_view file;
    Expected want;
    // When this is not empty the call must fail with exactly this text, and `want` is not looked
    // at.
    std::string_view error;
  };
  // The recordings cover plain text with usage, two parallel tool calls, which must come out whole
  // and in index order, and an error that arrives in the middle of the stream.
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
    // Stops at a fixture that could not be read, which would otherwise show up as a puzzling
    // stream error.
    ASSERT_FALSE(body.empty()) << c.file;
    // The result must not depend on how the network cuts the body. Pieces of one byte split every
    // field name, number and escape, and pieces of 13 put the cuts at places unrelated to the line
    // ends.
    for (size_t piece : {body.size(), size_t{1}, size_t{13}}) {
      SCOPED_TRACE(std::string(c.file) + " in pieces of " + std::to_string(piece));
      fake_.Enqueue(FakeApi::kOpenAI, testing::SplitStreamReply(body, piece));
      Result<CompletionResponse> r = CompleteHello();
      if (!c.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error);
        // The streamed server_error is treated as HTTP 500, which is transient.
        EXPECT_TRUE(IsTransient(r.error()));
        // There is no response to compare in a failed result, so the check below must not be
        // reached.
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      test::ExpectResponse(*r, c.want);
    }
  }
}

// Covers the branches of Response() that yield an answer; the failing one for a cut tool call has
// its own test below.
TEST_F(OpenAITest, MapsTheFinishReason) {
  struct Case {
    std::string_view name;
    FakeAnswer answer;
    Expected want;
  };
  // In the second case a call is streamed but the reason is "stop", so the expected answer has
  // text and no calls. The last case joins the fragments `{"a":` and `1}` into `{"a":1}` and gives
  // no reason itself, so the fake has to finish with "tool_calls" for it to pass.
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
    // Answer takes a description and lets the fake write the chunks, unlike Enqueue, which is
    // given the reply itself.
    fake_.Answer(FakeApi::kOpenAI, c.answer);
    Result<CompletionResponse> r = CompleteHello();
    ASSERT_TRUE(r) << r.error().Message();
    test::ExpectResponse(*r, c.want);
  }
}

TEST_F(OpenAITest, StreamErrors) {
  // A well-formed stream that reaches "[DONE]" without a single choice. Folding succeeds and
  // Response() fails, which is why the expected text lacks the "API call failed" part.
  std::string usage_only =
      "data: {\"id\":\"x\",\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":0}}"
      "\n\ndata: [DONE]\n\n";
  // Cut before "[DONE]" in the table below. The text and usage have arrived by then, yet the
  // answer must be refused, since only the closing event proves that the stream is whole.
  std::string text = test::ReadFixture("openai-text-usage.sse");
  struct Case {
    std::string_view name;
    std::string stream, error;
    // Whether the error should be marked as worth a retry.
    bool transient;
  };
  // The broken chunk takes its expected wording from ParseErrorOf, so this test does not depend on
  // how the JSON parser words its messages. The rate limit case has the telling word in the code,
  // not in the type, and must still be read as a 429.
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
    Result<CompletionResponse> r = CompleteHello();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(IsTransient(r.error()), c.transient);
  }
}

// Here the HTTP status itself is the error, so the message starts with the request line and the
// reason phrase, unlike errors sent within a stream.
TEST_F(OpenAITest, ReportsApiErrorsWithStatusAndType) {
  std::string url = fake_.BaseURL(FakeApi::kOpenAI) + "/chat/completions";
  fake_.Enqueue(FakeApi::kOpenAI,
                {.status = 429, .body = test::ReadFixture("openai-429-rate-limit.json")});
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "openai: API call failed: POST \"" + url +
          "\": 429 Too Many Requests: tokens/rate_limit_exceeded: Rate limit reached for "
          "gpt-4o in organization org-T3kqW8rZpLm2VxN5cYb1HdJe on tokens per min (TPM): Limit "
          "30000, Used 29113, Requested 2288. Please try again in 2.802s. Visit "
          "https://platform.openai.com/account/rate-limits to learn more.");
  // Transient because of the status 429; the type and code in the body play no part in this.
  EXPECT_TRUE(IsTransient(r.error()));

  // The code is empty, so the text has the type alone, without a "/" after it.
  fake_.Enqueue(FakeApi::kOpenAI, testing::OpenAIErrorReply(404, "invalid_request_error", "",
                                                            "The model `x` does not exist"));
  r = CompleteHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "openai: API call failed: POST \"" + url +
                                     "\": 404 Not Found: invalid_request_error: The model `x` "
                                     "does not exist");
  EXPECT_FALSE(IsTransient(r.error()));
}

// Compares the body as one string, so the order of the keys and the absence of optional ones are
// checked along with the values.
TEST_F(OpenAITest, WritesTheRequestAsTheApiExpects) {
  CompletionRequest req;
  req.model = "gpt-4o";
  req.max_tokens = 16000;
  req.system = "Be brief.";
  // Four bytes are enough: they encode to "iVBORw==", padding included, in the expected data URL.
  ContentBlock png{.type = "image", .data = MakeBytes("\x89PNG"), .media_type = "image/png"};
  // The messages exercise the quieter rules of the encoder. "USER" is accepted, the thinking block
  // is left out, and of two texts beside tool calls the last is kept. Text beside tool results is
  // dropped, as are the is_error flag and the nested image. Two texts without calls are joined to
  // "ab", and a message with nothing in it is sent with an empty content.
  req.messages = {
      Message{.role = "user", .content = "plain"},
      Message{.role = "USER",
              .blocks = {ContentBlock{.type = "text", .text = "What is this?"}, png}},
      Message{.role = "assistant",
              .blocks = {ContentBlock{.type = "thinking", .text = "t", .data = MakeBytes("s")},
                         ContentBlock{.type = "text", .text = "First."},
                         ContentBlock{.type = "text", .text = "Checking both."},
                         ContentBlock{.type = "tool_use",
                                      .tool_use_id = "c1",
                                      .tool_name = "w",
                                      .tool_input = "{\"city\": \"Oslo\"}"},
                         ContentBlock{.type = "tool_use",
                                      .tool_use_id = "c2",
                                      .tool_name = "t",
                                      .tool_input = "{}"}}},
      Message{.role = "user",
              .blocks = {ContentBlock{.type = "text", .text = "dropped"},
                         ContentBlock{.type = "tool_result",
                                      .text = "{\"temp_c\":4}",
                                      .tool_use_id = "c1",
                                      .is_error = true},
                         ContentBlock{
                             .type = "tool_result", .tool_use_id = "c2", .sub_blocks = {png}}}},
      Message{.role = "assistant",
              .blocks = {ContentBlock{.type = "text", .text = "a"},
                         ContentBlock{.type = "text", .text = "b"}}},
      Message{.role = "assistant"},
  };
  req.temperature = 0.2;
  req.reasoning_effort = "high";  // not a reasoning model: not sent
  // The schema says nothing of additional properties; the expected body has
  // "additionalProperties":false added to it.
  req.output_schema = test::Schema(R"({"type":"object","properties":{"route":{"type":"string"}}})");
  // The second tool has neither description nor schema: its description is sent as "" and
  // "parameters" is left out. The first tool's schema must come through unchanged.
  req.tools = {ToolDefinition{.name = "w",
                              .description = "Weather",
                              .input_schema = test::Schema(R"({"type":"object"})")},
               ToolDefinition{.name = "t"}};
  fake_.Answer(FakeApi::kOpenAI, FakeAnswer{.text = {"ok"}});
  Result<CompletionResponse> r = Complete(req);
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<testing::FakeProvider::Call> calls = fake_.Calls();
  // Checked before calls[0] is read; it also shows that the call was not repeated.
  ASSERT_EQ(calls.size(), 1u);
  const testing::HttpTestServer::Request& http = calls[0].http;
  // "/v1" belongs to the base URL, and the provider appends the rest.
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

// The arguments stop at `{"city": "Os`, which is not valid JSON. The text "Let me" is not returned
// either: the whole call fails, where the same finish reason without a tool call gives
// "max_tokens".
TEST_F(OpenAITest, TokenLimitInTheMiddleOfAToolCallIsAnError) {
  fake_.Answer(FakeApi::kOpenAI,
               {.text = {"Let me"},
                .tool_calls = {{.id = "c1", .name = "t", .input_fragments = {"{\"city\": \"Os"}}},
                .stop_reason = "length"});
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "openai: answer cut at the token limit in the middle of a tool call (finish_reason: "
            "length)");
  // The error is made after a complete stream and carries no transient tag.
  EXPECT_FALSE(IsTransient(r.error()));
}

// Checks the three members that depend on the kind of model, in both directions: what must be sent
// and what must be missing.
TEST_F(OpenAITest, ReasoningModelsTakeCompletionTokensAndEffort) {
  struct Case {
    std::string_view model;
    std::optional<std::string> effort;
    // The key that must hold the token limit; the other of the two names must then be absent.
    std::string limit_key;
    std::string effort_json;  // "" when not sent
    std::string temperature;  // "" when not sent: reasoning models take only their default
  };
  // "extreme" keeps the reasoning limit but loses the effort. "o0" and "O3" lie just outside the
  // name rule, one by its digit and one by its letter case, and are treated like "gpt-4o".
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
    req.model = std::string(c.model);
    req.max_tokens = 16000;
    req.reasoning_effort = c.effort;
    req.temperature = 0;  // what a router's decision sends
    req.messages = {Message{.role = "user", .content = "hi"}};
    fake_.Answer(FakeApi::kOpenAI, FakeAnswer{.text = {"ok"}});
    ASSERT_TRUE(Complete(req));
    // The expected values are JSON text, which is why the effort levels in the table carry their
    // own quotes and the limit does not.
    EXPECT_EQ(Member(c.limit_key), "16000");
    // An empty string stands for a member that was not sent.
    EXPECT_EQ(Member(c.limit_key == "max_tokens" ? "max_completion_tokens" : "max_tokens"), "");
    EXPECT_EQ(Member("reasoning_effort"), c.effort_json);
    EXPECT_EQ(Member("temperature"), c.temperature);
  }
}

// Each case must fail while the request is being built, with a message that tells the caller what
// was refused.
TEST_F(OpenAITest, RefusesWhatTheApiCannotTake) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::vector<BuiltinTool> builtins;
    std::string error;
  };
  // A block type can be fine in one role and refused in another: tool_use is refused from the
  // user, an image from the assistant. "System" fails although roles ignore letter case, and the
  // message keeps its capital.
  const Case cases[] = {
      {"built-in tools",
       {Message{.role = "user", .content = "x"}},
       {{"anthropic:web_search"}},
       "openai: provider-managed built-in tools are not supported in the Chat Completions API"},
      {"document",
       {Message{.role = "user",
                .blocks = {ContentBlock{.type = "document", .media_type = "application/pdf"}}}},
       {},
       "openai: document inputs are not supported; use the Anthropic provider or convert to an "
       "image"},
      {"tool_use from the user",
       {Message{.role = "user", .blocks = {ContentBlock{.type = "tool_use"}}}},
       {},
       "openai: unsupported content block type \"tool_use\""},
      {"image from the assistant",
       {Message{.role = "assistant", .blocks = {ContentBlock{.type = "image"}}}},
       {},
       "openai: assistant content block type \"image\" is not supported (only text)"},
      {"role", {Message{.role = "System", .content = "x"}}, {}, "openai: unknown role \"System\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRequest req;
    req.model = "gpt-4o";
    req.max_tokens = 10;
    req.messages = c.messages;
    req.builtin_tools = c.builtins;
    Result<CompletionResponse> r = Complete(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // No reply was queued and no request arrived: the refusals happen before the HTTP call.
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace norvale::llm
