/*
 * Runs a prompt node: builds a request from its settings and inputs, asks the model and returns
 * the answer as the node's output. Without registry tools that takes one call before any repair.
 * With them, the tool calls of an answer are run, their results join the conversation and the
 * model is asked again, until an answer asks for no tool or the iterations run out. Both paths end
 * in Finish, which reads the output object and holds it to the schema. The state carried from turn
 * to turn is the request's messages, which the checkpoint receives and a resumed loop starts from.
 */
#include "engine/prompt.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/quote.h"
#include "base/task_group.h"
#include "base/text.h"
#include "engine/extract.h"
#include "engine/prompt_request.h"
#include "json/json.h"
#include "llm/request_trace.h"
#include "llm/usage.h"
#include "trace/trace.h"
#include "trace/trace_payload.h"

namespace norvale::engine {
namespace {

constexpr std::string_view kNodeType = "prompt";
constexpr std::string_view kPrefix = "prompt node";
constexpr std::string_view kLoopPrefix = "prompt node agentic loop";

// A longer timeout_seconds would overflow the clock's deadline arithmetic; a
// century is as good as no limit.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

// ASCII only, whatever the locale: the bytes of a multi-byte character fail this test and are
// replaced in SanitizeToolName.
bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Runs one prompt node's LLM calls and tool calls, emitting their events.
class PromptRun {
 public:
  // Everything but the node name is held by reference or pointer, so the arguments must outlive
  // the run. `registry` may be null as long as the node lists no registry tools, since only
  // StartToolCall reads it.
  PromptRun(const RunContext& ctx, const llm::LLMProvider& provider,
            const tools::Registry* registry, const bundle::OutputSchema& schema,
            const OutputCheck& check, std::string node_name)
      : ctx_(ctx),
        provider_(provider),
        registry_(registry),
        schema_(schema),
        check_(check),
        node_name_(std::move(node_name)) {}

  // One provider call with its llm_request, llm_response and
  // builtin_tool_used events; `attempt` is 0 outside the loop.
  Result<llm::CompletionResponse> CallModel(const llm::CompletionRequest& req, int64_t attempt) {
    // The digest copies every message's text: build it only for a tracer.
    if (trace::TracerFrom(ctx_) != nullptr) {
      trace::Emit(ctx_, {.event = trace::kLLMRequest,
                         .node = node_name_,
                         .model = req.model,
                         .inputs = llm::RequestToTrace(req),
                         .attempt = attempt});
    }
    // Started after the request event, so that duration_ms leaves out the building of the trace
    // digest.
    Stopwatch watch;
    Result<llm::CompletionResponse> resp = provider_.Complete(ctx_, req);
    // A failed call leaves its llm_request event without an llm_response. The error goes back
    // bare, and the caller adds the prefix that tells a single call from the loop.
    if (!resp) return resp;
    Object text;
    text.Set("text", Value::String(resp->content));
    trace::Emit(ctx_, {.event = trace::kLLMResponse,
                       .node = node_name_,
                       .model = req.model,
                       .output = std::move(text),
                       .attempt = attempt,
                       .input_tokens = resp->input_tokens,
                       .output_tokens = resp->output_tokens,
                       .duration_ms = watch.ElapsedMillis()});
    for (const std::string& used : resp->builtin_tools_used) {
      trace::Emit(
          ctx_,
          {.event = trace::kBuiltinToolUsed, .node = node_name_, .tool = used, .attempt = attempt});
    }
    return resp;
  }

