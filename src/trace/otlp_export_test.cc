/*
 * Checks the export from reading settings to the requests a collector receives. Settings are read
 * from a map in place of the environment. Hand-written events go to a span builder with a fake
 * clock, and the finished spans are checked directly or encoded and parsed again. Later tests post
 * to a local HTTP server, first through the exporter alone and then by running the real binary.
 * Recorded spans are kept in the order they ended, and lookups by name and position rely on that
 * order.
 */
#include "trace/otlp_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "testing/fake_provider.h"
#include "testing/http_test_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale::trace {
namespace {

using Env = std::map<std::string, std::string>;

// Lookups read env through a reference, which holds because OtlpSettingsFromEnv calls the lambda
// only while it runs. A temporary map given by the caller lives that long too.
std::optional<OtlpSettings> FromEnv(const Env& env) {
  return OtlpSettingsFromEnv([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// 55 characters: version, 32-digit trace id, 16-digit parent id and flags, joined by dashes. The
// tests below repeat the two ids in what they expect.
const std::string kTraceParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(OtlpSettingsTest, ReadsTheStandardVariables) {
  struct Case {
    std::string name;
    Env env;
    std::string url;  // "" when no export is expected
  };
  // Each row sets only what it is about. The blank endpoint " " must count as unset, and the
  // traces endpoint keeps its own path, with no "/v1/traces" added.
  const std::vector<Case> cases = {
      {"nothing set", {}, ""},
      {"generic endpoint gets the traces path",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}},
       "http://c:4318/v1/traces"},
      {"trailing slash of the generic endpoint",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/"}},
       "http://c:4318/v1/traces"},
      {"traces endpoint used as it is and preferred",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:1/custom"}},
       "http://t:1/custom"},
      {"exporter none turns it off",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_TRACES_EXPORTER", "none"}},
       ""},
      {"empty endpoint is unset", {{"OTEL_EXPORTER_OTLP_ENDPOINT", " "}}, ""},
  };
  for (const Case& c : cases) {
    std::optional<OtlpSettings> s = FromEnv(c.env);
    EXPECT_EQ(s ? s->url : "", c.url) << c.name;
  }
}

// A header whose name or decoded value could break the request's header
// block ("%0d%0a" in a value) is left out, never sent.
TEST(OtlpSettingsTest, HeadersThatCouldInjectAreLeftOut) {
  // "api-key" decodes to a value with CR and LF, "bad name" has a space in its name and "nul"
  // holds a zero byte, so all three go. A tab is the one control character allowed in a value.
  Env env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
             {"OTEL_EXPORTER_OTLP_HEADERS",
              "api-key=k%0d%0aX-Injected: 1,bad name=v,nul=a%00b,tab=a%09b,ok=fine"}};
  std::optional<OtlpSettings> s = FromEnv(env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->headers, (std::vector<std::string>{"tab: a\tb", "ok: fine"}));
}

TEST(OtlpSettingsTest, HeadersResourceTimeoutAndParent) {
  // The inputs carry the awkward cases: an encoded "=" and comma, spaces around a pair, a pair
  // without "=", a header given in both variables under different case, and a service name among
  // the resource attributes.
  Env env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
             {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%3Db%2Cc, x-team = blue ,broken"},
             {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Team=red"},
             {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=dev,service.name=from-res"},
             {"OTEL_EXPORTER_OTLP_TIMEOUT", "250"},
             {"TRACEPARENT", kTraceParent}};
  std::optional<OtlpSettings> s = FromEnv(env);
  ASSERT_TRUE(s);
  // "X-Team" from the traces variable replaces "x-team", spelled as it was given last, and stands
  // at the end because the old entry is erased and the new one appended. "broken" has no "=" and
  // is left out.
  EXPECT_EQ(s->headers, (std::vector<std::string>{"api-key: a=b,c", "X-Team: red"}));
  EXPECT_EQ(s->service_name, "from-res");
  EXPECT_EQ(s->resource_attributes,
            (std::vector<std::pair<std::string, std::string>>{{"deployment.environment", "dev"}}));
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s->trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(s->parent_span_id, "b7ad6b7169203331");
  EXPECT_FALSE(s->capture_content);

  // The second reading adds variables that rank higher to the same map: "svc" must beat
  // "from-res", and 40 must beat 250. Content capture was off until asked for, and "TRUE" shows
  // that case does not matter.
  env["OTEL_SERVICE_NAME"] = "svc";
  env["OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"] = "40";
  env["OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT"] = "TRUE";
  s = FromEnv(env);
  EXPECT_EQ(s->service_name, "svc");
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(40));
  EXPECT_TRUE(s->capture_content);
}

TEST(OtlpSettingsTest, MalformedValuesFallBackToDefaults) {
  // In turn: flags missing, which leaves 52 characters; version "01", made by swapping the first
  // three characters; an all-zero trace id; an all-zero parent id; and a "z", which is no hex
  // digit.
  for (const std::string& parent : std::vector<std::string>{
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331", "01-" + kTraceParent.substr(3),
           "00-00000000000000000000000000000000-b7ad6b7169203331-01",
           "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",
           "00-0af7651916cd43dd8448eb211c8031zz-b7ad6b7169203331-01"}) {
    std::optional<OtlpSettings> s = FromEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"},
                                             {"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"},
                                             {"TRACEPARENT", parent}});
    ASSERT_TRUE(s);
    // A bad parent costs only the joined trace: the settings still exist, and the unreadable
    // timeout leaves the default of 10 seconds.
    EXPECT_EQ(s->trace_id, "") << parent;
    EXPECT_EQ(s->timeout, std::chrono::milliseconds(10'000));
  }
}

// Feeds events to a SpanBuilder and keeps the spans it ends.
class Recorder {
 public:
  // The clock moves 1000 ns at each reading, so the first event is stamped 1000 and the second
  // 2000, the same in each test run. Both lambdas capture this, so a Recorder must stay where it
  // was built.
  explicit Recorder(OtlpSettings settings = {})
      : builder_(
            settings, [this](Span s) { spans_.push_back(std::move(s)); },
            [this] { return clock_ += 1000; }) {}

  void Feed(const std::vector<TraceEvent>& events) {
    for (const TraceEvent& e : events) builder_.OnEvent(e);
  }
  SpanBuilder& Builder() { return builder_; }
  const std::vector<Span>& Spans() const { return spans_; }

  // nth counts from 0 among the spans of that name, in the order they ended. A missing span fails
  // the test but returns an empty one, so the checks after it can still run.
  const Span& Named(std::string_view name, size_t nth = 0) const {
    for (const Span& s : spans_) {
      if (s.name == name && nth-- == 0) return s;
    }
    ADD_FAILURE() << "no span " << name;
    static const Span kNone;
    return kNone;
  }
  // Finds only parents that have ended themselves. "" therefore means a root, a parent outside the
  // recording or one still open.
  std::string ParentName(const Span& s) const {
    for (const Span& p : spans_) {
      if (p.span_id == s.parent_span_id) return p.name;
    }
    return "";
  }
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const Span& s : spans_) n += s.name.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  // These two stand before builder_ so that they exist when it is built and outlive it, since its
  // callbacks write to them.
  int64_t clock_ = 0;
  std::vector<Span> spans_;
  SpanBuilder builder_;
};

// Gives "" for a missing attribute and for one of another type, so a check against a non-empty
// text covers both presence and type.
std::string Str(const Span& s, std::string_view key) {
  const AttributeValue* v = s.Attribute(key);
  return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}
int64_t Int(const Span& s, std::string_view key) {
  const AttributeValue* v = s.Attribute(key);
  return v != nullptr && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
}

TEST(SpanBuilderTest, NestsMapItemsParallelBranchesAndToolLoopCalls) {
  Recorder r;
  // Map-start and agent-iteration events have no branch in OnEvent and add no span. Both tool
  // starts of "item" attach to the older of its two open spans, so the checks below compare parent
  // names and not ids.
  r.Feed({
      {.event = kFlowStart, .flow = "main@1", .bundle = "b", .run_id = "r1"},
      {.event = kNodeStart, .node = "fan", .node_type = "map"},
      {.event = kMapStart, .node = "fan", .item_count = 2},
      // Two items of the same node run at once and end in the other order.
      {.event = kNodeStart, .node = "item", .node_type = "tool_call"},
      {.event = kNodeStart, .node = "item", .node_type = "tool_call"},
      {.event = kToolStart, .node = "item", .tool = "t@1"},
      {.event = kToolStart, .node = "item", .tool = "t@1"},
      {.event = kToolDone, .node = "item", .tool = "t@1"},
      {.event = kNodeDone, .node = "item", .node_type = "tool_call"},
      {.event = kToolDone, .node = "item", .tool = "t@1"},
      {.event = kNodeDone, .node = "item", .node_type = "tool_call"},
      {.event = kNodeDone, .node = "fan", .node_type = "map"},
      {.event = kNodeStart, .node = "both", .node_type = "parallel"},
      {.event = kNodeStart, .node = "left", .node_type = "router"},
      {.event = kNodeStart, .node = "right", .node_type = "router"},
      {.event = kNodeDone, .node = "right"},
      {.event = kNodeDone, .node = "left"},
      {.event = kNodeDone, .node = "both"},
      {.event = kNodeStart, .node = "agent", .node_type = "prompt"},
      {.event = kAgentIteration, .node = "agent", .attempt = 1},
      {.event = kLLMRequest, .node = "agent", .model = "m", .attempt = 1},
      {.event = kLLMResponse, .node = "agent", .model = "m", .attempt = 1},
      {.event = kToolStart, .node = "agent", .tool = "search@1", .attempt = 1},
      {.event = kToolError, .node = "agent", .tool = "search@1", .error = "boom", .attempt = 1},
      {.event = kAgentIteration, .node = "agent", .attempt = 2},
      {.event = kLLMRequest, .node = "agent", .model = "m", .attempt = 2},
      {.event = kLLMResponse, .node = "agent", .model = "m", .attempt = 2},
      {.event = kNodeDone, .node = "agent"},
      {.event = kFlowDone, .flow = "main@1", .bundle = "b", .run_id = "r1"},
  });
  // One run, "fan", two "item", then "both", "left" and "right", "agent", two chats and three tool
  // calls: 1 + 1 + 2 + 3 + 1 + 2 + 3 = 13.
  ASSERT_EQ(r.Spans().size(), 13u);
  EXPECT_EQ(r.Count("invoke_workflow "), 1);
  EXPECT_EQ(r.Count("chat "), 2);
  EXPECT_EQ(r.Count("execute_tool "), 3);

  const Span& run = r.Named("invoke_workflow main@1");
  EXPECT_EQ(run.parent_span_id, "");
  EXPECT_EQ(run.status, SpanStatus::kOk);
  EXPECT_EQ(Str(run, "norvale.run_id"), "r1");
  EXPECT_EQ(Str(run, "gen_ai.operation.name"), "invoke_workflow");
  for (const Span& s : r.Spans()) {
    EXPECT_EQ(s.trace_id, run.trace_id);
    EXPECT_EQ(s.trace_id.size(), 32u);
    EXPECT_EQ(s.span_id.size(), 16u);
    EXPECT_LE(s.start_ns, s.end_ns);
  }
  // "right" starts while "left" is open and still belongs to "both": a router is not a container,
  // so the search for a parent passes over it.
  const std::map<std::string, std::string> parents = {{"fan", "invoke_workflow main@1"},
                                                      {"both", "invoke_workflow main@1"},
                                                      {"agent", "invoke_workflow main@1"},
                                                      {"left", "both"},
                                                      {"right", "both"}};
  for (const auto& [child, parent] : parents) EXPECT_EQ(r.ParentName(r.Named(child)), parent);
  for (size_t i = 0; i < 2; ++i) {
    const Span& item = r.Named("item", i);
    EXPECT_EQ(r.ParentName(item), "fan");
    EXPECT_EQ(Str(item, "norvale.node.type"), "tool_call");
    EXPECT_EQ(r.ParentName(r.Named("execute_tool t@1", i)), "item");
  }
  const Span& failed_tool = r.Named("execute_tool search@1");
  EXPECT_EQ(r.ParentName(failed_tool), "agent");
  EXPECT_EQ(failed_tool.status, SpanStatus::kError);
  EXPECT_EQ(failed_tool.status_message, "boom");
  EXPECT_EQ(Str(failed_tool, "gen_ai.tool.name"), "search@1");
  EXPECT_EQ(Int(failed_tool, "norvale.iteration"), 1);
  for (size_t i = 0; i < 2; ++i) {
    const Span& chat = r.Named("chat m", i);
    EXPECT_EQ(r.ParentName(chat), "agent");
    EXPECT_EQ(chat.kind, SpanKind::kClient);
    // The requests carried attempts 1 and 2, and the calls ended in that order, so index i belongs
    // to iteration i + 1.
    EXPECT_EQ(Int(chat, "norvale.iteration"), static_cast<int64_t>(i + 1));
  }
}

TEST(SpanBuilderTest, ModelCallAttributesFollowTheGenAiConventions) {
  struct Case {
    std::string model;
    std::string provider;
    std::string name;
  };
  // A model without a slash counts as Anthropic's, "gemini" is renamed to "gcp.gemini", and the
  // other providers keep their names.
  for (const Case& c :
       std::vector<Case>{{"claude-x", "anthropic", "claude-x"},
                         {"anthropic/claude-y", "anthropic", "claude-y"},
                         {"openai/gpt-z", "openai", "gpt-z"},
                         {"gemini/gemini-2.5-flash", "gcp.gemini", "gemini-2.5-flash"}}) {
    Recorder r;
    Object digest;
    digest.Set("temperature", Value::Number(0.25));
    r.Feed({{.event = kNodeStart, .node = "p", .node_type = "prompt"},
            {.event = kLLMRequest, .node = "p", .model = c.model, .inputs = digest},
            {.event = kLLMResponse,
             .node = "p",
             .model = c.model,
             .input_tokens = 12,
             .output_tokens = 34},
            {.event = kNodeDone, .node = "p"}});
    // The span's name keeps the whole model string with its provider; only the attributes are
    // split.
    const Span& chat = r.Named("chat " + c.model);
    EXPECT_EQ(Str(chat, "gen_ai.operation.name"), "chat");
    EXPECT_EQ(Str(chat, "gen_ai.provider.name"), c.provider) << c.model;
    EXPECT_EQ(Str(chat, "gen_ai.request.model"), c.name);
    EXPECT_EQ(Str(chat, "gen_ai.response.model"), c.name);
    EXPECT_EQ(Int(chat, "gen_ai.usage.input_tokens"), 12);
    EXPECT_EQ(Int(chat, "gen_ai.usage.output_tokens"), 34);
    const AttributeValue* t = chat.Attribute("gen_ai.request.temperature");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::get<double>(*t), 0.25);
    EXPECT_EQ(chat.status, SpanStatus::kOk);
  }
}

