/*
 * Runs prompt nodes through ExecutePrompt and checks the three things that come out: the node's
 * output, the requests the provider received and the trace events. A node without registry tools
 * makes a single provider call; with them it loops, running the requested tools and sending their
 * results back until an answer asks for none or the iteration limit is hit. The fixture holds the
 * node, the tool registry and the trace sink, and its Run prepares the node anew on each call, so
 * a test can edit node_.config between runs. Scripted answers are used up in order, and requests
 * and trace lines add up across the runs of a test.
 */
#include "engine/prompt.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exec/node_inputs.h"
#include "json/json.h"
#include "llm/provider_adapters.h"
#include "llm/scripted_provider_test_support.h"
#include "net/http_client.h"
#include "testing/fake_provider.h"
#include "testing/http_test_server.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

using llm::test::ScriptedProvider;
using testing::FakeAnswer;
using testing::FakeApi;
using testing::FakeToolCall;

// Dereferences the result unchecked, so it is meant for values that encode. Keys come out in name
// order, which is why the expected strings below are sorted and not in the order in which an
// object was filled.
std::string Encoded(const Value& v) { return *json::Encode(v); }

// Uses EXPECT because ASSERT needs a function returning void. Text that does not parse fails the
// test and yields a null Value, so the caller can go on.
Value Obj(std::string_view json) {
  Result<Value> v = json::Parse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Value();
}

// An empty input_schema leaves the tool without a schema in the request, as the ParseToolConfig
// test checks. The timeout becomes the deadline of each call, which ToolFailuresAreFedBack
// measures.
bundle::ToolSignature Sig(std::string description, std::string input_schema = "",
                          int64_t timeout_seconds = 0) {
  bundle::ToolSignature sig;
  sig.description = std::move(description);
  sig.input_schema = std::move(input_schema);
  sig.timeout_seconds = timeout_seconds;
  return sig;
}

// Has no tool calls, so it ends the loop. Content that is a JSON object becomes the node's output;
// plain text such as "done" is wrapped as {"text":"done"}.
llm::CompletionResponse Final(std::string content) {
  return llm::CompletionResponse{.content = std::move(content), .stop_reason = "end_turn"};
}

// An answer that calls tools, one call per (id, name, input).
llm::CompletionResponse Calls(std::vector<llm::ToolCall> calls, std::string content = "") {
  return llm::CompletionResponse{
      .content = std::move(content), .tool_calls = std::move(calls), .stop_reason = "tool_use"};
}

class PromptTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not for each test, and so ahead of the HTTP
  // clients that some tests create.
  static void SetUpTestSuite() { net::GlobalInit(); }

  // The node name "ask" set here is what appears as "node" in the trace events and as the name
  // passed to the checkpoint.
  PromptTest() {
    exec_ctx_.SetCurrentNode("ask");
    node_.type = "prompt";
    node_.config = {{"model", R"("anthropic/claude-x")"}, {"user", R"("Weather in Paris?")"}};
  }

  // ref has the form name@version. Config and trace use it as it stands, while the model sees the
  // sanitized form, so a scripted call to "t@1" must name "t__1". A failed registration ends this
  // helper alone; the test calling it goes on.
  void AddTool(const std::string& ref, tools::ToolFunc::Func f, bundle::ToolSignature sig = {}) {
    ASSERT_TRUE(registry_.Register(ref, std::make_shared<tools::ToolFunc>(std::move(f)), sig));
  }

  Result<Value> Run(const llm::LLMProvider& provider, const LoopState* saved = nullptr,
                    const LoopCheckpoint& checkpoint = {}) {
    return Execute(&provider, &registry_, saved, checkpoint);
  }

  // Runs node_ as the runner does: settings parsed as the bundle parses
  // them, inputs resolved once.
  Result<Value> Execute(const llm::LLMProvider* provider, const tools::Registry* registry,
                        const LoopState* saved = nullptr, const LoopCheckpoint& checkpoint = {}) {
    // Parses node_.config again on every run. The directory does not exist, so no prompt file can
    // step in for a missing "user" key, and the Errors rows depend on that.
    bundle::PrepareNode(node_, "/nonexistent/node/dir", bundle::Bundle());
    return ExecutePrompt(ctx_, exec::ResolveNodeInputs(node_, exec_ctx_), exec_ctx_, provider,
                         registry, saved, node_, checkpoint);
  }

  // Every JSON trace line, without ts and duration_ms.
  std::vector<Object> Events() const {
    std::vector<Object> events;
    std::istringstream lines(sink_.Text());
    for (std::string line; std::getline(lines, line);) {
      Result<Object> e = json::ParseObject(line);
      EXPECT_TRUE(e) << line;
      // EXPECT records the failure but does not leave the loop, so a bad line has to be skipped
      // before e is used.
      if (!e) continue;
      // Both values change from run to run and would make comparing whole events impossible.
      e->Erase("ts");
      e->Erase("duration_ms");
      events.push_back(*std::move(e));
    }
    return events;
  }
  // "event" or "event@attempt" for every event.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const Object& e : Events()) {
      std::string name = e.Get("event").AsString();
      // The attempt is the loop's iteration number. Events of a node that makes a single call have
      // none and keep their bare name.
      if (const Value* a = e.Find("attempt")) name += "@" + Encoded(*a);
      names.push_back(std::move(name));
    }
    return names;
  }

  trace::StringSink sink_;
  // The tracer keeps a pointer to sink_, and ctx_ one to the tracer. Members are built in the
  // order of declaration and destroyed in reverse, so moving these lines would leave a pointer to
  // an object that is not alive yet or no longer.
  trace::Tracer tracer_{&sink_, nullptr};
  RunContext ctx_ = RunContext().WithTracer(&tracer_);
  exec::ExecutionContext exec_ctx_;
  tools::Registry registry_;
  bundle::Node node_;
};

