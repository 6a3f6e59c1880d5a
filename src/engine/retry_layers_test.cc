// The two retry layers do not multiply: the provider layer retries a
// transient failure of one model call, `retry:N` counts attempts of the
// whole node, and a node is not run again for a failure the provider layer
// already retried to the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bundle/bundle.h"
#include "engine/error_policy.h"
#include "llm/provider.h"
#include "net/http_client.h"

namespace norvale::engine {
namespace {

// Fails every call with the same error and counts the calls.
class FailingProvider : public llm::LLMProvider {
 public:
  FailingProvider(Error err, std::atomic<int>& calls) : err_(std::move(err)), calls_(calls) {}
  Result<llm::CompletionResponse> Complete(const RunContext&,
                                           const llm::CompletionRequest&) const override {
    ++calls_;
    return Fail(err_);
  }

 private:
  Error err_;
  std::atomic<int>& calls_;
};

TEST(RetryLayersTest, NodeRetriesNeverRepeatExhaustedProviderRetries) {
  struct Case {
    std::string_view name;
    Error err;
    std::string on_error;
    int calls;  // model calls made in all
  };
  const Case cases[] = {
      {"transient under retry:3: only the provider's four attempts",
       Error::New("anthropic: API call failed: 529: overloaded_error", &net::kTransient), "retry:3",
       4},
      {"transient without a node policy", Error::New("529", &net::kTransient), "", 4},
      {"permanent under retry:2: one call per node attempt",
       Error::New("anthropic: API call failed: 400 Bad Request"), "retry:2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    llm::ProviderRegistry registry;
    registry.Register("anthropic", std::make_unique<FailingProvider>(c.err, calls));
    registry.SetSleep([](const RunContext&, std::chrono::steady_clock::duration) { return true; });
    registry.SetRetryLineSink([](std::string_view) {});
    RunContext ctx;
    Result<Value> out = ApplyErrorPolicy(
        ctx, "p",
        [&]() -> Result<Value> {
          llm::CompletionRequest req;
          req.model = "claude-x";
          Result<llm::CompletionResponse> r = registry.Complete(ctx, req);
          if (!r) return FailWrap("prompt node", std::move(r.error()));
          return Value::FromObject(Object());
        },
        bundle::ParseOnError(c.on_error));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "prompt node: " + c.err.Message());
    EXPECT_EQ(calls.load(), c.calls);
  }
}

}  // namespace
}  // namespace norvale::engine