  // The agentic loop from `messages` after `done` completed iterations.
  Result<Value> ToolLoop(llm::CompletionRequest req, const ToolConfig& tools, int64_t done,
                         const LoopCheckpoint& checkpoint) {
    // Iterations count from 1. With max_iterations 3 and `done` 2, one more turn runs, numbered 3;
    // with `done` at 3 the model is not asked and the limit error below is returned.
    for (int64_t i = done + 1; i <= tools.max_iterations; ++i) {
      trace::Emit(ctx_, {.event = trace::kAgentIteration, .node = node_name_, .attempt = i});
      Result<llm::CompletionResponse> resp = CallModel(req, i);
      if (!resp) return FailWrap(kLoopPrefix, std::move(resp.error()));
      // An answer without tool calls is final, also on the last permitted turn. It is not
      // checkpointed.
      if (resp->tool_calls.empty()) return Finish(req, *resp);

      // The answer has to precede its results: each tool_result block refers by id to a tool_use
      // block of the turn before. All results of one answer share a single user message.
      req.messages.push_back(AssistantMessage(*resp));
      llm::Message results;
      results.role = "user";
      results.blocks = RunTools(resp->tool_calls, tools, i);
      req.messages.push_back(std::move(results));

      // Saved only once the results are in, so the stored messages never end in calls without
      // results. `i` is stored as completed, and a resumed loop goes on with i + 1. A checkpoint
      // that fails ends the node.
      if (checkpoint) {
        Result<void> saved = checkpoint(node_name_, std::string(kNodeType), req.messages, i);
        if (!saved) return std::unexpected(std::move(saved.error()));
      }
    }
    // Reached when the last permitted answer still asked for tools; those tools have been run by
    // then.
    return Fail(std::string(kPrefix) + ": agentic loop reached max_tool_iterations (" +
                std::to_string(tools.max_iterations) + ")");
  }

  // The node's output from `resp`, its final answer to `req`, held to its
  // schema. A repair call continues the conversation: the answer, then the
  // problems found in it.
  Result<Value> Finish(const llm::CompletionRequest& req, const llm::CompletionResponse& resp) {
    // A metered run counts the extraction call too, and names the provider
    // of a model written without one.
    const auto* meter = dynamic_cast<const llm::UsageMeter*>(&provider_);
    const std::string provider =
        llm::ParseModel(req.model, meter != nullptr ? meter->DefaultProvider() : "anthropic")
            .provider;
    Result<Object> out =
        ExtractOrHaiku(ctx_, schema_, resp, llm::ProcessEnv(), meter, node_name_, provider);
    if (!out) return std::unexpected(std::move(out.error()));
    // EnforceOutputSchema gets the model call as a callback, so the repair uses the same provider
    // and emits the same events as other calls.
    Result<Object> checked = EnforceOutputSchema(
        schema_, check_, node_name_, *std::move(out),
        [&](const std::string& prompt) -> Result<llm::CompletionResponse> {
          // Works on a copy, which keeps the model, settings and tools of the request that was
          // answered and leaves the caller's conversation untouched.
          llm::CompletionRequest repair = req;
          // An answer with no reasoning, text or tool calls has no blocks, and an assistant turn
          // without content is not sent.
          if (llm::Message answer = AssistantMessage(resp); !answer.blocks.empty()) {
            repair.messages.push_back(std::move(answer));
          }
          repair.messages.push_back(llm::Message{.role = "user", .content = prompt});
          // Attempt 0 marks the repair as outside the loop, even when the answer came from a loop
          // iteration.
          return CallModel(repair, 0);
        });
    if (!checked) return std::unexpected(std::move(checked.error()));
    return Value::FromObject(*std::move(checked));
  }

 private:
  // The answer as the next assistant turn: its reasoning blocks first (the
  // provider wants them back unchanged before the calls they led to), then
  // its text, then one tool_use block per call.
  static llm::Message AssistantMessage(const llm::CompletionResponse& resp) {
    llm::Message m;
    m.role = "assistant";
    m.blocks = resp.reasoning_blocks;
    if (!resp.content.empty()) {
      m.blocks.push_back(
          llm::ContentBlock{.type = std::string(llm::kBlockText), .text = resp.content});
    }
    for (const llm::ToolCall& tc : resp.tool_calls) {
      llm::ContentBlock b{.type = std::string(llm::kBlockToolUse),
                          .tool_use_id = tc.id,
                          .tool_name = tc.name,
                          .tool_input = tc.input};
      // The signature travels in the data of the block of the call it came with; without one, data
      // stays unset.
      if (!tc.thought_signature.empty()) b.data = MakeBytes(tc.thought_signature);
      m.blocks.push_back(std::move(b));
    }
    return m;
  }

  // One tool call of an answer on its way: its result block, and until the
  // call is made, the tool with its arguments.
  struct PendingCall {
    llm::ContentBlock block;
    std::shared_ptr<const tools::ToolEntry> entry;  // null: `block` is the error
    // The ref as the bundle names the tool, used in events; the block keeps the sanitized name the
    // model used.
    std::string ref;
    Object args;
    // Written by CallTool, and read only when `entry` is set.
    Result<Value> result = Value();
    int64_t duration_ms = 0;
  };