TEST_F(PromptTest, SingleCallWithoutTools) {
  ScriptedProvider provider;
  llm::CompletionResponse answer = Final(R"({"temp": 21})");
  answer.input_tokens = 12;
  answer.output_tokens = 5;
  provider.Add(answer);
  Result<Value> out = Run(provider);
  ASSERT_TRUE(out) << out.error().Message();
  // The answer text is parsed and encoded again, which drops the space after the colon. The
  // llm_response event below keeps the text exactly as the provider gave it.
  EXPECT_EQ(Encoded(*out), R"({"temp":21})");

  ASSERT_EQ(provider.Requests().size(), 1u);
  EXPECT_EQ(provider.Requests()[0].model, "anthropic/claude-x");
  EXPECT_TRUE(provider.Requests()[0].tools.empty());
  std::vector<Object> events = Events();
  // Just the request and its response, with no agent_iteration event and no attempt number,
  // because the node has no tools and does not enter the loop.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Encoded(Value::FromObject(events[0])),
            R"({"event":"llm_request","inputs":{"messages":[{"content":"Weather in Paris?",)"
            R"("role":"user"}]},"model":"anthropic/claude-x","node":"ask"})");
  EXPECT_EQ(Encoded(Value::FromObject(events[1])),
            R"({"event":"llm_response","input_tokens":12,"model":"anthropic/claude-x",)"
            R"("node":"ask","output":{"text":"{\"temp\": 21}"},"output_tokens":5})");
}

TEST_F(PromptTest, BuiltinToolsAloneMakeOneCall) {
  testing::FakeProvider fake;
  llm::ProviderRegistry providers;
  // The name matches the part of the model string before the slash, "anthropic/claude-x".
  providers.Register("anthropic",
                     llm::NewAnthropicProvider({fake.BaseURL(FakeApi::kAnthropic), "key",
                                                std::make_shared<net::HttpClient>()}));
  fake.Answer(FakeApi::kAnthropic,
              FakeAnswer{.text = {"Sunny"}, .server_tools = {"web_search_tool_result"}});
  // A colon marks a tool that the provider runs itself, while an @ marks one from the registry.
  // There is nothing to execute locally here, so one call is enough and the registry can stay
  // empty.
  node_.config["tools"] = R"(["anthropic:web_search"])";
  Result<Value> out = Run(providers);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"text":"Sunny"})");

  std::vector<testing::FakeProvider::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // On the wire the tool loses its "anthropic:" prefix and gains a versioned type. The trace event
  // checked at the end uses the full config name again.
  EXPECT_EQ(Encoded(calls[0].json.AsObject().Get("tools")),
            R"([{"name":"web_search","type":"web_search_20260209"}])");
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"llm_request", "llm_response", "builtin_tool_used"}));
  EXPECT_EQ(Events()[2].Get("tool").AsString(), "anthropic:web_search");
}

