/*
 * Runs the Anthropic adapter against a fake HTTP API and checks both directions: how a request is
 * written as JSON, and how the streamed events or an HTTP error become a response or an error
 * message. A test first puts a reply into the fake, then calls the provider, then looks at the
 * result or at the calls the fake recorded. The order matters, as the call consumes what was put
 * there before it. Error texts are compared in full in nearly all the failing cases, so a change
 * of wording in the adapter shows up here. The last two tests need no server and check the JSON
 * schema helpers directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "llm/adapter_test_support.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {
namespace {

using namespace std::chrono_literals;
using test::Expected;
using testing::FakeAnswer;
using testing::FakeApi;

// The fake API and the context come from the base class. Since the context is read at the time of
// each call, a test can replace it first, as the deadline test does.
class AnthropicTest : public test::AdapterTest {
 protected:
  Result<CompletionResponse> Complete(const CompletionRequest& req) {
    return provider_->Complete(ctx_, req);
  }
  // Sends one fixed, valid request, for tests that care only about the reply. What comes back is
  // decided by whatever the test gave the fake beforehand, so the reply must be set up before this
  // call.
  Result<CompletionResponse> CompleteHello() {
    CompletionRequest req;
    req.model = "claude-sonnet-4-6";
    req.max_tokens = 1000;
    req.messages = {Message{.role = "user", .content = "hello"}};
    return Complete(req);
  }
  // The endpoint as it appears in the messages of HTTP status errors. It is built at run time
  // because it starts with the fake's own base URL.
  std::string Url() { return fake_.BaseURL(FakeApi::kAnthropic) + "/v1/messages"; }

  // Default member initializers run after the base class is constructed, so the client can already
  // be made from the fake here. Each test gets a fresh fixture object and thus its own provider.
  std::unique_ptr<LLMProvider> provider_ = NewAnthropicProvider(Client(FakeApi::kAnthropic));
};

// One recorded stream and its outcome. An empty error means the call must succeed and match the
// expected response; otherwise the expected response is ignored and the message must be equal to
// the error.
struct FixtureCase {
  std::string_view file;
  Expected want;
  std::string_view error;  // when the call must fail; "<url>" stands for the endpoint
};

// The escaped bytes in the first case are UTF-8 for a dash, an accented letter and a symbol, so
// small pieces cut through the middle of a character. The search case expects "decision.The" with
// no space put in between. An answer cut off by max_tokens is a success whose half-finished JSON
// is returned as it stands. An error event inside the stream fails the call, and its type is
// reported with the matching status, 529.
const FixtureCase kFixtures[] = {
    {"anthropic-text-deltas.sse",
     {.content = "The build failed because the linker could not find `libz`.\n\nInstall zlib (for "
                 "example `apt-get install zlib1g-dev`) and re-run \xE2\x80\x94 it should pass. "
                 "Caf\xC3\xA9 \xE2\x98\x95",
      .stop = "end_turn",
      .input_tokens = 412,
      .output_tokens = 41},
     ""},
    {"anthropic-tool-use-with-text.sse",
     {.content = "I'll look up the current weather in Paris.",
      .calls = {{"toolu_01XkR4bNq7VwT2sLm9eYpZc3", "weather_lookup__1_0_0",
                 "{\"city\": \"Paris\", \"units\": \"celsius\"}", ""}},
      .stop = "tool_use",
      .input_tokens = 1187,
      .output_tokens = 78},
     ""},
    {"anthropic-thinking-web-search.sse",
     {.content = "I'll check the latest ECB decision.The ECB left its deposit facility rate "
                 "unchanged at its most recent meeting, according to the bank's latest press "
                 "release.",
      .stop = "end_turn",
      .input_tokens = 9184,
      .output_tokens = 402,
      .used = {"anthropic:web_search"}},
     ""},
    {"anthropic-max-tokens.sse",
     {.content = "{\"items\": [{\"sku\": \"A-100\", \"qty\": 2}, {\"sku\": \"B-205\", \"qty\": 1}, "
                 "{\"sku\": \"C-3",
      .stop = "max_tokens",
      .input_tokens = 96,
      .output_tokens = 32},
     ""},
    {"anthropic-error-midstream.sse",
     {},
     "anthropic: API call failed: stream error event: overloaded_error (as HTTP 529): Overloaded "
     "(request-id req_011CZ9Ft3mKq7VnB2xWcYpLd)"},
};

// Replays every recording four times: whole, byte by byte, and in pieces of 7 and 100 bytes. The
// network may split a stream anywhere, even inside a field name or a character, so the result must
// not depend on the piece size.
TEST_F(AnthropicTest, FoldsRecordedStreamsReadInAnyPieces) {
  for (const FixtureCase& c : kFixtures) {
    std::string body = test::ReadFixture(c.file);
    // Stops when a recording is missing or empty. Otherwise the first piece size, the length of
    // the body, would be 0 and the later failures would hide the cause.
    ASSERT_FALSE(body.empty()) << c.file;
    for (size_t piece : {body.size(), size_t{1}, size_t{7}, size_t{100}}) {
      SCOPED_TRACE(std::string(c.file) + " in pieces of " + std::to_string(piece));
      fake_.Enqueue(FakeApi::kAnthropic, testing::SplitStreamReply(body, piece));
      Result<CompletionResponse> r = CompleteHello();
      if (!c.error.empty()) {
        // This has to be an ASSERT, which leaves the test at once: the lines after it read the
        // error, and a successful result has none.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error);
        // Holds for every failing recording in the table. A new one whose error should not be
        // retried would need its own flag, like the one in the HTTP error cases.
        EXPECT_TRUE(IsTransient(r.error()));
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      test::ExpectResponse(*r, c.want);
    }
  }
}

// A thinking block comes back with its text in the text field and its signature in the data field.
// The request test sends a block of that same shape back to the API, so the two tests together
// cover the round trip.
TEST_F(AnthropicTest, KeepsThinkingBlocksForTheNextTurn) {
  fake_.Enqueue(
      FakeApi::kAnthropic,
      testing::SplitStreamReply(test::ReadFixture("anthropic-thinking-web-search.sse"), 64));
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_TRUE(r) << r.error().Message();
  // The count is asserted first because the next line indexes the vector.
  ASSERT_EQ(r->reasoning_blocks.size(), 1u);
  // This reference points into the current result, which is assigned anew further down. It must
  // not be used after that.
  const ContentBlock& t = r->reasoning_blocks[0];
  EXPECT_EQ(t.type, "thinking");
  EXPECT_EQ(
      t.text,
      "The user wants the current ECB deposit facility rate. Rates change at policy meetings, "
      "so I should search instead of relying on memory.");
  EXPECT_EQ(t.DataView(),
            "EqMCCkYICxgCKkB3sXg0dTqv9mW1Zr6pLkQ8NcYb2HfJtEoAiUuRyVnSaMwDlGxIhPzO5e7C1B4F3K0==");

  // The second thinking entry is redacted: it has no readable text, and its opaque content is
  // expected in the data field, unchanged, under the type redacted_thinking.
  fake_.Answer(FakeApi::kAnthropic,
               FakeAnswer{.tool_calls = {{.id = "toolu_1", .name = "bash", .input_fragments = {}}},
                          .thinking = {{.thinking = "plan", .signature = "sig"},
                                       {.signature = "opaque", .redacted = true}}});
  r = CompleteHello();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->reasoning_blocks.size(), 2u);
  EXPECT_EQ(r->reasoning_blocks[1].type, "redacted_thinking");
  EXPECT_EQ(r->reasoning_blocks[1].DataView(), "opaque");
  // A call without arguments gets the empty object.
  test::ExpectResponse(*r, {.calls = {{"toolu_1", "bash", "{}", ""}}, .stop = "tool_use"});
}

// Four results from three tools give three entries: the repeated web search is listed once, and
// the order is that of first appearance. The result type is translated, not copied, so
// bash_code_execution_tool_result becomes anthropic:bash. The text pieces "Found" and " it." are
// joined as they are.
TEST_F(AnthropicTest, MapsServerToolResultsOncePerTool) {
  fake_.Answer(
      FakeApi::kAnthropic,
      FakeAnswer{.text = {"Found", " it."},
                 .server_tools = {"web_search_tool_result", "web_search_tool_result",
                                  "bash_code_execution_tool_result", "web_fetch_tool_result"},
                 .input_tokens = 10,
                 .output_tokens = 5});
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_TRUE(r) << r.error().Message();
  test::ExpectResponse(*r,
                       {.content = "Found it.",
                        .stop = "end_turn",
                        .input_tokens = 10,
                        .output_tokens = 5,
                        .used = {"anthropic:web_search", "anthropic:bash", "anthropic:web_fetch"}});
}

// The message is built from the status, the error type and text found in the JSON body, and the
// request id. Overload, rate limit and bad gateway count as transient, while a 400 does not, since
// the same request would be refused again.
TEST_F(AnthropicTest, ReportsApiErrorsWithStatusAndType) {
  struct Case {
    std::string_view name;
    testing::HttpTestServer::Reply reply;
    std::string error;  // after "anthropic: API call failed: POST \"<url>\": "
    bool transient;
  };
  // Status 529 has no standard reason phrase, so the number stands alone, while 429 is followed by
  // "Too Many Requests". A body that is not an API error, such as the gateway's HTML page, is
  // quoted raw, and the request id is then taken from the response header.
  const Case cases[] = {
      {"529 fixture",
       {.status = 529, .body = test::ReadFixture("anthropic-529-overloaded.json")},
       "529: overloaded_error: Overloaded (request-id req_011CWb7nQz4RkT9xLm2VcJpE)",
       true},
      {"429 fixture",
       {.status = 429,
        .body = test::ReadFixture("anthropic-429-rate-limit.json"),
        .headers = {{"retry-after", "20"}}},
       "429 Too Many Requests: rate_limit_error: This request would exceed your organization's "
       "rate limit of 30,000 input tokens per minute. Please try again later or reduce the prompt "
       "length. (request-id req_011CWb8pRa5SmU1yMn3WdKqF)",
       true},
      {"400",
       testing::AnthropicErrorReply(400, "invalid_request_error",
                                    "messages: text content blocks "
                                    "must be non-empty",
                                    "req_1"),
       "400 Bad Request: invalid_request_error: messages: text content blocks must be non-empty "
       "(request-id req_1)",
       false},
      {"gateway page",
       {.status = 502,
        .body = "<html>bad gateway</html>",
        .content_type = "text/html",
        .headers = {{"request-id", "req_h"}}},
       "502 Bad Gateway: <html>bad gateway</html> (request-id req_h)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeApi::kAnthropic, c.reply);
    Result<CompletionResponse> r = CompleteHello();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "anthropic: API call failed: POST \"" + Url() + "\": " + c.error);
    EXPECT_EQ(IsTransient(r.error()), c.transient);
  }
}

// Covers two ways of ending early: a stream that closes cleanly between two events, and a
// connection cut partway through the body. Both must fail as transient, so that half an answer is
// never taken for a full one.
TEST_F(AnthropicTest, StreamThatStopsEarlyIsAnError) {
  std::string body = test::ReadFixture("anthropic-text-deltas.sse");
  // Keeps everything before the final event. If the marker were not found, substr would keep the
  // whole body, the call would succeed and the assertion below would fail, so a changed recording
  // cannot pass unnoticed.
  std::string without_stop = body.substr(0, body.find("event: message_stop"));
  fake_.Enqueue(FakeApi::kAnthropic, testing::SplitStreamReply(without_stop, 50));
  Result<CompletionResponse> r = CompleteHello();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "anthropic: API call failed: stream ended before message_stop: unexpected EOF");
  EXPECT_TRUE(IsTransient(r.error()));

  // The connection dropped in the middle of an event.
  testing::HttpTestServer::Reply cut = testing::SplitStreamReply(body, 40);
  // Counts bytes of the body, independent of the pieces of 40 it is sent in.
  cut.cut_after = body.size() / 2;
  fake_.Enqueue(FakeApi::kAnthropic, cut);
  r = CompleteHello();
  ASSERT_FALSE(r);
  // Only the prefix and the "unexpected EOF" part are checked here, which leaves the wording
  // between them free.
  EXPECT_TRUE(r.error().Message().starts_with("anthropic: API call failed: "))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("unexpected EOF"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(IsTransient(r.error()));
}

// Streams that arrive complete but break the protocol. These are reported under "accumulating
// stream" instead of "API call failed", which separates a reply that makes no sense from a call
// that did not get through.
TEST_F(AnthropicTest, MalformedStreamsNameTheProvider) {
  // The smallest valid opening. The usage object is empty, so missing token counts are accepted.
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{}}}\n\n";
  struct Case {
    std::string_view name;
    std::string stream, error;
  };
  // Blocks must start in order from 0, so a first block with index 1 is refused, and a delta must
  // name a block that was started. The numbers 1e300 and -1e19 are valid JSON but lie outside the
  // 64-bit integer range, which ends near 9.2e18 on either side; they must give an error and not
  // be converted. The last stream is well formed, yet a refusal without any text is still an
  // error. The parser's own wording is obtained from ParseErrorOf, so it is not repeated here.
  const Case cases[] = {
      {"bad json", start + "event: content_block_delta\ndata: {\"type\":\n\n",
       "anthropic: accumulating stream: decoding \"content_block_delta\" event: " +
           test::ParseErrorOf("{\"type\":")},
      {"block before message_start",
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
       "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
       "anthropic: accumulating stream: content_block_start event before message_start"},
      {"delta for an unknown block",
       start + "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,"
               "\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
       "anthropic: accumulating stream: content_block_delta event for unknown block index 3"},
      {"index beyond any integer",
       start +
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1e300,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
       "anthropic: accumulating stream: content_block_delta event: field \"index\": number 1e+300 "
       "is not an integer"},
      {"usage beyond any integer",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
       "{\"input_tokens\":-1e19}}}\n\n",
       "anthropic: accumulating stream: message_start event: field \"input_tokens\": number "
       "-10000000000000000000 is not an integer"},
      {"block out of order",
       start + "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
               "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
       "anthropic: accumulating stream: content_block_start event for block index 1, expected 0"},
      {"no text",
       start + "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
               "\"refusal\"},\"usage\":{\"output_tokens\":2}}\n\nevent: message_stop\ndata: "
               "{\"type\":\"message_stop\"}\n\n",
       "anthropic: no text block in response (stop_reason: refusal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(FakeApi::kAnthropic, testing::StreamReply({c.stream}));
    Result<CompletionResponse> r = CompleteHello();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Deltas are read in place; whatever they hold, the answer (or the error)
// is the one the general path gives.
TEST_F(AnthropicTest, DeltasReadInPlaceFoldAsTheGeneralPathDoes) {
  // Opens text block 0, so deltas with index 0 have a block to go to and those with index 1 or -1
  // do not.
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  // Ends the stream properly, so any error in a run comes from the delta between the two parts.
  const std::string stop =
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // Takes the event name apart from the data, because the name on the event line and the "type"
  // inside the JSON can disagree, and that must be handled the same way on both paths.
  auto delta = [](std::string_view event, std::string_view data) {
    return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
  };
  const std::string deltas[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \u00e9"}})",
      R"({"type":"content_block_delta","index":0.0,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"delta":{"type":"text_delta","text":"c"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"other_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
      R"({"type":"content_block_delta","index":0,"delta":"not an object"})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0.5,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
      R"({"type":7,"index":0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"","index":0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"ping","index":0,"delta":{"type":"text_delta","text":"x"}})",
  };
  for (const std::string& data : deltas) {
    // With the name "other", the data still claims to be a delta in most entries, which shows
    // whether both paths go by the same one of the two.
    for (std::string_view event : {"content_block_delta", "other"}) {
      SCOPED_TRACE(std::string(event) + " " + data);
      const std::string stream = start + delta(event, data) + stop;
      fake_.Enqueue(FakeApi::kAnthropic, testing::StreamReply({stream}));
      // Success and failure are both turned into a string, so one comparison covers either. The
      // test does not say which outcome is right, only that the two runs agree.
      std::string fast = test::Outcome(CompleteHello());
      fake_.Enqueue(FakeApi::kAnthropic, testing::StreamReply({test::OnTheGeneralPath(stream)}));
      EXPECT_EQ(fast, test::Outcome(CompleteHello()));
    }
  }
}

// The reply would take 30 seconds and the deadline is 200 milliseconds, so the call must return
// with the deadline error before any byte of the answer arrives.
TEST_F(AnthropicTest, SlowFirstByteGivesWayToTheDeadline) {
  testing::HttpTestServer::Reply slow =
      testing::StreamReply(testing::AnthropicEvents({.text = {"late"}}));
  slow.delay = 30s;
  fake_.Enqueue(FakeApi::kAnthropic, slow);
  // Has to be set before the call, which passes on the context it finds at that moment.
  ctx_ = RunContext().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  Result<CompletionResponse> r = CompleteHello();
  // The limit of 10 seconds is far above the deadline, to leave room for a slow machine, and far
  // below the delay, so waiting for the reply would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("anthropic: API call failed: "))
      << r.error().Message();
  // Unlike a dropped connection, a spent deadline is not transient, though both carry the same
  // message prefix.
  EXPECT_FALSE(IsTransient(r.error()));
}

// Compares the whole body byte for byte, so the order of keys and blocks counts as well as their
// content. Any change to what the adapter sends has to be made in the expected text too.
TEST_F(AnthropicTest, WritesTheRequestAsTheApiExpects) {
  CompletionRequest req;
  req.model = "claude-sonnet-4-6";
  req.max_tokens = 16000;
  req.system = "Be brief.";
  // Four bytes, which encode to "iVBORw==" in the expected body. The block is used twice, directly
  // in a message and inside a tool result.
  ContentBlock png{.type = "image", .data = MakeBytes("\x89PNG"), .media_type = "image/png"};
  // The role "User" is sent in lower case. A PDF goes out as base64, but a markdown document as
  // plain text with the type text/plain. The tool input that breaks off at "Pa" is not valid JSON
  // and becomes an empty object, while the valid one is written again without its space. A tool
  // result's text becomes a list with one text block; in the nested list, the document without
  // data is left out. The message with no content at all still gets one empty text block.
  req.messages = {
      Message{.role = "User",
              .blocks = {ContentBlock{.type = "text", .text = "Summarise."}, png,
                         ContentBlock{.type = "document",
                                      .data = MakeBytes("%PDF-1"),
                                      .media_type = "application/pdf"},
                         ContentBlock{.type = "document",
                                      .data = MakeBytes("# notes\nline two"),
                                      .media_type = "text/markdown"}}},
      // Thinking goes first, whatever its place in the blocks.
      Message{
          .role = "assistant",
          .blocks = {ContentBlock{.type = "text", .text = "I'll look."},
                     ContentBlock{.type = "thinking", .text = "Hmm.", .data = MakeBytes("sig-1")},
                     ContentBlock{.type = "tool_use",
                                  .tool_use_id = "toolu_1",
                                  .tool_name = "weather",
                                  .tool_input = "{\"city\": \"Paris\"}"},
                     ContentBlock{.type = "tool_use",
                                  .tool_use_id = "toolu_2",
                                  .tool_name = "weather",
                                  .tool_input = "{\"city\": \"Pa"},
                     ContentBlock{.type = "redacted_thinking", .data = MakeBytes("opaque")}}},
      Message{.role = "user",
              .blocks = {ContentBlock{.type = "tool_result",
                                      .text = "boom",
                                      .tool_use_id = "toolu_1",
                                      .tool_name = "weather",
                                      .is_error = true},
                         ContentBlock{.type = "tool_result",
                                      .tool_use_id = "toolu_2",
                                      .sub_blocks = {ContentBlock{.type = "text", .text = "ok"},
                                                     png, ContentBlock{.type = "document"}}}}},
      Message{.role = "user"},
  };
  // Does not appear in the expected body, because thinking is switched on by the next line.
  req.temperature = 0.2;
  req.thinking_budget = 2048;
  // In the body this schema gains "additionalProperties":false, whereas the tool schemas below do
  // not.
  req.output_schema = test::Schema(R"({"type":"object","properties":{"route":{"type":"string"}}})");
  // The number 3 is dropped from "required", as only strings are kept. The tool without a schema
  // gets {"type":"object"}, and the one without a description gets an empty string.
  req.tools = {
      ToolDefinition{
          .name = "weather",
          .input_schema = test::Schema(
              R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city",3],"$defs":{}})")},
      ToolDefinition{.name = "noargs", .description = "d"},
  };
  // The entry for another provider is skipped without an error. The other two are translated to
  // the API's dated type names and follow the ordinary tools in the same list.
  req.builtin_tools = {
      {"anthropic:web_search"}, {"gemini:google_search"}, {"anthropic:text_editor"}};
  fake_.Answer(FakeApi::kAnthropic, FakeAnswer{.text = {"ok"}});
  Result<CompletionResponse> r = Complete(req);
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<testing::FakeProvider::Call> calls = fake_.Calls();
  // Exactly one request must have been made; the next line also relies on it when it takes the
  // first element.
  ASSERT_EQ(calls.size(), 1u);
  const testing::HttpTestServer::Request& http = calls[0].http;
  EXPECT_EQ(http.path, "/v1/messages");
  EXPECT_EQ(http.query, "");
  EXPECT_EQ(http.Header("x-api-key"), test::kTestKey);
  EXPECT_EQ(http.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(http.Header("content-type"), "application/json");
  // The outer fields have a fixed order, starting with the model, while the keys within a schema
  // come out sorted: "properties" precedes "type" although the input has them the other way round.
  EXPECT_EQ(
      http.body,
      R"({"model":"claude-sonnet-4-6","max_tokens":16000,"system":[{"type":"text","text":"Be brief."}],)"
      R"("messages":[)"
      R"({"content":[{"type":"text","text":"Summarise."},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}},)"
      R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0x"}},)"
      R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"# notes\nline two"}}],"role":"user"},)"
      R"({"content":[{"type":"thinking","thinking":"Hmm.","signature":"sig-1"},{"type":"redacted_thinking","data":"opaque"},)"
      R"({"type":"text","text":"I'll look."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Paris"}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"weather","input":{}}],"role":"assistant"},)"
      R"({"content":[{"type":"tool_result","tool_use_id":"toolu_1","is_error":true,"content":[{"type":"text","text":"boom"}]},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","is_error":false,"content":[{"type":"text","text":"ok"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}}]}],"role":"user"},)"
      R"({"content":[{"type":"text","text":""}],"role":"user"}],)"
      R"("output_config":{"format":{"type":"json_schema","schema":{"additionalProperties":false,"properties":{"route":{"type":"string"}},"type":"object"}}},)"
      R"("thinking":{"type":"enabled","budget_tokens":2048},)"
      R"("tools":[{"name":"weather","description":"","input_schema":{"$defs":{},"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}},)"
      R"({"name":"noargs","description":"d","input_schema":{"type":"object"}},)"
      R"({"type":"web_search_20260209","name":"web_search"},{"type":"text_editor_20250728","name":"str_replace_based_edit_tool"}],)"
      R"("stream":true})");
  // The key belongs in the header checked above and must not leak into the body.
  EXPECT_EQ(http.body.find(test::kTestKey), std::string::npos);
}

// A budget of 0 and no budget differ: 0 sends an explicit "disabled", none leaves the field out.
// Otherwise the budget must be at least 1024 and below max_tokens, so 1023, -5 and 16000 out of
// 16000 are refused. Temperature is sent unless thinking is enabled.
TEST_F(AnthropicTest, ThinkingBudgetAndTemperature) {
  struct Case {
    std::string_view name;
    std::optional<int64_t> budget;
    std::optional<double> temperature;
    std::string thinking;          // JSON of "thinking", "" when absent
    std::string temperature_json;  // "" when absent
    std::string error;
  };
  const Case cases[] = {
      {"off", 0, 0.2, R"({"type":"disabled"})", "0.2", ""},
      {"on drops temperature", 2048, 0.2, R"({"budget_tokens":2048,"type":"enabled"})", "", ""},
      {"absent", std::nullopt, 0.7, "", "0.7", ""},
      {"too small", 1023, std::nullopt, "", "",
       "anthropic: thinking_budget must be >= 1024, got 1023"},
      {"negative", -5, std::nullopt, "", "", "anthropic: thinking_budget must be >= 1024, got -5"},
      {"not below max_tokens", 16000, std::nullopt, "", "",
       "anthropic: thinking_budget (16000) must be less than max_tokens (16000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRequest req;
    req.model = "claude-sonnet-4-6";
    req.max_tokens = 16000;
    req.messages = {Message{.role = "user", .content = "hi"}};
    req.thinking_budget = c.budget;
    req.temperature = c.temperature;
    // The fake keeps its calls across the loop, so a refused request is recognised by the count
    // staying the same, not by it being zero.
    size_t before = fake_.Calls().size();
    // Only cases that reach the server get an answer; a refused one would leave it unused.
    if (c.error.empty()) fake_.Answer(FakeApi::kAnthropic, FakeAnswer{.text = {"ok"}});
    Result<CompletionResponse> r = Complete(req);
    std::vector<testing::FakeProvider::Call> calls = fake_.Calls();
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(calls.size(), before);  // nothing was sent
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    const Object& body = calls.back().json.AsObject();
    const Value* thinking = body.Find("thinking");
    // The body was parsed and is encoded again here, which sorts the keys. That is why
    // "budget_tokens" comes first in this table but second in the raw body of the request test. A
    // missing field gives a null pointer and compares as "".
    EXPECT_EQ(thinking ? *json::Encode(*thinking) : "", c.thinking);
    const Value* temperature = body.Find("temperature");
    EXPECT_EQ(temperature ? *json::Encode(*temperature) : "", c.temperature_json);
  }
}

// These requests are refused while being built. No answer is prepared for them, and the check
// after the loop confirms that nothing was sent.
TEST_F(AnthropicTest, RefusesWhatTheApiCannotTake) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::string error;
  };
  // The last case has two faults, an unknown role and an unknown block type. The expected error
  // names the block, which fixes the order of the two checks.
  const Case cases[] = {
      {"role", {Message{.role = "system", .content = "x"}}, "anthropic: unknown role \"system\""},
      {"block type",
       {Message{.role = "user", .blocks = {ContentBlock{.type = "video"}}}},
       "anthropic: unsupported content block type \"video\""},
      {"block checked before role",
       {Message{.role = "tool", .blocks = {ContentBlock{.type = "audio"}}}},
       "anthropic: unsupported content block type \"audio\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRequest req;
    req.model = "m";
    req.max_tokens = 10;
    req.messages = c.messages;
    Result<CompletionResponse> r = Complete(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// The helper works its way down through "properties" and "items" and sets the key to false on each
// object schema it meets there, replacing the true at the top. It does not go into "anyOf", and it
// leaves a type given as a list and a plain boolean schema as they are.
TEST(EnforceAdditionalPropertiesTest, ClosesEveryObjectSchema) {
  Object in = test::Schema(R"({
    "type": "object",
    "additionalProperties": true,
    "properties": {
      "name": {"type": "string"},
      "address": {"type": "object", "properties": {"city": {"type": "string"}}},
      "tags": {"type": "array", "items": {"type": "object", "properties": {"k": {"type": "string"}}}},
      "either": {"anyOf": [{"type": "object"}]},
      "loose": {"type": ["object", "null"]},
      "flag": true
    }
  })");
  // Kept to show the input is left as it was.
  const Object original = in;  // NOLINT(performance-unnecessary-copy-initialization)
  Object out = EnforceAdditionalProperties(in);
  // Encoding sorts the keys, so comparing strings is stable whatever order the input was written
  // in.
  EXPECT_EQ(
      *json::Encode(Value::FromObject(out)),
      R"({"additionalProperties":false,"properties":{)"
      R"("address":{"additionalProperties":false,"properties":{"city":{"type":"string"}},"type":"object"},)"
      R"("either":{"anyOf":[{"type":"object"}]},"flag":true,)"
      R"("loose":{"type":["object","null"]},"name":{"type":"string"},)"
      R"("tags":{"items":{"additionalProperties":false,"properties":{"k":{"type":"string"}},"type":"object"},"type":"array"}},)"
      R"("type":"object"})");
  EXPECT_EQ(in, original);
}

// The result always has the type "object", even where the input says "string". From "required"
// only the strings survive, so ["a",1,null,"b"] becomes ["a","b"], and a value that is not an
// array removes the key altogether. Other keys such as "$defs" pass through.
TEST(AnthropicToolInputSchemaTest, KeepsPropertiesRequiredStringsAndOtherKeys) {
  struct Case {
    std::string_view name;
    // No value means a tool defined without a schema, which is a different input from an empty
    // schema object.
    std::optional<std::string> schema;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, R"({"type":"object"})"},
      {"full",
       R"({"type":"string","properties":{"a":{}},"required":["a",1,null,"b"],"$defs":{"x":{}}})",
       R"({"$defs":{"x":{}},"properties":{"a":{}},"required":["a","b"],"type":"object"})"},
      {"required not an array", R"({"required":"a","description":"d"})",
       R"({"description":"d","type":"object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Object> schema;
    if (c.schema) schema = test::Schema(*c.schema);
    EXPECT_EQ(*json::Encode(Value::FromObject(AnthropicToolInputSchema(schema))), c.want);
  }
}

}  // namespace
}  // namespace norvale::llm
