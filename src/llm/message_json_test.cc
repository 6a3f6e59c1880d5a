/*
 * Pins down the JSON form of conversations: the exact text written, what survives a round trip,
 * the leniency towards odd keys and nulls, and the wording of decode errors. One sample
 * conversation feeds both the encoding and the round-trip test, so a change to it must be carried
 * into the expected text and the block positions used there. Further tests build small inputs of
 * their own.
 */
#include "llm/message_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::llm {
namespace {

// Covers a message with content alone, blocks with binary data, a tool call and a result holding
// nested blocks. The tool input has spaces, characters that the writer escapes and a number with a
// trailing zero, since each of these shows how it is rewritten.
std::vector<Message> SampleConversation() {
  // The four bytes 89 50 4E 47 encode to iVBORw==, with padding. The hex escape ends at P, which
  // is no hex digit.
  ContentBlock image{.type = "image", .data = MakeBytes("\x89PNG"), .media_type = "image/png"};
  // The data here looks like Base64 but counts as plain bytes, so it is encoded once more, to
  // RXFNQz09.
  ContentBlock thinking{.type = "thinking", .text = "Look it up.", .data = MakeBytes("EqMC==")};
  ContentBlock call{.type = "tool_use",
                    .tool_use_id = "toolu_1",
                    .tool_name = "weather__1_0_0",
                    .tool_input = "{\"city\": \"Paris\", \"q\": \"<a&b>\", \"n\": 1.50}"};
  ContentBlock result{.type = "tool_result",
                      .tool_use_id = "toolu_1",
                      .tool_name = "weather__1_0_0",
                      .is_error = true,
                      .sub_blocks = {ContentBlock{.type = "text", .text = "failed"}, image}};
  return {
      Message{.role = "user", .content = "What is the weather?"},
      Message{.role = "assistant",
              .blocks = {thinking, ContentBlock{.type = "text", .text = "Checking."}, call}},
      Message{.role = "user", .blocks = {result}},
  };
}

TEST(MessageJsonTest, EncodesEveryKeyInOrder) {
  EXPECT_EQ(
      EncodeMessages(SampleConversation()),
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
  // The outer list is [] when empty, unlike Blocks and SubBlocks, which become null.
  EXPECT_EQ(EncodeMessages({}), "[]");
}

// Leaves out tool_input, whose text changes when written; RoundTrips checks it separately. A size
// mismatch ends this call before any element is indexed, but the caller carries on.
void ExpectSameBlocks(const std::vector<ContentBlock>& got, const std::vector<ContentBlock>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Traces stack up through the recursion, so a failure in a nested block shows the index at
    // each level.
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].text, want[i].text);
    // Compares the bytes seen through DataView, since decoding builds a buffer of its own.
    EXPECT_EQ(got[i].DataView(), want[i].DataView());
    EXPECT_EQ(got[i].media_type, want[i].media_type);
    EXPECT_EQ(got[i].tool_use_id, want[i].tool_use_id);
    EXPECT_EQ(got[i].tool_name, want[i].tool_name);
    EXPECT_EQ(got[i].is_error, want[i].is_error);
    ExpectSameBlocks(got[i].sub_blocks, want[i].sub_blocks);
  }
}

TEST(MessageJsonTest, RoundTrips) {
  std::vector<Message> want = SampleConversation();
  std::string text = EncodeMessages(want);
  Result<std::vector<Message>> got = DecodeMessagesJSON(text);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].role, want[i].role);
    EXPECT_EQ((*got)[i].content, want[i].content);
    ExpectSameBlocks((*got)[i].blocks, want[i].blocks);
  }
  // The tool input comes back as the JSON the file holds, compact.
  EXPECT_EQ((*got)[1].blocks[2].tool_input,
            "{\"city\":\"Paris\",\"q\":\"\\u003ca\\u0026b\\u003e\",\"n\":1.50}");
  // The first encoding already removed spaces and escaped characters in the tool input, so a
  // second one must change nothing.
  EXPECT_EQ(EncodeMessages(*got), text);
}

TEST(MessageJsonTest, ToolInputThatIsNotJsonStaysAString) {
  // An answer cut off inside a tool call leaves arguments that do not parse;
  // the document must stay valid JSON all the same.
  Message m{.role = "assistant",
            .blocks = {ContentBlock{
                .type = "tool_use", .tool_use_id = "t", .tool_input = "{\"city\": \"Pa"}}};
  std::string text = EncodeMessages({m});
  EXPECT_NE(text.find("\"ToolInput\":\"{\\\"city\\\": \\\"Pa\""), std::string::npos) << text;
  Result<std::vector<Message>> back = DecodeMessagesJSON(text);
  ASSERT_TRUE(back) << back.error().Message();
  // What comes back is a JSON string literal, quotes and backslashes included. It parses, so
  // encoding it again would give the same document.
  EXPECT_EQ((*back)[0].blocks[0].tool_input, "\"{\\\"city\\\": \\\"Pa\"");
}

TEST(MessageJsonTest, DecodingFollowsTheRecordRules) {
  // Keys match regardless of case, unknown keys are ignored, null is empty.
  Result<std::vector<Message>> got = DecodeMessagesJSON(
      "[{\"role\":\"user\",\"content\":\"hi\",\"blocks\":null,\"extra\":1},"
      "{\"Role\":\"assistant\",\"Blocks\":[{\"type\":\"text\",\"text\":\"yo\",\"data\":null,"
      "\"toolinput\":null,\"subblocks\":null}]}]");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].role, "user");
  EXPECT_EQ((*got)[0].content, "hi");
  EXPECT_TRUE((*got)[0].blocks.empty());
  ASSERT_EQ((*got)[1].blocks.size(), 1u);
  EXPECT_EQ((*got)[1].blocks[0].text, "yo");
  // Null data leaves the pointer unset rather than pointing to an empty buffer.
  EXPECT_EQ((*got)[1].blocks[0].data, nullptr);

  Result<std::vector<Message>> none = DecodeMessagesJSON("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MessageJsonTest, DecodeErrorsNameTheField) {
  struct Case {
    std::string_view text, message;
  };
  // The cases go from the outer array down to nested fields. In the fifth, the empty object
  // decodes without error, so the message at index 1 is the one named.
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
    // Reading the error needs a failed result, so a text that decodes ends the whole test here and
    // the later cases do not run.
    ASSERT_FALSE(r);
    // Compares the full message, so the order of the prefixes matters as well as the final reason.
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace norvale::llm