TEST_F(PromptTest, Errors) {
  // This and the next tool are distinct in the registry but share the sanitized name "a_b__1",
  // since the dot becomes an underscore. The collision row needs both.
  AddTool("a.b@1", [](const RunContext&, const Object&) -> Result<Value> { return Value(); });
  AddTool("a_b@1", [](const RunContext&, const Object&) -> Result<Value> { return Value(); });
  // "[1]" is valid JSON but not an object. Registration accepts it; the error comes once a node
  // lists the tool.
  AddTool(
      "bad@1", [](const RunContext&, const Object&) -> Result<Value> { return Value(); },
      Sig("", "[1]"));
  struct Case {
    bundle::RawMap config;
    std::string want;
  };
  // The max_tool_iterations rows carry an empty "tools" array because the limit is not read
  // without that key. Where a row has two problems, the expected one shows the order of checks:
  // the missing "x" is reported before the collision with the tool listed after it, and an unknown
  // built-in before its mismatch with the model.
  const std::vector<Case> cases = {
      {{{"user", R"("u")"}}, R"(prompt node: config missing required field "model")"},
      {{{"model", "3"}, {"user", R"("u")"}},
       R"(prompt node: config field "model" must be a string: cannot decode number 3 as string)"},
      {{{"model", R"("m")"}}, "prompt node: prompt node needs config.user or user.prompt"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"("x@1")"}},
       "prompt node: config.tools must be an array of strings: cannot decode string as array"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", "[1]"}},
       "prompt node: config.tools must be an array of strings: cannot decode number 1 as string"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", "[]"}, {"max_tool_iterations", "1.5"}},
       "prompt node: config.max_tool_iterations must be an integer: cannot decode number 1.5 as "
       "integer"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", "[]"}, {"max_tool_iterations", "0"}},
       "prompt node: config.max_tool_iterations must be a positive integer, got 0"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"(["gone@1"])"}},
       R"(prompt node: tool "gone@1" not found in registry)"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"(["bad@1"])"}},
       R"(prompt node: tool "bad@1": invalid input_schema: cannot decode array as object)"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"(["a.b@1", "x", "a_b@1"])"}},
       R"(prompt node: tool "x" not found in registry)"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"(["a.b@1", "a_b@1"])"}},
       R"(prompt node: tool name collision: "a.b@1" and "a_b@1" both sanitize to "a_b__1")"},
      {{{"model", R"("openai/gpt-4o")"}, {"user", R"("u")"}, {"tools", R"(["openai:web"])"}},
       R"(prompt node: tool "openai:web": OpenAI does not support provider-managed built-in )"
       R"(tools in the Chat Completions API)"},
      {{{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"(["anthropic:web_fetch"])"}},
       R"(prompt node: tool "anthropic:web_fetch": unknown built-in tool (known: )"
       R"(anthropic:web_search, anthropic:code_execution, anthropic:bash, anthropic:text_editor, )"
       R"(gemini:code_execution, gemini:google_search, gemini:url_context))"},
      {{{"model", R"("claude-x")"}, {"user", R"("u")"}, {"tools", R"(["anthropic:web_search"])"}},
       "prompt node: anthropic:web_search is a anthropic built-in tool but model is claude-x"},
      {{{"model", R"("anthropic/claude-x")"},
        {"user", R"("u")"},
        {"tools", R"(["anthropic:bash", "gemini:google_search"])"}},
       "prompt node: gemini:google_search is a gemini built-in tool but model is "
       "anthropic/claude-x"},
  };
  ScriptedProvider provider;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    node_.config = c.config;
    Result<Value> out = Run(provider);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
  }
  // These problems are found before the first provider call and before the first trace event, so a
  // wrongly configured node costs no request.
  EXPECT_TRUE(provider.Requests().empty());
  EXPECT_TRUE(sink_.Text().empty());

  node_.config = {{"model", R"("m")"}, {"user", R"("u")"}, {"tools", R"(["x@1"])"}};
  // The null registry gives its own message, distinct from that of a tool missing in a registry
  // that exists.
  Result<Value> out = Execute(&provider, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            R"(prompt node: tool "x@1" requires a registry but none was provided)");
}