  // Runs the tool calls of one answer at once. Their tool_start events go
  // out in the model's order before any call is made, their tool_done and
  // tool_error events in the same order once all are done, and the results
  // keep that order; a failed call is an error result for the model.
  std::vector<llm::ContentBlock> RunTools(const std::vector<llm::ToolCall>& calls,
                                          const ToolConfig& tools, int64_t attempt) {
    std::vector<PendingCall> pending;
    pending.reserve(calls.size());
    for (const llm::ToolCall& tc : calls) pending.push_back(StartToolCall(tc, tools, attempt));
    // Pointers into `pending` stay valid because it gets no further elements after the loop above.
    std::vector<PendingCall*> runnable;
    for (PendingCall& p : pending) {
      if (p.entry) runnable.push_back(&p);
    }
    // A lone call runs on the current thread and needs no group.
    if (runnable.size() == 1) {
      CallTool(*runnable.front());
    } else if (runnable.size() > 1) {
      // Each task writes to its own PendingCall only, so the tasks need no lock among themselves.
      // The results may be read only after Wait has returned.
      TaskGroup group(ctx_, 0);
      for (PendingCall* p : runnable) {
        group.Go([this, p](const RunContext&) -> Result<void> {
          CallTool(*p);
          return {};
        });
      }
      (void)group.Wait();  // no task fails: a failed call is its result
    }
    // Every call gets a block, failed ones included, so that no tool_use id is left without a
    // result.
    std::vector<llm::ContentBlock> blocks;
    blocks.reserve(pending.size());
    for (PendingCall& p : pending) blocks.push_back(EndToolCall(p, attempt));
    return blocks;
  }

  // Finds the tool in two steps, from the model's name to the ref and from the ref to the registry
  // entry. If either fails, `entry` stays null: the call is never made, no tool event is emitted
  // for it, and the model reads the reason in an error block.
  PendingCall StartToolCall(const llm::ToolCall& tc, const ToolConfig& tools, int64_t attempt) {
    PendingCall p;
    p.block = llm::ContentBlock{
        .type = std::string(llm::kBlockToolResult), .tool_use_id = tc.id, .tool_name = tc.name};
    auto named = tools.names.find(tc.name);
    if (named == tools.names.end()) {
      p.block.is_error = true;
      p.block.text = "unknown tool " + Quote(tc.name);
      return p;
    }
    p.ref = named->second;
    p.entry = registry_->Lookup(p.ref);
    if (!p.entry) {
      p.block.is_error = true;
      p.block.text = "tool " + Quote(p.ref) + " not found in registry";
      return p;
    }
    // Arguments that do not decode to an object are left out.
    if (Result<Value> decoded = json::Parse(tc.input); decoded && decoded->IsObject()) {
      // So a list such as "[1]" or broken JSON runs the tool with an empty object, and the
      // tool_start event shows those empty arguments.
      p.args = decoded->AsObject();
    }
    trace::Emit(ctx_, {.event = trace::kToolStart,
                       .node = node_name_,
                       .tool = p.ref,
                       .args = p.args,
                       .attempt = attempt});
    return p;
  }

  // May run on several threads at once, so it changes nothing but `p` and emits no events;
  // EndToolCall does that later, in order. Needs a non-null `entry`.
  void CallTool(PendingCall& p) const {
    std::optional<RunContext> limited;
    // Zero or less sets no limit of the tool's own; the run's context still applies.
    if (p.entry->sig.timeout_seconds > 0) {
      // The cap is 3,153,600,000 seconds, which is past the range of a 32-bit int and is therefore
      // computed in int64_t.
      limited = ctx_.WithTimeout(
          std::chrono::seconds(std::min(p.entry->sig.timeout_seconds, kMaxTimeoutSeconds)));
    }
    Stopwatch watch;
    p.result = p.entry->tool->Call(limited ? *limited : ctx_, p.args);
    // Release the deadline's context as soon as the tool is done.
    if (limited) limited->Cancel();
    p.duration_ms = watch.ElapsedMillis();
  }