TEST(SpanBuilderTest, MessageContentOnlyWhenAskedFor) {
  for (bool capture : {false, true}) {
    Recorder r(OtlpSettings{.capture_content = capture});
    Object digest;
    digest.Set("messages", Value::FromArray({Value::String("secret question")}));
    Object answer;
    answer.Set("text", Value::String("secret answer"));
    r.Feed({{.event = kNodeStart, .node = "p", .node_type = "prompt"},
            {.event = kLLMRequest, .node = "p", .model = "m", .inputs = digest},
            {.event = kLLMResponse, .node = "p", .model = "m", .output = answer},
            {.event = kNodeDone, .node = "p"}});
    // Searching the encoded body instead of single attributes catches the text wherever it might
    // have ended up.
    const std::string body = EncodeOtlpJson({}, r.Spans());
    EXPECT_EQ(body.find("secret question") != std::string::npos, capture) << body;
    EXPECT_EQ(body.find("secret answer") != std::string::npos, capture) << body;
    if (capture) {
      EXPECT_NE(Str(r.Named("chat m"), "gen_ai.output.messages").find("\"role\":\"assistant\""),
                std::string::npos);
    }
  }
}

TEST(SpanBuilderTest, FailuresEndSpansAsErrors) {
  Recorder r;
  // The spans fail in different ways: through a retry, together with their node, by a skip, and
  // with the run. The node "hang" gets no end event of its own.
  r.Feed({
      {.event = kFlowStart, .flow = "f@1"},
      {.event = kNodeStart, .node = "p", .node_type = "prompt"},
      // The first attempt's call never got an answer: the retry ends it.
      {.event = kLLMRequest, .node = "p", .model = "m"},
      {.event = kNodeRetry, .node = "p", .error = "overloaded", .attempt = 1, .max_retries = 2},
      {.event = kLLMRequest, .node = "p", .model = "m"},
      {.event = kNodeError, .node = "p", .error = "node \"p\": bad"},
      {.event = kNodeStart, .node = "q", .node_type = "tool_call"},
      {.event = kNodeSkip, .node = "q", .error = "tool down"},
      {.event = kNodeDone, .node = "q"},
      {.event = kNodeStart, .node = "hang", .node_type = "tool_call"},
      {.event = kFlowError, .error = "it broke"},
  });
  // The run, "p", its two calls, "q" and "hang" make six.
  ASSERT_EQ(r.Spans().size(), 6u);
  // Calls are told apart by the order they ended. The retry ended the first with its own error;
  // the second was still open when "p" failed and took the node's message.
  const Span& first_call = r.Named("chat m", 0);
  EXPECT_EQ(first_call.status, SpanStatus::kError);
  EXPECT_EQ(first_call.status_message, "overloaded");
  EXPECT_EQ(r.Named("chat m", 1).status_message, "node \"p\": bad");
  const Span& p = r.Named("p");
  EXPECT_EQ(p.status, SpanStatus::kError);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].name, "node_retry");
  // The skip marks "q" failed, and the done event after it must not turn that into a success.
  const Span& q = r.Named("q");
  EXPECT_EQ(q.status, SpanStatus::kError);
  EXPECT_EQ(q.status_message, "tool down");
  EXPECT_EQ(r.Named("hang").status, SpanStatus::kError);
  EXPECT_EQ(r.Named("invoke_workflow f@1").status_message, "it broke");
}

