#include "engine/error_policy.h"

#include <charconv>

#include "base/quote.h"
#include "llm/provider.h"
#include "trace/trace.h"

namespace norvale::engine {

namespace {

constexpr std::string_view kRetryPrefix = "retry:";

// A signed 64-bit decimal: an optional "+" or "-", then digits only.
bool ParseInt64(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<ErrorPolicy> ParseErrorPolicy(std::string_view text) {
  if (text.empty() || text == "fail") return ErrorPolicy{PolicyKind::kFail, 0};
  if (text == "skip") return ErrorPolicy{PolicyKind::kSkip, 0};
  if (text.starts_with(kRetryPrefix)) {
    int64_t n = 0;
    if (!ParseInt64(text.substr(kRetryPrefix.size()), n) || n <= 0) {
      return Fail("on_error " + Quote(text) + ": retry count must be a positive integer");
    }
    return ErrorPolicy{PolicyKind::kRetry, n};
  }
  return Fail("on_error " + Quote(text) +
              ": unknown policy (want \"fail\", \"skip\", or \"retry:N\")");
}

Result<Value> ApplyErrorPolicy(const RunContext& ctx, const std::string& node_name,
                               const std::function<Result<Value>()>& run, const bundle::Node& node,
                               bool* skipped) {
  if (skipped != nullptr) *skipped = false;
  Result<ErrorPolicy> policy = ParseErrorPolicy(node.on_error);
  if (!policy) return Fail(std::move(policy.error()));

  switch (policy->kind) {
    case PolicyKind::kFail:
      return run();
    case PolicyKind::kSkip: {
      Result<Value> out = run();
      if (out) return out;
      // An interrupted run, or a sibling's failure that cancelled this
      // node, is not this node's failure to skip.
      if (ctx.Done() || out.error().Is(kCanceled)) return out;
      if (skipped != nullptr) *skipped = true;
      trace::Emit(ctx,
                  {.event = trace::kNodeSkip, .node = node_name, .error = out.error().Message()});
      return Value::FromObject(Object());
    }
    case PolicyKind::kRetry:
      break;
  }

  const int64_t n = policy->count;
  for (int64_t attempt = 1;; ++attempt) {
    if (attempt > 1) {
      if (std::optional<Error> done = ctx.Err()) return Fail(std::move(*done));
    }
    Result<Value> out = run();
    if (out || attempt > n) return out;
    // The provider layer has already retried this failure to the end;
    // running the node again would only repeat all of its attempts.
    if (out.error().Is(llm::kRetriesExhausted)) return out;
    trace::Emit(ctx, {.event = trace::kNodeRetry,
                      .node = node_name,
                      .error = out.error().Message(),
                      .attempt = attempt,
                      .max_retries = n});
  }
}

}  // namespace norvale::engine
