// One direct, non-streamed Messages API call to Anthropic, outside the
// provider registry and its retries, for small helper calls such as the
// structured-output extraction of prompt nodes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/run_context.h"
#include "llm/prices.h"
#include "llm/provider_adapters.h"

namespace norvale::llm {

// POSTs `body` to `client`'s /v1/messages and returns the texts of the
// answer's text blocks in order (none when it has no content). Errors: the
// key is not set, the transport failed, a non-2xx status (`POST "<url>":
// <status>[ <reason>]: <type>: <message> (request-id <id>)`), or a body
// that is not JSON ("decoding response: ..."). `usage`, when given, gets
// the tokens the answer reports.
Result<std::vector<std::string>> AnthropicMessageTexts(const RunContext& ctx,
                                                       const ProviderClient& client,
                                                       std::string body,
                                                       std::chrono::milliseconds timeout,
                                                       TokenUsage* usage = nullptr);

}  // namespace norvale::llm
