/*
 * Runs tool_call nodes against a real registry, execution context and tracer, and checks the
 * returned value or the exact error text along with the trace events. A test registers its tool
 * first, builds a node with ToolNode and passes it to RunToolCall, then reads what the fixture
 * recorded. In-process tools store their arguments and deadline in the fixture. The HTTP tests
 * swap in a tool that posts to a local test server, to cover reply handling, connection reuse,
 * timeouts and cancellation.
 */
#include "engine/toolcall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "base/task_group.h"
#include "exec/node_inputs.h"
#include "json/json.h"
#include "net/http_client.h"
#include "testing/http_test_server.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Value Str(std::string s) { return Value::String(std::move(s)); }
Object Obj(std::vector<Object::Entry> entries) { return Object::FromEntries(std::move(entries)); }

// A tool_call node with the given raw config and one input, topic.
bundle::Node ToolNode(bundle::RawMap config, std::string topic_from = "$.inputs.topic") {
  // Config values are raw JSON text, so a string carries its own quotes: "\"t@1\"" is the JSON
  // string t@1, while "3" is a number.
  bundle::Node node;
  node.type = "tool_call";
  node.config = std::move(config);
  // The binding has no type and is not optional, so a path that does not resolve is an error
  // instead of a null input.
  node.inputs = {{"topic", {std::move(topic_from), "", false}}};
  return node;
}

// Runs `node` as the runner does: settings parsed as the bundle parses
// them, inputs resolved once.
Result<Value> RunToolCall(const RunContext& ctx, const exec::ExecutionContext& exec_ctx,
                          const tools::Registry& registry, bundle::Node node) {
  // PrepareNode works on this function's own copy, so callers can pass nodes from a const table. A
  // config that does not parse does not stop here; its error comes back from ExecuteToolCall.
  bundle::PrepareNode(node, "", bundle::Bundle());
  return ExecuteToolCall(ctx, exec_ctx, registry, node, exec::ResolveNodeInputs(node, exec_ctx));
}

// Holds the surroundings of a run: the flow input topic = "AI", an empty registry, and a tracer
// that writes JSON lines to a string. GoogleTest builds a new fixture for each test, so no calls
// or events carry over.
class ToolCallTest : public ::testing::Test {
 protected:
  ToolCallTest() : exec_ctx_(Obj({{"topic", Str("AI")}})) {
    // The name set here is the "node" value that the trace events are expected to carry.
    exec_ctx_.SetCurrentNode("fetch");
    ctx_ = RunContext().WithTracer(&tracer_);
  }

  // Registers a tool that records its arguments and answers with `result`.
  void RegisterRecorder(const std::string& ref, Result<Value> result,
                        bundle::ToolSignature sig = {}) {
    // The result is captured by value, so the tool can give the same answer on repeated calls
    // after this helper has returned. The recording goes through `this`, which holds because the
    // registry is a member of the same fixture.
    auto tool = std::make_shared<tools::ToolFunc>(
        [this, result](const RunContext& ctx, const Object& args) -> Result<Value> {
          std::lock_guard lock(mu_);
          calls_.push_back(args);
          // This is the context handed to the tool, not the one the test passed in, so it shows
          // the deadline that applies to this call.
          deadline_ = ctx.Deadline();
          return result;
        });
    // ASSERT_ macros need a function returning void, and on failure they leave this helper, not
    // the test that called it.
    ASSERT_TRUE(registry_.Register(ref, tool, std::move(sig)));
  }

  // The JSON lines written so far, without their "ts" key.
  std::vector<Object> Events() const {
    // Timestamps differ between runs, so "ts" is removed, and the removal doubles as a check that
    // each line had one. "duration_ms" stays in, and tests that compare a whole tool_done event
    // erase it themselves.
    std::vector<Object> events;
    std::istringstream lines(json_sink_.Text());
    for (std::string line; std::getline(lines, line);) {
      Result<Object> event = json::ParseObject(line);
      EXPECT_TRUE(event) << line;
      if (!event) continue;
      EXPECT_TRUE(event->Erase("ts")) << line;
      events.push_back(*std::move(event));
    }
    return events;
  }

  // Objects are compared as text with their keys in name order: args written as q, n are expected
  // as {"n":3,"q":"AI news"}.
  static std::string Json(const Object& o) { return *json::Encode(Value::FromObject(o)); }