TEST_F(PromptTest, ProviderFailures) {
  ScriptedProvider provider;
  // A scripted failure is used up by one run like an answer, so each run below gets its own entry.
  provider.Add(Fail("anthropic: API call failed: boom"));
  Result<Value> out = Run(provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt node: anthropic: API call failed: boom");

  AddTool("t@1", [](const RunContext&, const Object&) -> Result<Value> { return Value(); });
  // Listing a tool switches the node to the loop. The same provider error then reads "prompt node
  // agentic loop:" in place of "prompt node:".
  node_.config["tools"] = R"(["t@1"])";
  provider.Add(Fail("anthropic: API call failed: boom"));
  out = Run(provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt node agentic loop: anthropic: API call failed: boom");

  // The text "{}" would be an acceptable answer, yet the stop reason alone makes the run fail,
  // since cut-off output can still happen to parse. This message has no "prompt node" prefix.
  provider.Add(llm::CompletionResponse{.content = "{}", .stop_reason = "max_tokens"});
  out = Run(provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "LLM output was truncated (stop_reason: max_tokens); increase max_tokens in node "
            "config or simplify the prompt");

  out = Execute(nullptr, &registry_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt node: no LLM provider configured");
}

TEST_F(PromptTest, InputsAreResolvedFirst) {
  // The binding is not optional and the run has no such input, so resolving fails. That error
  // comes back as it is, without the prefix that prompt errors get, and the provider, which has no
  // answer scripted, is not reached.
  node_.inputs["city"] =
      bundle::InputBinding{.from = "$.inputs.city", .type = "", .optional = false};
  ScriptedProvider provider;
  Result<Value> out = Run(provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            R"(resolving input "city": path "$.inputs.city": input field "city" not found)");
}

// The loop against the Anthropic API stand-in, with an HTTP tool on loopback.
TEST_F(PromptTest, ToolLoopOverTheWire) {
  testing::HttpTestServer tools;
  tools.Handle("/weather", [](const testing::HttpTestServer::Request& r) {
    Result<Value> args = json::Parse(r.body);
    // A body that is not a JSON object gives an empty city, so the handler still replies and the
    // mismatch shows up in the results compared below.
    std::string city = args && args->IsObject() ? args->AsObject().Get("city").AsString() : "";
    return testing::HttpTestServer::Reply{.body = R"({"city":")" + city + R"(","temp_c":21})"};
  });
  auto http = std::make_shared<net::HttpClient>();
  ASSERT_TRUE(registry_.Register(
      "weather@1", std::make_shared<tools::HTTPTool>(tools.Url("/weather"), http),
      Sig("Current weather", R"({"type":"object","properties":{"city":{}}})")));

  testing::FakeProvider fake;
  llm::ProviderRegistry providers;
  providers.Register("anthropic",
                     llm::NewAnthropicProvider({fake.BaseURL(FakeApi::kAnthropic), "key", http}));
  // Text and tool input are sent in pieces, so the provider code has to join them: the two input
  // fragments form {"city":"Paris"}. Both calls name the same tool and differ in id, which is what
  // ties each result to its call.
  fake.Answer(FakeApi::kAnthropic,
              FakeAnswer{.text = {"Let me ", "check."},
                         .tool_calls = {{.id = "toolu_1",
                                         .name = "weather__1",
                                         .input_fragments = {R"({"city":)", R"("Paris"})"}},
                                        {.id = "toolu_2",
                                         .name = "weather__1",
                                         .input_fragments = {R"({"city":"Rome"})"}}},
                         .thinking = {{.thinking = "Two cities.", .signature = "sig-1"}}});
  fake.Answer(FakeApi::kAnthropic, FakeAnswer{.text = {R"({"paris":21,"rome":21})"}});
  node_.config["tools"] = R"(["weather@1"])";

  Result<Value> out = Run(providers);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"paris":21,"rome":21})");

  std::vector<testing::FakeProvider::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Encoded(calls[0].json.AsObject().Get("tools")),
            R"([{"description":"Current weather","input_schema":{"properties":{"city":{}},)"
            R"("type":"object"},"name":"weather__1"}])");
  // The second request repeats the whole conversation: the question, the assistant turn and one
  // user message with both results. In the assistant turn the thinking block with its signature
  // comes first, then the text, then the calls. The results follow the order of the calls.
  EXPECT_EQ(
      Encoded(calls[1].json.AsObject().Get("messages")),
      R"([{"content":[{"text":"Weather in Paris?","type":"text"}],"role":"user"},)"
      R"({"content":[{"signature":"sig-1","thinking":"Two cities.","type":"thinking"},)"
      R"({"text":"Let me check.","type":"text"},)"
      R"({"id":"toolu_1","input":{"city":"Paris"},"name":"weather__1","type":"tool_use"},)"
      R"({"id":"toolu_2","input":{"city":"Rome"},"name":"weather__1","type":"tool_use"}],)"
      R"("role":"assistant"},)"
      R"({"content":[{"content":[{"text":"{\"city\":\"Paris\",\"temp_c\":21}","type":"text"}],)"
      R"("is_error":false,"tool_use_id":"toolu_1","type":"tool_result"},)"
      R"({"content":[{"text":"{\"city\":\"Rome\",\"temp_c\":21}","type":"text"}],)"
      R"("is_error":false,"tool_use_id":"toolu_2","type":"tool_result"}],"role":"user"}])");

  // The two calls of one answer run at once: both start, in the model's
  // order, before either is reported done, in the same order.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"agent_iteration@1", "llm_request@1", "llm_response@1",
                                      "tool_start@1", "tool_start@1", "tool_done@1", "tool_done@1",
                                      "agent_iteration@2", "llm_request@2", "llm_response@2"}));
  // Indexes 3 and 4 are the two starts and 5 and 6 the two ends, so 3 and 5 both belong to the
  // Paris call. The trace names the tool by its registry reference, not by the name the model
  // used.
  std::vector<Object> events = Events();
  EXPECT_EQ(Encoded(Value::FromObject(events[3])),
            R"({"args":{"city":"Paris"},"attempt":1,"event":"tool_start","node":"ask",)"
            R"("tool":"weather@1"})");
  EXPECT_EQ(Encoded(Value::FromObject(events[5])),
            R"({"attempt":1,"event":"tool_done","node":"ask","output":{"city":"Paris",)"
            R"("temp_c":21},"tool":"weather@1"})");
}

