#include "llm/request_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace norvale::llm {
namespace {

std::string Encoded(const Object& o) { return *json::Encode(Value::FromObject(o)); }

TEST(RequestToTrace, PlainRequest) {
  CompletionRequest req;
  req.Model = "anthropic/claude-x";
  req.MaxTokens = 100;
  req.Messages = {Message{.Role = "user", .Content = "hi"}};
  req.OutputSchema = Object();
  req.Tools = {ToolDefinition{.Name = "t"}};
  EXPECT_EQ(Encoded(requestToTrace(req)), R"({"messages":[{"content":"hi","role":"user"}]})");

  EXPECT_EQ(Encoded(requestToTrace(CompletionRequest())), R"({"messages":[]})");
}

TEST(RequestToTrace, SettingsAndBlocks) {
  CompletionRequest req;
  req.System = "sys";
  req.Temperature = 0.5;
  req.ThinkingBudget = 0;
  req.ReasoningEffort = "low";
  req.Messages = {
      Message{.Role = "user",
              .Blocks = {ContentBlock{.Type = "text", .Text = "look"},
                         ContentBlock{.Type = "image",
                                      .Data = MakeBytes(std::string(5120, 'x')),
                                      .MediaType = "image/png"},
                         ContentBlock{.Type = "document",
                                      .Data = MakeBytes("%PDF"),
                                      .MediaType = "application/pdf"}}},
      Message{.Role = "assistant",
              .Blocks = {ContentBlock{.Type = "thinking", .Text = "hmm", .Data = MakeBytes("sig")},
                         ContentBlock{.Type = "tool_use",
                                      .ToolUseID = "c1",
                                      .ToolName = "search__1",
                                      .ToolInput = R"({"q":"x"})"},
                         ContentBlock{.Type = "tool_use",
                                      .ToolUseID = "c2",
                                      .ToolName = "search__1",
                                      .ToolInput = "{cut"}}},
      Message{.Role = "user",
              .Blocks = {ContentBlock{.Type = "tool_result",
                                      .Text = R"({"n":1})",
                                      .ToolUseID = "c1",
                                      .ToolName = "search__1"},
                         ContentBlock{.Type = "tool_result",
                                      .ToolUseID = "c2",
                                      .ToolName = "search__1",
                                      .SubBlocks = {ContentBlock{.Type = "image"}}}}},
      Message{.Role = "assistant", .Blocks = {ContentBlock{.Type = "redacted_thinking"}}},
  };
  EXPECT_EQ(
      Encoded(requestToTrace(req)),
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
