// GeminiProvider: one streamGenerateContent call (read as server-sent
// events) per completion. The parts of the first candidate of every chunk
// are gathered in arrival order; usage, finish reason and grounding come
// from the last chunk that carried them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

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

// A completion request becomes one JSON body, is posted to the streaming endpoint, and the events
// that come back are folded into a single response. BuildRequest writes the body and fails before
// any network use when a role, block or schema cannot be expressed. ChunkAccumulator takes the
// chunks in order: a quick path reads plain text chunks in place, the general path parses the
// rest, and both update the same state. Response then turns that state into the answer or an
// error. Output schemas take a separate path, first normalized to upper-case type names and then
// reduced to the keys in kSchemaKeys.
constexpr std::string_view kPrefix = "gemini: ";

// A single-precision number in its shortest form ("0.2", not the double
// nearest to the float 0.2).
std::string FloatText(double d) {
  // Beyond the float range the conversion is undefined: keep to its ends.
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // A value such as 1e300 becomes the largest float, about 3.4e38. NaN has no place in an
  // ordering, so it goes round the clamp.
  float f = static_cast<float>(std::isnan(d) ? d : std::clamp(d, -kFloatMax, kFloatMax));
  // The longest text is a positional number just below 1e21 or just above 1e-6, well under 64
  // characters, so the conversion has room and its error code is not read.
  char buf[64];
  float mag = f < 0 ? -f : f;
  // Magnitudes from 1e-6 up to but not including 1e21 are written without an exponent: 0.2 gives
  // "0.2", while 1e21 gives "1e+21".
  bool positional = mag == 0 || (mag >= 1e-6F && mag < 1e21F);
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, f,
                    positional ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, r.ptr);
  // "1e-07" -> "1e-7", as every number the program writes.
  if (size_t e = text.find('e'); e != std::string::npos) {
    // Skips the 'e' and the sign, which to_chars always writes. The loop stops before the last
    // digit, so an exponent never loses all of its digits.
    size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  }
  return text;
}

// Writes a key and its object, so the caller must already have an object open. Message parts and
// images inside tool results both use it.
void WriteInlineData(json::Writer& w, std::string_view media_type, std::string_view data) {
  w.Key("inlineData");
  w.BeginObject();
  w.Key("mimeType");
  w.String(media_type);
  w.Key("data");
  w.Bytes(data);
  w.EndObject();
}