TEST(SpanBuilderTest, JoinsTheCallersTraceAndFinishEndsWhatIsOpen) {
  OtlpSettings settings =
      *FromEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c"}, {"TRACEPARENT", kTraceParent}});
  Recorder r(settings);
  // No end event follows, so nothing may come out until Finish closes "a" and then the run.
  r.Feed({{.event = kFlowStart, .flow = "f@1"}, {.event = kNodeStart, .node = "a"}});
  EXPECT_TRUE(r.Spans().empty());
  r.Builder().Finish();
  ASSERT_EQ(r.Spans().size(), 2u);
  const Span& run = r.Named("invoke_workflow f@1");
  EXPECT_EQ(run.trace_id, "0af7651916cd43dd8448eb211c80319c");
  // The run's parent is the caller's span, which is not among the recorded ones, so the id is
  // compared directly.
  EXPECT_EQ(run.parent_span_id, "b7ad6b7169203331");
  EXPECT_EQ(run.status, SpanStatus::kError);
  EXPECT_EQ(r.ParentName(r.Named("a")), "invoke_workflow f@1");
}

TEST(OtlpJsonTest, UsesTheProtobufJsonMapping) {
  // The times end in 001 and 002: near 1.7e18 neighbouring doubles lie 256 apart, so a detour
  // through a double would change the digits. The attributes cover each type the variant holds.
  Span s{.trace_id = std::string(32, 'a'),
         .span_id = std::string(16, 'b'),
         .parent_span_id = std::string(16, 'c'),
         .name = "chat m",
         .kind = SpanKind::kClient,
         .start_ns = 1'700'000'000'000'000'001,
         .end_ns = 1'700'000'000'000'000'002,
         .attributes = {{"i", int64_t{7}},
                        {"d", 0.5},
                        {"b", true},
                        {"s", std::string("x")},
                        {"a", std::vector<std::string>{"stop"}}},
         .events = {{.name = "node_retry", .time_ns = 5}},
         .status = SpanStatus::kError,
         .status_message = "bad"};
  OtlpSettings settings{.service_name = "svc", .resource_attributes = {{"env", "dev"}}};
  Result<Value> parsed = json::Parse(EncodeOtlpJson(settings, {s}));
  ASSERT_TRUE(parsed);
  const Object& rs = parsed->AsObject().Find("resourceSpans")->AsArray()[0].AsObject();
  EXPECT_EQ(json::Encode(*rs.Find("resource")).value(),
            R"({"attributes":[{"key":"service.name","value":{"stringValue":"svc"}},)"
            R"({"key":"env","value":{"stringValue":"dev"}}]})");
  const Object& span =
      rs.Find("scopeSpans")->AsArray()[0].AsObject().Find("spans")->AsArray()[0].AsObject();
  // Re-encodes one field so that it can be compared as text. The result of Find is dereferenced
  // without a check, so ask only for fields the span is sure to have.
  auto field = [&span](std::string_view k) { return json::Encode(*span.Find(k)).value(); };
  EXPECT_EQ(field("traceId"), "\"" + std::string(32, 'a') + "\"");
  EXPECT_EQ(field("parentSpanId"), "\"" + std::string(16, 'c') + "\"");
  EXPECT_EQ(field("kind"), "3");
  EXPECT_EQ(field("startTimeUnixNano"), "\"1700000000000000001\"");
  EXPECT_EQ(field("status"), R"({"code":2,"message":"bad"})");
  EXPECT_EQ(field("attributes"),
            R"([{"key":"i","value":{"intValue":"7"}},{"key":"d","value":{"doubleValue":0.5}},)"
            R"({"key":"b","value":{"boolValue":true}},{"key":"s","value":{"stringValue":"x"}},)"
            R"({"key":"a","value":{"arrayValue":{"values":[{"stringValue":"stop"}]}}}])");
  // Keys come out in the encoder's order, not in that of the Set calls, which put "name" first. An
  // event without attributes still sends an empty list.
  EXPECT_EQ(field("events"), R"([{"attributes":[],"name":"node_retry","timeUnixNano":"5"}])");
}

