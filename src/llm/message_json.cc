/*
 * Converts a conversation between in-memory messages and JSON text. Writing streams into one
 * json::Writer, from the message array down to the blocks, where the block writers call each other
 * for nested blocks. Reading walks a parsed node tree along the same path and stops at the first
 * error; the list levels add an index to it on the way up, so the text reads as a path to the bad
 * value. Both directions share one set of key constants.
 */
#include "llm/message_json.h"

#include <utility>

#include "base/crypto.h"
#include "base/quote.h"

namespace norvale::llm {

namespace {

// Renaming a key changes writer and reader together, but text stored under the old name then loads
// with that field empty instead of failing, because unknown keys are ignored.
constexpr std::string_view kRole = "Role";
constexpr std::string_view kContent = "Content";
constexpr std::string_view kBlocks = "Blocks";
constexpr std::string_view kType = "Type";
constexpr std::string_view kText = "Text";
constexpr std::string_view kData = "Data";
constexpr std::string_view kMediaType = "MediaType";
constexpr std::string_view kToolUseID = "ToolUseID";
constexpr std::string_view kToolName = "ToolName";
constexpr std::string_view kToolInput = "ToolInput";
constexpr std::string_view kIsError = "IsError";
constexpr std::string_view kSubBlocks = "SubBlocks";

// Null for an empty list also ends the recursion through WriteContentBlock. DecodeBlocks reads
// null, a missing key and [] alike, so nothing is lost.
void WriteBlocks(json::Writer& w, const std::vector<ContentBlock>& blocks) {
  if (blocks.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ContentBlock& b : blocks) WriteContentBlock(w, b);
  w.EndArray();
}

// Recurses through DecodeContentBlock for nested lists. One bad element discards the whole list,
// and its zero-based index goes into the error, as in `field "Blocks"[0]: ...`.
Result<std::vector<ContentBlock>> DecodeBlocks(const json::Node& obj, std::string_view key) {
  std::vector<ContentBlock> out;
  const json::Node* list = obj.Field(key);
  if (list == nullptr || list->kind == json::Node::Kind::kNull) return out;
  if (list->kind != json::Node::Kind::kArray) {
    return Fail("field " + Quote(key) + ": cannot decode " +
                std::string(json::KindName(list->kind)) + " as array");
  }
  for (size_t i = 0; i < list->elements.size(); ++i) {
    Result<ContentBlock> b = DecodeContentBlock(list->elements[i]);
    if (!b) {
      return FailWrap("field " + Quote(key) + "[" + std::to_string(i) + "]", std::move(b.error()));
    }
    out.push_back(std::move(*b));
  }
  return out;
}

Error NotAnObject(const json::Node& node) {
  return Error::New("cannot decode " + std::string(json::KindName(node.kind)) + " as object");
}

}  // namespace

void WriteNode(json::Writer& w, const json::Node& node) {
  switch (node.kind) {
    case json::Node::Kind::kNull:
      w.Null();
      break;
    case json::Node::Kind::kBool:
      w.Bool(node.boolean);
      break;
    case json::Node::Kind::kNumber:
      // The number's own text goes out, so 1.50 stays 1.50 and no digits are lost to a double.
      w.Raw(node.raw);
      break;
    case json::Node::Kind::kString:
      w.String(node.string);
      break;
    case json::Node::Kind::kArray:
      w.BeginArray();
      for (const json::Node& e : node.elements) WriteNode(w, e);
      w.EndArray();
      break;
    case json::Node::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, value] : node.members) {
        w.Key(key);
        WriteNode(w, value);
      }
      w.EndObject();
      break;
  }
}

// The parse finishes before the first write. WriteContentBlock depends on this: after false it can
// still write another value for the key it has just written.
bool WriteRawJSON(json::Writer& w, std::string_view raw) {
  Result<json::Node> tree = json::ParseTree(raw);
  if (!tree) return false;
  WriteNode(w, *tree);
  return true;
}

void WriteContentBlock(json::Writer& w, const ContentBlock& b) {
  w.BeginObject();
  w.Key(kType);
  w.String(b.type);
  w.Key(kText);
  w.String(b.text);
  w.Key(kData);
  // An empty buffer and no buffer both become null, and both come back as no buffer.
  if (b.DataView().empty()) {
    w.Null();
  } else {
    w.Bytes(b.DataView());
  }
  w.Key(kMediaType);
  w.String(b.media_type);
  w.Key(kToolUseID);
  w.String(b.tool_use_id);
  w.Key(kToolName);
  w.String(b.tool_name);
  w.Key(kToolInput);
  if (b.tool_input.empty()) {
    w.Null();
  } else if (!WriteRawJSON(w, b.tool_input)) {
    // The key is already out, so some value must follow. Decoding gives back this JSON string with
    // its quotes, not the broken text itself.
    w.String(b.tool_input);
  }
  w.Key(kIsError);
  w.Bool(b.is_error);
  w.Key(kSubBlocks);
  WriteBlocks(w, b.sub_blocks);
  w.EndObject();
}

