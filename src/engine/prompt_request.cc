/*
 * Turns a prompt node's settings and resolved inputs into the completion request sent to the
 * model. The system text is rendered first, then the messages: either the configured turns, or one
 * user message with the file inputs attached. Turns made of items are expanded into content
 * blocks, where an image sequence can give many blocks for one item. No state is kept between
 * calls, and the first failure ends the build, with the index of the turn or item added on the way
 * out.
 */
#include "engine/prompt_request.h"

#include <utility>

#include "base/quote.h"
#include "exec/node_inputs.h"
#include "exec/path_expr.h"

namespace norvale::engine {
namespace {

std::string Index(std::string_view what, size_t i) {
  return std::string(what) + "[" + std::to_string(i) + "]";
}

// `inputs` with `extra`'s entries added, replacing inputs of the same name.
Object WithVars(const Object& inputs, const Object& extra) {
  // Works on a copy, so variables set for one label don't leak into the next label or the caller's
  // inputs.
  Object vars = inputs;
  for (const auto& [k, v] : extra) vars.Set(k, v);
  return vars;
}

}  // namespace

// The media type alone picks the block type: "image/png" gives an image block, while
// "application/pdf" or an empty type gives a document block.
llm::ContentBlock FileBlock(const Bytes& data, const std::string& media_type) {
  llm::ContentBlock b;
  b.type = media_type.starts_with("image/") ? llm::kBlockImage : llm::kBlockDocument;
  b.data = data;
  b.media_type = media_type;
  return b;
}

// Blocks follow the order of the inputs, with file arrays flattened in place. Other kinds of value
// are skipped, and files nested inside plain arrays or objects are not searched for.
std::vector<llm::ContentBlock> CollectFileBlocks(const Object& inputs) {
  std::vector<llm::ContentBlock> blocks;
  for (const auto& [name, value] : inputs) {
    if (value.IsFile()) {
      blocks.push_back(FileBlock(value.AsFile().data, value.AsFile().media_type));
    } else if (value.IsFileArray()) {
      for (const FileValue& f : value.AsFiles()) blocks.push_back(FileBlock(f.data, f.media_type));
    } else if (value.IsImage()) {
      llm::ContentBlock b;
      // An image value is sent as an image block whatever its media type says, unlike a file.
      b.type = llm::kBlockImage;
      b.data = value.AsImage().data;
      b.media_type = value.AsImage().media_type;
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

// Accepts two shapes: files already loaded, or an array of objects that each name a file to load
// under `image_key`. Each label goes directly before its file, so two labelled files give label,
// file, label, file. An empty file array gives no blocks and no error.
Result<std::vector<llm::ContentBlock>> BuildImageSequenceBlocks(const Value& value,
                                                                const Object& inputs,
                                                                const bundle::ContentItem& item) {
  std::vector<llm::ContentBlock> blocks;
  if (value.IsFileArray()) {
    for (const FileValue& f : value.AsFiles()) {
      if (!item.label.empty()) {
        Object name;
        // The label can use the file's name as `name`, which hides an input called "name" for this
        // render.
        name.Set("name", Value::String(f.name));
        Result<std::string> label = exec::Render(item.label, WithVars(inputs, name));
        if (!label) return FailWrap("rendering label", std::move(label.error()));
        blocks.push_back(
            llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(label)});
      }
      blocks.push_back(FileBlock(f.data, f.media_type));
    }
    return blocks;
  }
  const Array* elements = value.IfArray();
  if (elements == nullptr) {
    return Fail("input must be []FileValue or []any (array of objects), got " +
                std::string(KindName(value)));
  }
  // Checked before the loop, so a missing key is an error even for an empty array.
  if (item.image_key.empty())
    return Fail("image_key is required when input is an array of objects");
  for (size_t k = 0; k < elements->size(); ++k) {
    const Object* element = (*elements)[k].IfObject();
    std::string at = Index("item", k);
    if (element == nullptr) {
      return Fail(at + " must be an object, got " + std::string(KindName((*elements)[k])));
    }
    if (!item.label.empty()) {
      // The element's own entries are variables here and win over inputs of the same name.
      Result<std::string> label = exec::Render(item.label, WithVars(inputs, *element));
      if (!label) return FailWrap(at + ": rendering label", std::move(label.error()));
      blocks.push_back(
          llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(label)});
    }
    const Value* path = element->Find(item.image_key);
    if (path == nullptr) {
      return Fail(at + ": image_key " + Quote(item.image_key) + " not found in object");
    }
    // The file is loaded while the request is being built, so one that can't be loaded fails the
    // whole sequence and no partial list is returned.
    Result<FileValue> file = exec::LoadFileValue(*path);
    if (!file) return FailWrap(at + ": loading image", std::move(file.error()));
    blocks.push_back(FileBlock(file->data, file->media_type));
  }
  return blocks;
}

Result<std::vector<llm::ContentBlock>> BuildContentBlocks(
    const std::vector<bundle::ContentItem>& items, const Object& inputs) {
  std::vector<llm::ContentBlock> blocks;
  for (size_t j = 0; j < items.size(); ++j) {
    const bundle::ContentItem& item = items[j];
    std::string at = Index("content", j);
    if (item.type == "text") {
      Result<std::string> text = exec::Render(item.value, inputs);
      if (!text) return FailWrap(at + " text", std::move(text.error()));
      blocks.push_back(
          llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(text)});
    } else if (item.type == "image") {
      const Value* input = inputs.Find(item.input);
      if (input == nullptr) return Fail(at + " image: input " + Quote(item.input) + " not found");
      if (!input->IsFile()) {
        return Fail(
            at + " image: input " + Quote(item.input) +
            " must be a FileValue (use \"type\": \"file_path\" on the input binding), got " +
            std::string(KindName(*input)));
      }
      // The block type still follows the media type: a PDF given to an "image" item becomes a
      // document block.
      blocks.push_back(FileBlock(input->AsFile().data, input->AsFile().media_type));
    } else if (item.type == "image_sequence") {
      const Value* input = inputs.Find(item.input);
      if (input == nullptr) {
        return Fail(at + " image_sequence: input " + Quote(item.input) + " not found");
      }
      Result<std::vector<llm::ContentBlock>> seq = BuildImageSequenceBlocks(*input, inputs, item);
      if (!seq) return FailWrap(at + " image_sequence", std::move(seq.error()));
      // The sequence's blocks are spliced in at the item's position, so text items before and
      // after it keep their place around the images.
      for (llm::ContentBlock& b : *seq) blocks.push_back(std::move(b));
    } else {
      return Fail(at + ": unknown type " + Quote(item.type) +
                  " (want \"text\", \"image\", or \"image_sequence\")");
    }
  }
  return blocks;
}

// File inputs are not attached on their own here; a turn carries only the files its items name. An
// error in the first item of the second turn is located by both messages[1] and content[0].
Result<std::vector<llm::Message>> BuildMultiTurnMessages(
    const std::vector<bundle::PromptTurn>& turns, const Object& inputs) {
  std::vector<llm::Message> messages;
  messages.reserve(turns.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    const bundle::PromptTurn& turn = turns[i];
    const std::string at = Index("messages", i);
    llm::Message m;
    m.role = turn.role;
    // A turn fills either `content` or `blocks`, and the other stays empty.
    if (turn.is_text) {
      Result<std::string> text = exec::Render(turn.text, inputs);
      if (!text) return FailWrap(at, std::move(text.error()));
      m.content = *std::move(text);
    } else {
      Result<std::vector<llm::ContentBlock>> blocks = BuildContentBlocks(turn.items, inputs);
      if (!blocks) return FailWrap(at, std::move(blocks.error()));
      m.blocks = *std::move(blocks);
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<std::vector<llm::Message>> BuildMessages(const bundle::PromptSettings& s,
                                                const Object& inputs) {
  // Configured turns take precedence: `user` is then not rendered and the file inputs are not
  // collected.
  if (s.messages) return BuildMultiTurnMessages(*s.messages, inputs);
  Result<std::string> rendered = exec::Render(s.user, inputs);
  if (!rendered) return FailWrap("rendering user", std::move(rendered.error()));

  llm::Message m;
  m.role = "user";
  std::vector<llm::ContentBlock> files = CollectFileBlocks(inputs);
  // Without files the text stays in `content`. With files it moves to the first block, so two
  // files give three blocks and an empty `content`.
  if (files.empty()) {
    m.content = *std::move(rendered);
  } else {
    m.blocks.reserve(files.size() + 1);
    m.blocks.push_back(
        llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(rendered)});
    for (llm::ContentBlock& b : files) m.blocks.push_back(std::move(b));
  }
  std::vector<llm::Message> messages;
  messages.push_back(std::move(m));
  return messages;
}

Result<llm::CompletionRequest> BuildCompletionRequest(const bundle::PromptSettings& s,
                                                      const Object& inputs) {
  llm::CompletionRequest req;
  req.model = s.model;
  req.max_tokens = s.max_tokens;
  if (!s.system.empty()) {
    Result<std::string> rendered = exec::Render(s.system, inputs);
    if (!rendered) return FailWrap("rendering system", std::move(rendered.error()));
    req.system = *std::move(rendered);
  }

  Result<std::vector<llm::Message>> messages = BuildMessages(s, inputs);
  // Passed on without a prefix because BuildMessages has already said which part failed.
  if (!messages) return Fail(std::move(messages.error()));
  req.messages = *std::move(messages);

  // Appended after rendering, so braces in the schema, such as the "}}" that closes nested
  // objects, are never read as template syntax. With no system text the instruction becomes the
  // whole system prompt.
  if (!s.output_schema.json.empty()) {
    req.system.append(kSchemaInstruction).append(s.output_schema.json);
  }
  req.temperature = s.temperature;
  req.thinking_budget = s.thinking_budget;
  req.reasoning_effort = s.reasoning_effort;
  return req;
}

}  // namespace norvale::engine