TEST_F(PromptTest, ToolFailuresAreFedBack) {
  bundle::ToolSignature limited = Sig("", "", 30);
  // Stays empty if the tool does not run or has no deadline, which the ASSERT after the run
  // catches.
  std::optional<RunContext::Clock::time_point> seen_deadline;
  AddTool(
      "fail@1",
      [&](const RunContext& ctx, const Object& args) -> Result<Value> {
        seen_deadline = ctx.Deadline();
        // The model's input was "not json". The tool is called all the same, with an empty object
        // in place of its arguments.
        EXPECT_TRUE(args.empty());
        return Fail("tool HTTP call to x: status 503");
      },
      limited);
  ScriptedProvider provider;
  // One answer with two kinds of failure: a tool name that the node does not offer, and a tool
  // that runs and returns an error. Neither ends the node; both go back to the model as results
  // marked is_error.
  provider.Add(Calls({{.id = "c1", .name = "nope", .input = "{}"},
                      {.id = "c2", .name = "fail__1", .input = "not json"}}));
  provider.Add(Final("gave up"));
  node_.config["tools"] = R"(["fail@1"])";
  // Taken before the run so that the deadline can be bracketed: it is set at some moment between
  // this one and the end of the run, so it lies between before + 30 s and the final now + 30 s.
  auto before = RunContext::Clock::now();
  Result<Value> out = Run(provider);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"text":"gave up"})");

  // The call ran under the signature's deadline.
  ASSERT_TRUE(seen_deadline);
  EXPECT_GE(*seen_deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*seen_deadline, RunContext::Clock::now() + std::chrono::seconds(30));

  std::vector<llm::CompletionRequest> reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The results form the last message of the second request. Its blocks keep the order of the
  // calls, and the failed calls are answered too, each under its own id.
  const llm::Message& results = reqs[1].messages.back();
  EXPECT_EQ(results.role, "user");
  ASSERT_EQ(results.blocks.size(), 2u);
  EXPECT_EQ(results.blocks[0].type, "tool_result");
  EXPECT_EQ(results.blocks[0].tool_use_id, "c1");
  EXPECT_EQ(results.blocks[0].tool_name, "nope");
  EXPECT_TRUE(results.blocks[0].is_error);
  EXPECT_EQ(results.blocks[0].text, R"(unknown tool "nope")");
  EXPECT_EQ(results.blocks[1].tool_use_id, "c2");
  EXPECT_TRUE(results.blocks[1].is_error);
  EXPECT_EQ(results.blocks[1].text, "tool HTTP call to x: status 503");

  // No event for the unknown tool; no args for input that is not JSON.
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"agent_iteration@1", "llm_request@1", "llm_response@1",
                                      "tool_start@1", "tool_error@1", "agent_iteration@2",
                                      "llm_request@2", "llm_response@2"}));
  std::vector<Object> events = Events();
  // The key is left out altogether, not written as an empty object, so a trace reader can tell
  // unreadable input from a call without arguments.
  EXPECT_FALSE(events[3].Contains("args"));
  EXPECT_EQ(events[4].Get("error").AsString(), "tool HTTP call to x: status 503");
  EXPECT_EQ(events[4].Get("tool").AsString(), "fail@1");
}

