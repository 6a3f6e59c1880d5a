// Test support: ScriptedProvider, an in-process LLMProvider that answers
// from a queue of scripted replies and records every request, for tests of
// the nodes that call a provider. Thread-safe.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "llm/provider.h"

namespace norvale::llm::test {

class ScriptedProvider : public LLMProvider {
 public:
  // The reply to the next unanswered call.
  void Add(Result<CompletionResponse> reply) {
    MutexLock lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // A final answer with this text and a few tokens.
  void Answer(std::string content) {
    Add(CompletionResponse{.content = std::move(content),
                           .stop_reason = "end_turn",
                           .input_tokens = 30,
                           .output_tokens = 4});
  }
  // Every call after the scripted ones gets `reply`; without it they fail.
  void Always(CompletionResponse reply) {
    MutexLock lock(mu_);
    always_ = std::move(reply);
  }

  Result<CompletionResponse> Complete(const RunContext&,
                                      const CompletionRequest& req) const override {
    MutexLock lock(mu_);
    requests_.push_back(req);
    if (replies_.empty()) {
      if (always_) return *always_;
      return Fail("scripted provider: no reply left");
    }
    Result<CompletionResponse> r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  // Every request received so far, in order.
  std::vector<CompletionRequest> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  mutable Mutex mu_;
  mutable std::deque<Result<CompletionResponse>> replies_ GUARDED_BY(mu_);
  mutable std::vector<CompletionRequest> requests_ GUARDED_BY(mu_);
  std::optional<CompletionResponse> always_ GUARDED_BY(mu_);
};

}  // namespace norvale::llm::test