  // Moves the block out of `p`, so it may be called once per call, after CallTool has filled in
  // the result.
  llm::ContentBlock EndToolCall(PendingCall& p, int64_t attempt) {
    if (!p.entry) return std::move(p.block);
    // A tool that failed and a result that cannot be encoded take the same path: both give a
    // tool_error event and an error block, and the loop goes on.
    Result<ToolResultContent> content = p.result
                                            ? BuildToolResultContent(*p.result)
                                            : Result<ToolResultContent>(Fail(p.result.error()));
    if (!content) {
      trace::Emit(ctx_, {.event = trace::kToolError,
                         .node = node_name_,
                         .tool = p.ref,
                         .error = content.error().Message(),
                         .attempt = attempt,
                         .duration_ms = p.duration_ms});
      p.block.is_error = true;
      p.block.text = content.error().Message();
      return std::move(p.block);
    }
    // A result that is not an object is traced as an empty one, while the model still gets its
    // full text.
    const Object* out = p.result->IfObject();
    trace::Emit(ctx_, {.event = trace::kToolDone,
                       .node = node_name_,
                       .tool = p.ref,
                       .output = out ? trace::SanitizeOutputForTrace(*out) : Object(),
                       .attempt = attempt,
                       .duration_ms = p.duration_ms});
    p.block.text = std::move(content->text);
    p.block.sub_blocks = std::move(content->blocks);
    return std::move(p.block);
  }

