// norvale_fake_api: a local stand-in for the LLM provider APIs (and for
// HTTP tools), serving scripted replies on 127.0.0.1 so that examples run
// without an API key or a network. Usage:
//
//   norvale_fake_api SCRIPT.json
//
// It prints its port on the first line of standard output and serves until
// it receives SIGINT or SIGTERM. The script:
//
//   {"anthropic": [ANSWER, ...], "openai": [ANSWER, ...], "gemini": [ANSWER, ...],
//    "gemini_models": ["gemini-2.5-flash"],
//    "tools": {"/tools/weather": [{...reply...}, ...]}}
//
// Each API answers its calls with its answers in order, in its own
// streaming form; ANSWER is {"text": "...", "tool_calls": [{"id": "...",
// "name": "...", "input": {...}}], "stop_reason": "...", "input_tokens": n,
// "output_tokens": n}, every key optional. Each tool path answers its POSTs
// with its JSON replies in order, repeating the last one.
#include <pthread.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/value.h"
#include "json/json.h"
#include "testing/fake_provider.h"

namespace norvale::testing {
namespace {

std::string StringField(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// A whole number within ±2^53 (exact as a double), else 0.
int64_t IntField(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->IsNumber()) return 0;
  double d = v->AsNumber();
  constexpr double kExact = 9007199254740992.0;
  return std::fabs(d) <= kExact && std::trunc(d) == d ? static_cast<int64_t>(d) : 0;
}

Result<FakeAnswer> DecodeAnswer(const Value& v) {
  const Object* o = v.IfObject();
  if (o == nullptr) return Fail("an answer must be an object");
  FakeAnswer a;
  if (std::string text = StringField(*o, "text"); !text.empty()) a.text.push_back(text);
  a.stop_reason = StringField(*o, "stop_reason");
  a.input_tokens = IntField(*o, "input_tokens");
  a.output_tokens = IntField(*o, "output_tokens");
  if (const Value* calls = o->Find("tool_calls"); calls != nullptr && calls->IsArray()) {
    for (const Value& c : calls->AsArray()) {
      const Object* call = c.IfObject();
      if (call == nullptr) return Fail("a tool call must be an object");
      Result<std::string> input = json::Encode(call->Get("input"));
      if (!input) return std::unexpected(input.error());
      a.tool_calls.push_back(FakeToolCall{.id = StringField(*call, "id"),
                                          .name = StringField(*call, "name"),
                                          .input_fragments = {*input},
                                          .thought_signature = ""});
    }
  }
  return a;
}

Result<Object> ReadScript(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(std::string("cannot open ") + path);
  std::stringstream text;
  text << in.rdbuf();
  return json::ParseObject(text.str());
}

// Answers the POSTs of one tool path with its replies in order, repeating
// the last.
class ToolReplies {
 public:
  explicit ToolReplies(std::vector<std::string> replies)
      : replies_(replies.begin(), replies.end()) {}

  HttpTestServer::Reply Next() {
    MutexLock lock(mu_);
    if (replies_.empty()) return HttpTestServer::Reply{.body = "{}"};
    std::string body = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return HttpTestServer::Reply{.body = std::move(body)};
  }

 private:
  Mutex mu_;
  std::deque<std::string> replies_ GUARDED_BY(mu_);
};

int Run(const char* script_path) {
  Result<Object> script = ReadScript(script_path);
  if (!script) {
    std::fprintf(stderr, "fake api: %s: %s\n", script_path, script.error().Message().c_str());
    return 1;
  }

  // Signals are taken by sigwait below; the server's threads, started after
  // this, inherit the mask and never see them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<std::string> gemini_models = {"gemini-2.5-flash"};
  if (const Value* models = script->Find("gemini_models"); models && models->IsArray()) {
    gemini_models.clear();
    for (const Value& m : models->AsArray()) {
      if (m.IsString()) gemini_models.push_back(m.AsString());
    }
  }
  FakeProvider fake(gemini_models);
  const std::map<std::string, FakeApi> apis = {{"anthropic", FakeApi::kAnthropic},
                                               {"openai", FakeApi::kOpenAI},
                                               {"gemini", FakeApi::kGemini}};
  size_t scripted = 0;
  for (const auto& [name, api] : apis) {
    const Value* answers = script->Find(name);
    if (answers == nullptr || !answers->IsArray()) continue;
    for (const Value& a : answers->AsArray()) {
      Result<FakeAnswer> answer = DecodeAnswer(a);
      if (!answer) {
        std::fprintf(stderr, "fake api: %s answer %zu: %s\n", name.c_str(), scripted + 1,
                     answer.error().Message().c_str());
        return 1;
      }
      fake.Answer(api, *answer);
      ++scripted;
    }
  }

  std::vector<std::unique_ptr<ToolReplies>> tools;
  if (const Object* paths = script->Get("tools").IfObject()) {
    for (const auto& [path, replies] : *paths) {
      std::vector<std::string> bodies;
      if (const Array* list = replies.IfArray()) {
        for (const Value& r : *list) bodies.push_back(json::Encode(r).value_or("{}"));
      }
      tools.push_back(std::make_unique<ToolReplies>(std::move(bodies)));
      ToolReplies* t = tools.back().get();
      fake.Server().Handle(path, [t](const HttpTestServer::Request&) { return t->Next(); });
    }
  }

  std::printf("%d\n", fake.Server().Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "fake api: served %zu request(s)\n", fake.Server().RequestCount());
  return 0;
}

}  // namespace
}  // namespace norvale::testing

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: norvale_fake_api SCRIPT.json\n");
    return 2;
  }
  return norvale::testing::Run(argv[1]);
}
