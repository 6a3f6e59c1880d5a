// Shared by the adapter tests: a fake provider server, an HTTP client and
// the expected-response check for the recorded streams under
// testdata/providers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "llm/provider.h"
#include "llm/provider_adapters.h"
#include "net/http_client.h"
#include "testing/fake_provider.h"
#include "testing/paths.h"

namespace norvale::llm::test {

inline constexpr std::string_view kTestKey = "sk-test-secret-key";

inline std::string ReadFixture(std::string_view name) {
  std::ifstream in(std::string(testing::TestDataDir()) + "/providers/" + std::string(name),
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a recorded stream must give.
struct Expected {
  std::string content{};
  std::vector<ToolCall> calls{};
  std::string stop{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::vector<std::string> used{};
};

inline void ExpectResponse(const CompletionResponse& got, const Expected& want) {
  EXPECT_EQ(got.content, want.content);
  ASSERT_EQ(got.tool_calls.size(), want.calls.size());
  for (size_t i = 0; i < want.calls.size(); ++i) {
    SCOPED_TRACE("tool call " + std::to_string(i));
    EXPECT_EQ(got.tool_calls[i].id, want.calls[i].id);
    EXPECT_EQ(got.tool_calls[i].name, want.calls[i].name);
    EXPECT_EQ(got.tool_calls[i].input, want.calls[i].input);
  }
  EXPECT_EQ(got.stop_reason, want.stop);
  EXPECT_EQ(got.input_tokens, want.input_tokens);
  EXPECT_EQ(got.output_tokens, want.output_tokens);
  EXPECT_EQ(got.builtin_tools_used, want.used);
}

// `stream` with a member "pad":-0 added to each event's data object: a
// document Pick leaves to Parse, so every event takes the adapters' general
// path. The fast path of an event must answer as that path does.
inline std::string OnTheGeneralPath(std::string_view stream) {
  constexpr std::string_view kData = "data: {";
  std::string out(stream);
  for (size_t at = out.find(kData); at != std::string::npos; at = out.find(kData, at)) {
    at += kData.size();
    out.insert(at, at < out.size() && out[at] == '}' ? R"("pad":-0)" : R"("pad":-0,)");
  }
  return out;
}

// The answer, or the error, as one text to compare.
inline std::string Outcome(const Result<CompletionResponse>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out = "content=" + r->content + " stop=" + r->stop_reason +
                    " in=" + std::to_string(r->input_tokens) +
                    " out=" + std::to_string(r->output_tokens) +
                    " reasoning=" + std::to_string(r->reasoning_tokens) +
                    " cached=" + std::to_string(r->cache_read_tokens);
  for (const ToolCall& call : r->tool_calls) out += " call=" + call.name + ":" + call.input;
  for (const std::string& tool : r->builtin_tools_used) out += " used=" + tool;
  return out;
}

// A JSON Schema object from its text. REQUIRES: valid JSON object text.
inline Object Schema(std::string_view text) {
  Result<Object> o = json::ParseObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : Object();
}

// The message the JSON reader gives for `text`, for asserting whole
// messages that embed it.
inline std::string ParseErrorOf(std::string_view text) {
  Result<Value> v = json::Parse(text);
  return v ? std::string() : v.error().Message();
}

class AdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net::GlobalInit(); }

  ProviderClient Client(testing::FakeApi api) {
    return ProviderClient{fake_.BaseURL(api), std::string(kTestKey), http_};
  }

  // The JSON text of one member of the last request's body, "" when absent.
  std::string Member(std::string_view key) {
    std::vector<testing::FakeProvider::Call> calls = fake_.Calls();
    if (calls.empty() || !calls.back().json.IsObject()) return "";
    const Value* v = calls.back().json.AsObject().Find(key);
    return v ? *json::Encode(*v) : "";
  }

  testing::FakeProvider fake_;
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>();
  RunContext ctx_;
};

}  // namespace norvale::llm::test
