// The three provider adapters (Anthropic Messages, OpenAI Chat Completions,
// Gemini streamGenerateContent), each one streaming POST folded into one
// CompletionResponse, and the schema rewrites they apply on the way out.
// An adapter keeps no state between calls; one instance serves any number
// of concurrent calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "llm/provider.h"
#include "llm/sse.h"
#include "net/http_client.h"

namespace norvale::llm {

// The limits on one model call. Every one that is passed fails the call
// with a clear error; the time limits are transient, so ProviderRegistry
// retries them.
struct CallLimits {
  std::chrono::milliseconds connect_timeout = net::kDefaultConnectTimeout;
  // Longest silence of a stream (not a byte) before the call fails.
  // Reasoning models may think for minutes before they write anything.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // The whole call, from connecting to the last byte.
  std::chrono::milliseconds call_timeout{std::chrono::minutes(30)};
  // One server-sent event.
  size_t max_event_bytes = kMaxSseEventBytes;
  // The whole streamed body, or an error body.
  size_t max_body_bytes = size_t{256} << 20;
};

// Where and how an adapter reaches its API. The key travels only in a
// request header, never in a URL or a message.
struct ProviderClient {
  // Anthropic: "https://api.anthropic.com"; OpenAI: "https://api.openai.com/v1"
  // (with the version); Gemini: "https://generativelanguage.googleapis.com".
  std::string base_url;
  std::string api_key;
  // Shared by the adapters so that connections are reused. Never null.
  std::shared_ptr<const net::HttpClient> http;
  CallLimits limits{};
  // A run replayed from a cassette: no key is sent, and none is asked for.
  bool keyless = false;
};

// Errors are prefixed "anthropic: ", "openai: " and "gemini: ". An API error
// keeps the HTTP status and the provider's own error type or status word for
// the reader, and is tagged net::kTransient when that status or type is worth
// another attempt; so is a stream that ends before its final event ("...
// unexpected EOF"). A failed status's retry-after goes into the advice of
// CompleteAdvised. Token-limit stops come back as StopReason "max_tokens".
std::unique_ptr<LLMProvider> NewAnthropicProvider(ProviderClient client);
std::unique_ptr<LLMProvider> NewOpenAIProvider(ProviderClient client);
std::unique_ptr<LLMProvider> NewGeminiProvider(ProviderClient client);

// A copy of `schema` in which every object schema ("type": "object"), down
// through "properties" values and "items", has "additionalProperties": false.
Object EnforceAdditionalProperties(const Object& schema);

// The Anthropic `input_schema` of a tool: "type": "object", the schema's
// "properties" as given, the string elements of its "required" array and
// its other keys unchanged. An absent schema gives {"type": "object"}.
Object AnthropicToolInputSchema(const std::optional<Object>& schema);

// True for the models that take `max_completion_tokens` and
// `reasoning_effort`: "o" and a digit 1-9 (o1, o3-mini), and the gpt-5 family.
bool IsOpenAiReasoningModel(std::string_view model);

// The Gemini `responseSchema` of a JSON Schema: types upper-cased, only the
// keys Gemini's schema record knows kept (at every level). A known key with
// a value of the wrong kind fails.
Result<Object> MapToGeminiSchema(const Object& schema);
// Upper-cases "type" here and in "properties" values, "items" and "anyOf"
// elements.
void NormalizeSchemaTypes(Object& schema);

}  // namespace norvale::llm
