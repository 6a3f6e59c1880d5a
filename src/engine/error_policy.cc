#include "engine/error_policy.h"

#include "llm/provider.h"
#include "llm/usage.h"
#include "trace/trace.h"

namespace norvale::engine {

Result<Value> ApplyErrorPolicy(const RunContext& ctx, const std::string& node_name,
                               const std::function<Result<Value>()>& run,
                               const Result<bundle::OnErrorPolicy>& policy, bool* skipped) {
  if (skipped != nullptr) *skipped = false;
  if (!policy) return Fail(policy.error());

  switch (policy->kind) {
    case bundle::OnErrorKind::kFail:
      return run();
    case bundle::OnErrorKind::kSkip: {
      Result<Value> out = run();
      if (out) return out;
      // An interrupted run, or a sibling's failure that cancelled this
      // node, is not this node's failure to skip.
      if (ctx.Done() || out.error().Is(kCanceled)) return out;
      // A spent budget stops the run; skipping the node would run on past it.
      if (out.error().Is(llm::kBudgetExceeded)) return out;
      if (skipped != nullptr) *skipped = true;
      trace::Emit(ctx,
                  {.event = trace::kNodeSkip, .node = node_name, .error = out.error().Message()});
      return Value::FromObject(Object());
    }
    case bundle::OnErrorKind::kRetry:
      break;
  }

  const int64_t n = policy->retries;
  for (int64_t attempt = 1;; ++attempt) {
    if (attempt > 1) {
      if (std::optional<Error> done = ctx.Err()) return Fail(std::move(*done));
    }
    Result<Value> out = run();
    if (out || attempt > n) return out;
    // The provider layer has already retried this failure to the end;
    // running the node again would only repeat all of its attempts.
    if (out.error().Is(llm::kRetriesExhausted)) return out;
    if (out.error().Is(llm::kBudgetExceeded)) return out;
    trace::Emit(ctx, {.event = trace::kNodeRetry,
                      .node = node_name,
                      .error = out.error().Message(),
                      .attempt = attempt,
                      .max_retries = n});
  }
}

}  // namespace norvale::engine
