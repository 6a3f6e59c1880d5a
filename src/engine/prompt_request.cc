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
Result<std::vector<ContentItemConfig>> decodeContentItems(const json::Node& content) {
  if (content.kind != json::Node::Kind::kArray) {
    return Fail(detail::cannotDecode(content, "array"));
  }
  std::vector<ContentItemConfig> items;
  items.reserve(content.elements.size());
  for (const json::Node& e : content.elements) {
    ContentItemConfig item;
    if (e.kind == json::Node::Kind::kNull) {
      items.push_back(std::move(item));
      continue;
    }
    if (e.kind != json::Node::Kind::kObject) return Fail(detail::cannotDecode(e, "object"));
    for (auto [key, field] : {std::pair{"type", &item.Type}, std::pair{"value", &item.Value},
                              std::pair{"input", &item.Input}, std::pair{"label", &item.Label},
                              std::pair{"image_key", &item.ImageKey}}) {
      if (Result<void> r = json::DecodeString(e, key, *field); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// `inputs` with `extra`'s entries added, replacing inputs of the same name.
Object withVars(const Object& inputs, const Object& extra) {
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

std::string schemaJSON(const bundle::RawMap& schema) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : schema) {
    w.Key(key);
    w.Raw(raw);
  }
  w.EndObject();
  return w.Take();
}

llm::ContentBlock fileBlock(const Bytes& data, const std::string& media_type) {
  llm::ContentBlock b;
  b.Type = media_type.starts_with("image/") ? llm::kBlockImage : llm::kBlockDocument;
  b.Data = data;
  b.MediaType = media_type;
  return b;
}

std::vector<llm::ContentBlock> collectFileBlocks(const Object& inputs) {
  std::vector<llm::ContentBlock> blocks;
  for (const auto& [name, value] : inputs) {
    if (value.is_file()) {
      blocks.push_back(fileBlock(value.AsFile().Data, value.AsFile().MediaType));
    } else if (value.is_file_array()) {
      for (const FileValue& f : value.AsFiles()) blocks.push_back(fileBlock(f.Data, f.MediaType));
    } else if (value.is_image()) {
      llm::ContentBlock b;
      b.Type = llm::kBlockImage;
      b.Data = value.AsImage().Data;
      b.MediaType = value.AsImage().MediaType;
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

Result<std::string> resolveText(const bundle::RawMap& config, std::string_view key,
                                const std::string& node_dir, std::string_view file_name) {
  if (auto it = config.find(key); it != config.end()) {
    Result<std::string> text = detail::rawString(it->second);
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

Result<std::vector<llm::ContentBlock>> buildImageSequenceBlocks(const Value& value,
                                                                const Object& inputs,
                                                                const ContentItemConfig& item) {
  std::vector<llm::ContentBlock> blocks;
  if (value.is_file_array()) {
    for (const FileValue& f : value.AsFiles()) {
      if (!item.Label.empty()) {
        Object name;
        name.Set("name", Value::String(f.Name));
        Result<std::string> label = exec::Render(item.Label, withVars(inputs, name));
        if (!label) return FailWrap("rendering label", std::move(label.error()));
        blocks.push_back(
            llm::ContentBlock{.Type = std::string(llm::kBlockText), .Text = *std::move(label)});
      }
      blocks.push_back(fileBlock(f.Data, f.MediaType));
    }
    return blocks;
  }
  const Array* elements = value.IfArray();
  if (elements == nullptr) {
    return Fail("input must be []FileValue or []any (array of objects), got " +
                std::string(KindName(value)));
  }
  if (item.ImageKey.empty()) return Fail("image_key is required when input is an array of objects");
  for (size_t k = 0; k < elements->size(); ++k) {
    const Object* element = (*elements)[k].IfObject();
    std::string at = Index("item", k);
    if (element == nullptr) {
      return Fail(at + " must be an object, got " + std::string(KindName((*elements)[k])));
    }
    if (!item.Label.empty()) {
      Result<std::string> label = exec::Render(item.Label, withVars(inputs, *element));
      if (!label) return FailWrap(at + ": rendering label", std::move(label.error()));
      blocks.push_back(
          llm::ContentBlock{.Type = std::string(llm::kBlockText), .Text = *std::move(label)});
    }
    const Value* path = element->Find(item.ImageKey);
    if (path == nullptr) {
      return Fail(at + ": image_key " + Quote(item.ImageKey) + " not found in object");
    }
    Result<FileValue> file = exec::loadFileValue(*path);
    if (!file) return FailWrap(at + ": loading image", std::move(file.error()));
    blocks.push_back(fileBlock(file->Data, file->MediaType));
  }
  return blocks;
}

Result<std::vector<llm::ContentBlock>> buildContentBlocks(
    const std::vector<ContentItemConfig>& items, const Object& inputs) {
  std::vector<llm::ContentBlock> blocks;
  for (size_t j = 0; j < items.size(); ++j) {
    const ContentItemConfig& item = items[j];
    std::string at = Index("content", j);
    if (item.Type == "text") {
      Result<std::string> text = exec::Render(item.Value, inputs);
      if (!text) return FailWrap(at + " text", std::move(text.error()));
      blocks.push_back(
          llm::ContentBlock{.Type = std::string(llm::kBlockText), .Text = *std::move(text)});
    } else if (item.Type == "image") {
      const Value* input = inputs.Find(item.Input);
      if (input == nullptr) return Fail(at + " image: input " + Quote(item.Input) + " not found");
      if (!input->is_file()) {
        return Fail(
            at + " image: input " + Quote(item.Input) +
            " must be a FileValue (use \"type\": \"file_path\" on the input binding), got " +
            std::string(KindName(*input)));
      }
      blocks.push_back(fileBlock(input->AsFile().Data, input->AsFile().MediaType));
    } else if (item.Type == "image_sequence") {
      const Value* input = inputs.Find(item.Input);
      if (input == nullptr) {
        return Fail(at + " image_sequence: input " + Quote(item.Input) + " not found");
      }
      Result<std::vector<llm::ContentBlock>> seq = buildImageSequenceBlocks(*input, inputs, item);
      if (!seq) return FailWrap(at + " image_sequence", std::move(seq.error()));
      for (llm::ContentBlock& b : *seq) blocks.push_back(std::move(b));
    } else {
      return Fail(at + ": unknown type " + Quote(item.Type) +
                  " (want \"text\", \"image\", or \"image_sequence\")");
    }
  }
  return blocks;
}

Result<std::vector<llm::Message>> buildMultiTurnMessages(std::string_view raw,
                                                         const Object& inputs) {
  constexpr std::string_view kShape = "config.messages must be an array of {role, content}";
  Result<json::Node> tree = json::ParseTree(raw);
  if (!tree) return FailWrap(kShape, std::move(tree.error()));
  if (tree->kind == json::Node::Kind::kNull) return std::vector<llm::Message>();
  if (tree->kind != json::Node::Kind::kArray) {
    return FailWrap(kShape, detail::cannotDecode(*tree, "array"));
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
      return FailWrap(kShape, detail::cannotDecode(e, "object"));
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
    m.Role = std::move(role);
    const json::Node* content = turn.content;
    if (content != nullptr &&
        (content->kind == json::Node::Kind::kString || content->kind == json::Node::Kind::kNull)) {
      Result<std::string> text = exec::Render(content->string, inputs);
      if (!text) return FailWrap(at, std::move(text.error()));
      m.Content = *std::move(text);
    } else {
      Result<std::vector<ContentItemConfig>> items =
          content != nullptr ? decodeContentItems(*content)
                             : Result<std::vector<ContentItemConfig>>(Fail("content is missing"));
      if (!items) {
        return FailWrap(at + ": content must be a string or an array of content items",
                        std::move(items.error()));
      }
      Result<std::vector<llm::ContentBlock>> blocks = buildContentBlocks(*items, inputs);
      if (!blocks) return FailWrap(at, std::move(blocks.error()));
      m.Blocks = *std::move(blocks);
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<std::vector<llm::Message>> buildMessages(const bundle::RawMap& config,
                                                const std::string& node_dir, const Object& inputs) {
  if (auto it = config.find("messages"); it != config.end()) {
    return buildMultiTurnMessages(it->second, inputs);
  }
  Result<std::string> text = resolveText(config, "user", node_dir, "user.prompt");
  if (!text) return FailWrap("user", std::move(text.error()));
  if (text->empty()) return Fail("prompt node needs config.user or user.prompt");
  Result<std::string> rendered = exec::Render(*text, inputs);
  if (!rendered) return FailWrap("rendering user", std::move(rendered.error()));

  llm::Message m;
  m.Role = "user";
  std::vector<llm::ContentBlock> files = collectFileBlocks(inputs);
  if (files.empty()) {
    m.Content = *std::move(rendered);
  } else {
    m.Blocks.reserve(files.size() + 1);
    m.Blocks.push_back(
        llm::ContentBlock{.Type = std::string(llm::kBlockText), .Text = *std::move(rendered)});
    for (llm::ContentBlock& b : files) m.Blocks.push_back(std::move(b));
  }
  std::vector<llm::Message> messages;
  messages.push_back(std::move(m));
  return messages;
}

Result<llm::CompletionRequest> buildCompletionRequest(const bundle::Node& node,
                                                      const std::string& node_dir,
                                                      const Object& inputs, std::string model) {
  const bundle::RawMap& config = node.Config;
  llm::CompletionRequest req;
  req.Model = std::move(model);

  Result<std::optional<int64_t>> max_tokens = exec::configInt(config, "max_tokens");
  if (!max_tokens) return FailWrap("max_tokens", std::move(max_tokens.error()));
  req.MaxTokens = max_tokens->value_or(kDefaultMaxTokens);
  if (req.MaxTokens <= 0) {
    return Fail("config.max_tokens must be a positive integer, got " +
                std::to_string(req.MaxTokens));
  }

  Result<std::string> system = resolveText(config, "system", node_dir, "system.prompt");
  if (!system) return FailWrap("system", std::move(system.error()));
  if (!system->empty()) {
    Result<std::string> rendered = exec::Render(*system, inputs);
    if (!rendered) return FailWrap("rendering system", std::move(rendered.error()));
    req.System = *std::move(rendered);
  }

  Result<std::vector<llm::Message>> messages = buildMessages(config, node_dir, inputs);
  if (!messages) return std::unexpected(std::move(messages.error()));
  req.Messages = *std::move(messages);

  if (!node.OutputSchema.empty()) {
    req.System.append(kSchemaInstruction).append(schemaJSON(node.OutputSchema));
  }

  if (auto it = config.find("temperature"); it != config.end()) {
    Result<double> t = detail::rawNumber(it->second);
    if (!t) return FailWrap("config.temperature must be a number", std::move(t.error()));
    req.Temperature = *t;
  }

  Result<std::optional<int64_t>> budget = exec::configInt(config, "thinking_budget");
  if (!budget) return FailWrap("thinking_budget", std::move(budget.error()));
  if (*budget) {
    if (**budget < 0) {
      return Fail("config.thinking_budget must be >= 0, got " + std::to_string(**budget));
    }
    req.ThinkingBudget = **budget;
  }

  if (auto it = config.find("reasoning_effort"); it != config.end()) {
    Result<std::string> effort = detail::rawString(it->second);
    if (!effort) {
      return FailWrap("config.reasoning_effort must be a string", std::move(effort.error()));
    }
    if (*effort != "low" && *effort != "medium" && *effort != "high") {
      return Fail("config.reasoning_effort must be \"low\", \"medium\", or \"high\", got " +
                  Quote(*effort));
    }
    req.ReasoningEffort = *std::move(effort);
  }
  return req;
}

}  // namespace norvale::engine