void WriteMessage(json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Key(kRole);
  w.String(m.role);
  w.Key(kContent);
  w.String(m.content);
  w.Key(kBlocks);
  WriteBlocks(w, m.blocks);
  w.EndObject();
}

void WriteMessages(json::Writer& w, const std::vector<Message>& messages) {
  w.BeginArray();
  for (const Message& m : messages) WriteMessage(w, m);
  w.EndArray();
}

std::string EncodeMessages(const std::vector<Message>& messages) {
  json::Writer w;
  WriteMessages(w, messages);
  return w.Take();
}

Result<ContentBlock> DecodeContentBlock(const json::Node& node) {
  if (node.kind != json::Node::Kind::kObject) return Fail(NotAnObject(node));
  ContentBlock b;
  // Pairs each key with the member it fills. They are tried in this order, so of several bad
  // strings the first one listed is reported.
  for (auto [key, field] :
       {std::pair{kType, &b.type}, std::pair{kText, &b.text}, std::pair{kMediaType, &b.media_type},
        std::pair{kToolUseID, &b.tool_use_id}, std::pair{kToolName, &b.tool_name}}) {
    if (Result<void> r = json::DecodeString(node, key, *field); !r)
      return Fail(std::move(r.error()));
  }
  std::string data;
  if (Result<void> r = json::DecodeString(node, kData, data); !r) return Fail(std::move(r.error()));
  if (!data.empty()) {
    // Base64Decode reports just the byte position, so the field name is added here.
    Result<std::string> bytes = Base64Decode(data);
    if (!bytes) return FailWrap("field " + Quote(kData), std::move(bytes.error()));
    b.data = MakeBytes(std::move(*bytes));
  }
  if (const json::Node* input = node.Field(kToolInput);
      input != nullptr && input->kind != json::Node::Kind::kNull) {
    // Takes the value's source text whatever its JSON kind, so an object keeps its spacing and a
    // string keeps its quotes.
    b.tool_input = std::string(input->raw);
  }
  if (Result<void> r = json::DecodeBool(node, kIsError, b.is_error); !r) {
    return Fail(std::move(r.error()));
  }
  Result<std::vector<ContentBlock>> subs = DecodeBlocks(node, kSubBlocks);
  if (!subs) return Fail(std::move(subs.error()));
  b.sub_blocks = std::move(*subs);
  return b;
}

// Missing keys are no error: {} gives a message with an empty role, no content and no blocks.
Result<Message> DecodeMessage(const json::Node& node) {
  if (node.kind != json::Node::Kind::kObject) return Fail(NotAnObject(node));
  Message m;
  if (Result<void> r = json::DecodeString(node, kRole, m.role); !r)
    return Fail(std::move(r.error()));
  if (Result<void> r = json::DecodeString(node, kContent, m.content); !r) {
    return Fail(std::move(r.error()));
  }
  Result<std::vector<ContentBlock>> blocks = DecodeBlocks(node, kBlocks);
  if (!blocks) return Fail(std::move(blocks.error()));
  m.blocks = std::move(*blocks);
  return m;
}

Result<std::vector<Message>> DecodeMessages(const json::Node& node) {
  std::vector<Message> out;
  if (node.kind == json::Node::Kind::kNull) return out;
  if (node.kind != json::Node::Kind::kArray) {
    return Fail("cannot decode " + std::string(json::KindName(node.kind)) + " as array");
  }
  // All or nothing: a failure in message 3 also drops messages 0 to 2 that were already decoded.
  for (size_t i = 0; i < node.elements.size(); ++i) {
    Result<Message> m = DecodeMessage(node.elements[i]);
    if (!m) return FailWrap("message " + std::to_string(i), std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<Message>> DecodeMessagesJSON(std::string_view text) {
  Result<json::Node> tree = json::ParseTree(text);
  if (!tree) return Fail(std::move(tree.error()));
  return DecodeMessages(*tree);
}

}  // namespace norvale::llm