  // The order of these members matters: the tracer points to the sink and ctx_ to the tracer, and
  // destruction in reverse order keeps each target alive longer than its user.
  trace::StringSink json_sink_;
  trace::Tracer tracer_{&json_sink_, nullptr};
  RunContext ctx_;
  exec::ExecutionContext exec_ctx_;
  tools::Registry registry_;
  std::mutex mu_;
  std::vector<Object> calls_;  // guarded by mu_
  // Empty both before any call and after a call without a deadline, so a test for "no deadline"
  // must also check that the tool was called.
  std::optional<RunContext::Clock::time_point> deadline_;
};

TEST_F(ToolCallTest, CallsToolAndTracesImagesAsSummaries) {
  // The 2048 bytes come back as "size":2048 in the tool_done event, in place of the data.
  const Value image = Value::Image({MakeBytes(std::string(2048, 'p')), "image/png"});
  const Value result = Value::FromObject(Obj({{"chart", image}, {"caption", Str("x")}}));
  RegisterRecorder("chart@1", result);

  // The string argument is a template and becomes "AI news"; the number 3 is passed on as a
  // number.
  Result<Value> out = RunToolCall(
      ctx_, exec_ctx_, registry_,
      ToolNode({{"tool", "\"chart@1\""}, {"args", R"({"q": "{{ topic }} news", "n": 3})"}}));
  ASSERT_TRUE(out) << out.error().Message();
  // The node output is the tool's own result, image included.
  EXPECT_EQ(*out, result);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(Json(calls_[0]), R"({"n":3,"q":"AI news"})");
  // The signature was registered without a timeout, so the tool sees no deadline.
  EXPECT_FALSE(deadline_.has_value());

  std::vector<Object> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      Json(events[0]),
      R"({"args":{"n":3,"q":"AI news"},"event":"tool_start","node":"fetch","tool":"chart@1"})");
  events[1].Erase("duration_ms");
  EXPECT_EQ(
      Json(events[1]),
      R"({"event":"tool_done","node":"fetch",)"
      R"("output":{"caption":"x","chart":{"mediaType":"image/png","size":2048,"type":"image"}},)"
      R"("tool":"chart@1"})");
}

// A config without "args" calls the tool with an empty object, and a null result counts as
// success.
TEST_F(ToolCallTest, NoArgsAndNullResult) {
  RegisterRecorder("nothing@1", Value());
  Result<Value> out =
      RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"nothing@1\""}}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->IsNull());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].empty());
  std::vector<Object> events = Events();
  ASSERT_EQ(events.size(), 2u);
  events[1].Erase("duration_ms");
  // Empty args and an empty trace copy leave their keys out.
  EXPECT_EQ(Json(events[0]), R"({"event":"tool_start","node":"fetch","tool":"nothing@1"})");
  EXPECT_EQ(Json(events[1]), R"({"event":"tool_done","node":"fetch","tool":"nothing@1"})");
}

// The fresh RunContext has no tracer attached, so the sink stays empty although the fixture's
// tracer exists.
TEST_F(ToolCallTest, WorksWithoutTracer) {
  RegisterRecorder("t@1", Value::FromObject(Obj({{"ok", Value::Bool(true)}})));
  Result<Value> out =
      RunToolCall(RunContext(), exec_ctx_, registry_, ToolNode({{"tool", "\"t@1\""}}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, Value::FromObject(Obj({{"ok", Value::Bool(true)}})));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ToolCallTest, FailuresBeforeTheCallEmitNothing) {
  // The tool is registered so that the cases naming t@1 can fail only through the fault they
  // describe.
  RegisterRecorder("t@1", Value::FromObject(Obj({})));
  struct Case {
    std::string name;
    bundle::Node node;
    std::string want;
  };
  // The wording shows how far the node got: an input error has no tool_call prefix, and once the
  // tool name has been read, argument errors quote it.
  const Case cases[] = {
      {"inputs", ToolNode({{"tool", "\"t@1\""}}, "$.inputs.nope"),
       R"(resolving input "topic": path "$.inputs.nope": input field "nope" not found)"},
      {"no tool", ToolNode({}), R"(tool_call node: config missing required field "tool")"},
      {"tool not a string", ToolNode({{"tool", "3"}}),
       R"(tool_call node: config field "tool" must be a string: cannot decode number 3 as string)"},
      {"args not an object", ToolNode({{"tool", "\"t@1\""}, {"args", "[1]"}}),
       R"(tool_call node "t@1": config.args must be an object: cannot decode array as object)"},
      {"arg fails to render", ToolNode({{"tool", "\"t@1\""}, {"args", R"({"q": "{{ nope }}"})"}}),
       R"(tool_call node "t@1": arg "q": template placeholder {{ nope }} has no corresponding input)"},
      {"not registered", ToolNode({{"tool", "\"zz@1\""}}),
       R"(tool_call node: tool "zz@1" not found in registry)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> out = RunToolCall(ctx_, exec_ctx_, registry_, c.node);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
  }
  // Checked once after the loop, since a call or event from any of the cases would still be
  // recorded here.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Events().empty());
}

// Wrapping adds text to the message but must keep the tag, so that callers can still recognise the
// cause with Is().
TEST_F(ToolCallTest, ToolErrorIsWrappedAfterToolStart) {
  static constexpr ErrorTag kBoom{"boom"};
  RegisterRecorder("t@1", std::unexpected(Error::New("boom", &kBoom)));
  Result<Value> out = RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"t@1\""}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), R"(tool_call node: tool "t@1" returned error: boom)");
  EXPECT_TRUE(out.error().Is(kBoom));
  std::vector<Object> events = Events();
  // The tool did start, so tool_start is written, but a failed call gets no tool_done.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Get("event"), Str("tool_start"));
}

