// OpenAIProvider: one streaming Chat Completions call per completion. The
// chunks are folded the way the API documents: choices and tool calls keyed
// by their index (argument fragments of parallel calls may interleave), the
// usage from the last chunk, the stream ended by "[DONE]".
#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/quote.h"
#include "json/json.h"
#include "llm/internal/provider_http.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {

namespace {

using detail::ArrayField;
using detail::IntField;
using detail::ObjectField;
using detail::StringField;

// Starts the errors made by BuildRequest and Response. Fold's errors leave it out, since
// StreamCompletion is handed the prefix separately.
constexpr std::string_view kPrefix = "openai: ";

// OpenaiEncodeMessage filters with this before it looks at block types, so a message holding
// nothing but reasoning is encoded from its plain content.
bool IsReasoningBlock(const ContentBlock& b) {
  return b.type == kBlockThinking || b.type == kBlockRedactedThinking;
}

// On failure the array is left open in `w`, so the caller must give up the whole document, as
// BuildRequest does by returning.
Result<void> OpenaiContentParts(json::Writer& w, const std::vector<ContentBlock>& blocks) {
  w.BeginArray();
  for (const ContentBlock& b : blocks) {
    if (b.type == kBlockText) {
      w.BeginObject();
      w.Key("type");
      w.String("text");
      w.Key("text");
      w.String(b.text);
      w.EndObject();
    } else if (b.type == kBlockImage) {
      // The image travels inside the request as a data URL: the four bytes 89 50 4E 47 of an
      // image/png become "data:image/png;base64,iVBORw==".
      std::string url = "data:" + b.media_type + ";base64,";
      AppendBase64(url, b.DataView());
      w.BeginObject();
      w.Key("type");
      w.String("image_url");
      w.Key("image_url");
      w.BeginObject();
      w.Key("url");
      w.String(url);
      w.EndObject();
      w.EndObject();
    } else if (b.type == kBlockDocument) {
      return Fail(std::string(kPrefix) +
                  "document inputs are not supported; use the Anthropic provider or convert to "
                  "an image");
    } else {
      return Fail(std::string(kPrefix) + "unsupported content block type " + Quote(b.type));
    }
  }
  w.EndArray();
  return {};
}

void WriteRoleContent(json::Writer& w, std::string_view role, std::string_view content) {
  w.BeginObject();
  w.Key("role");
  w.String(role);
  w.Key("content");
  w.String(content);
  w.EndObject();
}

// Writes the API messages of one Message. Reasoning blocks kept for other
// providers are not sent.
Result<void> OpenaiEncodeMessage(json::Writer& w, const Message& m) {
  std::vector<ContentBlock> blocks;
  std::copy_if(m.blocks.begin(), m.blocks.end(), std::back_inserter(blocks),
               [](const ContentBlock& b) { return !IsReasoningBlock(b); });
  auto any_of_type = [&](std::string_view type) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const ContentBlock& b) { return b.type == type; });
  };
  // Roles match in any letter case, so "USER" is a user message. "System" is still refused below:
  // the system prompt comes from CompletionRequest::system, not from a message.
  std::string role = detail::Lower(m.role);
  if (role == "user") {
    // One Message with tool results becomes several API messages, one with role "tool" per result.
    // Other blocks beside the results, such as text, are not sent, and neither are a result's
    // is_error and sub_blocks.
    if (any_of_type(kBlockToolResult)) {
      for (const ContentBlock& b : blocks) {
        if (b.type != kBlockToolResult) continue;
        w.BeginObject();
        w.Key("role");
        w.String("tool");
        w.Key("tool_call_id");
        w.String(b.tool_use_id);
        w.Key("content");
        w.String(b.text);
        w.EndObject();
      }
    } else if (!blocks.empty()) {
      w.BeginObject();
      w.Key("role");
      w.String("user");
      w.Key("content");
      if (Result<void> r = OpenaiContentParts(w, blocks); !r) return r;
      w.EndObject();
    } else {
      // With no blocks left, the content is written as a plain string and not as an array of
      // parts.
      WriteRoleContent(w, "user", m.content);
    }
    return {};
  }
  if (role == "assistant") {
    // Blocks that are neither text nor tool_use are skipped in this branch, whereas the text
    // branch below refuses them.
    if (any_of_type(kBlockToolUse)) {
      std::string text;
      for (const ContentBlock& b : blocks) {
        // This assigns and does not append: of the blocks "First." and "Checking both.", the
        // request carries "Checking both.".
        if (b.type == kBlockText) text = b.text;
      }
      w.BeginObject();
      w.Key("role");
      w.String("assistant");
      // The key is left out when there is no text beside the calls.
      if (!text.empty()) {
        w.Key("content");
        w.String(text);
      }
      w.Key("tool_calls");
      w.BeginArray();
      for (const ContentBlock& b : blocks) {
        if (b.type != kBlockToolUse) continue;
        w.BeginObject();
        w.Key("id");
        w.String(b.tool_use_id);
        w.Key("type");
        w.String("function");
        w.Key("function");
        w.BeginObject();
        w.Key("name");
        w.String(b.tool_name);
        w.Key("arguments");
        // The API takes the arguments as a string holding JSON, not as a nested object, so the
        // input is written as text and its quotes are escaped.
        w.String(b.tool_input);
        w.EndObject();
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    } else if (!blocks.empty()) {
      std::string text;
      for (const ContentBlock& b : blocks) {
        if (b.type != kBlockText) {
          return Fail(std::string(kPrefix) + "assistant content block type " + Quote(b.type) +
                      " is not supported (only text)");
        }
        // Joined without a separator: "a" and "b" are sent as "ab".
        text += b.text;
      }
      WriteRoleContent(w, "assistant", text);
    } else {
      WriteRoleContent(w, "assistant", m.content);
    }
    return {};
  }
  // The message quotes the role as the caller spelled it, not the lowercase form that was
  // compared.
  return Fail(std::string(kPrefix) + "unknown role " + Quote(m.role));
}