Span Named(std::string name) { return Span{.name = std::move(name)}; }

TEST(OtlpExporterTest, PostsBatchesWithTheHeaders) {
  testing::HttpTestServer collector;
  collector.Handle("/v1/traces", testing::HttpTestServer::Reply{.body = "{}"});
  OtlpSettings settings = *FromEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.Url("")},
                                    {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20k"}});
  std::vector<std::string> warnings;
  {
    // The interval of an hour is far longer than the test, so only a full batch or Shutdown can
    // send. The warnings vector is declared outside this block and outlives the exporter that
    // writes to it.
    OtlpExporter exporter(
        settings, std::make_shared<net::HttpClient>(),
        [&warnings](std::string_view w) { warnings.emplace_back(w); }, 2, std::chrono::hours(1));
    for (const char* n : {"a", "b", "c", "d", "e"}) exporter.Add(Named(n));
    exporter.Shutdown();
    // Comes after Shutdown, so it must be dropped without a request.
    exporter.Add(Named("late"));
  }
  EXPECT_TRUE(warnings.empty());
  const std::vector<testing::HttpTestServer::Request> got = collector.Requests();
  // Five spans in batches of two make POSTs of 2, 2 and 1, however the worker's timing falls.
  ASSERT_EQ(got.size(), 3u);
  std::string names;
  for (const auto& req : got) {
    EXPECT_EQ(req.Header("authorization"), "Bearer k");
    EXPECT_EQ(req.Header("content-type"), "application/json");
    Result<Value> body = json::Parse(req.body);
    ASSERT_TRUE(body);
    const Array& spans = body->AsObject()
                             .Find("resourceSpans")
                             ->AsArray()[0]
                             .AsObject()
                             .Find("scopeSpans")
                             ->AsArray()[0]
                             .AsObject()
                             .Find("spans")
                             ->AsArray();
    // Joining the names in request order checks order, loss and the dropped "late" span in one
    // comparison.
    for (const Value& s : spans) names += s.AsObject().Find("name")->AsString();
  }
  EXPECT_EQ(names, "abcde");
}