  const RunContext& ctx_;
  const llm::LLMProvider& provider_;
  const tools::Registry* registry_;
  const bundle::OutputSchema& schema_;
  const OutputCheck& check_;
  std::string node_name_;
};

}  // namespace

// "search/web@2" becomes "search_web__2". A multi-byte character gives one underscore, not one per
// byte. Different refs can end up alike, "a.b@1" and "a/b@1" for instance, which ParseToolConfig
// turns into an error.
std::string SanitizeToolName(std::string_view ref) {
  std::string out;
  out.reserve(ref.size() + 4);
  while (!ref.empty()) {
    unsigned char c = static_cast<unsigned char>(ref.front());
    if (c == '@') {
      out += "__";
      ref.remove_prefix(1);
    } else if (IsNameChar(c)) {
      out += static_cast<char>(c);
      ref.remove_prefix(1);
    } else {
      out += '_';
      // A byte that starts no valid sequence counts as a character alone.
      ref.remove_prefix(std::max<size_t>(1, Utf8SequenceLength(ref)));
    }
  }
  return out;
}

// Splits the listed tools into built-in ones, passed on as written, and registry tools, which get
// a definition for the model and an entry in `names`. The first bad entry fails the whole list.
Result<ToolConfig> ParseToolConfig(const bundle::PromptSettings& s,
                                   const tools::Registry* registry) {
  ToolConfig cfg;
  cfg.max_iterations = s.max_tool_iterations;
  for (const std::string& entry : s.tools) {
    // The bundle checked built-in tools ("provider:name") when it loaded.
    if (entry.find(':') != std::string::npos) {
      cfg.builtins.push_back(llm::BuiltinTool{entry});
      continue;
    }
    // Checked per entry, so a node with no tools or only built-in ones works without a registry.
    if (registry == nullptr) {
      return Fail("tool " + Quote(entry) + " requires a registry but none was provided");
    }
    std::shared_ptr<const tools::ToolEntry> found = registry->Lookup(entry);
    if (!found) return Fail("tool " + Quote(entry) + " not found in registry");
    llm::ToolDefinition def;
    def.name = SanitizeToolName(entry);
    def.description = found->sig.description;
    // An empty schema text and a JSON null both leave the definition's input_schema at its
    // default.
    if (!found->sig.input_schema.empty()) {
      bool was_null = false;
      Result<Object> schema = json::ParseObject(found->sig.input_schema, &was_null);
      if (!schema) {
        return FailWrap("tool " + Quote(entry) + ": invalid input_schema", schema.error());
      }
      if (!was_null) def.input_schema = *std::move(schema);
    }
    // StartToolCall finds the ref again through this map, so a sanitized name must stand for one
    // entry. try_emplace keeps the first ref, which lets the error name both. Listing the same ref
    // twice fails here too.
    auto [at, inserted] = cfg.names.try_emplace(def.name, entry);
    if (!inserted) {
      return Fail("tool name collision: " + Quote(at->second) + " and " + Quote(entry) +
                  " both sanitize to " + Quote(def.name));
    }
    cfg.tools.push_back(std::move(def));
  }
  return cfg;
}

// Fills either `text` or `blocks`, not both. Only the direct values of an object are searched for
// images; one nested deeper is left to json::Encode with the rest.
Result<ToolResultContent> BuildToolResultContent(const Value& result) {
  ToolResultContent content;
  const Object* obj = result.IfObject();
  bool has_image = false;
  if (obj != nullptr) {
    for (const auto& [key, value] : *obj) has_image = has_image || value.IsImage();
  }
  // Past this point `obj` is not null, because has_image can only become true while going through
  // it.
  if (!has_image) {
    Result<std::string> text = json::Encode(result);
    if (!text) return std::unexpected(std::move(text.error()));
    content.text = *std::move(text);
    return content;
  }
  // For {"a": 1, "pic": <image>, "b": 2} the blocks are the text {"a":1,"b":2} and then the image:
  // text comes first wherever the image stood, and images keep their order.
  Object rest;
  std::vector<llm::ContentBlock> images;
  for (const auto& [key, value] : *obj) {
    if (value.IsImage()) {
      images.push_back(llm::ContentBlock{.type = std::string(llm::kBlockImage),
                                         .data = value.AsImage().data,
                                         .media_type = value.AsImage().media_type});
    } else {
      rest.Set(key, value);
    }
  }
  // A result made up of images alone sends no text block, rather than an empty object.
  if (!rest.empty()) {
    Result<std::string> text = json::Encode(Value::FromObject(std::move(rest)));
    if (!text) return std::unexpected(std::move(text.error()));
    content.blocks.push_back(
        llm::ContentBlock{.type = std::string(llm::kBlockText), .text = *text});
  }
  for (llm::ContentBlock& b : images) content.blocks.push_back(std::move(b));
  return content;
}

// Checks the inputs, settings, request and tools before the first model call, so a misconfigured
// node costs no tokens.
Result<Value> ExecutePrompt(const RunContext& ctx, const Result<Object>& inputs,
                            const exec::ExecutionContext& exec_ctx,
                            const llm::LLMProvider* provider, const tools::Registry* registry,
                            const LoopState* saved, const bundle::Node& node,
                            const LoopCheckpoint& checkpoint, const OutputCheck& check) {
  // An error in the inputs is passed on without the "prompt node" prefix.
  if (!inputs) return Fail(inputs.error());
  Result<const bundle::PromptSettings*> settings =
      bundle::SettingsAs<bundle::PromptSettings>(node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  const bundle::PromptSettings& s = **settings;

  Result<llm::CompletionRequest> req = BuildCompletionRequest(s, *inputs);
  if (!req) return FailWrap(kPrefix, std::move(req.error()));
  req->caller = exec_ctx.CurrentNode();

  Result<ToolConfig> tools = ParseToolConfig(s, registry);
  if (!tools) return FailWrap(kPrefix, std::move(tools.error()));
  // Set ahead of the branch below, so both the single call and the loop offer the built-in tools.
  req->builtin_tools = tools->builtins;
  // Comes after the settings checks, so a bad tool list is reported even where no provider is
  // configured.
  if (provider == nullptr) return Fail(std::string(kPrefix) + ": no LLM provider configured");

  PromptRun run(ctx, *provider, registry, s.output_schema, check, exec_ctx.CurrentNode());
  // `tools` holds registry tools only. A node with just built-in tools takes this path too, as
  // there is nothing to run here between turns.
  if (tools->tools.empty()) {
    Result<llm::CompletionResponse> resp = run.CallModel(*req, 0);
    if (!resp) return FailWrap(kPrefix, std::move(resp.error()));
    return run.Finish(*req, *resp);
  }

  req->tools = tools->tools;
  int64_t done = 0;
  // The saved messages replace the newly built ones, since they already begin with the first
  // request. Model, limits and tools still come from the current settings. With a saved iteration
  // of 2 the loop goes on at 3.
  if (saved != nullptr) {
    req->messages = saved->messages;
    done = saved->iteration;
  }
  return run.ToolLoop(*std::move(req), *tools, done, checkpoint);
}

}  // namespace norvale::engine