// A token count for a 32-bit field; the counts are limits ("at most"), so a
// larger one becomes the largest the field holds.
int32_t ToInt32(int64_t n) {
  // 3000000000 becomes 2147483647. A plain cast would turn it into a negative number. Small
  // negative values, such as a thinking budget of -1, pass unchanged.
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The object `text` holds when it is a JSON object, else nothing.
std::optional<Value> ParseObject(std::string_view text) {
  // Text that does not parse and JSON of another kind look the same to the caller, which then
  // leaves the field out or wraps the text.
  Result<Value> v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// One part per block. Reasoning blocks kept for other providers are not
// sent; a tool call goes back with the thought signature it came with.
Result<void> WriteParts(json::Writer& w, const Message& m) {
  w.BeginArray();
  // Without blocks the message is its plain content, sent as one text part. With blocks, `content`
  // is not read at all.
  if (m.blocks.empty()) {
    w.BeginObject();
    w.Key("text");
    w.String(m.content);
    w.EndObject();
  }
  for (const ContentBlock& b : m.blocks) {
    // Skipped blocks leave no trace, so a message made only of reasoning yields an empty parts
    // array.
    if (b.type == kBlockThinking || b.type == kBlockRedactedThinking) continue;
    if (b.type == kBlockText) {
      w.BeginObject();
      w.Key("text");
      w.String(b.text);
      w.EndObject();
    } else if (b.type == kBlockImage || b.type == kBlockDocument) {
      w.BeginObject();
      WriteInlineData(w, b.media_type, b.DataView());
      w.EndObject();
    } else if (b.type == kBlockToolUse) {
      w.BeginObject();
      w.Key("functionCall");
      w.BeginObject();
      w.Key("name");
      w.String(b.tool_name);
      // The arguments must be an object on the wire. Any other input, for example "null", is sent
      // as a call without `args`.
      if (std::optional<Value> args = ParseObject(b.tool_input)) {
        w.Key("args");
        w.Write(*args);
      }
      w.EndObject();
      // For a tool call the block's data holds the signature text. It belongs beside
      // `functionCall` in the part, which is why that object is closed first.
      if (!b.DataView().empty()) {
        w.Key("thoughtSignature");
        w.String(b.DataView());
      }
      w.EndObject();
    } else if (b.type == kBlockToolResult) {
      w.BeginObject();
      w.Key("functionResponse");
      w.BeginObject();
      w.Key("name");
      w.String(b.tool_name);
      w.Key("response");
      // The response must be an object. A result of {"a":1} goes out as it is, while plain text
      // such as done is wrapped as {"output":"done"}.
      if (std::optional<Value> obj = ParseObject(b.text)) {
        w.Write(*obj);
      } else {
        w.BeginObject();
        w.Key(b.is_error ? "error" : "output");
        w.String(b.text);
        w.EndObject();
      }
      // Looked up before writing so that a result without images gets no `parts` key instead of an
      // empty array.
      bool has_images = std::any_of(b.sub_blocks.begin(), b.sub_blocks.end(),
                                    [](const ContentBlock& s) { return s.type == kBlockImage; });
      if (has_images) {
        w.Key("parts");
        w.BeginArray();
        for (const ContentBlock& sub : b.sub_blocks) {
          // Only images are sent from the nested blocks; the others are passed over without an
          // error.
          if (sub.type != kBlockImage) continue;
          w.BeginObject();
          WriteInlineData(w, sub.media_type, sub.DataView());
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
      w.EndObject();
    } else {
      // The arrays and objects opened so far stay unclosed here. That is harmless because the
      // error goes up to BuildRequest, which drops the writer.
      return Fail(std::string(kPrefix) + "unsupported content block type " + Quote(b.type));
    }
  }
  w.EndArray();
  return {};
}

// Writes the `contents` array.
Result<void> BuildGeminiContents(json::Writer& w, const std::vector<Message>& messages) {
  w.BeginArray();
  for (const Message& m : messages) {
    // Roles are compared in lower case, so "User" is accepted, and the error quotes the role as
    // given. A "system" role is refused here, since the system prompt travels in its own field.
    std::string role = detail::Lower(m.role);
    if (role != "user" && role != "assistant") {
      return Fail(std::string(kPrefix) + "unknown role " + Quote(m.role));
    }
    w.BeginObject();
    w.Key("role");
    // The assistant's turns are called "model" in this API.
    w.String(role == "user" ? "user" : "model");
    w.Key("parts");
    if (Result<void> r = WriteParts(w, m); !r) return r;
    w.EndObject();
  }
  w.EndArray();
  return {};
}

// An effort outside the three known words yields nothing, so no level is written for it and the
// request still goes out.
std::optional<std::string_view> ThinkingLevel(const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  if (*effort == "low") return "LOW";
  if (*effort == "medium") return "MEDIUM";
  if (*effort == "high") return "HIGH";
  return std::nullopt;
}

// Field by field, unset options are left out instead of being sent as zero or null, which leaves
// the service's own defaults in force.
Result<std::string> BuildRequest(const CompletionRequest& req) {
  std::optional<Object> response_schema;
  // Mapped before anything is written, because a schema that cannot be mapped ends the request and
  // its presence helps decide whether `generationConfig` is needed.
  if (req.output_schema) {
    Result<Object> mapped = MapToGeminiSchema(*req.output_schema);
    if (!mapped) return FailWrap(std::string(kPrefix) + "converting output_schema", mapped.error());
    response_schema = std::move(*mapped);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("contents");
  if (Result<void> r = BuildGeminiContents(w, req.messages); !r) return Fail(std::move(r.error()));
  if (!req.system.empty()) {
    w.Key("systemInstruction");
    w.BeginObject();
    w.Key("parts");
    w.BeginArray();
    w.BeginObject();
    w.Key("text");
    w.String(req.system);
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  bool has_thinking = req.thinking_budget || req.reasoning_effort;
  // This condition must name every option written inside the block. One missing here would be
  // dropped whenever it is the only one set.
  if (req.max_tokens > 0 || has_thinking || req.temperature || response_schema) {
    w.Key("generationConfig");
    w.BeginObject();
    if (req.max_tokens > 0) {
      w.Key("maxOutputTokens");
      w.Int(ToInt32(req.max_tokens));
    }
    if (has_thinking) {
      w.Key("thinkingConfig");
      w.BeginObject();
      if (req.thinking_budget) {
        w.Key("thinkingBudget");
        w.Int(ToInt32(*req.thinking_budget));
      }
      if (std::optional<std::string_view> level = ThinkingLevel(req.reasoning_effort)) {
        w.Key("thinkingLevel");
        w.String(*level);
      }
      w.EndObject();
    }
    if (req.temperature) {
      w.Key("temperature");
      // Raw puts the digits in as a JSON number; String would put quotes around them.
      w.Raw(FloatText(*req.temperature));
    }
    if (response_schema) {
      w.Key("responseMimeType");
      w.String("application/json");
      w.Key("responseSchema");
      w.Write(Value::FromObject(std::move(*response_schema)));
    }
    w.EndObject();
  }
  // Declared functions and built-in tools share one object in the `tools` array, hence the single
  // BeginObject for both.
  if (!req.tools.empty() || !req.builtin_tools.empty()) {
    auto wants = [&](std::string_view name) {
      return std::any_of(req.builtin_tools.begin(), req.builtin_tools.end(),
                         [&](const BuiltinTool& t) { return t.name == name; });
    };
    w.Key("tools");
    w.BeginArray();
    w.BeginObject();
    if (!req.tools.empty()) {
      w.Key("functionDeclarations");
      w.BeginArray();
      for (const ToolDefinition& t : req.tools) detail::WriteFunction(w, t, "parametersJsonSchema");
      w.EndArray();
    }
    // Each built-in tool is switched on by an empty object under its key. Going through this fixed
    // list, not the request's, writes a key once even if the request names the tool twice, and
    // passes over names meant for other providers.
    for (auto [name, key] : {std::pair{"gemini:google_search", "googleSearch"},
                             std::pair{"gemini:code_execution", "codeExecution"},
                             std::pair{"gemini:url_context", "urlContext"}}) {
      if (!wants(name)) continue;
      w.Key(key);
      w.BeginObject();
      w.EndObject();
    }
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  // The single writes above are not checked, so an encoding failure surfaces only here and must be
  // looked at before the text is taken.
  if (!w.Ok()) return Fail(std::string(kPrefix) + "encoding request: " + w.Error());
  return w.Take();
}

// "Error 503, Message: ..., Status: UNAVAILABLE, Details: []". A code that
// is no integer shows as `fallback_code`.
std::string DescribeError(const Object& err, int64_t fallback_code) {
  // This default stays when the details are missing, are not an array or cannot be encoded, so the
  // description keeps the same shape.
  std::string details = "[]";
  if (const Value* d = err.Find("details"); d != nullptr && d->IsArray()) {
    if (Result<std::string> text = json::Encode(*d)) details = std::move(*text);
  }
  Result<std::optional<int64_t>> code = IntField(err, "code");
  // A missing code and one that is no integer both end in the fallback: the HTTP status for an
  // error reply, 0 for an error inside a stream.
  return "Error " + std::to_string(code ? code->value_or(fallback_code) : fallback_code) +
         ", Message: " + StringField(err, "message") + ", Status: " + StringField(err, "status") +
         ", Details: " + details;
}

// The status words of failures worth another attempt.
bool IsTransientStatusWord(std::string_view word) {
  // These words matter only for errors inside a stream, where the HTTP status was already 200 and
  // says nothing about the failure.
  return word == "RESOURCE_EXHAUSTED" || word == "UNAVAILABLE" || word == "INTERNAL" ||
         word == "DEADLINE_EXCEEDED";
}

// An error object streamed inside a 200 reply: transient by its status word
// or its code.
Error StreamedError(const Object& err) {
  Result<std::optional<int64_t>> code = IntField(err, "code");
  // Either sign is enough: the word "UNAVAILABLE" without a code, or code 503 without a word. The
  // inner `*code` check keeps an absent code from being read.
  bool transient = IsTransientStatusWord(StringField(err, "status")) ||
                   (code && *code && detail::IsTransientStatus(static_cast<long>(**code)));
  return detail::TaggedError(DescribeError(err, 0), transient);
}

// The token counts of a usageMetadata object that an answer reports.
constexpr std::string_view kCountKeys[] = {"promptTokenCount", "candidatesTokenCount",
                                           "thoughtsTokenCount", "cachedContentTokenCount"};

// Folds the chunks of one stream.
class ChunkAccumulator {
 public:
  // Folds one chunk; a streamed error object is kept in stream_error().
  Result<void> Fold(const SseEvent& ev);

  // The stream said its last word: a finish reason, or a blocked prompt.
  bool Complete() const { return finished_; }
  // Set when the service reported a failure in the stream. Fold itself returns success for such a
  // chunk, so this has to be asked separately.
  const std::optional<Error>& StreamError() const { return stream_error_; }
  Result<CompletionResponse> Response() const;

 private:
  // Folds a chunk of one candidate's text read in place; false leaves the
  // chunk to the general path.
  bool FoldTextInPlace(const SseEvent& ev);

  // Tells a stream that ended properly from one that was cut off, whatever text has arrived by
  // then.
  bool finished_ = false;
  // Lets Response tell an answer without candidates from a candidate without content, which have
  // different errors.
  bool has_candidate_ = false;
  // Takes the newest non-empty value; a later chunk without a reason does not clear it.
  std::string finish_reason_;
  std::string finish_message_;
  bool has_grounding_ = false;
  // Parts of all chunks in arrival order. The position in this list also goes into the ids made up
  // for tool calls.
  Array parts_;
  // Replaced, never added to, because each chunk reports the usage so far: 5 tokens followed by 9
  // means 9, not 14.
  Object usage_;
  std::optional<Error> stream_error_;
};

Result<void> ChunkAccumulator::Fold(const SseEvent& ev) {
  // The quick path returns false only before it has changed any state. Otherwise the general path
  // below would fold the same chunk a second time and double its text.
  if (FoldTextInPlace(ev)) return {};
  Result<Value> parsed = json::Parse(ev.data);
  if (!parsed) return FailWrap("decoding stream chunk", std::move(parsed.error()));
  // An error can come wrapped in a one-element array.
  if (const Array* list = parsed->IfArray(); list != nullptr && list->size() == 1) {
    parsed = (*list)[0];
  }
  const Object* chunk = parsed->IfObject();
  if (chunk == nullptr) {
    return Fail("decoding stream chunk: cannot decode " + std::string(KindName(*parsed)) +
                " as object");
  }
  // An error ends the work on this chunk; its other fields are not read.
  if (const Object* err = ObjectField(*chunk, "error")) {
    stream_error_ = StreamedError(*err);
    return {};
  }
  if (const Object* usage = ObjectField(*chunk, "usageMetadata")) usage_ = *usage;
  if (const Object* feedback = ObjectField(*chunk, "promptFeedback");
      feedback != nullptr && !StringField(*feedback, "blockReason").empty()) {
    // A blocked prompt is a proper end without an answer. Response then fails for lack of
    // candidates, and the stream does not count as cut short.
    finished_ = true;
  }
  const Array* candidates = ArrayField(*chunk, "candidates");
  // A chunk with only usage or feedback is normal and has been dealt with by now.
  if (candidates == nullptr || candidates->empty()) return {};
  // Only the first candidate is read, so texts of alternative answers are never mixed.
  const Object* candidate = (*candidates)[0].IfObject();
  if (candidate == nullptr) return Fail("decoding stream chunk: candidate is not an object");
  has_candidate_ = true;
  if (std::string reason = StringField(*candidate, "finishReason"); !reason.empty()) {
    finish_reason_ = std::move(reason);
    finished_ = true;
  }
  if (std::string message = StringField(*candidate, "finishMessage"); !message.empty()) {
    finish_message_ = std::move(message);
  }
  // A null field means no grounding. Once seen, the mark stays for the rest of the stream.
  if (const Value* g = candidate->Find("groundingMetadata"); g != nullptr && !g->IsNull()) {
    has_grounding_ = true;
  }
  if (const Object* content = ObjectField(*candidate, "content")) {
    if (const Array* parts = ArrayField(*content, "parts")) {
      // Parts are stored whole, whatever their kind. Sorting text, thoughts and tool calls is left
      // to Response.
      parts_.insert(parts_.end(), parts->begin(), parts->end());
    }
  }
  return {};
}

// Nearly every chunk of a stream carries one text part of one candidate
// and the usage so far, so those are read without building the chunk's
// Value: the part is kept as the {"text": ...} object it is, and of the
// usage only the counts an answer reports. A chunk with an error, prompt
// feedback, another part or more than one candidate, or one Pick leaves
// to Parse, goes the general way.
bool ChunkAccumulator::FoldTextInPlace(const SseEvent& ev) {
  // The order must match the names bound from `p` below. The compiler checks only that the numbers
  // agree, so two swapped entries would build and read the wrong fields. The empty path is the
  // chunk itself and 0 is the first array element.
  static constexpr std::string_view kPaths[] = {"",
                                                "error",
                                                "promptFeedback",
                                                "candidates",
                                                "candidates.0",
                                                "candidates.0.finishReason",
                                                "candidates.0.finishMessage",
                                                "candidates.0.groundingMetadata",
                                                "candidates.0.content",
                                                "candidates.0.content.parts",
                                                "candidates.0.content.parts.0",
                                                "candidates.0.content.parts.0.text",
                                                "usageMetadata",
                                                "usageMetadata.promptTokenCount",
                                                "usageMetadata.candidatesTokenCount",
                                                "usageMetadata.thoughtsTokenCount",
                                                "usageMetadata.cachedContentTokenCount"};
  json::Picked p[std::size(kPaths)];
  // Up to the last `return false` below, nothing in the accumulator may change, since the general
  // path starts over on the same event.
  if (!json::Pick(ev.data, kPaths, p)) return false;
  const auto& [root, error, feedback, candidates, candidate, reason, message, grounding, content,
               parts, part, text, usage, prompt_count, candidates_count, thoughts_count,
               cached_count] = p;
  // In the order of kCountKeys.
  const json::Picked* counts[] = {&prompt_count, &candidates_count, &thoughts_count, &cached_count};
  // Catches a count key added in one list but not in the other, which would otherwise run past the
  // end or skip a count.
  static_assert(std::size(counts) == std::size(kCountKeys));
  using Kind = json::Node::Kind;
  // Exactly one candidate is required, so chunks that carry only usage go the general way too.
  if (root.kind != Kind::kObject || error.kind == Kind::kObject || feedback.kind == Kind::kObject ||
      candidates.kind != Kind::kArray || candidates.size != 1 || candidate.kind != Kind::kObject) {
    return false;
  }
  // A chunk without content still qualifies, as the last one often brings just a finish reason and
  // the final usage.
  const bool has_parts = content.kind == Kind::kObject && parts.kind == Kind::kArray;
  // The part may have `text` as its only member. {"text":"hi","thought":true} has two and must
  // keep its flag, or Response would add the model's reasoning to the answer.
  if (has_parts &&
      (parts.size > 1 || (parts.size == 1 && (part.kind != Kind::kObject || part.size != 1 ||
                                              text.kind != Kind::kString)))) {
    return false;
  }
  if (usage.kind == Kind::kObject) {
    // Starting from an empty object drops counts of earlier chunks that this one does not repeat,
    // as the general path does by replacing the whole object.
    usage_ = Object();
    for (size_t k = 0; k < std::size(kCountKeys); ++k) {
      if (counts[k]->kind == Kind::kNumber) {
        // The number is stored as read, and its check as an integer waits until Response, the same
        // place for both paths.
        usage_.Set(std::string(kCountKeys[k]), Value::Number(counts[k]->number));
      }
    }
  }
  has_candidate_ = true;
  if (std::string_view r = detail::PickedString(reason); !r.empty()) {
    finish_reason_ = r;
    finished_ = true;
  }
  if (std::string_view m = detail::PickedString(message); !m.empty()) finish_message_ = m;
  // An absent field and an explicit null both count as no grounding.
  if (grounding.found && grounding.kind != Kind::kNull) has_grounding_ = true;
  if (has_parts && parts.size == 1) {
    Object kept;
    // The text is copied out of the event, because the part is needed until the stream has ended.
    kept.Set("text", Value::String(std::string(text.string)));
    parts_.push_back(Value::FromObject(std::move(kept)));
  }
  return true;
}

Result<CompletionResponse> ChunkAccumulator::Response() const {
  // The failures are tested from the outside in: no candidate, then a candidate without parts, and
  // near the end parts without text or calls. Each has its own message.
  if (!has_candidate_) return Fail(std::string(kPrefix) + "no candidates in response");
  // Used only in error texts. Reason and message join as "SAFETY: blocked", and an absent message
  // adds no colon.
  std::string finish = finish_reason_;
  if (!finish_message_.empty()) finish += ": " + finish_message_;
  if (parts_.empty()) {
    return Fail(std::string(kPrefix) + "no content in candidate (finish_reason: " + finish + ")");
  }
  CompletionResponse resp;
  // Adds a name once, however many parts show the use of the same tool.
  auto mark_used = [&](std::string_view name) {
    if (std::find(resp.builtin_tools_used.begin(), resp.builtin_tools_used.end(), name) ==
        resp.builtin_tools_used.end()) {
      resp.builtin_tools_used.emplace_back(name);
    }
  };
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Object* part = parts_[i].IfObject();
    // A part of another kind is skipped but keeps its index, so ids of later calls do not shift.
    if (part == nullptr) continue;
    // A thought summary is the model's reasoning, never part of the answer.
    const Value* thought = part->Find("thought");
    // Only a literal true marks a thought. A missing flag, false or a value that is no boolean
    // leaves the text in the answer.
    if (thought == nullptr || !thought->IsBool() || !thought->AsBool()) {
      resp.content += StringField(*part, "text");
    }
    if (const Object* call = ObjectField(*part, "functionCall")) {
      ToolCall tc;
      tc.name = StringField(*call, "name");
      tc.id = StringField(*call, "id");
      // The service may omit the id, yet a result has to be matched to its call. A call to
      // "lookup" in the third part becomes "gemini-lookup-2", and the index keeps two calls to the
      // same function in one answer apart.
      if (tc.id.empty()) tc.id = "gemini-" + tc.name + "-" + std::to_string(i);
      // Stays when the arguments are missing, are not an object or cannot be encoded, so the input
      // is valid JSON in each case. WriteParts sends no `args` for such an input.
      tc.input = "null";
      if (const Value* args = call->Find("args"); args != nullptr && args->IsObject()) {
        if (Result<std::string> text = json::Encode(*args)) tc.input = std::move(*text);
      }
      // Kept exactly as written: the API wants the same text back.
      tc.thought_signature = StringField(*part, "thoughtSignature");
      resp.tool_calls.push_back(std::move(tc));
    }
    if (const Value* result = part->Find("codeExecutionResult");
        result != nullptr && !result->IsNull()) {
      mark_used("gemini:code_execution");
    }
  }
  if (has_grounding_) mark_used("gemini:google_search");
  // Starts at zero, and a count the service left out stays zero. The indexes below follow the
  // order of kCountKeys.
  int64_t counts[std::size(kCountKeys)] = {};
  for (size_t k = 0; k < std::size(kCountKeys); ++k) {
    Result<std::optional<int64_t>> n = IntField(usage_, kCountKeys[k]);
    // A count that is no integer fails the whole answer instead of being passed on as zero usage.
    if (!n) return FailWrap(std::string(kPrefix) + "usageMetadata", std::move(n.error()));
    // Counts are never negative; keeping them so makes the sum safe.
    counts[k] = std::clamp<int64_t>(n->value_or(0), 0, std::numeric_limits<int64_t>::max() / 2);
  }
  resp.input_tokens = counts[0];
  // Thought tokens are reported apart from the answer's and added here: 20 and 30 give 50 output
  // tokens, 30 of them reasoning. With each held to half the range, the sum cannot overflow.
  resp.output_tokens = counts[1] + counts[2];
  resp.reasoning_tokens = counts[2];
  resp.cache_read_tokens = counts[3];
  // The prompt count already contains the cached tokens, so adding the cache count to it would
  // count them twice.
  resp.input_tokens_include_cache = true;
  // Tool calls decide the stop reason first, even when text came with them or the answer hit the
  // token limit.
  if (!resp.tool_calls.empty()) {
    resp.stop_reason = "tool_use";
  } else if (resp.content.empty()) {
    // Reached when parts arrived but none held answer text or a call, for instance an answer made
    // up of thoughts alone.
    return Fail(std::string(kPrefix) +
                "no text or function calls in response (finish_reason: " + finish + ")");
  } else {
    // An answer cut at maxOutputTokens is reported as such, so that it is
    // never taken for a whole one.
    resp.stop_reason = finish_reason_ == "MAX_TOKENS" ? "max_tokens" : "end_turn";
  }
  return resp;
}

// The text of an error status: the API's error object when the body holds
// one, else the status and the start of the body.
Error StatusError(const net::Response& resp) {
  // The body may be anything, such as a proxy's HTML page. A failed parse is no error of its own
  // and leads to the excerpt at the end.
  Result<Value> body = json::Parse(resp.body);
  if (body) {
    if (const Array* list = body->IfArray(); list != nullptr && list->size() == 1) {
      body = (*list)[0];
    }
  }
  const Object* obj = body ? body->IfObject() : nullptr;
  if (const Object* err = obj ? ObjectField(*obj, "error") : nullptr) {
    // Whether to retry follows from the HTTP status alone here; the status word in the body only
    // goes into the text.
    return detail::TaggedError(DescribeError(*err, resp.status),
                               detail::IsTransientStatus(resp.status));
  }
  return detail::TaggedError("Error " + std::to_string(resp.status) +
                                 ", Message: " + std::string(detail::BodyExcerpt(resp.body)) +
                                 ", Status: " + std::string(detail::ReasonPhrase(resp.status)),
                             detail::IsTransientStatus(resp.status));
}

// "models/<name>", unless the name already names its collection.
std::string ModelPath(std::string_view model) {
  // "gemini-2.5-flash" becomes "models/gemini-2.5-flash", while "tunedModels/x" is kept, since a
  // second prefix would name a resource that does not exist.
  if (model.starts_with("models/") || model.starts_with("tunedModels/")) return std::string(model);
  return "models/" + std::string(model);
}

// Holds only the client settings. Everything that belongs to one completion lives in the call, so
// a single instance can be used again and again through its const method.
class GeminiProvider : public AdvisingProvider {
 public:
  explicit GeminiProvider(ProviderClient client) : client_(std::move(client)) {}

  Result<CompletionResponse> CompleteAdvised(const RunContext& ctx, const CompletionRequest& req,
                                             RetryAdvice& advice) const override {
    // Built first, so a request that cannot be expressed fails without opening a connection.
    Result<std::string> body = BuildRequest(req);
    if (!body) return Fail(std::move(body.error()));
    // `alt=sse` asks for server-sent events, the format the accumulator is fed with. The key goes
    // in a header and so is not part of the URL.
    net::Request http_req{
        .url = detail::JoinURL(client_.base_url,
                               "v1beta/" + ModelPath(req.model) + ":streamGenerateContent?alt=sse"),
        .body = std::move(*body),
        .headers = {"x-goog-api-key: " + client_.api_key, "Content-Type: application/json",
                    "Accept: text/event-stream"},
    };
    detail::ApplyLimits(http_req, client_.limits);
    // A fresh accumulator for each call keeps parts of a failed attempt out of the next one.
    ChunkAccumulator acc;
    // The accumulator and the callback are local and passed along for the length of this call.
    // `final_event` is the wording for what the stream still owed when it ends too early.
    return detail::StreamCompletion(
        *client_.http, ctx, http_req,
        {.prefix = kPrefix,
         .fold_failure = "API call failed",
         .final_event = "a finish reason",
         .bare_json = true},
        client_.limits.max_event_bytes, acc, [&](const net::Response& r) { return StatusError(r); },
        advice);
  }

 private:
  ProviderClient client_;
};

// The keys of Gemini's schema record and the kind each one must have.
enum class Want {
  // Passed on unchecked, for example values and defaults, which may be of whatever type the schema
  // describes.
  kAny,
  kString,
  kBool,
  kNumber,
  // Narrower than kNumber: a length of 2.5 is refused, while a bound such as `minimum` may have a
  // fraction.
  kInteger,
  kStrings,
  kSchema,
  kSchemas,
  // An object whose keys are free property names and whose values are schemas. kSchema is one
  // schema and kSchemas an array of them; all three are decoded level by level.
  kSchemaMap
};
struct SchemaKey {
  std::string_view key;
  Want want;
};
// Works as an allow list: keys not named here, such as "additionalProperties" or "$ref", are
// dropped without an error. A new key that holds schemas must also be handled in
// NormalizeSchemaTypes, or the types below it keep their lower case.
constexpr SchemaKey kSchemaKeys[] = {
    {"anyOf", Want::kSchemas},
    {"default", Want::kAny},
    {"description", Want::kString},
    {"enum", Want::kStrings},
    {"example", Want::kAny},
    {"format", Want::kString},
    {"items", Want::kSchema},
    {"maxItems", Want::kInteger},
    {"maxLength", Want::kInteger},
    {"maxProperties", Want::kInteger},
    {"maximum", Want::kNumber},
    {"minItems", Want::kInteger},
    {"minLength", Want::kInteger},
    {"minProperties", Want::kInteger},
    {"minimum", Want::kNumber},
    {"nullable", Want::kBool},
    {"pattern", Want::kString},
    {"properties", Want::kSchemaMap},
    {"propertyOrdering", Want::kStrings},
    {"required", Want::kStrings},
    {"title", Want::kString},
    {"type", Want::kString},
};

// A `maxItems` of "3" gives: field "maxItems": cannot decode string as integer.
Error WrongKind(std::string_view key, const Value& v, std::string_view wanted) {
  return Error::New("field " + Quote(key) + ": cannot decode " + std::string(KindName(v)) + " as " +
                    std::string(wanted));
}

// Declared ahead because the two decoders call each other, once for every level of nesting.
Result<Object> DecodeSchema(const Object& in);

// One kept value, checked against the kind its key needs.
Result<Value> DecodeSchemaValue(std::string_view key, Want want, const Value& v) {
  auto schema = [&](const Value& s) -> Result<Value> {
    const Object* obj = s.IfObject();
    if (obj == nullptr) return Fail(WrongKind(key, s, "object"));
    Result<Object> decoded = DecodeSchema(*obj);
    // Each level adds its own key to the error, so a fault deep in the schema reads as a path from
    // the outside in.
    if (!decoded) return FailWrap("field " + Quote(key), std::move(decoded.error()));
    return Value::FromObject(std::move(*decoded));
  };
  switch (want) {
    case Want::kAny:
      return v;
    case Want::kString:
      if (!v.IsString()) return Fail(WrongKind(key, v, "string"));
      return v;
    case Want::kBool:
      if (!v.IsBool()) return Fail(WrongKind(key, v, "boolean"));
      return v;
    case Want::kNumber:
      if (!v.IsNumber()) return Fail(WrongKind(key, v, "number"));
      return v;
    case Want::kInteger:
      // The kind is tested first, because AsNumber is meant for a value that is a number.
      if (!v.IsNumber() || !detail::WholeNumber(v.AsNumber())) {
        return Fail(WrongKind(key, v, "integer"));
      }
      return v;
    case Want::kStrings: {
      const Array* list = v.IfArray();
      if (list == nullptr) return Fail(WrongKind(key, v, "array"));
      for (const Value& e : *list) {
        // The message names the key and the kind found, not the position in the list.
        if (!e.IsString()) return Fail(WrongKind(key, e, "string"));
      }
      return v;
    }
    case Want::kSchema:
      return schema(v);
    case Want::kSchemas: {
      const Array* list = v.IfArray();
      if (list == nullptr) return Fail(WrongKind(key, v, "array"));
      // A new array is built because decoding may drop keys inside each element. The first bad
      // element ends the whole conversion.
      Array out;
      for (const Value& e : *list) {
        Result<Value> s = schema(e);
        if (!s) return Fail(std::move(s.error()));
        out.push_back(std::move(*s));
      }
      return Value::FromArray(std::move(out));
    }
    case Want::kSchemaMap: {
      const Object* map = v.IfObject();
      if (map == nullptr) return Fail(WrongKind(key, v, "object"));
      Object out;
      // Property names are the schema author's own and are not checked against kSchemaKeys; only
      // the schemas under them are filtered.
      for (const auto& [name, prop] : *map) {
        Result<Value> s = schema(prop);
        if (!s) return Fail(std::move(s.error()));
        out.Set(name, std::move(*s));
      }
      return Value::FromObject(std::move(out));
    }
  }
  // Every enumerator returns above, so this is only for a value outside the enum and gives the
  // function an end on all paths.
  return v;
}

// Keeps the keys the schema record knows, at every level; null counts as absent.
Result<Object> DecodeSchema(const Object& in) {
  Object out;
  for (const SchemaKey& k : kSchemaKeys) {
    const Value* v = in.Find(k.key);
    // A null must be skipped before the kind check, which would otherwise refuse it for a key such
    // as `description`.
    if (v == nullptr || v->IsNull()) continue;
    Result<Value> decoded = DecodeSchemaValue(k.key, k.want, *v);
    if (!decoded) return Fail(std::move(decoded.error()));
    out.Set(std::string(k.key), std::move(*decoded));
  }
  return out;
}

// Works on a copy and recurses through NormalizeSchemaTypes. A value that is no object, such as
// true, comes back unchanged and is refused later by DecodeSchema.
Value NormalizedValue(const Value& v) {
  const Object* obj = v.IfObject();
  if (obj == nullptr) return v;
  Object copy = *obj;
  NormalizeSchemaTypes(copy);
  return Value::FromObject(std::move(copy));
}

}  // namespace

// Changes the given schema in place, going down through `properties`, `items` and `anyOf`. Schemas
// under other keys are not visited.
void NormalizeSchemaTypes(Object& schema) {
  // Only a single type name is changed. A list such as ["string","null"] stays as it is, and
  // DecodeSchema then refuses it because it wants a string.
  if (const Value* type = schema.Find("type"); type != nullptr && type->IsString()) {
    std::string upper = type->AsString();
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    schema.Set("type", Value::String(std::move(upper)));
  }
  if (const Object* props = ObjectField(schema, "properties")) {
    // `props` points into the schema, so the replacement is completed before Set overwrites what
    // it points to. Names are copied as they are: a property called "type" keeps its name and only
    // its own schema is changed.
    Object out;
    for (const auto& [name, prop] : *props) out.Set(name, NormalizedValue(prop));
    schema.Set("properties", Value::FromObject(std::move(out)));
  }
  if (const Object* items = ObjectField(schema, "items")) {
    schema.Set("items", NormalizedValue(Value::FromObject(*items)));
  }
  if (const Array* any_of = ArrayField(schema, "anyOf")) {
    Array out;
    for (const Value& e : *any_of) out.push_back(NormalizedValue(e));
    schema.Set("anyOf", Value::FromArray(std::move(out)));
  }
}

// Normalizes first and filters second: {"type":"object","additionalProperties":false} comes out as
// {"type":"OBJECT"}. A value of the wrong kind under a known key returns an error and no partial
// schema.
Result<Object> MapToGeminiSchema(const Object& schema) {
  Object copy = schema;  // values are immutable: the caller's schema is never changed
  NormalizeSchemaTypes(copy);
  return DecodeSchema(copy);
}

// The caller owns the provider, which takes over the client passed in and sees no later change to
// the caller's settings.
std::unique_ptr<LLMProvider> NewGeminiProvider(ProviderClient client) {
  return std::make_unique<GeminiProvider>(std::move(client));
}

}  // namespace norvale::llm
