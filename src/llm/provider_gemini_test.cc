/*
 * Runs the Gemini adapter against a fake HTTP API and checks both directions of the exchange. Most
 * tests put a reply on fake_, run a completion through provider_, and then compare the folded
 * response, or the exact error text and often whether the error counts as transient. The reply has
 * to be queued before the call, once for each call, because the adapter sends its request at once.
 * Other tests read back the request the fake recorded and compare its JSON with the expected text.
 * The last two tests need no server and call the schema conversion directly.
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

// The model name is part of the URL path, so WritesTheRequestAsTheApiExpects spells it out again
// in its expected path; change both together.
constexpr std::string_view kModel = "gemini-2.5-flash";

// GoogleTest builds a new fixture object for each TEST_F, so no test sees a provider that another
// one has used. The base class supplies the context, the fake server and the client settings.
class GeminiTest : public test::AdapterTest {
 protected:
  Result<CompletionResponse> Complete(const CompletionRequest& req) {
    return provider_->Complete(ctx_, req);
  }
  // Used where only the reply matters: the fake answers with whatever was queued, so the request
  // just has to be one the adapter accepts.
  Result<CompletionResponse> CompleteHello() {
    CompletionRequest req;
    req.model = std::string(kModel);
    req.max_tokens = 1000;
    req.messages = {Message{.role = "user", .content = "hello"}};
    return Complete(req);
  }

  // This initializer runs after the base class has been constructed, so Client() can rely on what
  // the base sets up.
  std::unique_ptr<LLMProvider> provider_ = NewGeminiProvider(Client(FakeApi::kGemini));
};

// The same text is expected whether the error arrives inside a stream, as bare JSON lines after a
// chunk, or as the body of an HTTP 503. An error without a details member still ends in "Details:
// []", as the "bare error lines" case in StreamErrors shows.
const std::string kOverloaded =
    "gemini: API call failed: Error 503, Message: The model is overloaded. Please try again "
    "later., Status: UNAVAILABLE, Details: []";

TEST_F(GeminiTest, FoldsRecordedStreamsReadInAnyPieces) {
  struct Case {
    std::string_view file;
    Expected want;
    // An empty string means the stream must succeed and want is compared; otherwise want is
    // ignored and transient is checked along with the message.
    std::string_view error;
    bool transient;
  };
  // The expected id "gemini-order_lookup__1_0_0-1" is made by the adapter from the function name
  // and the index of the part, since this recording has no id for the call. The escaped bytes in
  // the texts are UTF-8: the subscript two of CO2 takes three bytes, so small pieces also cut
  // through the middle of a character.
  const Case cases[] = {
      {"gemini-text-three-chunks.sse",
       {.content = "Photosynthesis turns light energy into chemical energy, storing it as glucose "
                   "built from CO\xE2\x82\x82 and water.",
        .stop = "end_turn",
        .input_tokens = 11,
        .output_tokens = 222},
       "",
       false},
      {"gemini-function-call-no-id.sse",
       {.content = "I'll look that order up.",
        .calls = {{"gemini-order_lookup__1_0_0-1", "order_lookup__1_0_0",
                   "{\"include_items\":true,\"order_id\":\"A-1042\"}", ""}},
        .stop = "tool_use",
        .input_tokens = 142,
        .output_tokens = 88},
       "",
       false},
      {"gemini-code-execution-grounding.sse",
       {.content = "Iceland has about 387,758 inhabitants on 103,000 km\xC2\xB2, which is roughly "
                   "3.76 people per km\xC2\xB2.",
        .stop = "end_turn",
        .input_tokens = 38,
        .output_tokens = 195,
        .used = {"gemini:code_execution", "gemini:google_search"}},
       "",
       false},
      {"gemini-safety-no-parts.sse",
       {},
       "gemini: no content in candidate (finish_reason: SAFETY)",
       false},
      {"gemini-error-midstream.sse", {}, kOverloaded, true},
  };
  for (const Case& c : cases) {
    std::string body = test::ReadFixture(c.file);
    // Stops with the file name if nothing was read. The body's size also serves as a piece size
    // below, where zero would make no sense.
    ASSERT_FALSE(body.empty()) << c.file;
    // The first size sends the body whole, size 1 cuts at every possible place, and 2 and 9 let
    // the cuts drift across line ends and JSON tokens. The explicit size_t keeps one element type
    // in the braced list, without which it would not compile.
    for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{9}}) {
      SCOPED_TRACE(std::string(c.file) + " in pieces of " + std::to_string(piece));
      fake_.Enqueue(FakeApi::kGemini, testing::SplitStreamReply(body, piece));
      Result<CompletionResponse> r = CompleteHello();
      if (!c.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error);
        EXPECT_EQ(IsTransient(r.error()), c.transient);
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      test::ExpectResponse(*r, c.want);
    }
  }
}

// Chunks of text are read in place; whatever they hold, the answer (or the
// error) is the one the general path gives.
TEST_F(GeminiTest, ChunksReadInPlaceFoldAsTheGeneralPathDoes) {
  // No expected answers are written down, because the general path supplies them. The chunks vary
  // escapes, repeated keys, wrong kinds, extra parts and members beside the text. With
  // promptTokenCount given as 4 and then 6, for example, the test does not say which one wins,
  // only that both paths must choose the same.
  const std::string chunks[] = {
      R"({"candidates":[{"content":{"parts":[{"text":"Hi \u00e9"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":4,"totalTokenCount":9}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}],"usageMetadata":{"promptTokenCount":4,"promptTokenCount":6}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"content":{"parts":[]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})",
      R"({"candidates":[{"content":{"parts":["text"]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})",
      R"({"candidates":[{"content":{"parts":{"text":"a"}}}]})",
      R"({"candidates":[{"content":"text"}]})",
      R"({"candidates":[{"content":{"parts":[]},"finishReason":"MAX_TOKENS","finishMessage":"cut"}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"groundingMetadata":{}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"groundingMetadata":null}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}]})",
      R"({"candidates":["not an object"]})",
      R"({"candidates":[]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"candidatesTokenCount":2.5}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"thoughtsTokenCount":"3"}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":"none"})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"promptFeedback":{"blockReason":"SAFETY"}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})",
      R"([{"candidates":[{"content":{"parts":[{"text":"a"}]}}]}])",
  };
  // A closing event with a finish reason. Each chunk is tried with it and without it, so the paths
  // are also compared when a stream stops early, which is an error unless the chunk brought its
  // own finish reason.
  const std::string last =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"!\"}]},\"finishReason\":"
      "\"STOP\"}]}\n\n";
  for (const std::string& chunk : chunks) {
    // The braced list keeps its temporary strings alive for the whole loop, so binding them by
    // reference is valid.
    for (const std::string& stream :
         {"data: " + chunk + "\n\n" + last, "data: " + chunk + "\n\n"}) {
      SCOPED_TRACE(stream);
      fake_.Enqueue(FakeApi::kGemini, testing::StreamReply({stream}));
      // Outcome turns a response or an error into one string, so a single comparison covers both,
      // and a chunk that fails on one path must fail with the same result on the other.
      std::string fast = test::Outcome(CompleteHello());
      fake_.Enqueue(FakeApi::kGemini, testing::StreamReply({test::OnTheGeneralPath(stream)}));
      EXPECT_EQ(fast, test::Outcome(CompleteHello()));
    }
  }
}

TEST_F(GeminiTest, KeepsTheThoughtSignatureWithItsCall) {
  fake_.Enqueue(FakeApi::kGemini, testing::SplitStreamReply(
                                      test::ReadFixture("gemini-function-call-no-id.sse"), 4096));
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_TRUE(r) << r.error().Message();
  // Has to be an ASSERT, since the next check indexes the first call.
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The signature must come through unchanged because it is sent back with the call in a later
  // turn: the request test puts such a string in the data of a tool_use block and expects the same
  // characters as thoughtSignature.
  EXPECT_EQ(
      r->tool_calls[0].thought_signature,
      "CiQBcsjafA6cW2nGd0k7TqD0xJv3m2LZ5rU8eYpH1sNqKw4FbXoKXwFyyNp8QmRc1Vt6Lz0aJ9uE4sW2dH7kB3nY"
      "qP5xG8cR0fT1mV6wZ4aL9eU2iS7oD3hN5jK1pQ8bX0yC4vF6gT2rM9nE7sA1lH3uW5kJ0dI8zB6qV4cY2xO==");
}

TEST_F(GeminiTest, FunctionCallIdsAndArguments) {
  // The first call has an id, which is kept. The second has none, so it gets one from its name and
  // its index among all parts, not among the calls: "gemini-lookup-3", where counting calls alone
  // would give 1. The index keeps two calls to one function in the same reply apart. A call
  // without arguments yields "null" as its input.
  fake_.Answer(
      FakeApi::kGemini,
      FakeAnswer{.text = {"a", "b"},
                 .tool_calls = {{.id = "call-7", .name = "keep", .input_fragments = {"{\"x\":1}"}},
                                {.name = "lookup"}},
                 .input_tokens = 5,
                 .output_tokens = 6});
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_TRUE(r) << r.error().Message();
  // Parts: "a" (0), "b" (1), keep (2), lookup (3).
  test::ExpectResponse(*r, {.content = "ab",
                            .calls = {{"call-7", "keep", "{\"x\":1}", ""},
                                      {"gemini-lookup-3", "lookup", "null", ""}},
                            .stop = "tool_use",
                            .input_tokens = 5,
                            .output_tokens = 6});
}

TEST_F(GeminiTest, StreamErrors) {
  std::string text = test::ReadFixture("gemini-text-three-chunks.sse");
  struct Case {
    std::string_view name;
    std::string stream, error;
    bool transient;
  };
  // Only the cut stream and the 503 are transient; a block, an answer without usable content or a
  // malformed chunk is not. The cut stream is made by dropping everything from the last "data: ",
  // which removes the event with the finish reason. In "bare error lines" the error has no "data:
  // " prefix and spans several lines, and it wins over the text "Hi" already received. An
  // executableCode part counts as content but not as an answer, so its message differs from that
  // of a candidate with no content at all.
  const Case cases[] = {
      {"prompt blocked",
       "data: {\"promptFeedback\": {\"blockReason\": \"SAFETY\"},\"usageMetadata\": "
       "{\"promptTokenCount\": 4}}\r\n\r\n",
       "gemini: no candidates in response", false},
      {"no finish reason", text.substr(0, text.rfind("data: ")),
       "gemini: API call failed: stream ended before a finish reason: unexpected EOF", true},
      {"bare error lines",
       "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"Hi\"}]}}]}\r\n\r\n"
       "{\n  \"error\": {\n    \"code\": 503,\n    \"message\": \"The model is overloaded. Please "
       "try again later.\",\n    \"status\": \"UNAVAILABLE\"\n  }\n}\n",
       kOverloaded, true},
      {"finish without text",
       "data: {\"candidates\": [{\"content\": {\"parts\": [{\"executableCode\": "
       "{}}]},\"finishReason\": \"MAX_TOKENS\"}]}\r\n\r\n",
       "gemini: no text or function calls in response (finish_reason: MAX_TOKENS)", false},
      {"finish message",
       "data: {\"candidates\": [{\"finishReason\": \"OTHER\",\"finishMessage\": "
       "\"blocked\"}]}\r\n\r\n",
       "gemini: no content in candidate (finish_reason: OTHER: blocked)", false},
      {"bad chunk", "data: {\"candidates\": [\r\n\r\n",
       "gemini: API call failed: decoding stream chunk: " +
           test::ParseErrorOf("{\"candidates\": ["),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeApi::kGemini, testing::StreamReply({c.stream}));
    Result<CompletionResponse> r = CompleteHello();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(IsTransient(r.error()), c.transient);
  }
}

TEST_F(GeminiTest, ReportsApiErrorsWithStatusWord) {
  std::string quota = test::ReadFixture("gemini-429-resource-exhausted.json");
  Result<Value> parsed = json::Parse(quota);
  ASSERT_TRUE(parsed);
  // The expected details are encoded again from the parsed fixture, so the spacing of the recorded
  // file does not matter, only its values.
  std::string details = *json::Encode(parsed->AsObject().Find("error")->AsObject().Get("details"));
  struct Case {
    std::string_view name;
    testing::HttpTestServer::Reply reply;
    std::string error;
    bool transient;
  };
  // A body that is not JSON becomes the message itself, with the HTTP reason phrase as the status
  // and no Details part. Of these codes, 429, 502 and 503 are transient and 400 is not.
  const Case cases[] = {
      {"503",
       {.status = 503, .body = test::ReadFixture("gemini-503-unavailable.json")},
       kOverloaded,
       true},
      {"429",
       {.status = 429, .body = quota},
       "gemini: API call failed: Error 429, Message: You exceeded your current quota, please check "
       "your plan and billing details. For more information on this error, head to: "
       "https://ai.google.dev/gemini-api/docs/rate-limits. To monitor your current usage, head to: "
       "https://ai.dev/usage?tab=rate-limit. Please retry in 41.3s., Status: RESOURCE_EXHAUSTED, "
       "Details: " +
           details,
       true},
      {"400", testing::GeminiErrorReply(400, "INVALID_ARGUMENT", "API key not valid."),
       "gemini: API call failed: Error 400, Message: API key not valid., Status: "
       "INVALID_ARGUMENT, Details: []",
       false},
      {"not json",
       {.status = 502, .body = "upstream gone", .content_type = "text/plain"},
       "gemini: API call failed: Error 502, Message: upstream gone, Status: Bad Gateway",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeApi::kGemini, c.reply);
    Result<CompletionResponse> r = CompleteHello();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(IsTransient(r.error()), c.transient);
  }
}

TEST_F(GeminiTest, WritesTheRequestAsTheApiExpects) {
  CompletionRequest req;
  req.model = std::string(kModel);
  req.max_tokens = 16000;
  req.system = "Be brief.";
  // The hex escape ends at the P, giving the four bytes 89 50 4E 47, which are "iVBORw==" in
  // base64.
  ContentBlock png{.type = "image", .data = MakeBytes("\x89PNG"), .media_type = "image/png"};
  // The messages cover the conversions that are easy to break. "User" is accepted as user, and
  // assistant becomes model. The thinking block is left out. The call "broken" has input that is
  // not valid JSON, so it is sent without args instead of failing the request. A tool result that
  // is a JSON object becomes the response itself, and plain text is wrapped under "output". An
  // error goes under "error" as a string, even when it parses as JSON like "[1]". Images among
  // sub_blocks become parts while the text "x" is dropped. An empty message still gets one empty
  // text part.
  req.messages = {
      Message{.role = "User",
              .blocks = {ContentBlock{.type = "text", .text = "How is A-1042?"}, png,
                         ContentBlock{.type = "document",
                                      .data = MakeBytes("%PDF-1"),
                                      .media_type = "application/pdf"}}},
      Message{.role = "assistant",
              .blocks = {ContentBlock{.type = "thinking", .text = "t", .data = MakeBytes("s")},
                         ContentBlock{.type = "tool_use",
                                      .data = MakeBytes("CiQBcsja=="),
                                      .tool_use_id = "gemini-lookup-0",
                                      .tool_name = "lookup",
                                      .tool_input = "{\"order_id\": \"A-1042\", \"all\": true}"},
                         ContentBlock{
                             .type = "tool_use", .tool_name = "broken", .tool_input = "{\"a"}}},
      Message{
          .role = "user",
          .blocks = {ContentBlock{.type = "tool_result",
                                  .text = "{\"status\":\"shipped\"}",
                                  .tool_name = "lookup"},
                     ContentBlock{.type = "tool_result", .text = "plain", .tool_name = "a"},
                     ContentBlock{
                         .type = "tool_result", .text = "[1]", .tool_name = "b", .is_error = true},
                     ContentBlock{
                         .type = "tool_result",
                         .text = "two pictures",
                         .tool_name = "c",
                         .sub_blocks = {ContentBlock{.type = "text", .text = "x"}, png, png}}}},
      Message{.role = "user"},
  };
  req.temperature = 0.2;
  // A budget and an effort can be set together; both end up in the same thinkingConfig, the effort
  // in upper case.
  req.thinking_budget = 2048;
  req.reasoning_effort = "low";
  // The output schema is converted: types become upper case and additionalProperties disappears.
  // The tool's schema below is sent as plain JSON Schema and keeps both as given. Setting an
  // output schema also adds responseMimeType.
  req.output_schema = test::Schema(
      R"({"type":"object","properties":{"route":{"type":"string"}},"required":["route"],"additionalProperties":false})");
  // The tool "bare" shows the defaults: its description is sent as an empty string, while its
  // missing schema is left out.
  req.tools = {ToolDefinition{.name = "lookup",
                              .description = "Look up an order",
                              .input_schema = test::Schema(
                                  R"({"type":"object","additionalProperties":false})")},
               ToolDefinition{.name = "bare"}};
  // The entry of another provider is skipped without an error. The rest join the function
  // declarations in one tool object, in a fixed order of search, code execution and URL context,
  // whatever order the request used.
  req.builtin_tools = {{"gemini:url_context"},
                       {"gemini:google_search"},
                       {"anthropic:web_search"},
                       {"gemini:code_execution"}};
  fake_.Answer(FakeApi::kGemini, FakeAnswer{.text = {"ok"}});
  Result<CompletionResponse> r = Complete(req);
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<testing::FakeProvider::Call> calls = fake_.Calls();
  // Exactly one request may have been sent, and the index below depends on it.
  ASSERT_EQ(calls.size(), 1u);
  const testing::HttpTestServer::Request& http = calls[0].http;
  EXPECT_EQ(http.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
  EXPECT_EQ(http.query, "alt=sse");
  EXPECT_EQ(http.Header("x-goog-api-key"), test::kTestKey);
  // The comparison is on the exact text, so member order and spacing count too. Arguments and
  // schemas come out with their keys sorted: args has "all" before "order_id" although the input
  // had them the other way round. Tool call ids do not appear in the body; results refer to their
  // function by name.
  EXPECT_EQ(
      http.body,
      R"({"contents":[)"
      R"({"role":"user","parts":[{"text":"How is A-1042?"},{"inlineData":{"mimeType":"image/png","data":"iVBORw=="}},)"
      R"({"inlineData":{"mimeType":"application/pdf","data":"JVBERi0x"}}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"lookup","args":{"all":true,"order_id":"A-1042"}},"thoughtSignature":"CiQBcsja=="},)"
      R"({"functionCall":{"name":"broken"}}]},)"
      R"({"role":"user","parts":[)"
      R"({"functionResponse":{"name":"lookup","response":{"status":"shipped"}}},)"
      R"({"functionResponse":{"name":"a","response":{"output":"plain"}}},)"
      R"({"functionResponse":{"name":"b","response":{"error":"[1]"}}},)"
      R"({"functionResponse":{"name":"c","response":{"output":"two pictures"},"parts":[)"
      R"({"inlineData":{"mimeType":"image/png","data":"iVBORw=="}},{"inlineData":{"mimeType":"image/png","data":"iVBORw=="}}]}}]},)"
      R"({"role":"user","parts":[{"text":""}]}],)"
      R"("systemInstruction":{"parts":[{"text":"Be brief."}]},)"
      R"("generationConfig":{"maxOutputTokens":16000,"thinkingConfig":{"thinkingBudget":2048,"thinkingLevel":"LOW"},)"
      R"("temperature":0.2,"responseMimeType":"application/json",)"
      R"("responseSchema":{"properties":{"route":{"type":"STRING"}},"required":["route"],"type":"OBJECT"}},)"
      R"("tools":[{"functionDeclarations":[)"
      R"({"name":"lookup","description":"Look up an order","parametersJsonSchema":{"additionalProperties":false,"type":"object"}},)"
      R"({"name":"bare","description":""}],"googleSearch":{},"codeExecution":{},"urlContext":{}}]})");
  EXPECT_EQ(http.query.find(test::kTestKey), std::string::npos);
}

TEST_F(GeminiTest, ThoughtPartsAndTheTokenLimit) {
  // Builds one stream event from the JSON of its parts. An empty finish leaves finishReason out,
  // as in an event that is not the last.
  auto chunk = [](std::string_view parts, std::string_view finish) {
    std::string c = "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[" +
                    std::string(parts) + "]}";
    if (!finish.empty()) c += ",\"finishReason\":\"" + std::string(finish) + "\"";
    return c + "}]}\r\n\r\n";
  };
  struct Case {
    std::string_view name;
    std::string stream;
    Expected want;
    std::string error;
  };
  // Thoughts are sorted out part by part, so one chunk can hold both answer and thought, and only
  // "thought":true excludes a text. Reaching the token limit with text is a normal answer that
  // stops with "max_tokens"; StreamErrors shows the same reason failing when there is no text. A
  // token count that fits no integer fails the whole call, even though the text and its finish
  // reason had already arrived.
  const Case cases[] = {
      {"thought summary is not answer text",
       chunk(R"({"text":"Let me think","thought":true})", "") +
           chunk(R"({"text":"Paris"},{"text":" more thoughts","thought":true})", "STOP"),
       {.content = "Paris", .stop = "end_turn"},
       ""},
      {"thought false is answer text",
       chunk(R"({"text":"Paris","thought":false})", "STOP"),
       {.content = "Paris", .stop = "end_turn"},
       ""},
      {"only thoughts",
       chunk(R"({"text":"hmm","thought":true})", "STOP"),
       {},
       "gemini: no text or function calls in response (finish_reason: STOP)"},
      {"cut at the token limit",
       chunk(R"({"text":"The answer is"})", "MAX_TOKENS"),
       {.content = "The answer is", .stop = "max_tokens"},
       ""},
      {"usage beyond any integer",
       chunk(R"({"text":"x"})", "STOP") +
           "data: {\"usageMetadata\":{\"promptTokenCount\":1e300}}\r\n\r\n",
       {},
       "gemini: usageMetadata: field \"promptTokenCount\": number 1e+300 is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeApi::kGemini, testing::StreamReply({c.stream}));
    Result<CompletionResponse> r = CompleteHello();
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    test::ExpectResponse(*r, c.want);
  }
}

TEST_F(GeminiTest, OptionalRequestParts) {
  struct Case {
    std::string_view name;
    CompletionRequest req;
    std::string generation_config, tools, system;  // "" when absent
  };
  // Fills in the model and one message, so each case names only the options it is about.
  auto base = [](CompletionRequest r) {
    r.model = std::string(kModel);
    r.messages = {Message{.role = "user", .content = "hi"}};
    return r;
  };
  // A zero thinking budget is sent, so it is not the same as an unset one. Effort names are
  // matched with their case: "Medium" gives an empty thinkingConfig, not MEDIUM. The temperature
  // must print as 0.7; a float widened to double first would print as 0.699999988079071. The limit
  // 1 << 40 is 1099511627776 and is held to 2147483647, where plain truncation to 32 bits would
  // give 0. A list holding only another provider's tool still yields one empty tool object.
  const Case cases[] = {
      {"nothing optional", base({}), "", "", ""},
      {"effort medium", base({.max_tokens = 5, .reasoning_effort = "medium"}),
       R"({"maxOutputTokens":5,"thinkingConfig":{"thinkingLevel":"MEDIUM"}})", "", ""},
      {"effort with a capital", base({.reasoning_effort = "Medium"}), R"({"thinkingConfig":{}})",
       "", ""},
      {"thinking off", base({.thinking_budget = 0}), R"({"thinkingConfig":{"thinkingBudget":0}})",
       "", ""},
      {"single precision temperature", base({.temperature = 0.7}), R"({"temperature":0.7})", "",
       ""},
      {"another provider's built-in only", base({.builtin_tools = {{"anthropic:web_search"}}}), "",
       "[{}]", ""},
      {"limits beyond 32 bits are held to the field's range",
       base({.max_tokens = int64_t{1} << 40, .thinking_budget = -(int64_t{1} << 40)}),
       R"({"maxOutputTokens":2147483647,"thinkingConfig":{"thinkingBudget":-2147483648}})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer(FakeApi::kGemini, FakeAnswer{.text = {"ok"}});
    Result<CompletionResponse> r = Complete(c.req);
    ASSERT_TRUE(r) << r.error().Message();
    // Member looks at the request that was just sent, so these checks must come after Complete has
    // succeeded.
    EXPECT_EQ(Member("generationConfig"), c.generation_config);
    EXPECT_EQ(Member("tools"), c.tools);
    EXPECT_EQ(Member("systemInstruction"), c.system);
  }
}

TEST_F(GeminiTest, RefusesWhatTheApiCannotTake) {
  struct Case {
    std::string_view name;
    CompletionRequest req;
    std::string error;
  };
  // Block types must match exactly, so "Text" is refused, while the capital in the role "User" is
  // accepted elsewhere in these tests. The last case is wrong twice, in its role and in its
  // schema, and the expected message fixes which check comes first.
  const Case cases[] = {
      {"role",
       {.messages = {Message{.role = "system", .content = "x"}}},
       "gemini: unknown role \"system\""},
      {"block type",
       {.messages = {Message{.role = "user", .blocks = {ContentBlock{.type = "Text"}}}}},
       "gemini: unsupported content block type \"Text\""},
      {"schema checked before messages",
       {.messages = {Message{.role = "system"}},
        .output_schema = test::Schema(R"({"type":["object","null"]})")},
       "gemini: converting output_schema: field \"type\": cannot decode array as string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CompletionResponse> r = Complete(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // No reply was queued, and none is needed: the adapter must refuse before anything goes out.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST(MapToGeminiSchemaTest, UpperCasesTypesAndKeepsKnownKeys) {
  // The conversion goes down through properties, items and anyOf, and upper-cases the type at each
  // level. Keys outside the known set, here additionalProperties, $defs and oneOf, are dropped
  // silently together with what they contain. Names under "properties" are the user's own and are
  // kept as they are.
  Object in = test::Schema(R"({
    "type": "object",
    "additionalProperties": false,
    "$defs": {"x": {}},
    "properties": {
      "name": {"type": "string", "maxLength": 20, "pattern": "^a", "nullable": true},
      "tags": {"type": "array", "items": {"type": "string", "enum": ["a", "b"]}, "minItems": 1},
      "choice": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]},
      "deep": {"type": "object", "oneOf": [{"type": "string"}], "properties": {"n": {"type": "number", "default": 2}}}
    },
    "required": ["name"],
    "propertyOrdering": ["name", "tags"]
  })");
  // Kept to show the input is left as it was.
  const Object original = in;  // NOLINT(performance-unnecessary-copy-initialization)
  Result<Object> out = MapToGeminiSchema(in);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*json::Encode(Value::FromObject(*out)),
            R"({"properties":{)"
            R"("choice":{"anyOf":[{"minimum":0,"type":"INTEGER"},{"type":"NULL"}]},)"
            R"("deep":{"properties":{"n":{"default":2,"type":"NUMBER"}},"type":"OBJECT"},)"
            R"("name":{"maxLength":20,"nullable":true,"pattern":"^a","type":"STRING"},)"
            R"("tags":{"items":{"enum":["a","b"],"type":"STRING"},"minItems":1,"type":"ARRAY"}},)"
            R"("propertyOrdering":["name","tags"],"required":["name"],"type":"OBJECT"})");
  EXPECT_EQ(in, original);
}

TEST(MapToGeminiSchemaTest, WrongKindsFail) {
  struct Case {
    std::string_view schema, error;
  };
  // A known key with the wrong kind of value is an error, unlike an unknown key, which is dropped.
  // Errors inside nested schemas gain the enclosing keyword as a prefix, but not the property's
  // name: the failure under "a" reads "properties" and then "nullable". The type list
  // ["string","null"] is refused, although the test above accepts a null type as an anyOf branch.
  // A fraction such as 1.5 is not rounded for maxItems.
  const Case cases[] = {
      {R"({"type":["string","null"]})", "field \"type\": cannot decode array as string"},
      {R"({"required":"a"})", "field \"required\": cannot decode string as array"},
      {R"({"maxItems":1.5})", "field \"maxItems\": cannot decode number as integer"},
      {R"({"properties":{"a":{"nullable":"yes"}}})",
       "field \"properties\": field \"nullable\": cannot decode string as boolean"},
      {R"({"items":[{"type":"string"}]})", "field \"items\": cannot decode array as object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Result<Object> out = MapToGeminiSchema(test::Schema(c.schema));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace norvale::llm
