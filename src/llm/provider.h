// The provider-neutral completion model (CompletionRequest in,
// CompletionResponse out), the LLMProvider interface every adapter
// implements, and ProviderRegistry, which routes a request to the adapter
// named by its model string and retries transient failures.
// Providers and a registry that is no longer being set up are safe to call
// from several tasks at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"
#include "base/value.h"

namespace norvale::llm {

// ContentBlock kinds.
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockImage = "image";
inline constexpr std::string_view kBlockDocument = "document";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";
// Reasoning kept from an answer so that it can be sent back unchanged with
// the tool calls it led to: "thinking" holds the thinking in Text and the
// signature in Data; "redacted_thinking" holds the opaque data in Data.
inline constexpr std::string_view kBlockThinking = "thinking";
inline constexpr std::string_view kBlockRedactedThinking = "redacted_thinking";

// One piece of structured message content; the fields a kind does not use
// stay empty.
struct ContentBlock {
  std::string type{};
  // "text": the text; "tool_result": the result text (when SubBlocks is
  // empty); "thinking": the thinking.
  std::string text{};
  // "image", "document": the bytes; "thinking": the signature;
  // "redacted_thinking": the data; "tool_use": the thought signature some
  // providers attach to a call. Shared, so a large file is never copied.
  Bytes data{};
  std::string media_type{};
  std::string tool_use_id{};
  std::string tool_name{};
  // "tool_use": the arguments as raw JSON text, exactly as the model wrote them.
  std::string tool_input{};
  bool is_error = false;
  // "tool_result": "text" and "image" blocks; when non-empty they replace Text.
  std::vector<ContentBlock> sub_blocks{};

