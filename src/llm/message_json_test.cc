#include "llm/message_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::llm {
namespace {

std::vector<Message> sampleConversation() {
  ContentBlock image{.Type = "image", .Data = MakeBytes("\x89PNG"), .MediaType = "image/png"};
  ContentBlock thinking{.Type = "thinking", .Text = "Look it up.", .Data = MakeBytes("EqMC==")};
  ContentBlock call{.Type = "tool_use",
                    .ToolUseID = "toolu_1",
                    .ToolName = "weather__1_0_0",
                    .ToolInput = "{\"city\": \"Paris\", \"q\": \"<a&b>\", \"n\": 1.50}"};
  ContentBlock result{.Type = "tool_result",
                      .ToolUseID = "toolu_1",
                      .ToolName = "weather__1_0_0",
                      .IsError = true,
                      .SubBlocks = {ContentBlock{.Type = "text", .Text = "failed"}, image}};
  return {
      Message{.Role = "user", .Content = "What is the weather?"},
      Message{.Role = "assistant",
              .Blocks = {thinking, ContentBlock{.Type = "text", .Text = "Checking."}, call}},
      Message{.Role = "user", .Blocks = {result}},
  };
}

TEST(MessageJsonTest, EncodesEveryKeyInOrder) {
  EXPECT_EQ(
      EncodeMessages(sampleConversation()),
      "["
      "{\"Role\":\"user\",\"Content\":\"What is the weather?\",\"Blocks\":null},"
      "{\"Role\":\"assistant\",\"Content\":\"\",\"Blocks\":["
      "{\"Type\":\"thinking\",\"Text\":\"Look it up.\",\"Data\":\"RXFNQz09\",\"MediaType\":\"\","
      "\"ToolUseID\":\"\",\"ToolName\":\"\",\"ToolInput\":null,\"IsError\":false,\"SubBlocks\":"
      "null},"
      "{\"Type\":\"text\",\"Text\":\"Checking.\",\"Data\":null,\"MediaType\":\"\",\"ToolUseID\":"
      "\"\","
      "\"ToolName\":\"\",\"ToolInput\":null,\"IsError\":false,\"SubBlocks\":null},"
      "{\"Type\":\"tool_use\",\"Text\":\"\",\"Data\":null,\"MediaType\":\"\",\"ToolUseID\":\"toolu_"
      "1\","
      "\"ToolName\":\"weather__1_0_0\","
      "\"ToolInput\":{\"city\":\"Paris\",\"q\":\"\\u003ca\\u0026b\\u003e\",\"n\":1.50},"
      "\"IsError\":false,\"SubBlocks\":null}]},"
      "{\"Role\":\"user\",\"Content\":\"\",\"Blocks\":["
      "{\"Type\":\"tool_result\",\"Text\":\"\",\"Data\":null,\"MediaType\":\"\",\"ToolUseID\":"
      "\"toolu_1\","
      "\"ToolName\":\"weather__1_0_0\",\"ToolInput\":null,\"IsError\":true,\"SubBlocks\":["
      "{\"Type\":\"text\",\"Text\":\"failed\",\"Data\":null,\"MediaType\":\"\",\"ToolUseID\":\"\","
      "\"ToolName\":\"\",\"ToolInput\":null,\"IsError\":false,\"SubBlocks\":null},"
      "{\"Type\":\"image\",\"Text\":\"\",\"Data\":\"iVBORw==\",\"MediaType\":\"image/png\","
      "\"ToolUseID\":\"\",\"ToolName\":\"\",\"ToolInput\":null,\"IsError\":false,\"SubBlocks\":"
      "null}]}]}"
      "]");
  EXPECT_EQ(EncodeMessages({}), "[]");
}

void expectSameBlocks(const std::vector<ContentBlock>& got, const std::vector<ContentBlock>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Type, want[i].Type);
    EXPECT_EQ(got[i].Text, want[i].Text);
    EXPECT_EQ(got[i].DataView(), want[i].DataView());
    EXPECT_EQ(got[i].MediaType, want[i].MediaType);
    EXPECT_EQ(got[i].ToolUseID, want[i].ToolUseID);
    EXPECT_EQ(got[i].ToolName, want[i].ToolName);
    EXPECT_EQ(got[i].IsError, want[i].IsError);
    expectSameBlocks(got[i].SubBlocks, want[i].SubBlocks);
  }
}

