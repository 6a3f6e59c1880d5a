#include "engine/prompt_request.h"

#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "engine/internal/raw_config.h"
#include "exec/node_inputs.h"
#include "exec/path_expr.h"
#include "json/json.h"

namespace norvale::engine {
namespace {

std::string Index(std::string_view what, size_t i) {
  return std::string(what) + "[" + std::to_string(i) + "]";
}

// The content items of a multi-turn message.
Result<std::vector<ContentItemConfig>> DecodeContentItems(const json::Node& content) {
  if (content.kind != json::Node::Kind::kArray) {
    return Fail(detail::CannotDecode(content, "array"));
  }
  std::vector<ContentItemConfig> items;
  items.reserve(content.elements.size());
  for (const json::Node& e : content.elements) {
    ContentItemConfig item;
    if (e.kind == json::Node::Kind::kNull) {
      items.push_back(std::move(item));
      continue;
    }
    if (e.kind != json::Node::Kind::kObject) return Fail(detail::CannotDecode(e, "object"));
    for (auto [key, field] : {std::pair{"type", &item.type}, std::pair{"value", &item.value},
                              std::pair{"input", &item.input}, std::pair{"label", &item.label},
                              std::pair{"image_key", &item.image_key}}) {
      if (Result<void> r = json::DecodeString(e, key, *field); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// `inputs` with `extra`'s entries added, replacing inputs of the same name.
Object WithVars(const Object& inputs, const Object& extra) {
  Object vars = inputs;
  for (const auto& [k, v] : extra) vars.Set(k, v);
  return vars;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string SchemaJson(const bundle::RawMap& schema) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : schema) {
    w.Key(key);
    w.Raw(raw);
  }
  w.EndObject();
  return w.Take();
}

llm::ContentBlock FileBlock(const Bytes& data, const std::string& media_type) {
  llm::ContentBlock b;
  b.type = media_type.starts_with("image/") ? llm::kBlockImage : llm::kBlockDocument;
  b.data = data;
  b.media_type = media_type;
  return b;
}

std::vector<llm::ContentBlock> CollectFileBlocks(const Object& inputs) {
  std::vector<llm::ContentBlock> blocks;
  for (const auto& [name, value] : inputs) {
    if (value.IsFile()) {
      blocks.push_back(FileBlock(value.AsFile().data, value.AsFile().media_type));
    } else if (value.IsFileArray()) {
      for (const FileValue& f : value.AsFiles()) blocks.push_back(FileBlock(f.data, f.media_type));
    } else if (value.IsImage()) {
      llm::ContentBlock b;
      b.type = llm::kBlockImage;
      b.data = value.AsImage().data;
      b.media_type = value.AsImage().media_type;
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

Result<std::string> ResolveText(const bundle::RawMap& config, std::string_view key,
                                const std::string& node_dir, std::string_view file_name) {
  if (auto it = config.find(key); it != config.end()) {
    Result<std::string> text = detail::RawString(it->second);
    if (!text) return FailWrap("config." + std::string(key) + " must be a string", text.error());
    return text;
  }
  Result<std::string> content =
      ReadFileWithin(node_dir, JoinPath(node_dir, file_name), kBundleFileLimit);
  if (!content) {
    if (content.error().Is(kNotFound)) return std::string();
    return FailWrap("reading " + std::string(file_name), std::move(content.error()));
  }
  return content;
}

Result<std::vector<llm::ContentBlock>> BuildImageSequenceBlocks(const Value& value,
                                                                const Object& inputs,
                                                                const ContentItemConfig& item) {
  std::vector<llm::ContentBlock> blocks;
  if (value.IsFileArray()) {
    for (const FileValue& f : value.AsFiles()) {
      if (!item.label.empty()) {
        Object name;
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
  if (item.image_key.empty())
    return Fail("image_key is required when input is an array of objects");
  for (size_t k = 0; k < elements->size(); ++k) {
    const Object* element = (*elements)[k].IfObject();
    std::string at = Index("item", k);
    if (element == nullptr) {
      return Fail(at + " must be an object, got " + std::string(KindName((*elements)[k])));
    }
    if (!item.label.empty()) {
      Result<std::string> label = exec::Render(item.label, WithVars(inputs, *element));
      if (!label) return FailWrap(at + ": rendering label", std::move(label.error()));
      blocks.push_back(
          llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *std::move(label)});
    }
    const Value* path = element->Find(item.image_key);
    if (path == nullptr) {
      return Fail(at + ": image_key " + Quote(item.image_key) + " not found in object");
    }
    Result<FileValue> file = exec::LoadFileValue(*path);
    if (!file) return FailWrap(at + ": loading image", std::move(file.error()));
    blocks.push_back(FileBlock(file->data, file->media_type));
  }
  return blocks;
}

Result<std::vector<llm::ContentBlock>> BuildContentBlocks(
    const std::vector<ContentItemConfig>& items, const Object& inputs) {
  std::vector<llm::ContentBlock> blocks;
  for (size_t j = 0; j < items.size(); ++j) {
    const ContentItemConfig& item = items[j];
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
      blocks.push_back(FileBlock(input->AsFile().data, input->AsFile().media_type));
    } else if (item.type == "image_sequence") {
      const Value* input = inputs.Find(item.input);
      if (input == nullptr) {
        return Fail(at + " image_sequence: input " + Quote(item.input) + " not found");
      }
      Result<std::vector<llm::ContentBlock>> seq = BuildImageSequenceBlocks(*input, inputs, item);
      if (!seq) return FailWrap(at + " image_sequence", std::move(seq.error()));
      for (llm::ContentBlock& b : *seq) blocks.push_back(std::move(b));
    } else {
      return Fail(at + ": unknown type " + Quote(item.type) +
                  " (want \"text\", \"image\", or \"image_sequence\")");
    }
  }
  return blocks;
}

Result<std::vector<llm::Message>> BuildMultiTurnMessages(std::string_view raw,
                                                         const Object& inputs) {
  constexpr std::string_view kShape = "config.messages must be an array of {role, content}";
  Result<json::Node> tree = json::ParseTree(raw);
  if (!tree) return FailWrap(kShape, std::move(tree.error()));
  if (tree->kind == json::Node::Kind::kNull) return std::vector<llm::Message>();
  if (tree->kind != json::Node::Kind::kArray) {
    return FailWrap(kShape, detail::CannotDecode(*tree, "array"));
  }
  // Decode every element before building any message, as one document.
  struct Turn {
    std::string role;
    const json::Node* content = nullptr;
  };
  std::vector<Turn> turns;
  turns.reserve(tree->elements.size());
  for (const json::Node& e : tree->elements) {
    Turn turn;
    if (e.kind == json::Node::Kind::kObject) {
      if (Result<void> r = json::DecodeString(e, "role", turn.role); !r) {
        return FailWrap(kShape, std::move(r.error()));
      }
      turn.content = e.Field("content");
    } else if (e.kind != json::Node::Kind::kNull) {
      return FailWrap(kShape, detail::CannotDecode(e, "object"));
    }
    turns.push_back(std::move(turn));
  }

  std::vector<llm::Message> messages;
  messages.reserve(turns.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    std::string at = Index("messages", i);
    std::string role = AsciiLower(turn.role);
    if (role != "user" && role != "assistant") {
      return Fail(at + ": unknown role " + Quote(turn.role));
    }
    llm::Message m;
    m.role = std::move(role);
    const json::Node* content = turn.content;
    if (content != nullptr &&
        (content->kind == json::Node::Kind::kString || content->kind == json::Node::Kind::kNull)) {
      Result<std::string> text = exec::Render(content->string, inputs);
      if (!text) return FailWrap(at, std::move(text.error()));
      m.content = *std::move(text);
    } else {
      Result<std::vector<ContentItemConfig>> items =
          content != nullptr ? DecodeContentItems(*content)
                             : Result<std::vector<ContentItemConfig>>(Fail("content is missing"));
      if (!items) {
        return FailWrap(at + ": content must be a string or an array of content items",
                        std::move(items.error()));
      }
      Result<std::vector<llm::ContentBlock>> blocks = BuildContentBlocks(*items, inputs);
      if (!blocks) return FailWrap(at, std::move(blocks.error()));
      m.blocks = *std::move(blocks);
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<std::vector<llm::Message>> BuildMessages(const bundle::RawMap& config,
                                                const std::string& node_dir, const Object& inputs) {
  if (auto it = config.find("messages"); it != config.end()) {
    return BuildMultiTurnMessages(it->second, inputs);
  }
  Result<std::string> text = ResolveText(config, "user", node_dir, "user.prompt");
  if (!text) return FailWrap("user", std::move(text.error()));
  if (text->empty()) return Fail("prompt node needs config.user or user.prompt");
  Result<std::string> rendered = exec::Render(*text, inputs);
  if (!rendered) return FailWrap("rendering user", std::move(rendered.error()));

  llm::Message m;
  m.role = "user";
  std::vector<llm::ContentBlock> files = CollectFileBlocks(inputs);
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

Result<llm::CompletionRequest> BuildCompletionRequest(const bundle::Node& node,
                                                      const std::string& node_dir,
                                                      const Object& inputs, std::string model) {
  const bundle::RawMap& config = node.config;
  llm::CompletionRequest req;
  req.model = std::move(model);

  Result<std::optional<int64_t>> max_tokens = exec::ConfigInt(config, "max_tokens");
  if (!max_tokens) return FailWrap("max_tokens", std::move(max_tokens.error()));
  req.max_tokens = max_tokens->value_or(kDefaultMaxTokens);
  if (req.max_tokens <= 0) {
    return Fail("config.max_tokens must be a positive integer, got " +
                std::to_string(req.max_tokens));
  }

  Result<std::string> system = ResolveText(config, "system", node_dir, "system.prompt");
  if (!system) return FailWrap("system", std::move(system.error()));
  if (!system->empty()) {
    Result<std::string> rendered = exec::Render(*system, inputs);
    if (!rendered) return FailWrap("rendering system", std::move(rendered.error()));
    req.system = *std::move(rendered);
  }

  Result<std::vector<llm::Message>> messages = BuildMessages(config, node_dir, inputs);
  if (!messages) return std::unexpected(std::move(messages.error()));
  req.messages = *std::move(messages);

  if (!node.output_schema.empty()) {
    req.system.append(kSchemaInstruction).append(SchemaJson(node.output_schema));
  }

  if (auto it = config.find("temperature"); it != config.end()) {
    Result<double> t = detail::RawNumber(it->second);
    if (!t) return FailWrap("config.temperature must be a number", std::move(t.error()));
    req.temperature = *t;
  }

  Result<std::optional<int64_t>> budget = exec::ConfigInt(config, "thinking_budget");
  if (!budget) return FailWrap("thinking_budget", std::move(budget.error()));
  if (*budget) {
    if (**budget < 0) {
      return Fail("config.thinking_budget must be >= 0, got " + std::to_string(**budget));
    }
    req.thinking_budget = **budget;
  }

  if (auto it = config.find("reasoning_effort"); it != config.end()) {
    Result<std::string> effort = detail::RawString(it->second);
    if (!effort) {
      return FailWrap("config.reasoning_effort must be a string", std::move(effort.error()));
    }
    if (*effort != "low" && *effort != "medium" && *effort != "high") {
      return Fail("config.reasoning_effort must be \"low\", \"medium\", or \"high\", got " +
                  Quote(*effort));
    }
    req.reasoning_effort = *std::move(effort);
  }
  return req;
}

}  // namespace norvale::engine