TEST(OtlpExporterTest, AFailingCollectorGivesOneWarningAndNeverTheHeaders) {
  // Filled with the URL of a temporary server that is gone at the end of its statement, so that
  // connecting to the port is refused. The query is there to be looked for in the warning.
  std::string refused_url;
  { refused_url = testing::HttpTestServer().Url("/v1/traces?token=q"); }
  // Five seconds is far beyond the 300 ms timeout used below, so this server stands for a
  // collector that hangs.
  testing::HttpTestServer slow;
  slow.Handle("/v1/traces",
              testing::HttpTestServer::Reply{.body = "{}", .delay = std::chrono::seconds(5)});
  testing::HttpTestServer refusing;
  refusing.Handle("/v1/traces", testing::HttpTestServer::Reply{.status = 503, .body = "no"});
  struct Case {
    std::string name;
    std::string url;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"connection refused", refused_url, "Post"},
           {"slow", slow.Url("/v1/traces"), "Post"},
           {"error status", refusing.Url("/v1/traces"), "HTTP status 503"},
       }) {
    OtlpSettings settings{
        .url = c.url, .headers = {"x-secret: hunter2"}, .timeout = std::chrono::milliseconds(300)};
    std::vector<std::string> warnings;
    const auto start = std::chrono::steady_clock::now();
    {
      // With batches of one, the three spans can mean three failing POSTs, but only the first may
      // warn.
      OtlpExporter exporter(
          settings, std::make_shared<net::HttpClient>(),
          [&warnings](std::string_view w) { warnings.emplace_back(w); }, 1,
          std::chrono::milliseconds(10));
      for (int i = 0; i < 3; ++i) exporter.Add(Named("s"));
      exporter.Shutdown();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with("warning: OpenTelemetry export to http://127.0.0.1:"))
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("hunter2"), std::string::npos) << warnings[0];
    // The warning must name the URL without its query, where a token might stand.
    EXPECT_EQ(warnings[0].find("token=q"), std::string::npos) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("\n"));
  }
}

