/*
 * Compares the trace of whole requests with exact JSON text, so an extra, missing or renamed key
 * fails the test. One test covers a nearly bare request and an empty one; the other puts the
 * settings and the different block kinds into a single conversation.
 */
#include "llm/request_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace norvale::llm {
namespace {

// Keys come out in alphabetical order, not in the order they were set, so "content" precedes
// "role" in the expected strings. The result is dereferenced unchecked, so the value must be
// encodable.
std::string Encoded(const Object& o) { return *json::Encode(Value::FromObject(o)); }

// The model, token limit, schema and tools are filled in only to show that none of them reaches
// the output.
TEST(RequestToTrace, PlainRequest) {
  CompletionRequest req;
  req.model = "anthropic/claude-x";
  req.max_tokens = 100;
  req.messages = {Message{.role = "user", .content = "hi"}};
  req.output_schema = Object();
  req.tools = {ToolDefinition{.name = "t"}};
  EXPECT_EQ(Encoded(RequestToTrace(req)), R"({"messages":[{"content":"hi","role":"user"}]})");

  // Even a default request keeps the "messages" key, with an empty array.
  EXPECT_EQ(Encoded(RequestToTrace(CompletionRequest())), R"({"messages":[]})");
}

TEST(RequestToTrace, SettingsAndBlocks) {
  CompletionRequest req;
  req.system = "sys";
  req.temperature = 0.5;
  // Zero is chosen on purpose: it must still appear, which an unset budget would not.
  req.thinking_budget = 0;
  req.reasoning_effort = "low";
  // The assistant's thinking block must vanish while its two tool calls stay, the second with
  // unparsable input. The second tool result has a sub-block and so turns into the placeholder.
  // The last message holds nothing but a dropped kind and must keep its entry.
  req.messages = {
      Message{.role = "user",
              .blocks = {ContentBlock{.type = "text", .text = "look"},
                         ContentBlock{.type = "image",
                                      .data = MakeBytes(std::string(5120, 'x')),
                                      .media_type = "image/png"},
                         ContentBlock{.type = "document",
                                      .data = MakeBytes("%PDF"),
                                      .media_type = "application/pdf"}}},
      Message{.role = "assistant",
              .blocks = {ContentBlock{.type = "thinking", .text = "hmm", .data = MakeBytes("sig")},
                         ContentBlock{.type = "tool_use",
                                      .tool_use_id = "c1",
                                      .tool_name = "search__1",
                                      .tool_input = R"({"q":"x"})"},
                         ContentBlock{.type = "tool_use",
                                      .tool_use_id = "c2",
                                      .tool_name = "search__1",
                                      .tool_input = "{cut"}}},
      Message{.role = "user",
              .blocks = {ContentBlock{.type = "tool_result",
                                      .text = R"({"n":1})",
                                      .tool_use_id = "c1",
                                      .tool_name = "search__1"},
                         ContentBlock{.type = "tool_result",
                                      .tool_use_id = "c2",
                                      .tool_name = "search__1",
                                      .sub_blocks = {ContentBlock{.type = "image"}}}}},
      Message{.role = "assistant", .blocks = {ContentBlock{.type = "redacted_thinking"}}},
  };
  // Sizes are byte counts of the data: 5120 for the image and 4 for "%PDF". Tool input is parsed
  // and appears as a nested object, whereas the text of a tool result stays a string, so its
  // quotes are escaped.
  EXPECT_EQ(
      Encoded(RequestToTrace(req)),
      R"({"messages":[)"
      R"({"content":[{"text":"look","type":"text"},)"
      R"({"media_type":"image/png","size_bytes":5120,"type":"image"},)"
      R"({"media_type":"application/pdf","size_bytes":4,"type":"document"}],"role":"user"},)"
      R"({"content":[{"id":"c1","input":{"q":"x"},"tool":"search__1","type":"tool_use"},)"
      R"({"id":"c2","input":null,"tool":"search__1","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"{\"n\":1}","id":"c1","tool":"search__1","type":"tool_result"},)"
      R"({"content":"[multimodal]","id":"c2","tool":"search__1","type":"tool_result"}],)"
      R"("role":"user"},)"
      R"({"content":[],"role":"assistant"}],)"
      R"("reasoning_effort":"low","system":"sys","temperature":0.5,"thinking_budget":0})");
}

}  // namespace
}  // namespace norvale::llm