TEST_F(ToolCallTest, TimeoutSecondsGivesTheCallADeadline) {
  bundle::ToolSignature sig;
  sig.timeout_seconds = 7;
  RegisterRecorder("t@1", Value::FromObject(Obj({})), sig);
  // The deadline is set at some moment between this reading and the one taken after the call, so
  // adding 7 seconds to both gives exact bounds without any waiting.
  const auto before = steady_clock::now();
  ASSERT_TRUE(RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"t@1\""}})));
  ASSERT_TRUE(deadline_.has_value());
  EXPECT_GE(*deadline_, before + std::chrono::seconds(7));
  EXPECT_LE(*deadline_, steady_clock::now() + std::chrono::seconds(7));
}

TEST_F(ToolCallTest, HugeTimeoutSecondsIsCapped) {
  bundle::ToolSignature sig;
  // A 64-bit count of nanoseconds spans about 292 years, so adding this many seconds unchecked
  // would overflow and could put the deadline in the past. The test asks only that it lie more
  // than 99 years ahead.
  sig.timeout_seconds = INT64_MAX;
  RegisterRecorder("t@1", Value::FromObject(Obj({})), sig);
  ASSERT_TRUE(RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"t@1\""}})));
  ASSERT_TRUE(deadline_.has_value());
  EXPECT_GT(*deadline_, steady_clock::now() + std::chrono::hours(24 * 365 * 99));
}

// Runs the same node code with tools::HTTPTool against a local server. One client is shared by the
// tools a test registers, which is what lets connections be reused.
class HttpToolCallTest : public ToolCallTest {
 protected:
  // Returns the full URL because error messages quote it and it comes from the running server.
  // EXPECT_ is used here since ASSERT_ cannot appear in a function that returns a value.
  std::string RegisterHttp(const std::string& ref, const std::string& path,
                           int64_t timeout_seconds = 0) {
    bundle::ToolSignature sig;
    sig.timeout_seconds = timeout_seconds;
    const std::string url = server_.Url(path);
    EXPECT_TRUE(registry_.Register(ref, std::make_shared<tools::HTTPTool>(url, client_), sig));
    return url;
  }

  testing::HttpTestServer server_;
  std::shared_ptr<const net::HttpClient> client_ = std::make_shared<net::HttpClient>();
};

TEST_F(HttpToolCallTest, PostsArgumentsAndReturnsTheObject) {
  // Status 201 shows that success is not limited to 200.
  server_.Handle("/search", {.status = 201, .body = R"({"hits":[1,2],"next":null})"});
  RegisterHttp("search@1", "/search");
  Result<Value> out = RunToolCall(
      ctx_, exec_ctx_, registry_,
      ToolNode({{"tool", "\"search@1\""}, {"args", R"({"q": "{{ topic }}", "tag": "<b>"})"}}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*json::Encode(*out), R"({"hits":[1,2],"next":null})");
  std::vector<testing::HttpTestServer::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"q":"AI","tag":"\u003cb\u003e"})");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
}