// The match is exact and case-sensitive. Another value, such as "extreme", is not an error:
// BuildRequest just leaves reasoning_effort out.
bool IsEffortLevel(const std::optional<std::string>& effort) {
  return effort && (*effort == "low" || *effort == "medium" || *effort == "high");
}

// Writes the body front to back, so the order of the statements is the order of the keys. An early
// return drops the half-written document along with `w`; faults of the writer itself are looked at
// once, at the end.
Result<std::string> BuildRequest(const CompletionRequest& req) {
  if (!req.builtin_tools.empty()) {
    return Fail(std::string(kPrefix) +
                "provider-managed built-in tools are not supported in the Chat Completions API");
  }
  // Decides three members below: the name of the token limit, whether temperature may be sent, and
  // whether reasoning_effort may.
  bool reasoning = IsOpenAiReasoningModel(req.model);
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(req.model);
  w.Key(reasoning ? "max_completion_tokens" : "max_tokens");
  w.Int(req.max_tokens);
  w.Key("messages");
  w.BeginArray();
  // Written ahead of the conversation, so the system prompt is the first message the model sees.
  if (!req.system.empty()) WriteRoleContent(w, "system", req.system);
  for (const Message& m : req.messages) {
    if (Result<void> r = OpenaiEncodeMessage(w, m); !r) return Fail(std::move(r.error()));
  }
  w.EndArray();
  if (req.output_schema) {
    // Strict mode refuses object schemas that allow extra properties.
    w.Key("response_format");
    w.BeginObject();
    w.Key("type");
    w.String("json_schema");
    w.Key("json_schema");
    w.BeginObject();
    w.Key("name");
    w.String("response");
    w.Key("strict");
    w.Bool(true);
    w.Key("schema");
    // The answer schema alone gets this treatment; tool schemas go out through WriteFunction as
    // the caller gave them.
    w.Write(Value::FromObject(EnforceAdditionalProperties(*req.output_schema)));
    w.EndObject();
    w.EndObject();
  }
  // Reasoning models refuse any temperature but their default.
  if (req.temperature && !reasoning) {
    // Presence decides, not the value: a temperature set to 0 is sent as 0.
    w.Key("temperature");
    w.Number(*req.temperature);
  }
  if (reasoning && IsEffortLevel(req.reasoning_effort)) {
    w.Key("reasoning_effort");
    w.String(*req.reasoning_effort);
  }
  if (!req.tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const ToolDefinition& t : req.tools) {
      w.BeginObject();
      w.Key("type");
      w.String("function");
      w.Key("function");
      detail::WriteFunction(w, t, "parameters");
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("stream");
  w.Bool(true);
  w.Key("stream_options");
  w.BeginObject();
  // The API leaves usage out of a stream unless asked. Without this the token counts in
  // CompletionAccumulator would stay 0.
  w.Key("include_usage");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  if (!w.Ok()) return Fail(std::string(kPrefix) + "encoding request: " + w.Error());
  return w.Take();
}

// One tool call while its fragments arrive. `arguments` is a growing piece of JSON text and may
// not parse before the stream has ended.
struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct StreamChoice {
  std::string content;
  // Empty until a chunk names a reason.
  std::string finish_reason;
  std::map<int64_t, StreamToolCall> tool_calls;  // by index
};

// "<type>[/<code>]: <message>" of an API error object.
std::string DescribeError(const Object& err) {
  std::string text = StringField(err, "type");
  if (std::string code = StringField(err, "code"); !code.empty()) text += "/" + code;
  return text + ": " + StringField(err, "message");
}

// Folds the chunks of one stream into one completion.
class CompletionAccumulator {
 public:
  // Folds one event; a streamed error object is kept in stream_error().
  Result<void> Fold(const SseEvent& ev);

  // Turns true at "[DONE]" alone; a finish_reason or a usage chunk does not complete the stream.
  bool Complete() const { return done_; }
  const std::optional<Error>& StreamError() const { return stream_error_; }
  Result<CompletionResponse> Response() const;

 private:
  // Folds a chunk of one choice's text read in place; false leaves the
  // chunk to the general path.
  bool FoldTextInPlace(const SseEvent& ev);

  bool done_ = false;
  std::map<int64_t, StreamChoice> choices_;  // by index
  // The counts are replaced by a later usage object, not added up, and stay 0 if the stream
  // carries none.
  int64_t prompt_tokens_ = 0;
  int64_t completion_tokens_ = 0;
  int64_t cached_tokens_ = 0;
  int64_t reasoning_tokens_ = 0;
  // Fold returns success for an error the API streamed and keeps it here, so its caller has to
  // look at StreamError() as well as at Fold's result.
  std::optional<Error> stream_error_;
};

Result<void> CompletionAccumulator::Fold(const SseEvent& ev) {
  // "[DONE]" is not valid JSON, so it must be caught before the chunk is parsed.
  if (ev.data == "[DONE]") {
    done_ = true;
    return {};
  }
  if (FoldTextInPlace(ev)) return {};
  Result<Value> parsed = json::Parse(ev.data);
  if (!parsed) return FailWrap("decoding stream chunk", std::move(parsed.error()));
  const Object* chunk = parsed->IfObject();
  if (chunk == nullptr) {
    return Fail("decoding stream chunk: cannot decode " + std::string(KindName(*parsed)) +
                " as object");
  }
  if (const Object* err = ObjectField(*chunk, "error")) {
    // A streamed error has no status of its own; give it the one the API
    // would have answered with, so that a server error is retried.
    std::string kind = StringField(*err, "type") + " " + StringField(*err, "code");
    // 400 is the fallback and is not transient. Type and code are searched together because the
    // telling word may be in either: type "tokens" with code "rate_limit_exceeded" gives 429,
    // which is retried. The rate limit is tested last and wins over server_error.
    int status = 400;
    if (kind.find("server_error") != std::string::npos) status = 500;
    if (kind.find("rate_limit_exceeded") != std::string::npos) status = 429;
    stream_error_ = detail::TaggedError(
        "stream error (as HTTP " + std::to_string(status) + "): " + DescribeError(*err),
        detail::IsTransientStatus(status));
    return {};
  }
  if (const Array* choices = ArrayField(*chunk, "choices")) {
    for (const Value& c : *choices) {
      const Object* choice = c.IfObject();
      if (choice == nullptr) continue;
      Result<std::optional<int64_t>> index = IntField(*choice, "index");
      if (!index) return FailWrap("decoding stream chunk: choice", std::move(index.error()));
      // A choice without a numeric index counts as choice 0. The entry is created even if the
      // delta adds nothing, so an empty answer still has a choice and Response() does not fail for
      // lack of one.
      StreamChoice& acc = choices_[index->value_or(0)];
      if (const Object* delta = ObjectField(*choice, "delta")) {
        acc.content += StringField(*delta, "content");
        if (const Array* calls = ArrayField(*delta, "tool_calls")) {
          for (const Value& f : *calls) {
            const Object* fragment = f.IfObject();
            if (fragment == nullptr) continue;
            Result<std::optional<int64_t>> at = IntField(*fragment, "index");
            if (!at) return FailWrap("decoding stream chunk: tool call", std::move(at.error()));
            // Keyed by the call's own index, so fragments of parallel calls may interleave:
            // `{"a":` and `1}` for index 0 join to `{"a":1}` even with a piece of index 1 between
            // them.
            StreamToolCall& call = acc.tool_calls[at->value_or(0)];
            // Later fragments usually carry no id, and an empty one must not erase the id already
            // stored.
            if (std::string id = StringField(*fragment, "id"); !id.empty()) call.id = id;
            if (const Object* fn = ObjectField(*fragment, "function")) {
              call.name += StringField(*fn, "name");
              call.arguments += StringField(*fn, "arguments");
            }
          }
        }
      }
      // A null reason reads as "", so it leaves an earlier reason in place.
      if (std::string reason = StringField(*choice, "finish_reason"); !reason.empty()) {
        acc.finish_reason = std::move(reason);
      }
    }
  }
  // A null usage is passed over. The first two counts are both read before either is stored, so a
  // bad number does not leave one new and one old.
  if (const Object* usage = ObjectField(*chunk, "usage")) {
    Result<std::optional<int64_t>> prompt = IntField(*usage, "prompt_tokens");
    if (!prompt) return FailWrap("decoding stream chunk: usage", std::move(prompt.error()));
    Result<std::optional<int64_t>> completion = IntField(*usage, "completion_tokens");
    if (!completion) return FailWrap("decoding stream chunk: usage", std::move(completion.error()));
    prompt_tokens_ = prompt->value_or(0);
    completion_tokens_ = completion->value_or(0);
    // Without the details object the cached count keeps its earlier value.
    if (const Object* details = ObjectField(*usage, "prompt_tokens_details")) {
      Result<std::optional<int64_t>> cached = IntField(*details, "cached_tokens");
      if (!cached) return FailWrap("decoding stream chunk: usage", std::move(cached.error()));
      cached_tokens_ = cached->value_or(0);
    }
    if (const Object* details = ObjectField(*usage, "completion_tokens_details")) {
      Result<std::optional<int64_t>> reasoning = IntField(*details, "reasoning_tokens");
      if (!reasoning) return FailWrap("decoding stream chunk: usage", std::move(reasoning.error()));
      reasoning_tokens_ = reasoning->value_or(0);
    }
  }
  return {};
}

// Nearly every chunk of a stream carries a piece of one choice's text and
// nothing else to fold, so those are read without building the chunk's
// Value. A chunk with an error, usage, tool calls or more than one choice,
// or one Pick leaves to Parse, goes the general way.
bool CompletionAccumulator::FoldTextInPlace(const SseEvent& ev) {
  // The order is tied to the structured binding below, which names the results by position; a path
  // added here needs a name at the same place there. "" is the chunk itself.
  static constexpr std::string_view kPaths[] = {"",
                                                "error",
                                                "usage",
                                                "choices",
                                                "choices.0",
                                                "choices.0.index",
                                                "choices.0.delta",
                                                "choices.0.delta.content",
                                                "choices.0.delta.tool_calls",
                                                "choices.0.finish_reason"};
  json::Picked p[std::size(kPaths)];
  // No return of false may come after a change to choices_: Fold then reads the same event again
  // on the general path, and the text would be added twice.
  if (!json::Pick(ev.data, kPaths, p)) return false;
  const auto& [root, error, usage, choices, choice, index, delta, content, tool_calls, reason] = p;
  using Kind = json::Node::Kind;
  // Tests for kinds, not for presence, to match the general path: an "error" that is a plain
  // string or a null usage is ignored there too, so such chunks can stay here.
  if (root.kind != Kind::kObject || error.kind == Kind::kObject || usage.kind == Kind::kObject ||
      choices.kind != Kind::kArray || choices.size != 1 || choice.kind != Kind::kObject ||
      tool_calls.kind == Kind::kArray) {
    return false;
  }
  int64_t at = 0;
  if (index.kind == Kind::kNumber) {
    std::optional<int64_t> whole = detail::WholeNumber(index.number);
    // An index such as 0.5 is left to the general path, which makes the error message. An index
    // that is no number counts as 0 on both paths.
    if (!whole) return false;
    at = *whole;
  }
  StreamChoice& acc = choices_[at];
  if (delta.kind == Kind::kObject) acc.content += detail::PickedString(content);
  if (std::string_view r = detail::PickedString(reason); !r.empty()) acc.finish_reason = r;
  return true;
}

// Meant for the end of the stream, once the finish reason and usage are in. A stream of usage
// alone fails here, for want of a choice.
Result<CompletionResponse> CompletionAccumulator::Response() const {
  if (choices_.empty()) return Fail(std::string(kPrefix) + "no choices in response");
  // The map is ordered, so this is the choice with the lowest index, which need not be 0. Other
  // choices are not returned.
  const StreamChoice& first = choices_.begin()->second;
  CompletionResponse resp;
  resp.content = first.content;
  // Tool calls are handed over only under this reason. If calls were collected but the stream
  // finished with "stop", they are ignored and the answer is its text. The map puts them in index
  // order, whatever order they arrived in.
  if (first.finish_reason == "tool_calls") {
    for (const auto& [index, call] : first.tool_calls) {
      resp.tool_calls.push_back(ToolCall{call.id, call.name, call.arguments, ""});
    }
    resp.stop_reason = "tool_use";
  } else if (first.finish_reason == "length") {
    // Cut at the token limit. A call whose arguments were being written is
    // lost with the rest, so that is no answer at all.
    if (!first.tool_calls.empty()) {
      return Fail(std::string(kPrefix) +
                  "answer cut at the token limit in the middle of a tool call (finish_reason: "
                  "length)");
    }
    resp.stop_reason = "max_tokens";
  } else {
    // Covers every other reason, "content_filter" and a missing one included, so an empty text can
    // be a successful answer.
    resp.stop_reason = "end_turn";
  }
  resp.input_tokens = prompt_tokens_;
  resp.output_tokens = completion_tokens_;
  resp.cache_read_tokens = cached_tokens_;
  resp.reasoning_tokens = reasoning_tokens_;
  // The API counts cached tokens inside prompt_tokens: 100 prompt tokens with 80 cached are 100
  // input tokens, not 180.
  resp.input_tokens_include_cache = true;
  return resp;
}

// `POST "<url>": 429 Too Many Requests: tokens/rate_limit_exceeded: ...`.
Error StatusError(std::string_view url, const net::Response& resp) {
  std::string text = detail::StatusText(url, resp.status);
  // A body that does not parse is no failure here: without an error object, the text gets an
  // excerpt of the raw body, or nothing if the body is empty.
  Result<Value> body = json::Parse(resp.body);
  const Object* obj = body ? body->IfObject() : nullptr;
  if (const Object* err = obj ? ObjectField(*obj, "error") : nullptr) {
    text += ": " + DescribeError(*err);
  } else if (!resp.body.empty()) {
    text += ": ";
    text.append(detail::BodyExcerpt(resp.body));
  }
  return detail::TaggedError(std::move(text), detail::IsTransientStatus(resp.status));
}

// Holds the client and the finished URL. What belongs to one call, the request and the
// accumulator, is local to CompleteAdvised.
class OpenAIProvider : public AdvisingProvider {
 public:
  explicit OpenAIProvider(ProviderClient client)
      : client_(std::move(client)), url_(detail::JoinURL(client_.base_url, "/chat/completions")) {}

  Result<CompletionResponse> CompleteAdvised(const RunContext& ctx, const CompletionRequest& req,
                                             RetryAdvice& advice) const override {
    // A request the API cannot express fails here, before anything is sent.
    Result<std::string> body = BuildRequest(req);
    if (!body) return Fail(std::move(body.error()));
    net::Request http_req{
        .url = url_,
        .body = std::move(*body),
        .headers = {"Authorization: Bearer " + client_.api_key, "Content-Type: application/json",
                    "Accept: text/event-stream"},
    };
    detail::ApplyLimits(http_req, client_.limits);
    CompletionAccumulator acc;
    // StreamCompletion drives the accumulator and is given what differs for this API: the error
    // prefix, the name of the closing event, and the function that turns a response into an error.
    return detail::StreamCompletion(
        *client_.http, ctx, http_req,
        {.prefix = kPrefix,
         .fold_failure = "API call failed",
         .final_event = "[DONE]",
         .bare_json = false},
        client_.limits.max_event_bytes, acc,
        [&](const net::Response& r) { return StatusError(url_, r); }, advice);
  }

 private:
  // Must stay declared before url_. Members are initialized in declaration order, and url_ is
  // built from client_.base_url because the constructor's parameter has been moved from by then.
  ProviderClient client_;
  std::string url_;
};

}  // namespace

// Goes by the name alone and is case-sensitive: "o1" and "o3-mini" match, "o0", "O3" and "gpt-4o"
// do not.
bool IsOpenAiReasoningModel(std::string_view model) {
  if (model.size() >= 2 && model[0] == 'o' && model[1] >= '1' && model[1] <= '9') return true;
  // The gpt-5 family reasons too and refuses max_tokens.
  return model.starts_with("gpt-5");
}

std::unique_ptr<LLMProvider> NewOpenAIProvider(ProviderClient client) {
  return std::make_unique<OpenAIProvider>(std::move(client));
}

}  // namespace norvale::llm