TEST_F(PromptTest, ImageResults) {
  const Value png = Value::Image(ToolImageOutput{MakeBytes("PNGDATA"), "image/png"});
  AddTool("chart@1", [&](const RunContext&, const Object&) -> Result<Value> {
    return Value::FromObject(
        Object::FromEntries({{"caption", Value::String("Sales")}, {"chart", png}}));
  });
  // Returns nothing besides an image, unlike chart@1, whose caption has to travel as text next to
  // its image.
  AddTool("shot@1", [&](const RunContext&, const Object&) -> Result<Value> {
    return Value::FromObject(Object::FromEntries({{"img", png}}));
  });
  ScriptedProvider provider;
  provider.Add(Calls({{.id = "c1", .name = "chart__1", .input = "{}"},
                      {.id = "c2", .name = "shot__1", .input = "{}"}}));
  provider.Add(Final("done"));
  node_.config["tools"] = R"(["chart@1", "shot@1"])";
  Result<Value> out = Run(provider);
  ASSERT_TRUE(out) << out.error().Message();

  const std::vector<llm::CompletionRequest> reqs = provider.Requests();
  const llm::Message& results = reqs[1].messages.back();
  ASSERT_EQ(results.blocks.size(), 2u);
  // A result with images is sent as sub-blocks and its text stays empty. The fields that are not
  // images are encoded together as a first text block, with the image's key removed:
  // {"caption":"Sales"}. When no other field is left, as with shot@1, there is no text block at
  // all.
  const std::vector<llm::ContentBlock>& chart = results.blocks[0].sub_blocks;
  EXPECT_EQ(results.blocks[0].text, "");
  ASSERT_EQ(chart.size(), 2u);
  EXPECT_EQ(chart[0].type, "text");
  EXPECT_EQ(chart[0].text, R"({"caption":"Sales"})");
  EXPECT_EQ(chart[1].type, "image");
  EXPECT_EQ(chart[1].DataView(), "PNGDATA");
  EXPECT_EQ(chart[1].media_type, "image/png");
  const std::vector<llm::ContentBlock>& shot = results.blocks[1].sub_blocks;
  ASSERT_EQ(shot.size(), 1u);
  EXPECT_EQ(shot[0].type, "image");

  // The trace stores a description in place of the image bytes: media type, type and size, here 7
  // for "PNGDATA".
  std::vector<Object> events = Events();
  // Both tool_start events come first; then chart's tool_done.
  EXPECT_EQ(Encoded(events[5].Get("output")),
            R"({"caption":"Sales","chart":{"mediaType":"image/png","size":7,"type":"image"}})");
}

TEST_F(PromptTest, BuildToolResultContent) {
  struct Case {
    Value result;
    std::string text;
    size_t blocks;
  };
  const Value img = Value::Image(ToolImageOutput{MakeBytes("x"), "image/png"});
  // Without an image the whole value becomes JSON text and there are no blocks, even for null and
  // the empty object. With images the text is empty: two images give two blocks, and one image
  // plus a number gives two as well, one for the text {"n":1} and one for the image.
  const std::vector<Case> cases = {
      {Value(), "null", 0},
      {Obj(R"({"b":[1,2],"a":"<x>"})"), R"({"a":"\u003cx\u003e","b":[1,2]})", 0},
      {Value::FromObject(Object()), "{}", 0},
      {Value::FromObject(Object::FromEntries({{"a", img}, {"b", img}})), "", 2},
      {Value::FromObject(Object::FromEntries({{"a", img}, {"n", Value::Number(1)}})), "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Encoded(c.result));
    Result<ToolResultContent> got = BuildToolResultContent(c.result);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->blocks.size(), c.blocks);
  }
}