TEST_F(HttpToolCallTest, EmptyArgumentsPostAnEmptyObjectOverOneConnection) {
  server_.Handle("/t", {.body = "{}"});
  RegisterHttp("t@1", "/t");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"t@1\""}})));
  }
  std::vector<testing::HttpTestServer::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, "{}");
  // Three calls over one connection show that the client keeps it open between runs.
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(HttpToolCallTest, ReplyFailures) {
  // The first 200 characters differ from the rest, so a cut at any other length would change the
  // expected text.
  const std::string long_body = std::string(200, 'a') + std::string(300, 'b');
  struct Case {
    std::string name;
    testing::HttpTestServer::Reply reply;
    std::string want;  // after "tool HTTP call to <url>: "
  };
  // The status is looked at before the body: "{oops" with a 500 is quoted as it is, not reported
  // as bad JSON. A 302 is a failure too and is not followed. JSON null has a message of its own,
  // blanks around it included.
  const Case cases[] = {
      {"array", {.body = "[1,2]"}, "response is not a JSON object: cannot decode array as object"},
      {"string",
       {.body = R"("x")"},
       "response is not a JSON object: cannot decode string as object"},
      {"empty body", {.body = ""}, "response is not a JSON object: invalid JSON: empty input"},
      {"null", {.body = "null"}, "response body was JSON null"},
      {"null with blanks", {.status = 202, .body = " null\n"}, "response body was JSON null"},
      {"404 with a long body",
       {.status = 404, .body = long_body},
       "status 404: " + std::string(200, 'a')},
      {"500 is never decoded", {.status = 500, .body = "{oops"}, "status 500: {oops"},
      {"redirect status", {.status = 302, .body = ""}, "status 302: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("/t", c.reply);
    // Each round registers t@1 again and expects that to succeed, so the registry must accept a
    // name it already holds.
    const std::string url = RegisterHttp("t@1", "/t");
    Result<Value> out = RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"t@1\""}}));
    ASSERT_FALSE(out);
    EXPECT_EQ(
        out.error().Message(),
        "tool_call node: tool \"t@1\" returned error: tool HTTP call to " + url + ": " + c.want);
  }
}

TEST_F(HttpToolCallTest, TimeoutSecondsStopsASlowServer) {
  server_.Handle("/slow", {.body = "{}", .delay = std::chrono::seconds(30)});
  const std::string url = RegisterHttp("slow@1", "/slow", 1);
  const auto start = steady_clock::now();
  Result<Value> out = RunToolCall(ctx_, exec_ctx_, registry_, ToolNode({{"tool", "\"slow@1\""}}));
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "tool_call node: tool \"slow@1\" returned error: tool HTTP call to " + url +
                ": context deadline exceeded");
  EXPECT_TRUE(out.error().Is(kDeadlineExceeded));
  // The lower bound shows that the call waited out its 1 second timeout; the upper one shows that
  // it did not wait for the server's 30 second reply.
  EXPECT_GE(elapsed, milliseconds(1000));
  EXPECT_LT(elapsed, milliseconds(5000));
  // Only tool_start: the runner reports the failure.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(HttpToolCallTest, CancellationAbortsTheCall) {
  server_.Handle("/slow", {.body = "{}", .delay = std::chrono::seconds(30)});
  const std::string url = RegisterHttp("slow@1", "/slow");
  // Derived from ctx_ so that the tracer stays attached. No timeout is registered for the tool, so
  // only Cancel can end the call early.
  RunContext run = ctx_.WithCancel();
  Result<Value> out;
  // Both tasks must run at the same time: the first blocks in the call until the second cancels
  // it.
  TaskGroup group(RunContext(), 2);
  group.Go([&](const RunContext&) -> Result<void> {
    out = RunToolCall(run, exec_ctx_, registry_, ToolNode({{"tool", "\"slow@1\""}}));
    // The tool's error is kept in `out` and not returned, so the group fails only if the request
    // never arrives. `out` is read after Wait, when the task writing it has finished.
    return {};
  });
  group.Go([&](const RunContext&) -> Result<void> {
    // Cancelling before the server holds the request would test a call that never started, not one
    // that is aborted.
    if (!server_.WaitInFlight(1)) return Fail("the request never arrived");
    run.Cancel();
    return {};
  });
  const auto start = steady_clock::now();
  ASSERT_TRUE(group.Wait());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "tool_call node: tool \"slow@1\" returned error: tool HTTP call to " + url +
                ": context canceled");
  EXPECT_TRUE(out.error().Is(kCanceled));
}

}  // namespace
}  // namespace norvale::engine