class CountingObserver : public EventObserver {
 public:
  void OnEvent(const TraceEvent&) override { ++seen; }
  std::atomic<int> seen{0};
};

TEST(FanOutObserverTest, EveryObserverSeesEveryEvent) {
  CountingObserver a, b;
  // The null between the two observers must not keep the events from the one after it.
  FanOutObserver fan({&a, nullptr, &b});
  StringSink json;
  Tracer tracer(&json, nullptr, false, &fan);
  tracer.Emit({.event = kNodeStart, .node = "n"});
  tracer.Emit({.event = kNodeDone, .node = "n"});
  EXPECT_EQ(a.seen, 2);
  EXPECT_EQ(b.seen, 2);
}

// ---- Runs of the real binary ----

// A map over three documents, then a parallel node of two branches; every
// leaf is a call of the stub tool s@1.
std::string WriteFanBundle(const testing::TempDir& dir) {
  dir.Write("fan/manifest.json", R"({"name":"fan","entry":"main@1","tools_required":["s@1"]})");
  // One definition serves as the map's body and as both branches, so the leaves differ only in the
  // names the flow gives them.
  dir.Write("fan/nodes/step/1/node.json", R"({"type":"tool_call","config":{"tool":"s@1"}})");
  dir.Write("fan/nodes/each/1/node.json",
            R"({"type":"map","config":{"over":"$.inputs.docs","as":"doc","do":"one",)"
            R"("concurrency":2}})");
  dir.Write("fan/nodes/both/1/node.json",
            R"({"type":"parallel","config":{"branches":{"left":"l","right":"r"}}})");
  // Here the flow names its nodes: "one", "l" and "r" all stand for step@1. Spans carry these
  // names, which is what the expected edges further down use.
  dir.Write("fan/flows/main/1/flow.json",
            R"({"inputs":{"docs":{"type":"array"}},"entry":"fan",)"
            R"("nodes":{"fan":"each@1","one":"step@1","both":"both@1","l":"step@1","r":"step@1"},)"
            R"("edges":[{"from":"fan","to":"both"}],"outputs":{"n":{"from":"$.both.output"}}})");
  dir.Write("inputs.json", R"({"inputs":{"docs":["a","b","c"]}})");
  return dir.Path("fan");
}