TEST_F(PromptTest, IterationLimit) {
  int tool_calls = 0;
  AddTool("t@1", [&](const RunContext&, const Object&) -> Result<Value> {
    ++tool_calls;
    return Value::FromObject(Object());
  });
  ScriptedProvider provider;
  // Keeps giving the same tool call, so the loop cannot end on an answer and has to run into the
  // limit.
  provider.Always(Calls({{.id = "c", .name = "t__1", .input = "{}"}}));
  node_.config["tools"] = R"(["t@1"])";
  node_.config["max_tool_iterations"] = "1";
  Result<Value> out = Run(provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt node: agentic loop reached max_tool_iterations (1)");
  EXPECT_EQ(provider.Requests().size(), 1u);
  // The tools of the last permitted iteration still run; the limit is noticed when another request
  // would be due.
  EXPECT_EQ(tool_calls, 1);

  // Without the key the limit is 10.
  node_.config.erase("max_tool_iterations");
  out = Run(provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt node: agentic loop reached max_tool_iterations (10)");
  // The provider counts over both runs: 1 request from the first and 10 from this one.
  EXPECT_EQ(provider.Requests().size(), 11u);
}

TEST_F(PromptTest, AssistantTurnKeepsReasoning) {
  AddTool("t@1", [](const RunContext&, const Object&) -> Result<Value> { return Value(); });
  // The first call carries a signature and the second none, so the test sees both cases when the
  // calls are copied into the assistant turn.
  llm::CompletionResponse answer =
      Calls({{.id = "c1", .name = "t__1", .input = R"({"a":1})", .thought_signature = "gem-sig"},
             {.id = "c2", .name = "t__1", .input = "{}"}});
  answer.reasoning_blocks = {
      llm::ContentBlock{.type = "thinking", .text = "hm", .data = MakeBytes("s")},
      llm::ContentBlock{.type = "redacted_thinking", .data = MakeBytes("r")}};
  ScriptedProvider provider;
  provider.Add(answer);
  provider.Add(Final("ok"));
  node_.config["tools"] = R"(["t@1"])";
  ASSERT_TRUE(Run(provider));

  // The second request holds the question, the assistant turn built from the answer, and the tool
  // results.
  const std::vector<llm::Message> msgs = provider.Requests()[1].messages;
  ASSERT_EQ(msgs.size(), 3u);
  const std::vector<llm::ContentBlock>& b = msgs[1].blocks;
  EXPECT_EQ(msgs[1].role, "assistant");
  // No text block for an empty answer text.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].type, "thinking");
  // A thinking block's signature is held in data, and so is the thought signature of a tool call
  // further down. A call without one has a null pointer there, not an empty buffer.
  EXPECT_EQ(b[0].DataView(), "s");
  EXPECT_EQ(b[1].type, "redacted_thinking");
  EXPECT_EQ(b[2].type, "tool_use");
  EXPECT_EQ(b[2].tool_use_id, "c1");
  EXPECT_EQ(b[2].tool_input, R"({"a":1})");
  EXPECT_EQ(b[2].DataView(), "gem-sig");
  EXPECT_EQ(b[3].tool_use_id, "c2");
  EXPECT_EQ(b[3].data, nullptr);
  // A result of null is the text "null".
  EXPECT_EQ(msgs[2].blocks[0].text, "null");
}

TEST_F(PromptTest, CheckpointAfterEveryIteration) {
  AddTool("t@1", [](const RunContext&, const Object&) -> Result<Value> {
    return Value::FromObject(Object());
  });
  ScriptedProvider provider;
  // Two answers with tool calls and a final one make three iterations, but the last has no tool
  // results to save, so two checkpoints are expected.
  provider.Add(Calls({{.id = "c1", .name = "t__1", .input = "{}"}}, "first"));
  provider.Add(Calls({{.id = "c2", .name = "t__1", .input = "{}"}}));
  provider.Add(Final("done"));
  node_.config["tools"] = R"(["t@1"])";

  struct Saved {
    std::string name, type;
    size_t messages;
    int64_t iteration;
  };
  std::vector<Saved> saved;
  Result<Value> out =
      Run(provider, nullptr,
          [&](const std::string& name, const std::string& type,
              const std::vector<llm::Message>& messages, int64_t iteration) -> Result<void> {
            saved.push_back({name, type, messages.size(), iteration});
            return {};
          });
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].name, "ask");
  EXPECT_EQ(saved[0].type, "prompt");
  // The question, the assistant turn and its tool results. Each further iteration adds two
  // messages, hence 5 at the next checkpoint. Saving after the results means that a resumed run
  // does not repeat those tool calls.
  EXPECT_EQ(saved[0].messages, 3u);
  EXPECT_EQ(saved[0].iteration, 1);
  EXPECT_EQ(saved[1].messages, 5u);
  EXPECT_EQ(saved[1].iteration, 2);

  // A failing checkpoint ends the node with its error, unchanged.
  provider.Add(Calls({{.id = "c1", .name = "t__1", .input = "{}"}}));
  // The three answers above are used up, so this run gets the tool call just added and reaches the
  // checkpoint in its first iteration.
  out = Run(provider, nullptr,
            [](const std::string&, const std::string&, const std::vector<llm::Message>&,
               int64_t) -> Result<void> { return Fail("writing checkpoint: disk full"); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "writing checkpoint: disk full");
}

TEST_F(PromptTest, ResumedLoopStartsAtTheNextAttempt) {
  AddTool("t@1", [](const RunContext&, const Object&) -> Result<Value> { return Value(); });
  node_.config["tools"] = R"(["t@1"])";
  // The saved messages replace the ones the node would build, so "Weather in Paris?" must not
  // appear in the request.
  LoopState state;
  state.messages = {llm::Message{.role = "user", .content = "saved question"},
                    llm::Message{.role = "assistant", .content = "saved answer"}};
  // Counts completed iterations: the resumed loop begins with attempt 4, and the first three still
  // count towards the limit.
  state.iteration = 3;
  ScriptedProvider provider;
  provider.Add(Final("resumed"));
  Result<Value> out = Run(provider, &state);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"text":"resumed"})");

  ASSERT_EQ(provider.Requests().size(), 1u);
  const llm::CompletionRequest req = provider.Requests()[0];
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].content, "saved question");
  // The rest of the request is rebuilt from the node.
  EXPECT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.max_tokens, 16000);
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"agent_iteration@4", "llm_request@4", "llm_response@4"}));

  // A saved state already at the limit ends at once.
  state.iteration = 10;
  out = Run(provider, &state);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "prompt node: agentic loop reached max_tool_iterations (10)");
  // Still the one request of the run before. With 10 iterations done and the default limit of 10,
  // the provider is not asked again.
  EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST(SanitizeToolName, Table) {
  struct Case {
    std::string ref, want;
  };
  // Letters, digits, hyphens and underscores of ASCII stay, @ becomes two underscores and another
  // character becomes one. The count goes by character, not by byte: the two-byte é gives one
  // underscore and the space after it another, so "caf" and "menu" end up two apart. Bytes that
  // are not valid UTF-8, including a character cut short, give one underscore each.
  const std::vector<Case> cases = {
      {"web.search@1.0.0", "web_search__1_0_0"},
      {"get-data_v2@3", "get-data_v2__3"},
      {"a@b@c", "a__b__c"},
      {"caf\xc3\xa9 menu@1", "caf__menu__1"},
      {"\xe2\x82\xac@\xf0\x9f\x98\x80", "____"},
      {"bad\xff\xfe", "bad__"},
      {"\xe2\x82", "__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(SanitizeToolName(c.ref), c.want);
  }
}

// The tool config of a prompt node with `config` plus a model and a user
// text, its settings parsed as the bundle parses them.
Result<ToolConfig> ToolsOf(bundle::RawMap config, const tools::Registry* registry) {
  bundle::Node node;
  node.type = "prompt";
  // Both emplace calls leave a key that is already present alone, so a test can pass its own model
  // or user text.
  config.emplace("model", R"("anthropic/claude-x")");
  config.emplace("user", R"("u")");
  node.config = std::move(config);
  Result<bundle::NodeSettings> settings = bundle::ParseNodeSettings(node, "", bundle::Bundle());
  if (!settings) return std::unexpected(settings.error());
  return ParseToolConfig(std::get<bundle::PromptSettings>(*settings), registry);
}

TEST(ParseToolConfig, Results) {
  tools::Registry registry;
  // One stub serves both references because this test reads just the signatures and runs no tool.
  auto stub = tools::NewStubTool();
  ASSERT_TRUE(registry.Register("search@1", stub, Sig("Search the web")));
  ASSERT_TRUE(registry.Register("fetch@2", stub, Sig("Fetch a page", R"({"type":"object"})")));
  // The built-in tool stands between the two registry tools to show the split: it goes to
  // builtins, while the others stay in tools in the order of the config, not of registration.
  Result<ToolConfig> cfg = ToolsOf({{"tools", R"(["fetch@2", "anthropic:web_search", "search@1"])"},
                                    {"max_tool_iterations", "4"}},
                                   &registry);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->tools.size(), 2u);
  EXPECT_EQ(cfg->tools[0].name, "fetch__2");
  EXPECT_EQ(cfg->tools[0].description, "Fetch a page");
  ASSERT_TRUE(cfg->tools[0].input_schema);
  EXPECT_EQ(Encoded(Value::FromObject(*cfg->tools[0].input_schema)), R"({"type":"object"})");
  EXPECT_EQ(cfg->tools[1].name, "search__1");
  EXPECT_FALSE(cfg->tools[1].input_schema);
  ASSERT_EQ(cfg->builtins.size(), 1u);
  EXPECT_EQ(cfg->builtins[0].name, "anthropic:web_search");
  // The loop needs this map to get from the name in a model's call back to the registry reference;
  // the sanitized name alone does not say where a dot or an @ stood.
  EXPECT_EQ(cfg->names.at("fetch__2"), "fetch@2");
  EXPECT_EQ(cfg->names.at("search__1"), "search@1");
  EXPECT_EQ(cfg->max_iterations, 4);

  // Without "tools" nothing else is read.
  cfg = ToolsOf({{"max_tool_iterations", R"("x")"}}, nullptr);
  // Succeeds although the limit is not a number and there is no registry. The 0 below is therefore
  // not a usable limit but the sign that none was read.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->tools.empty());
  EXPECT_EQ(cfg->max_iterations, 0);
}

}  // namespace
}  // namespace norvale::engine
