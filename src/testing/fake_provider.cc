/*
 * Renders a scripted answer as the server-sent events of three LLM APIs and serves such replies
 * from a test HTTP server. AnthropicEvents, OpenAIEvents and GeminiEvents each return one string
 * per event, built with the JSON writer, and StreamReply makes those strings the chunks of one
 * reply. Answer queues the reply under its API; the handlers registered by the constructor take
 * replies out through Next, in the order queued, then turn to the API's fallback. The queues and
 * fallbacks are shared with those handlers and guarded by mu_. Calls reads back the requests
 * received and tells their API by the path.
 */
#include "testing/fake_provider.h"

#include <functional>

#include "json/json.h"

namespace norvale::testing {

namespace {

// Used both to register the handler and to recognise the request in Calls. Gemini has no such
// constant, because its path contains the model's name.
constexpr std::string_view kAnthropicPath = "/v1/messages";
constexpr std::string_view kOpenAIPath = "/v1/chat/completions";

// Builds one JSON text with the program's writer.
std::string JsonText(const std::function<void(json::Writer&)>& build) {
  // build runs to its end before this returns, so the callers' lambdas may capture their locals by
  // reference.
  json::Writer w;
  build(w);
  return w.Take();
}

// Joins without a separator, since the fragments are pieces of one text cut anywhere: "{\"a\":"
// and "1}" give {"a":1}.
std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// ---- Anthropic ----

std::string AnthropicEvent(std::string_view type, const std::function<void(json::Writer&)>& rest) {
  // rest adds its members to the object already open here, after "type", and must close whatever
  // it opens itself.
  std::string data = JsonText([&](json::Writer& w) {
    w.BeginObject();
    w.Key("type");
    w.String(type);
    rest(w);
    w.EndObject();
  });
  // The type stands twice, on the event line and inside the data. The empty line ends the event.
  return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
}

// Opens block number index; block writes the members of "content_block", its "type" included.
void BlockStart(std::vector<std::string>& out, int index,
                const std::function<void(json::Writer&)>& block) {
  out.push_back(AnthropicEvent("content_block_start", [&](json::Writer& w) {
    w.Key("index");
    w.Int(index);
    w.Key("content_block");
    w.BeginObject();
    block(w);
    w.EndObject();
  }));
}

// key must be the member that belongs to type: "text_delta" goes with "text", "input_json_delta"
// with "partial_json". The value is written as a JSON string, so a fragment of JSON arrives
// escaped and need not be complete by itself.
void BlockDelta(std::vector<std::string>& out, int index, std::string_view type,
                std::string_view key, std::string_view value) {
  out.push_back(AnthropicEvent("content_block_delta", [&](json::Writer& w) {
    w.Key("index");
    w.Int(index);
    w.Key("delta");
    w.BeginObject();
    w.Key("type");
    w.String(type);
    w.Key(key);
    w.String(value);
    w.EndObject();
  }));
}

// Must carry the index its BlockStart had, which is why callers advance the index only here.
void BlockStop(std::vector<std::string>& out, int index) {
  out.push_back(AnthropicEvent("content_block_stop", [&](json::Writer& w) {
    w.Key("index");
    w.Int(index);
  }));
}

// The input starts as an empty object; the arguments follow as "input_json_delta" pieces. Serves
// the model's own tool calls and the server's tools, which differ in type.
void ToolUseStart(std::vector<std::string>& out, int index, std::string_view type,
                  std::string_view id, std::string_view name) {
  BlockStart(out, index, [&](json::Writer& w) {
    w.Key("type");
    w.String(type);
    w.Key("id");
    w.String(id);
    w.Key("name");
    w.String(name);
    w.Key("input");
    w.BeginObject();
    w.EndObject();
  });
}

// ---- OpenAI ----

std::string OpenaiChunk(const std::function<void(json::Writer&)>& choices_and_usage) {
  // These events have a data line only, with no event line: the reader tells them apart by their
  // contents.
  return "data: " + JsonText([&](json::Writer& w) {
           w.BeginObject();
           w.Key("id");
           w.String("chatcmpl-fake");
           w.Key("object");
           w.String("chat.completion.chunk");
           w.Key("created");
           // A constant rather than the clock, so the same answer gives the same bytes on every
           // run.
           w.Int(1785000000);
           w.Key("model");
           w.String("fake");
           choices_and_usage(w);
           w.EndObject();
         }) +
         "\n\n";
}

// Wraps delta in a single choice with index 0. An empty finish_reason is written as null, meaning
// that the answer goes on.
std::string OpenaiDelta(const std::function<void(json::Writer&)>& delta,
                        std::string_view finish_reason = "") {
  return OpenaiChunk([&](json::Writer& w) {
    w.Key("choices");
    w.BeginArray();
    w.BeginObject();
    w.Key("index");
    w.Int(0);
    w.Key("delta");
    w.BeginObject();
    delta(w);
    w.EndObject();
    w.Key("finish_reason");
    if (finish_reason.empty()) {
      w.Null();
    } else {
      w.String(finish_reason);
    }
    w.EndObject();
    w.EndArray();
    // Null here because the counts come in a chunk of their own, which OpenAIEvents builds last.
    w.Key("usage");
    w.Null();
  });
}

// ---- Gemini ----

std::string GeminiChunk(const std::function<void(json::Writer&)>& candidate,
                        const std::function<void(json::Writer&)>& usage) {
  // The events end in CRLF pairs, unlike the plain newlines of the other two APIs, so a reader of
  // the stream has to handle both.
  return "data: " + JsonText([&](json::Writer& w) {
           w.BeginObject();
           w.Key("candidates");
           w.BeginArray();
           w.BeginObject();
           candidate(w);
           w.Key("index");
           w.Int(0);
           w.EndObject();
           w.EndArray();
           w.Key("usageMetadata");
           w.BeginObject();
           usage(w);
           w.EndObject();
           w.Key("modelVersion");
           w.String("fake");
           w.EndObject();
         }) +
         "\r\n\r\n";
}

std::function<void(json::Writer&)> GeminiParts(const std::function<void(json::Writer&)>& parts) {
  // parts is captured by copy, so the returned function doesn't depend on the argument's lifetime.
  // What parts itself holds by reference must still be alive when it is called.
  return [parts](json::Writer& w) {
    w.Key("content");
    w.BeginObject();
    w.Key("parts");
    w.BeginArray();
    parts(w);
    w.EndArray();
    w.Key("role");
    w.String("model");
    w.EndObject();
  };
}

bool Has(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

}  // namespace

// The order is fixed: message_start, the content blocks (thinking, server tools, text, tool
// calls), message_delta with the stop reason, message_stop.
std::vector<std::string> AnthropicEvents(const FakeAnswer& a) {
  std::vector<std::string> out;
  out.push_back(AnthropicEvent("message_start", [&](json::Writer& w) {
    w.Key("message");
    w.BeginObject();
    w.Key("model");
    w.String("fake");
    w.Key("id");
    w.String("msg_fake");
    w.Key("type");
    w.String("message");
    w.Key("role");
    w.String("assistant");
    w.Key("content");
    w.BeginArray();
    w.EndArray();
    w.Key("stop_reason");
    w.Null();
    w.Key("usage");
    w.BeginObject();
    w.Key("input_tokens");
    w.Int(a.input_tokens);
    w.Key("output_tokens");
    // A fixed count for the start of the message; a.output_tokens comes in message_delta at the
    // end.
    w.Int(1);
    w.EndObject();
    w.EndObject();
  }));
  // Numbers the blocks of all kinds in one sequence. With one thinking block, one server tool,
  // text and one tool call, they get 0, then 1 and 2 (use and result), 3 and 4.
  int index = 0;
  for (const FakeThinking& t : a.thinking) {
    // A redacted block comes whole in its start event, with signature sent as "data"; a plain one
    // starts empty and is filled by two deltas.
    if (t.redacted) {
      BlockStart(out, index, [&](json::Writer& w) {
        w.Key("type");
        w.String("redacted_thinking");
        w.Key("data");
        w.String(t.signature);
      });
    } else {
      BlockStart(out, index, [](json::Writer& w) {
        w.Key("type");
        w.String("thinking");
        w.Key("thinking");
        w.String("");
        w.Key("signature");
        w.String("");
      });
      BlockDelta(out, index, "thinking_delta", "thinking", t.thinking);
      BlockDelta(out, index, "signature_delta", "signature", t.signature);
    }
    BlockStop(out, index++);
  }
  for (const std::string& result_type : a.server_tools) {
    // The index of the use block makes the id unique within the answer. It is kept in a variable
    // because the result block, which has the next index, must refer to the same id.
    std::string id = "srvtoolu_fake_" + std::to_string(index);
    // Cuts the suffix off: "web_search_tool_result" gives "web_search". Without the suffix rfind
    // returns npos and the whole string is the name.
    std::string name = result_type.substr(0, result_type.rfind("_tool_result"));
    ToolUseStart(out, index, "server_tool_use", id, name);
    BlockDelta(out, index, "input_json_delta", "partial_json", "{\"query\": \"fake\"}");
    BlockStop(out, index++);
    BlockStart(out, index, [&](json::Writer& w) {
      w.Key("type");
      w.String(result_type);
      w.Key("tool_use_id");
      w.String(id);
      w.Key("content");
      w.BeginArray();
      w.EndArray();
    });
    BlockStop(out, index++);
  }
  // All pieces of text go into one block, one delta each. An answer without pieces gets no text
  // block at all.
  if (!a.text.empty()) {
    BlockStart(out, index, [](json::Writer& w) {
      w.Key("type");
      w.String("text");
      w.Key("text");
      w.String("");
    });
    for (const std::string& t : a.text) BlockDelta(out, index, "text_delta", "text", t);
    BlockStop(out, index++);
  }
  for (const FakeToolCall& c : a.tool_calls) {
    ToolUseStart(out, index, "tool_use", c.id, c.name);
    // With no fragments there is no delta, and the input remains the empty object of the start
    // event.
    for (const std::string& f : c.input_fragments) {
      BlockDelta(out, index, "input_json_delta", "partial_json", f);
    }
    BlockStop(out, index++);
  }
  std::string stop = a.stop_reason;
  // A scripted stop reason wins, even if it doesn't fit the contents; only an empty one is derived
  // from whether there are tool calls.
  if (stop.empty()) stop = a.tool_calls.empty() ? "end_turn" : "tool_use";
  out.push_back(AnthropicEvent("message_delta", [&](json::Writer& w) {
    w.Key("delta");
    w.BeginObject();
    w.Key("stop_reason");
    w.String(stop);
    w.Key("stop_sequence");
    w.Null();
    w.EndObject();
    w.Key("usage");
    w.BeginObject();
    w.Key("output_tokens");
    w.Int(a.output_tokens);
    w.EndObject();
  }));
  out.push_back(AnthropicEvent("message_stop", [](json::Writer&) {}));
  return out;
}

// The role comes first, then the text, the tool calls, the finish reason, the token counts and the
// end marker. Thinking and server tools have no form here and are left out.
std::vector<std::string> OpenAIEvents(const FakeAnswer& a) {
  std::vector<std::string> out;
  out.push_back(OpenaiDelta([](json::Writer& w) {
    w.Key("role");
    w.String("assistant");
    w.Key("content");
    w.String("");
  }));
  for (const std::string& t : a.text) {
    out.push_back(OpenaiDelta([&](json::Writer& w) {
      w.Key("content");
      w.String(t);
    }));
  }
  for (size_t i = 0; i < a.tool_calls.size(); ++i) {
    const FakeToolCall& c = a.tool_calls[i];
    // Each piece of a call is a chunk of its own. The index i ties the pieces together, since only
    // the first one carries the id and the name.
    auto fragment = [&](const std::function<void(json::Writer&)>& fields) {
      out.push_back(OpenaiDelta([&](json::Writer& w) {
        w.Key("tool_calls");
        w.BeginArray();
        w.BeginObject();
        w.Key("index");
        w.Int(static_cast<int64_t>(i));
        fields(w);
        w.EndObject();
        w.EndArray();
      }));
    };
    // Opens the call with empty arguments, to which the fragments below are to be appended in
    // order.
    fragment([&](json::Writer& w) {
      w.Key("id");
      w.String(c.id);
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(c.name);
      w.Key("arguments");
      w.String("");
      w.EndObject();
    });
    for (const std::string& f : c.input_fragments) {
      fragment([&](json::Writer& w) {
        w.Key("function");
        w.BeginObject();
        w.Key("arguments");
        w.String(f);
        w.EndObject();
      });
    }
  }
  std::string stop = a.stop_reason;
  if (stop.empty()) stop = a.tool_calls.empty() ? "stop" : "tool_calls";
  // An empty delta: this chunk only gives the reason.
  out.push_back(OpenaiDelta([](json::Writer&) {}, stop));
  // The counts come with an empty "choices" array, so a reader must not expect a first choice in
  // every chunk. Counts of 10 and 5 give a total of 15.
  out.push_back(OpenaiChunk([&](json::Writer& w) {
    w.Key("choices");
    w.BeginArray();
    w.EndArray();
    w.Key("usage");
    w.BeginObject();
    w.Key("prompt_tokens");
    w.Int(a.input_tokens);
    w.Key("completion_tokens");
    w.Int(a.output_tokens);
    w.Key("total_tokens");
    w.Int(a.input_tokens + a.output_tokens);
    w.EndObject();
  }));
  // Not JSON: a reader must recognise this text before it parses the data.
  out.push_back("data: [DONE]\n\n");
  return out;
}

// Thinking is not rendered. Of the server tools, "code_execution" gives two events at the start
// and "google_search" metadata in the last event; others are ignored.
std::vector<std::string> GeminiEvents(const FakeAnswer& a) {
  std::vector<std::string> out;
  // Every event repeats the prompt's count; the last one adds the count of the output.
  auto prompt_usage = [&](json::Writer& w) {
    w.Key("promptTokenCount");
    w.Int(a.input_tokens);
  };
  if (Has(a.server_tools, "code_execution")) {
    out.push_back(GeminiChunk(GeminiParts([](json::Writer& w) {
                                w.BeginObject();
                                w.Key("executableCode");
                                w.BeginObject();
                                w.Key("language");
                                w.String("PYTHON");
                                w.Key("code");
                                w.String("print(1)\n");
                                w.EndObject();
                                w.EndObject();
                              }),
                              prompt_usage));
    out.push_back(GeminiChunk(GeminiParts([](json::Writer& w) {
                                w.BeginObject();
                                w.Key("codeExecutionResult");
                                w.BeginObject();
                                w.Key("outcome");
                                w.String("OUTCOME_OK");
                                w.Key("output");
                                w.String("1\n");
                                w.EndObject();
                                w.EndObject();
                              }),
                              prompt_usage));
  }
  for (const std::string& t : a.text) {
    out.push_back(GeminiChunk(GeminiParts([&](json::Writer& w) {
                                w.BeginObject();
                                w.Key("text");
                                w.String(t);
                                w.EndObject();
                              }),
                              prompt_usage));
  }
  // All calls go into one event, a part for each, with whole arguments rather than fragments.
  if (!a.tool_calls.empty()) {
    out.push_back(GeminiChunk(GeminiParts([&](json::Writer& w) {
                                for (const FakeToolCall& c : a.tool_calls) {
                                  w.BeginObject();
                                  w.Key("functionCall");
                                  w.BeginObject();
                                  // Left out rather than sent empty, so a script can produce calls
                                  // without an id.
                                  if (!c.id.empty()) {
                                    w.Key("id");
                                    w.String(c.id);
                                  }
                                  w.Key("name");
                                  w.String(c.name);
                                  // The fragments are joined because "args" is a JSON value here,
                                  // not a string. Raw gets the text as it is, so together the
                                  // fragments must form valid JSON.
                                  if (std::string args = Joined(c.input_fragments); !args.empty()) {
                                    w.Key("args");
                                    w.Raw(args);
                                  }
                                  w.EndObject();
                                  // Written after the functionCall object is closed: the signature
                                  // belongs to the part, beside the call.
                                  if (!c.thought_signature.empty()) {
                                    w.Key("thoughtSignature");
                                    w.String(c.thought_signature);
                                  }
                                  w.EndObject();
                                }
                              }),
                              prompt_usage));
  }
  // "STOP" is the default with tool calls too, unlike the other two APIs, which have a reason of
  // their own for them.
  std::string stop = a.stop_reason.empty() ? "STOP" : a.stop_reason;
  out.push_back(GeminiChunk(
      [&](json::Writer& w) {
        // This content has a role but no "parts", so a reader must cope with their absence.
        w.Key("content");
        w.BeginObject();
        w.Key("role");
        w.String("model");
        w.EndObject();
        w.Key("finishReason");
        w.String(stop);
        if (Has(a.server_tools, "google_search")) {
          w.Key("groundingMetadata");
          w.BeginObject();
          w.Key("webSearchQueries");
          w.BeginArray();
          w.String("fake");
          w.EndArray();
          w.EndObject();
        }
      },
      [&](json::Writer& w) {
        prompt_usage(w);
        w.Key("candidatesTokenCount");
        w.Int(a.output_tokens);
      }));
  return out;
}

HttpTestServer::Reply StreamReply(std::vector<std::string> pieces) {
  return HttpTestServer::Reply{
      .status = 200, .content_type = "text/event-stream", .chunks = std::move(pieces)};
}

// Cuts by bytes, without regard to lines, events or UTF-8 characters, to show that a reader joins
// what arrives in pieces. A body of 10 bytes with piece_size 4 gives pieces of 4, 4 and 2.
HttpTestServer::Reply SplitStreamReply(std::string_view body, size_t piece_size) {
  std::vector<std::string> pieces;
  // piece_size must be at least 1, since it is the loop's step. An empty body gives no pieces.
  for (size_t i = 0; i < body.size(); i += piece_size) {
    pieces.emplace_back(body.substr(i, piece_size));
  }
  return StreamReply(std::move(pieces));
}

// The error is a plain JSON body under its HTTP status, not an event stream.
HttpTestServer::Reply AnthropicErrorReply(int status, std::string_view type,
                                          std::string_view message, std::string_view request_id) {
  std::string body = JsonText([&](json::Writer& w) {
    w.BeginObject();
    w.Key("type");
    w.String("error");
    w.Key("error");
    w.BeginObject();
    w.Key("type");
    w.String(type);
    w.Key("message");
    w.String(message);
    w.EndObject();
    w.Key("request_id");
    w.String(request_id);
    w.EndObject();
  });
  return HttpTestServer::Reply{.status = status, .body = std::move(body)};
}

HttpTestServer::Reply OpenAIErrorReply(int status, std::string_view type, std::string_view code,
                                       std::string_view message) {
  std::string body = JsonText([&](json::Writer& w) {
    w.BeginObject();
    w.Key("error");
    w.BeginObject();
    w.Key("message");
    w.String(message);
    w.Key("type");
    w.String(type);
    w.Key("param");
    w.Null();
    w.Key("code");
    // An empty code is sent as null, not as an empty string.
    if (code.empty()) {
      w.Null();
    } else {
      w.String(code);
    }
    w.EndObject();
    w.EndObject();
  });
  return HttpTestServer::Reply{.status = status, .body = std::move(body)};
}

// The HTTP status is repeated as a number in the body, next to its word.
HttpTestServer::Reply GeminiErrorReply(int status, std::string_view status_word,
                                       std::string_view message) {
  std::string body = JsonText([&](json::Writer& w) {
    w.BeginObject();
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(status);
    w.Key("message");
    w.String(message);
    w.Key("status");
    w.String(status_word);
    w.EndObject();
    w.EndObject();
  });
  return HttpTestServer::Reply{.status = status, .body = std::move(body)};
}

// The handlers hold this, so the provider must stay at its address for as long as the server may
// call them.
FakeProvider::FakeProvider(const std::vector<std::string>& gemini_models) {
  server_.Handle(std::string(kAnthropicPath),
                 [this](const HttpTestServer::Request&) { return Next(FakeApi::kAnthropic); });
  server_.Handle(std::string(kOpenAIPath),
                 [this](const HttpTestServer::Request&) { return Next(FakeApi::kOpenAI); });
  for (const std::string& model : gemini_models) {
    // Only the models listed get a handler, and they all draw on the one Gemini queue, whichever
    // model is called.
    server_.Handle("/v1beta/models/" + model + ":streamGenerateContent",
                   [this](const HttpTestServer::Request&) { return Next(FakeApi::kGemini); });
  }
}

std::string FakeProvider::BaseURL(FakeApi api) const {
  // The base ends where a client's own path begins: for OpenAI that is "/chat/completions" after
  // "/v1", while for the other two the version is part of the client's path.
  return server_.Url(api == FakeApi::kOpenAI ? "/v1" : "");
}

void FakeProvider::Enqueue(FakeApi api, Reply reply) {
  MutexLock lock(mu_);
  queues_[api].push_back(std::move(reply));
}

// The events are rendered now, so later changes to the answer have no effect on the queued reply.
// Enqueue takes the lock itself; it must not be held here.
void FakeProvider::Answer(FakeApi api, const FakeAnswer& a) {
  switch (api) {
    case FakeApi::kAnthropic:
      Enqueue(api, StreamReply(AnthropicEvents(a)));
      break;
    case FakeApi::kOpenAI:
      Enqueue(api, StreamReply(OpenAIEvents(a)));
      break;
    case FakeApi::kGemini:
      Enqueue(api, StreamReply(GeminiEvents(a)));
      break;
  }
}

void FakeProvider::SetFallback(FakeApi api, Reply reply) {
  MutexLock lock(mu_);
  // Replaces an earlier fallback. It is used only while the queue is empty, so queued replies
  // still come first.
  fallbacks_[api] = std::move(reply);
}

FakeProvider::Reply FakeProvider::Next(FakeApi api) {
  MutexLock lock(mu_);
  // Creates an empty queue at the first call for an API. The reference is used only under the
  // lock.
  std::deque<Reply>& queue = queues_[api];
  if (!queue.empty()) {
    Reply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  // Returned as a copy and left in place, so it answers any number of calls.
  if (auto it = fallbacks_.find(api); it != fallbacks_.end()) return it->second;
  // A call beyond the script gets an error that names the cause, instead of waiting for a reply.
  return Reply{
      .status = 500, .body = "fake provider: no scripted reply", .content_type = "text/plain"};
}

std::vector<FakeProvider::Call> FakeProvider::Calls() const {
  std::vector<Call> out;
  for (HttpTestServer::Request& r : server_.Requests()) {
    // Any path other than the two constants counts as Gemini, including paths that others have
    // registered on the server.
    FakeApi api = r.path == kAnthropicPath ? FakeApi::kAnthropic
                  : r.path == kOpenAIPath  ? FakeApi::kOpenAI
                                           : FakeApi::kGemini;
    // The path and the body are read before r is moved into the call. A body that isn't JSON gives
    // a default Value, and the call is still listed.
    Result<Value> parsed = json::Parse(r.body);
    out.push_back(Call{api, std::move(r), parsed ? std::move(*parsed) : Value()});
  }
  return out;
}

}  // namespace norvale::testing