  // Data as text ("" when there is none).
  std::string_view DataView() const { return data ? std::string_view(*data) : std::string_view(); }
};

struct Message {
  std::string role{};  // "user" or "assistant", compared case-insensitively
  std::string content{};
  // When non-empty, replaces Content.
  std::vector<ContentBlock> blocks{};
};

struct ToolCall {
  std::string id{};
  std::string name{};
  std::string input{};  // raw JSON text of the arguments
  // What the provider attached to the call and wants back beside it in the
  // conversation (Gemini's thought signature, as the API wrote it); empty
  // when none. Producers of the "tool_use" block for this call put it in the
  // block's Data.
  std::string thought_signature{};
};

struct ToolDefinition {
  std::string name{};  // letters, digits, "_" and "-"
  std::string description{};
  std::optional<Object> input_schema{};  // absent when the tool has none
};

struct BuiltinTool {
  std::string name{};  // "provider:tool", one of knownBuiltinTools
};

// The provider-managed tools prompt nodes may enable.
inline constexpr std::array<std::string_view, 7> kNownBuiltinTools = {
    "anthropic:web_search",  "anthropic:code_execution", "anthropic:bash",
    "anthropic:text_editor", "gemini:code_execution",    "gemini:google_search",
    "gemini:url_context",
};
bool IsKnownBuiltinTool(std::string_view name);

struct CompletionRequest {
  std::string model{};  // "provider/model" or a bare model name
  int64_t max_tokens = 0;
  std::string system{};  // empty: none
  std::vector<Message> messages{};
  std::optional<double> temperature{};
  // Absent: not configured; 0: thinking off; positive: the budget.
  std::optional<int64_t> thinking_budget{};
  std::optional<std::string> reasoning_effort{};
  // When present, the provider is asked for output conforming to it.
  std::optional<Object> output_schema{};
  std::vector<ToolDefinition> tools{};
  std::vector<BuiltinTool> builtin_tools{};
  // The node making the call, for its usage totals; never sent.
  std::string caller{};
};

struct CompletionResponse {
  std::string content{};  // every text part, joined with no separator
  std::vector<ToolCall> tool_calls{};
  // "tool_use" whenever ToolCalls is non-empty; otherwise "end_turn" or a
  // provider reason ("max_tokens": cut at MaxTokens).
  std::string stop_reason{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::vector<std::string> builtin_tools_used{};  // "provider:tool", each once
  // "thinking" and "redacted_thinking" blocks of the answer, in order. A
  // provider that needs them back expects them at the start of the
  // assistant message that carries this answer's tool calls.
  std::vector<ContentBlock> reasoning_blocks{};
  // Prompt tokens read from the provider's prompt cache and written to it,
  // and the output tokens spent on reasoning (part of output_tokens), as
  // the provider reports them (0 when it reports none).
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;
  // Whether input_tokens already counts the cached tokens (OpenAI, Gemini)
  // or only the others (Anthropic).
  bool input_tokens_include_cache = false;
};

// What a failed call says about trying it again.
struct RetryAdvice {
  // How long the server asked us to wait (its retry-after header), when it
  // said.
  std::optional<std::chrono::milliseconds> retry_after{};
};

// One completion call. Implementations are safe for concurrent use.
class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  // `ctx` carries cancellation (a cancelled call returns at once) and the tracer.
  virtual Result<CompletionResponse> Complete(const RunContext& ctx,
                                              const CompletionRequest& req) const = 0;
  // Complete, also filling `advice` when a failed call says when to try
  // again. Providers that never say need not override it.
  virtual Result<CompletionResponse> CompleteAdvised(const RunContext& ctx,
                                                     const CompletionRequest& req,
                                                     RetryAdvice& advice) const {
    (void)advice;
    return Complete(ctx, req);
  }
};

// A provider whose failed calls can say when to try again: it answers
// CompleteAdvised, and Complete is that with the advice dropped.
class AdvisingProvider : public LLMProvider {
 public:
  Result<CompletionResponse> Complete(const RunContext& ctx,
                                      const CompletionRequest& req) const final {
    RetryAdvice advice;
    return CompleteAdvised(ctx, req, advice);
  }
  Result<CompletionResponse> CompleteAdvised(const RunContext& ctx, const CompletionRequest& req,
                                             RetryAdvice& advice) const override = 0;
};

// The provider name and the bare model name of a model string.
struct ParsedModel {
  std::string provider{};
  std::string model{};
};
// Splits at the first "/"; without one the provider is `default_provider`
// and the model is the whole string.
ParsedModel ParseModel(std::string_view model, std::string_view default_provider);

// True when the error, or any error it wraps, is tagged net::kTransient:
// the transport's timeouts, resets and replies cut short, and the statuses
// and error types the adapters mark (408, 429, 500, 502, 503, 504, 529 and
// their in-stream equivalents). The text is never searched.
bool IsTransient(const Error& err);

// The tag of an error whose transient failures ProviderRegistry retried
// until its retries ran out. Whoever retries whole nodes stops at such an
// error rather than repeating every provider retry once more.
inline constexpr ErrorTag kRetriesExhausted{"provider retries exhausted"};

// Waits between attempts: three retries, 30 seconds in all.
inline constexpr std::array<std::chrono::seconds, 3> kRetryDelays = {
    std::chrono::seconds(2), std::chrono::seconds(8), std::chrono::seconds(20)};

// The longest wait a server's retry-after can ask for, the longest step of
// retryDelays: a longer one (or an HTTP date further off) waits this long,
// so the retries of one call never wait more than a minute in all.
inline constexpr std::chrono::seconds kMaxRetryAfter{20};

// A retry-after value, delay-seconds ("20") or an HTTP date ("Wed, 21 Oct
// 2015 07:28:00 GMT"), as the wait it asks for from `now`: at most
// kMaxRetryAfter, zero for a date past. nullopt when it is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// Routes each request by the provider prefix of its model and retries
// transient failures (isTransient), writing one line per retry to standard
// error. It is the one layer that retries model calls: the adapters and the
// HTTP client never do. Each wait is the step of retryDelays, or the
// server's retry-after when that is longer (capped at kMaxRetryAfter). Once
// the retries are spent the last error is returned tagged
// kRetriesExhausted. Filled during set-up, read-only afterwards.
class ProviderRegistry : public LLMProvider {
 public:
  using Sleep = std::function<bool(const RunContext&, std::chrono::steady_clock::duration)>;
  using LineSink = std::function<void(std::string_view line)>;

  explicit ProviderRegistry(std::string default_provider = "anthropic");

  // Stores `provider` under `name`, replacing an earlier one.
  // REQUIRES: before the registry is shared.
  void Register(std::string name, std::unique_ptr<LLMProvider> provider);
  bool Has(std::string_view name) const { return providers_.find(name) != providers_.end(); }
  const std::string& DefaultProvider() const { return default_provider_; }

  // Sends a copy of `req` whose Model is the bare model name to the provider
  // the prefix names. Fails with "provider %q not registered (model: %q)"
  // when there is none; otherwise returns the response or the error of the
  // last attempt, with the same text.
  Result<CompletionResponse> Complete(const RunContext& ctx,
                                      const CompletionRequest& req) const override;

  // For tests: how a retry waits (default RunContext::SleepFor; returns false
  // when the wait ended because the context is done) and where the retry
  // lines go (default: standard error, one write per line).
  // REQUIRES: before the registry is shared.
  void SetSleep(Sleep sleep) { sleep_ = std::move(sleep); }
  void SetRetryLineSink(LineSink sink) { retry_sink_ = std::move(sink); }

 private:
  std::string default_provider_;
  std::map<std::string, std::unique_ptr<LLMProvider>, std::less<>> providers_;
  Sleep sleep_;
  LineSink retry_sink_;
};

// A duration in the compact form of the retry line: "2s", "1m30s", "1.5s",
// "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace norvale::llm
