// The error policy of a node (`on_error`): fail the node (the default), skip
// it with an empty output, or run it again up to N more times.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"
#include "bundle/node_settings.h"

namespace norvale::engine {

// Runs `run` under `policy`, a node's on_error as the bundle parsed it
// (bundle::ParseOnError). A malformed policy fails with its error without
// calling `run`. Skips emit node_skip and give an empty object;
// retries emit node_retry after every failed attempt that is followed by
// another, and stop early once `ctx` is done or at a failure the provider
// layer already retried to the end (llm::kRetriesExhausted) or that a
// spent budget caused (llm::kBudgetExceeded, never skipped either): `retry:N`
// counts node attempts, never provider retries. Events go to the tracer of
// `ctx`. No policy turns a cancellation into a result: once `ctx` is done,
// or the failure is a cancellation, skip returns the failure as it is.
// `skipped`, when given, is set to whether the result is a skip's empty
// object (which must never be taken for the node's real output).
Result<Value> ApplyErrorPolicy(const RunContext& ctx, const std::string& node_name,
                               const std::function<Result<Value>()>& run,
                               const Result<bundle::OnErrorPolicy>& policy,
                               bool* skipped = nullptr);

}  // namespace norvale::engine