TEST(MessageJsonTest, RoundTrips) {
  std::vector<Message> want = sampleConversation();
  std::string text = EncodeMessages(want);
  Result<std::vector<Message>> got = DecodeMessagesJSON(text);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].Role, want[i].Role);
    EXPECT_EQ((*got)[i].Content, want[i].Content);
    expectSameBlocks((*got)[i].Blocks, want[i].Blocks);
  }
  // The tool input comes back as the JSON the file holds, compact.
  EXPECT_EQ((*got)[1].Blocks[2].ToolInput,
            "{\"city\":\"Paris\",\"q\":\"\\u003ca\\u0026b\\u003e\",\"n\":1.50}");
  EXPECT_EQ(EncodeMessages(*got), text);
}

TEST(MessageJsonTest, ToolInputThatIsNotJsonStaysAString) {
  // An answer cut off inside a tool call leaves arguments that do not parse;
  // the document must stay valid JSON all the same.
  Message m{.Role = "assistant",
            .Blocks = {ContentBlock{
                .Type = "tool_use", .ToolUseID = "t", .ToolInput = "{\"city\": \"Pa"}}};
  std::string text = EncodeMessages({m});
  EXPECT_NE(text.find("\"ToolInput\":\"{\\\"city\\\": \\\"Pa\""), std::string::npos) << text;
  Result<std::vector<Message>> back = DecodeMessagesJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)[0].Blocks[0].ToolInput, "\"{\\\"city\\\": \\\"Pa\"");
}

TEST(MessageJsonTest, DecodingFollowsTheRecordRules) {
  // Keys match regardless of case, unknown keys are ignored, null is empty.
  Result<std::vector<Message>> got = DecodeMessagesJSON(
      "[{\"role\":\"user\",\"content\":\"hi\",\"blocks\":null,\"extra\":1},"
      "{\"Role\":\"assistant\",\"Blocks\":[{\"type\":\"text\",\"text\":\"yo\",\"data\":null,"
      "\"toolinput\":null,\"subblocks\":null}]}]");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Role, "user");
  EXPECT_EQ((*got)[0].Content, "hi");
  EXPECT_TRUE((*got)[0].Blocks.empty());
  ASSERT_EQ((*got)[1].Blocks.size(), 1u);
  EXPECT_EQ((*got)[1].Blocks[0].Text, "yo");
  EXPECT_EQ((*got)[1].Blocks[0].Data, nullptr);

  Result<std::vector<Message>> none = DecodeMessagesJSON("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MessageJsonTest, DecodeErrorsNameTheField) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"{}", "cannot decode object as array"},
      {"[1]", "message 0: cannot decode number as object"},
      {"[{\"Role\":5}]", "message 0: field \"Role\": cannot decode number as string"},
      {"[{\"Blocks\":{}}]", "message 0: field \"Blocks\": cannot decode object as array"},
      {"[{},{\"Blocks\":[{\"IsError\":\"yes\"}]}]",
       "message 1: field \"Blocks\"[0]: field \"IsError\": cannot decode string as boolean"},
      {"[{\"Blocks\":[{\"SubBlocks\":[{\"Type\":[]}]}]}]",
       "message 0: field \"Blocks\"[0]: field \"SubBlocks\"[0]: field \"Type\": cannot decode "
       "array as string"},
      {"[{\"Blocks\":[{\"Data\":\"ab!d\"}]}]",
       "message 0: field \"Blocks\"[0]: field \"Data\": illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<Message>> r = DecodeMessagesJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace norvale::llm
