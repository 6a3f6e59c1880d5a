/*
 * Takes a tool_call node from settings to result in a fixed order: render the arguments, look up
 * the tool, call it under an optional deadline, trace the outcome. Each step returns early on
 * failure, with an error that tells which step it was. A tool that fails leaves a tool_start event
 * without a tool_done.
 */
#include "engine/toolcall.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/quote.h"
#include "exec/path_expr.h"
#include "trace/trace.h"
#include "trace/trace_payload.h"

namespace norvale::engine {
namespace {

// A longer timeout_seconds would overflow the clock's deadline arithmetic; a
// century is as good as no limit.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

// The argument object: template arguments rendered against `vars`, the
// others passed as they are, in name order.
Result<Object> RenderArgs(const std::vector<bundle::ToolArg>& args, const Object& vars) {
  std::vector<Object::Entry> entries;
  entries.reserve(args.size());
  for (const bundle::ToolArg& arg : args) {
    // Literal arguments keep their JSON type, while a rendered template is a string even if it
    // refers to a number.
    if (!arg.is_template) {
      entries.emplace_back(arg.name, arg.value);
      continue;
    }
    Result<std::string> text = exec::Render(arg.value.AsString(), vars);
    if (!text) return FailWrap("arg " + Quote(arg.name), std::move(text.error()));
    entries.emplace_back(arg.name, Value::String(*std::move(text)));
  }
  return Object::FromEntries(std::move(entries));
}

}  // namespace

Result<Value> ExecuteToolCall(const RunContext& ctx, const exec::ExecutionContext& exec_ctx,
                              const tools::Registry& registry, const bundle::Node& node,
                              const Result<Object>& inputs) {
  // Passed on without a prefix of its own, before the settings are looked at.
  if (!inputs) return Fail(inputs.error());
  Result<const bundle::ToolCallSettings*> settings =
      bundle::SettingsAs<bundle::ToolCallSettings>(node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  const std::string& ref = (*settings)->tool;

  // Rendering comes before the lookup, so a bad template is reported even when the tool is unknown
  // too.
  Result<Object> args = RenderArgs((*settings)->args, *inputs);
  if (!args) return FailWrap("tool_call node " + Quote(ref), std::move(args.error()));

  std::shared_ptr<const tools::ToolEntry> entry = registry.Lookup(ref);
  if (!entry) return Fail("tool_call node: tool " + Quote(ref) + " not found in registry");

  // Declared at function scope because call_ctx may refer to it until the call returns.
  std::optional<RunContext> limited;
  if (entry->sig.timeout_seconds > 0) {
    // A timeout of 30 stays 30 seconds; anything above 3,153,600,000 is cut to that.
    limited = ctx.WithTimeout(
        std::chrono::seconds(std::min(entry->sig.timeout_seconds, kMaxTimeoutSeconds)));
  }
  const RunContext& call_ctx = limited ? *limited : ctx;

  trace::Tracer* tracer = trace::TracerFrom(ctx);
  // The name is read only when there is a tracer to use it.
  std::string node_name = tracer ? exec_ctx.CurrentNode() : std::string();
  if (tracer) {
    trace::Emit(tracer,
                {.event = trace::kToolStart, .node = node_name, .tool = ref, .args = *args});
  }

  Stopwatch watch;
  // The result is checked only after the cancel below, so the deadline's context is released on
  // failure too.
  Result<Value> result = entry->tool->Call(call_ctx, *args);
  // Release the deadline's context as soon as the tool is done.
  if (limited) limited->Cancel();
  if (!result) {
    return FailWrap("tool_call node: tool " + Quote(ref) + " returned error",
                    std::move(result.error()));
  }

  if (tracer) {
    // A null result is traced as an empty object. Sanitizing works on the traced output alone; the
    // caller gets the tool's own result.
    const Object* output = result->IfObject();
    Object traced = output ? trace::SanitizeOutputForTrace(*output) : Object();
    trace::Emit(tracer, {.event = trace::kToolDone,
                         .node = std::move(node_name),
                         .tool = ref,
                         .output = std::move(traced),
                         .duration_ms = watch.ElapsedMillis()});
  }
  return result;
}

}  // namespace norvale::engine