struct PostedSpan {
  std::string trace_id, span_id, parent, name;
};

std::vector<PostedSpan> PostedSpans(const testing::HttpTestServer& collector) {
  std::vector<PostedSpan> out;
  // The split into batches depends on timing, so spans are gathered from all requests.
  for (const auto& req : collector.Requests()) {
    Result<Value> body = json::Parse(req.body);
    if (!body) {
      ADD_FAILURE() << req.body;
      continue;
    }
    for (const Value& rs : body->AsObject().Find("resourceSpans")->AsArray()) {
      for (const Value& ss : rs.AsObject().Find("scopeSpans")->AsArray()) {
        for (const Value& s : ss.AsObject().Find("spans")->AsArray()) {
          const Object& o = s.AsObject();
          const Value* parent = o.Find("parentSpanId");
          out.push_back({o.Find("traceId")->AsString(), o.Find("spanId")->AsString(),
                         parent != nullptr ? parent->AsString() : "", o.Find("name")->AsString()});
        }
      }
    }
  }
  return out;
}

TEST(OtlpRunTest, ARunExportsItsSpanTreeIntoTheCallersTrace) {
  testing::TempDir dir;
  const std::string bundle = WriteFanBundle(dir);
  const std::vector<std::string> args = {
      "run", bundle, "--inputs-file", dir.Path("inputs.json"), "--tool", R"(s@1={"v":1})"};
  testing::HttpTestServer collector;
  collector.Handle("/v1/traces", testing::HttpTestServer::Reply{.body = "{}"});
  const testing::CommandResult plain = testing::RunNorvale(args);
  const testing::CommandResult r =
      testing::RunNorvale(args, {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.Url("")},
                                 {"OTEL_EXPORTER_OTLP_HEADERS", "x-key=k%21"},
                                 {"TRACEPARENT", kTraceParent}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  // Only a lower bound, since the number of batches the spans travel in depends on timing.
  ASSERT_GE(collector.RequestCount(), 1u);
  EXPECT_EQ(collector.Requests()[0].path, "/v1/traces");
  EXPECT_EQ(collector.Requests()[0].Header("x-key"), "k!");

  const std::vector<PostedSpan> spans = PostedSpans(collector);
  std::map<std::string, std::string> name_of;
  // Filled in a pass of its own, since a child can end and be posted before its parent, whose name
  // is needed below.
  for (const PostedSpan& s : spans) name_of[s.span_id] = s.name;
  std::map<std::string, int> edges;  // "child <- parent" counts
  for (const PostedSpan& s : spans) {
    EXPECT_EQ(s.trace_id, "0af7651916cd43dd8448eb211c80319c");
    // A parent found in no posted span keeps its id, which is how the run's edge to the caller's
    // span appears as "b7ad6b7169203331".
    ++edges[s.name + " <- " + (name_of.contains(s.parent) ? name_of[s.parent] : s.parent)];
  }
  // The counts add up to 13 spans: the run, "fan" with three items and their three calls, and
  // "both" with two branches and their two calls.
  const std::map<std::string, int> want = {
      {"invoke_workflow main@1 <- b7ad6b7169203331", 1},
      {"fan <- invoke_workflow main@1", 1},
      {"one <- fan", 3},
      {"execute_tool s@1 <- one", 3},
      {"both <- invoke_workflow main@1", 1},
      {"l <- both", 1},
      {"r <- both", 1},
      {"execute_tool s@1 <- l", 1},
      {"execute_tool s@1 <- r", 1},
  };
  EXPECT_EQ(edges, want);
}

TEST(OtlpRunTest, AFailingCollectorCostsOneWarningAndNothingElse) {
  testing::TempDir dir;
  const std::string bundle = WriteFanBundle(dir);
  const std::vector<std::string> args = {
      "run", bundle, "--inputs-file", dir.Path("inputs.json"), "--tool", R"(s@1={"v":1})"};
  const testing::CommandResult plain = testing::RunNorvale(args);
  std::string refused_url;
  { refused_url = testing::HttpTestServer().Url(""); }
  testing::HttpTestServer slow;
  slow.Handle("/v1/traces",
              testing::HttpTestServer::Reply{.body = "{}", .delay = std::chrono::seconds(5)});
  for (const std::string& url : {refused_url, slow.Url("")}) {
    const auto start = std::chrono::steady_clock::now();
    const testing::CommandResult r =
        testing::RunNorvale(args, {{"OTEL_EXPORTER_OTLP_ENDPOINT", url},
                                   {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=hunter2"},
                                   {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"}});
    // Starting the process and the 300 ms timeout must fit into this bound; waiting for the slow
    // server's reply would take 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << url;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    const std::string warning = "warning: OpenTelemetry export to " + url + "/v1/traces failed: ";
    const size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The search starts one character past the first match, which itself begins with "warning", so
    // that any hit is a second one.
    EXPECT_EQ(r.err.find("warning", at + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

TEST(OtlpRunTest, AModelCallCarriesTheGenAiAttributes) {
  testing::TempDir dir;
  dir.Write("ask/manifest.json", R"({"name":"ask","entry":"main@1"})");
  dir.Write("ask/nodes/p/1/node.json",
            R"({"type":"prompt","config":{"model":"anthropic/claude-x","max_tokens":50,)"
            R"("temperature":0.5,"user":"say the word"}})");
  dir.Write("ask/flows/main/1/flow.json", R"({"entry":"p","nodes":{"p":"p@1"},"edges":[],)"
                                          R"("outputs":{"a":{"from":"$.p.output.text"}}})");
  testing::FakeProvider fake;
  fake.SetFallback(testing::FakeApi::kAnthropic,
                   testing::StreamReply(testing::AnthropicEvents(
                       {.text = {"fine"}, .input_tokens = 12, .output_tokens = 7})));
  testing::HttpTestServer collector;
  collector.Handle("/v1/traces", testing::HttpTestServer::Reply{.body = "{}"});
  // This endpoint variable is used as given, so the path is written out, unlike in the runs above.
  // Capture is on, which lets the prompt and the answer through.
  const testing::CommandResult r =
      testing::RunNorvale({"run", dir.Path("ask")},
                          {{"ANTHROPIC_API_KEY", "sk-test"},
                           {"ANTHROPIC_BASE_URL", fake.BaseURL(testing::FakeApi::kAnthropic)},
                           {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.Url("/v1/traces")},
                           {"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "true"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string chat;
  for (const auto& req : collector.Requests()) {
    Result<Value> body = json::Parse(req.body);
    ASSERT_TRUE(body);
    const Array& spans = body->AsObject()
                             .Find("resourceSpans")
                             ->AsArray()[0]
                             .AsObject()
                             .Find("scopeSpans")
                             ->AsArray()[0]
                             .AsObject()
                             .Find("spans")
                             ->AsArray();
    for (const Value& s : spans) {
      if (s.AsObject().Find("name")->AsString() == "chat anthropic/claude-x") {
        // The attributes are kept as encoded text, so the checks need only find fragments and do
        // not depend on their order.
        chat = json::Encode(*s.AsObject().Find("attributes")).value();
      }
    }
  }
  // The token counts are expected as strings and the temperature as a number. The prompt and the
  // answer are searched for as bare text, because they sit inside message JSON that is itself a
  // string value.
  for (std::string_view want :
       {R"({"key":"gen_ai.provider.name","value":{"stringValue":"anthropic"}})",
        R"({"key":"gen_ai.request.model","value":{"stringValue":"claude-x"}})",
        R"({"key":"gen_ai.request.temperature","value":{"doubleValue":0.5}})",
        R"({"key":"gen_ai.usage.input_tokens","value":{"intValue":"12"}})",
        R"({"key":"gen_ai.usage.output_tokens","value":{"intValue":"7"}})", "say the word",
        "fine"}) {
    EXPECT_NE(chat.find(want), std::string::npos) << want << " in " << chat;
  }
}

}  // namespace
}  // namespace norvale::trace
