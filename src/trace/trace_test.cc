/*
 * Exercises the path of a trace event from a Tracer to its sinks. An event becomes one JSON line
 * and, for the kinds that have one, a human-readable line; the tracer stamps the time, writes the
 * JSON line first and may hold lines back when buffered. The two formatters are called directly on
 * hand-built events, then the tracer runs with in-memory, counting and blocking sinks, and last
 * come the file sinks. Sinks are passed as raw pointers, so a sink has to live as long as events
 * are written to it. Timestamps set by the tracer are masked before whole lines are compared.
 */
#include "trace/trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/task_group.h"
#include "testing/temp_dir.h"

namespace norvale::trace {
namespace {

// Line breaks are dropped, and a break at the very end does not add an empty line: "a\nb\n" gives
// a and b. An empty line in the middle is kept as "", and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a break still counts. The next start is then past the end of the text,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// From here on the plain name Object means this function. Object::FromEntries still reaches the
// type, because a name before :: is looked up without regard to functions.
Object Object(std::vector<Object::Entry> entries) {
  return Object::FromEntries(std::move(entries));
}

TEST(TraceJsonTest, EventAndTsAreAlwaysWritten) {
  EXPECT_EQ(EncodeJsonLine({.event = kFlowDone}), "{\"event\":\"flow_done\",\"ts\":0}\n");
  // This timestamp does not fit in 32 bits, so a narrower type on the way to the text would change
  // it.
  EXPECT_EQ(EncodeJsonLine({.event = kNodeSkip, .ts = 1700000000123}),
            "{\"event\":\"node_skip\",\"ts\":1700000000123}\n");
}

// The record keeps its own field order with ts last, while keys inside a nested object are sorted:
// output is given as z, a and written as a, z. Two fields have other names in JSON: node_type is
// written as "type" and fingerprint as "fp".
TEST(TraceJsonTest, WritesEveryFieldInDeclaredOrder) {
  TraceEvent e{.event = kNodeDone,
               .flow = "main@1",
               .bundle = "demo",
               .node = "fetch",
               .node_type = "tool_call",
               .tool = "search@1",
               .model = "claude-x",
               .inputs = Object({{"q", Value::String("cats")}}),
               .output = Object({{"z", Value::Bool(true)}, {"a", Value::Number(1.5)}}),
               .args = Object({{"n", Value::Int(2)}}),
               .error = "boom",
               .attempt = 1,
               .max_retries = 2,
               .input_tokens = 3,
               .output_tokens = 4,
               .duration_ms = 5,
               .item_index = 6,
               .item_count = 7,
               .condition = "c",
               .chosen_target = "t",
               .branch_name = "b",
               .run_id = "r1",
               .reused = true,
               .fingerprint = "ab12",
               .ts = 99};
  EXPECT_EQ(EncodeJsonLine(e),
            "{\"event\":\"node_done\",\"flow\":\"main@1\",\"bundle\":\"demo\",\"node\":\"fetch\","
            "\"type\":\"tool_call\",\"tool\":\"search@1\",\"model\":\"claude-x\","
            "\"inputs\":{\"q\":\"cats\"},\"output\":{\"a\":1.5,\"z\":true},\"args\":{\"n\":2},"
            "\"error\":\"boom\",\"attempt\":1,\"max_retries\":2,\"input_tokens\":3,"
            "\"output_tokens\":4,\"duration_ms\":5,\"item_index\":6,\"item_count\":7,"
            "\"condition\":\"c\",\"chosen_target\":\"t\",\"branch_name\":\"b\",\"run_id\":\"r1\","
            "\"reused\":true,\"fp\":\"ab12\",\"ts\":99}\n");
}

TEST(TraceJsonTest, LeavesOutEmptyFields) {
  // A node that ran in under a millisecond, returned an empty object and was
  // not reused.
  TraceEvent e{.event = kNodeDone, .node = "fast", .node_type = "router", .run_id = "r1", .ts = 7};
  // Zero, false and empty values are dropped alike, so a reader has to take a missing duration_ms
  // as 0 and a missing reused as false.
  EXPECT_EQ(EncodeJsonLine(e),
            "{\"event\":\"node_done\",\"node\":\"fast\",\"type\":\"router\",\"run_id\":\"r1\","
            "\"ts\":7}\n");
}

// A number is left out when it is zero, not when it is below one: attempt -1 is still written.
TEST(TraceJsonTest, WritesNegativeNumbers) {
  TraceEvent e{.event = kNodeRetry, .attempt = -1, .ts = -5};
  EXPECT_EQ(EncodeJsonLine(e), "{\"event\":\"node_retry\",\"attempt\":-1,\"ts\":-5}\n");
}

TEST(TraceJsonTest, UnencodableRecordGivesBareLineBreak) {
  // JSON has no form for NaN, so the output value cannot be encoded and the whole record is given
  // up, not just that field.
  TraceEvent e{.event = kToolDone,
               .output = Object({{"x", Value::Number(std::numeric_limits<double>::quiet_NaN())}})};
  EXPECT_EQ(EncodeJsonLine(e), "\n");
}

// Lines are laid out in columns: a tag and verb take 16 characters, then the name is padded to 24
// and followed by a space, so details usually start after 41 characters. With a name of 5 letters
// such as fetch, 20 spaces follow it.
TEST(TraceHumanTest, FormatsEveryEvent) {
  struct Case {
    const char* name;
    TraceEvent event;
    // A view is enough here because the expected texts are string literals, which live as long as
    // the program.
    std::string_view want;
  };
  // A nonzero attempt on a tool event adds "[2]" after the arrow or verb and two spaces, which
  // moves the name off its usual column; llm_request ignores attempt. The run_usage line takes its
  // totals from the output object and prints cost=unknown when cost_usd is absent. A router_branch
  // without a condition prints "default", and quotes inside a condition are escaped.
  const Case cases[] = {
      {"flow_start",
       {.event = kFlowStart, .flow = "main@1", .bundle = "demo"},
       "[FLOW]  start   demo                     entry=main@1\n"},
      {"flow_done",
       {.event = kFlowDone, .bundle = "demo", .duration_ms = 1250},
       "[FLOW]  done    demo                     duration=1250ms\n"},
      {"flow_error",
       {.event = kFlowError, .bundle = "demo", .error = "node \"fetch\": boom"},
       "[FLOW]  error   demo                     node \"fetch\": boom\n"},
      {"node_start",
       {.event = kNodeStart, .node = "fetch", .node_type = "tool_call"},
       "[NODE]  start   fetch                    type=tool_call\n"},
      {"node_done",
       {.event = kNodeDone, .node = "fetch", .duration_ms = 7},
       "[NODE]  done    fetch                    duration=7ms\n"},
      {"node_done under a millisecond",
       {.event = kNodeDone, .node = "fetch"},
       "[NODE]  done    fetch                    duration=0ms\n"},
      {"node_error",
       {.event = kNodeError, .node = "fetch", .error = "tool_call node: http 503"},
       "[NODE]  error   fetch                    tool_call node: http 503\n"},
      {"node_skip",
       {.event = kNodeSkip, .node = "fetch", .error = "boom"},
       "[NODE]  skip    fetch                    boom\n"},
      {"node_retry",
       {.event = kNodeRetry, .node = "fetch", .error = "boom", .attempt = 1, .max_retries = 3},
       "[NODE]  retry   fetch                    attempt=1/3 boom\n"},
      {"tool_start",
       {.event = kToolStart, .node = "fetch", .tool = "search@1"},
       "[TOOL]  →       fetch                    tool=search@1\n"},
      {"tool_start in a tool loop",
       {.event = kToolStart, .node = "fetch", .tool = "search@1", .attempt = 2},
       "[TOOL]  → [2]  fetch                    tool=search@1\n"},
      {"tool_done",
       {.event = kToolDone, .node = "fetch", .tool = "search@1", .duration_ms = 12},
       "[TOOL]  ←       fetch                    tool=search@1 duration=12ms\n"},
      {"tool_done in a tool loop",
       {.event = kToolDone, .node = "fetch", .tool = "search@1", .attempt = 3, .duration_ms = 12},
       "[TOOL]  ← [3]  fetch                    tool=search@1 duration=12ms\n"},
      {"tool_error",
       {.event = kToolError, .node = "fetch", .tool = "search@1", .error = "timeout"},
       "[TOOL]  err     fetch                    tool=search@1 timeout\n"},
      {"tool_error in a tool loop",
       {.event = kToolError,
        .node = "fetch",
        .tool = "search@1",
        .error = "timeout",
        .attempt = 12},
       "[TOOL]  err[12]  fetch                    tool=search@1 timeout\n"},
      {"builtin_tool_used",
       {.event = kBuiltinToolUsed, .node = "ask", .tool = "web_search"},
       "[TOOL]  ↩       ask                      builtin=web_search\n"},
      {"builtin_tool_used in a tool loop",
       {.event = kBuiltinToolUsed, .node = "ask", .tool = "web_search", .attempt = 1},
       "[TOOL]  ↩ [1]  ask                      builtin=web_search\n"},
      {"llm_request",
       {.event = kLLMRequest, .node = "ask", .model = "openai/gpt-4o", .attempt = 2},
       "[LLM]   →       ask                      model=openai/gpt-4o\n"},
      {"llm_response",
       {.event = kLLMResponse,
        .node = "ask",
        .model = "claude-x",
        .input_tokens = 120,
        .output_tokens = 45,
        .duration_ms = 900},
       "[LLM]   ←       ask                      model=claude-x in=120 out=45 duration=900ms\n"},
      {"agent_iteration",
       {.event = kAgentIteration, .node = "ask", .attempt = 4},
       "[AGENT] iter    ask                      iteration=4\n"},
      {"map_start",
       {.event = kMapStart, .node = "each", .item_count = 10},
       "[MAP]   start   each                     items=10\n"},
      {"map_item_done",
       {.event = kMapItemDone, .node = "each", .item_index = 3, .item_count = 10},
       "[MAP]   item    each                     3/10\n"},
      {"loop_start",
       {.event = kLoopStart, .node = "work", .item_count = 2},
       "[LOOP]  start   work                     items=2\n"},
      {"loop_item_done",
       {.event = kLoopItemDone, .node = "work", .item_index = 1, .item_count = 2},
       "[LOOP]  item    work                     1/2\n"},
      {"loop_queue_extended",
       {.event = kLoopQueueExtended, .node = "work", .item_count = 5},
       "[LOOP]  extend  work                     queue_len=5\n"},
      {"parallel_start",
       {.event = kParallelStart, .node = "fan", .item_count = 3},
       "[PAR]   start   fan                      branches=3\n"},
      {"parallel_branch_done",
       {.event = kParallelBranchDone, .node = "fan", .branch_name = "left"},
       "[PAR]   branch  fan                      left done\n"},
      {"subflow_start",
       {.event = kSubflowStart, .flow = "inner@2", .node = "sub"},
       "[SUB]   start   sub                      flow=inner@2\n"},
      {"subflow_done",
       {.event = kSubflowDone, .flow = "inner@2", .node = "sub", .duration_ms = 33},
       "[SUB]   done    sub                      flow=inner@2 duration=33ms\n"},
      {"router_branch with a condition",
       {.event = kRouterBranch,
        .node = "route",
        .condition = "$.inputs.kind == \"a\"",
        .chosen_target = "a_path"},
       "[ROUTE] branch  route                    when=\"$.inputs.kind == \\\"a\\\"\" → a_path\n"},
      {"router_branch by default",
       {.event = kRouterBranch, .node = "route", .chosen_target = "fallback"},
       "[ROUTE] branch  route                    default → fallback\n"},
      {"router_llm_decision has no human line",
       {.event = kRouterLLMDecision, .node = "route", .model = "m", .chosen_target = "a"},
       ""},
      {"unknown events have no human line", {.event = "something_else", .node = "x"}, ""},
      {"run_usage priced",
       {.event = kRunUsage,
        .bundle = "demo",
        .output = Object::FromEntries({{"model_calls", Value::Int(3)},
                                       {"input_tokens", Value::Int(1200)},
                                       {"output_tokens", Value::Int(300)},
                                       {"cost_usd", Value::Number(0.01234)}})},
       "[RUN]   usage   demo                     calls=3 in=1200 out=300 cost=$0.01234\n"},
      {"run_usage with an unpriced model",
       {.event = kRunUsage,
        .bundle = "demo",
        .output = Object::FromEntries({{"model_calls", Value::Int(1)},
                                       {"input_tokens", Value::Int(5)},
                                       {"output_tokens", Value::Int(2)}})},
       "[RUN]   usage   demo                     calls=1 in=5 out=2 cost=unknown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events without a human form give an empty string, without even a line break, so nothing
    // shows up for them.
    EXPECT_EQ(FormatHumanLine(c.event), c.want);
  }
}

// Padding counts code points, neither bytes nor screen width. The name größe→日本 has 8 code points
// in 16 bytes, so it gets 16 spaces of padding plus the separator; counting bytes would give only
// 8.
TEST(TraceHumanTest, PadsNamesByCodePoints) {
  struct Case {
    const char* name;
    std::string node;
    std::string_view want;
  };
  // Names of 24 characters or more are not cut. They are followed by a single space, so a name of
  // 30 pushes the details 6 characters to the right.
  const Case cases[] = {
      {"multi-byte name", "größe→日本", "[NODE]  start   größe→日本                 type=prompt\n"},
      {"23 characters", std::string(23, 'a'),
       "[NODE]  start   aaaaaaaaaaaaaaaaaaaaaaa  type=prompt\n"},
      {"exactly 24 characters", std::string(24, 'a'),
       "[NODE]  start   aaaaaaaaaaaaaaaaaaaaaaaa type=prompt\n"},
      {"30 characters written whole", std::string(30, 'a'),
       "[NODE]  start   aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa type=prompt\n"},
      {"24 multi-byte characters", "éééééééééééééééééééééééé",
       "[NODE]  start   éééééééééééééééééééééééé type=prompt\n"},
      {"empty name", "", "[NODE]  start                            type=prompt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatHumanLine({.event = kNodeStart, .node = c.node, .node_type = "prompt"}),
              c.want);
  }
}

// Skip reasons are cut to 80 bytes, retry and tool errors to 60, and "..." is added after the cut.
// The limit itself still fits: 60 bytes stay whole, while 61 become 60 plus the three dots. Node
// and flow errors are not shortened.
TEST(TraceHumanTest, CutsLongErrors) {
  const std::string e60(60, 'x');
  // The extra byte differs from the rest, so a cut made one byte too late would show a y.
  const std::string e61 = e60 + "y";
  const std::string e80(80, 'z');
  // The tail uses another letter so that text kept past byte 80 is easy to see.
  const std::string e100 = e80 + std::string(20, 'w');
  const std::string long_whole(200, 'q');
  struct Case {
    const char* name;
    TraceEvent event;
    // These texts are built with +, so the case has to own them; a view would point into a
    // destroyed temporary.
    std::string want;
  };
  // In the row with é, each of those characters takes two bytes, so the 60 bytes kept are 30 x and
  // 15 é. Counting characters instead would leave the error uncut.
  const Case cases[] = {
      {"skip at exactly 80 bytes",
       {.event = kNodeSkip, .node = "n", .error = e80},
       "[NODE]  skip    n                        " + e80 + "\n"},
      {"skip at 81 bytes",
       {.event = kNodeSkip, .node = "n", .error = e80 + "!"},
       "[NODE]  skip    n                        " + e80 + "...\n"},
      {"skip at 100 bytes",
       {.event = kNodeSkip, .node = "n", .error = e100},
       "[NODE]  skip    n                        " + e80 + "...\n"},
      {"retry at exactly 60 bytes",
       {.event = kNodeRetry, .node = "n", .error = e60, .attempt = 2, .max_retries = 5},
       "[NODE]  retry   n                        attempt=2/5 " + e60 + "\n"},
      {"retry at 61 bytes",
       {.event = kNodeRetry, .node = "n", .error = e61, .attempt = 2, .max_retries = 5},
       "[NODE]  retry   n                        attempt=2/5 " + e60 + "...\n"},
      {"tool error at exactly 60 bytes",
       {.event = kToolError, .node = "n", .tool = "t@1", .error = e60},
       "[TOOL]  err     n                        tool=t@1 " + e60 + "\n"},
      {"tool error at 61 bytes",
       {.event = kToolError, .node = "n", .tool = "t@1", .error = e61, .attempt = 1},
       "[TOOL]  err[1]  n                        tool=t@1 " + e60 + "...\n"},
      {"cut counts bytes, not characters",
       {.event = kToolError,
        .node = "n",
        .tool = "t@1",
        .error = std::string(30, 'x') + "ééééééééééééééééé"},
       "[TOOL]  err     n                        tool=t@1 " + std::string(30, 'x') +
           "ééééééééééééééé...\n"},
      {"node errors are written whole",
       {.event = kNodeError, .node = "n", .error = long_whole},
       "[NODE]  error   n                        " + long_whole + "\n"},
      {"flow errors are written whole",
       {.event = kFlowError, .bundle = "b", .error = long_whole},
       "[FLOW]  error   b                        " + long_whole + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatHumanLine(c.event), c.want);
  }
}

// Replaces the number after each "ts": with "T" so lines compare whole.
std::string MaskTs(std::string text) {
  // The "ts": key itself stays in the text, so the search goes on from at + 1; starting at the
  // same place again would find it forever.
  for (size_t at = text.find("\"ts\":"); at != std::string::npos;
       at = text.find("\"ts\":", at + 1)) {
    // Skips the five characters of "ts": including its quotes.
    size_t from = at + 5;
    // Takes everything up to the next closing brace as the number, which holds because ts is the
    // last field of a record.
    text.replace(from, text.find('}', from) - from, "T");
  }
  return text;
}

TEST(TracerTest, WritesJsonLineThenHumanLine) {
  StringSink json;
  StringSink human;
  Tracer tracer = NewTracer(&json, &human);
  tracer.Emit({.event = kNodeStart, .node = "fetch", .node_type = "tool_call", .run_id = "r"});
  // This kind has no human line, so the JSON sink ends up with two lines and the human sink with
  // one.
  tracer.Emit({.event = kRouterLLMDecision, .node = "route", .model = "m", .chosen_target = "a"});
  std::vector<std::string> lines = SplitLines(json.Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MaskTs(lines[0]),
            "{\"event\":\"node_start\",\"node\":\"fetch\",\"type\":\"tool_call\",\"run_id\":\"r\","
            "\"ts\":T}");
  EXPECT_EQ(MaskTs(lines[1]),
            "{\"event\":\"router_llm_decision\",\"node\":\"route\",\"model\":\"m\","
            "\"chosen_target\":\"a\",\"ts\":T}");
  EXPECT_EQ(human.Text(), "[NODE]  start   fetch                    type=tool_call\n");

  // Through one sink, the JSON line comes first.
  StringSink both;
  // One sink may serve both roles; the record and its human line then follow each other in the
  // same text.
  Tracer shared(&both, &both);
  shared.Emit({.event = kMapStart, .node = "each", .item_count = 2});
  EXPECT_EQ(MaskTs(both.Text()),
            "{\"event\":\"map_start\",\"node\":\"each\",\"item_count\":2,\"ts\":T}\n"
            "[MAP]   start   each                     items=2\n");
}

// Counts the writes it receives.
class CountingSink : public Sink {
 public:
  void Write(std::string_view data) override {
    ++writes;
    text += data;
  }
  // Counts calls, not lines: two events written out together add one here, which is how the test
  // below sees buffering.
  int writes = 0;
  std::string text;
};

TEST(TracerTest, BufferedTracerWritesBeforeTheRunWaits) {
  CountingSink json;
  CountingSink human;
  {
    // The inner scope ends the tracer's life before the last checks, while both sinks are still
    // there to receive what its destructor writes.
    Tracer tracer(&json, &human, /*buffered=*/true);
    tracer.Emit({.event = kNodeStart, .node = "a", .node_type = "tool_call"});
    // node_start alone does not force a write, so it waits in the buffer.
    EXPECT_EQ(json.writes + human.writes, 0);
    // A tool call may take long: everything so far goes out, one write per sink.
    tracer.Emit({.event = kToolStart, .node = "a", .tool = "t@1"});
    EXPECT_EQ(json.writes, 1);
    EXPECT_EQ(human.writes, 1);
    EXPECT_EQ(SplitLines(json.text).size(), 2u);
    EXPECT_EQ(human.text,
              "[NODE]  start   a                        type=tool_call\n"
              "[TOOL]  →       a                        tool=t@1\n");
    // node_done is also held back, so the count stays at 1 until Flush is called.
    tracer.Emit({.event = kNodeDone, .node = "a", .node_type = "tool_call"});
    EXPECT_EQ(json.writes, 1);
    tracer.Flush();
    EXPECT_EQ(json.writes, 2);
    tracer.Flush();  // nothing left: no empty writes
    EXPECT_EQ(json.writes, 2);
    // Fourth event of the test, left in the buffer on purpose for the destructor.
    tracer.Emit({.event = kNodeStart, .node = "b", .node_type = "tool_call"});
  }
  // Destroying the tracer writes out the rest.
  EXPECT_EQ(SplitLines(json.text).size(), 4u);
  // One write for tool_start, one for the first Flush and one on destruction; the second Flush
  // added none.
  EXPECT_EQ(human.writes, 3);
}

TEST(TracerTest, StampsTheCurrentTime) {
  StringSink json;
  Tracer tracer(&json, nullptr);
  int64_t before = UnixMillis();
  // The caller's 42 must be replaced: it lies far below the two clock readings that bracket the
  // call.
  tracer.Emit({.event = kFlowDone, .ts = 42});
  int64_t after = UnixMillis();
  std::string line = json.Text();
  size_t at = line.find("\"ts\":");
  ASSERT_NE(at, std::string::npos);
  // std::stoll stops at the first character that is not a digit, here the closing brace.
  int64_t ts = std::stoll(line.substr(at + 5));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

// A null sink switches off that form of output and leaves the other working.
TEST(TracerTest, MissingSinksWriteNothing) {
  StringSink human;
  Tracer human_only(nullptr, &human);
  human_only.Emit({.event = kLoopStart, .node = "work", .item_count = 1});
  EXPECT_EQ(human.Text(), "[LOOP]  start   work                     items=1\n");

  // With both sinks missing there is nothing to compare; the point is that Emit returns normally.
  Tracer silent(nullptr, nullptr);
  silent.Emit({.event = kLoopStart, .node = "work", .item_count = 1});
}

TEST(TracerTest, EmitsThroughTheContext) {
  StringSink json;
  Tracer tracer(&json, nullptr);
  RunContext root;
  // A context that was given no tracer yields null, and emitting through it drops the event. Code
  // that reports events therefore needs no check of its own.
  EXPECT_EQ(TracerFrom(root), nullptr);
  Emit(root, {.event = kFlowDone});
  // The cast gives the null pointer its type, so the form of Emit that takes a Tracer pointer is
  // the one called.
  Emit(static_cast<Tracer*>(nullptr), {.event = kFlowDone});
  EXPECT_EQ(json.Text(), "");

  RunContext ctx = ContextWithTracer(root, &tracer);
  EXPECT_EQ(TracerFrom(ctx), &tracer);
  // Children keep the tracer.
  RunContext child = ctx.WithCancel();
  // One event goes through the child context and the next through the tracer pointer; both must
  // land in the same sink, in that order.
  Emit(child, {.event = kNodeSkip, .node = "a"});
  Emit(TracerFrom(ctx), {.event = kNodeSkip, .node = "b"});
  EXPECT_EQ(MaskTs(json.Text()),
            "{\"event\":\"node_skip\",\"node\":\"a\",\"ts\":T}\n"
            "{\"event\":\"node_skip\",\"node\":\"b\",\"ts\":T}\n");
}

// Four tasks emit 300 events apiece through one tracer into one shared sink, so 2 * 4 * 300 = 2400
// lines are expected. Order between tasks is left open; what must hold is that the two lines of an
// event stay together and that a task's own events keep their order.
TEST(TracerTest, ConcurrentEventsNeverInterleave) {
  constexpr int kTasks = 4;
  constexpr int kEvents = 300;
  StringSink both;
  Tracer tracer(&both, &both);
  RunContext ctx = ContextWithTracer(RunContext(), &tracer);
  TaskGroup group(ctx, kTasks);
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it while earlier tasks may still be
    // starting.
    group.Go([t](const RunContext& task_ctx) -> Result<void> {
      for (int i = 1; i <= kEvents; ++i) {
        Emit(task_ctx, {.event = kMapItemDone,
                        .node = "task" + std::to_string(t),
                        .item_index = i,
                        .item_count = kEvents});
      }
      return {};
    });
  }
  // The sink is read only after the tasks have finished, so the text is complete.
  ASSERT_TRUE(group.Wait());

  std::vector<std::string> lines = SplitLines(both.Text());
  // An assertion, not an expectation: the loop below reads lines[i + 1] and relies on the even
  // count.
  ASSERT_EQ(lines.size(), 2u * kTasks * kEvents);
  // The item_index expected next from each task. Indexes start at 1, as in the emitting loop.
  std::vector<int> next(kTasks, 1);
  for (size_t i = 0; i < lines.size(); i += 2) {
    SCOPED_TRACE(lines[i]);
    // Each JSON line is followed by the human line of the same event, and
    // each task's events keep their order.
    size_t at = lines[i].find("\"node\":\"task");
    ASSERT_NE(at, std::string::npos);
    // The 12 skips "node":"task to reach the task number. It reads a single digit, so this works
    // for at most ten tasks.
    int t = lines[i][at + 12] - '0';
    // Both bounds are asserted before t is used as an index into next.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kTasks);
    std::string node = "task" + std::to_string(t);
    std::string count = std::to_string(next[t]) + "/" + std::to_string(kEvents);
    EXPECT_EQ(MaskTs(lines[i]), "{\"event\":\"map_item_done\",\"node\":\"" + node +
                                    "\",\"item_index\":" + std::to_string(next[t]) +
                                    ",\"item_count\":300,\"ts\":T}");
    // The fixed run of 20 spaces pads a five-character name such as task0 to 24 and adds the
    // separator.
    EXPECT_EQ(lines[i + 1], "[MAP]   item    " + node + "                    " + count);
    ++next[t];
  }
}

// A reader that has stopped reading: Write blocks until the gate opens.
class GateSink : public Sink {
 public:
  // Announces itself before it blocks, so WaitForWriter can return while this call is still held.
  // Waiting on the condition variable releases mu_, which lets Open and Text take the lock in the
  // meantime.
  void Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    ++writers_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    text_.append(data);
  }
  // Returns once some Write has been entered, not once it has finished.
  void WaitForWriter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return writers_ > 0; });
  }
  // The gate does not close again: blocked writers go on, and later writes pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Number of Write calls entered so far; it is not lowered when a call returns.
  int writers_ = 0;
  bool open_ = false;
  std::string text_;
};

// The node names of the JSON lines in `text`, in order.
std::vector<std::string> NodesOf(const std::string& text) {
  std::vector<std::string> nodes;
  for (const std::string& line : SplitLines(text)) {
    // The 8 below is the length of "node":" and so the distance to the first character of the
    // name.
    const size_t at = line.find("\"node\":\"");
    // A line without a node gives an empty name instead of being skipped, so a stray line would
    // still break the comparison.
    nodes.push_back(at == std::string::npos ? ""
                                            : line.substr(at + 8, line.find('"', at + 8) - at - 8));
  }
  return nodes;
}

// While one thread is stuck writing to a sink whose reader has stopped, the
// other threads' events are taken at once instead of queueing on the
// tracer's lock; once the reader goes on, every line arrives, in the order
// the events were emitted, and Flush returns only after that.
TEST(TracerTest, ASlowReaderHoldsUpOnlyTheThreadWritingToIt) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    GateSink json;
    StringSink human;
    Tracer tracer(&json, &human, buffered);
    // flow_done is written out at once, buffered or not.
    std::thread stuck([&] { tracer.Emit({.event = kFlowDone, .node = "first"}); });
    // From here the first event is known to be inside the blocked write, so the later ones are
    // certain to be emitted after it.
    json.WaitForWriter();
    // Runs on a thread of its own, so that an Emit that blocks shows up as a timeout below and
    // does not hang the test.
    std::future<void> others = std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) {
        tracer.Emit({.event = kFlowDone, .node = "later" + std::to_string(i)});
      }
    });
    // The answer is taken while the gate is still shut; after Open even a blocked Emit would
    // return.
    const bool returned = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The gate has to open before the join, since the stuck thread cannot end without it. The
    // result is checked only afterwards, so a failure leaves no thread behind.
    json.Open();
    stuck.join();
    others.wait();
    EXPECT_TRUE(returned) << "an Emit waited for the stuck sink";
    tracer.Flush();
    EXPECT_EQ(NodesOf(json.Text()), (std::vector<std::string>{"first", "later0", "later1", "later2",
                                                              "later3", "later4"}));
    // Six events were emitted, one first and five later, and flow_done has a human line.
    EXPECT_EQ(SplitLines(human.Text()).size(), 6u);
  }
}

// Gives each test a fixture with its own TempDir, so file names can repeat between tests. The
// leading :: is needed because plain testing would find norvale::testing inside this namespace.
class FileSinkTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.Path(name); }

  norvale::testing::TempDir dir_;
};

TEST_F(FileSinkTest, CreateTruncates) {
  std::string p = Path("trace.json");
  ASSERT_TRUE(WriteFile(p, "old content\n", 0644));
  {
    // The sink lives in an inner scope so that it is destroyed before the file is read back.
    Result<std::unique_ptr<FileSink>> sink = FileSink::Create(p);
    ASSERT_TRUE(sink) << sink.error().Message();
    (*sink)->Write("a\n");
    (*sink)->Write("b\n");
  }
  EXPECT_EQ(ReadFile(p).value(), "a\nb\n");
}

TEST_F(FileSinkTest, AppendAddsToTheEndAndCreatesWithMode0644) {
  std::string p = Path("trace.jsonl");
  // A new sink is opened for each piece: the first has to create the file, the second must keep
  // what it finds there.
  for (const char* piece : {"one\n", "two\n"}) {
    Result<std::unique_ptr<FileSink>> sink = FileSink::Append(p);
    ASSERT_TRUE(sink) << sink.error().Message();
    (*sink)->Write(piece);
  }
  EXPECT_EQ(ReadFile(p).value(), "one\ntwo\n");
  // The process mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t old_mask = ::umask(0);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask removes bits from the requested mode: 022 leaves 0644, while 077 would leave 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~old_mask);
}

TEST_F(FileSinkTest, OpenFailureNamesThePath) {
  // The parent directory does not exist, and neither way of opening may create it.
  std::string p = Path("missing/trace.json");
  // Goes through both functions by pointer, so the two must give the same message.
  for (auto open : {&FileSink::Create, &FileSink::Append}) {
    Result<std::unique_ptr<FileSink>> sink = open(p);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().Message(), "open " + p + ": no such file or directory");
  }
}

TEST_F(FileSinkTest, TeeWritesFirstThenSecond) {
  std::string p = Path("tee.jsonl");
  Result<std::unique_ptr<FileSink>> file = FileSink::Append(p);
  ASSERT_TRUE(file);
  StringSink first;
  TeeSink tee(&first, file->get());
  Tracer tracer(&tee, nullptr);
  tracer.Emit({.event = kFlowStart, .flow = "main@1", .bundle = "demo"});
  // Destroys the file sink before the file is read. No event may follow, because tee still holds a
  // pointer to it.
  file->reset();
  EXPECT_EQ(MaskTs(first.Text()),
            "{\"event\":\"flow_start\",\"flow\":\"main@1\",\"bundle\":\"demo\",\"ts\":T}\n");
  // Compares the unmasked text, so both sinks must have received the same bytes, timestamp
  // included.
  EXPECT_EQ(ReadFile(p).value(), first.Text());
}

TEST_F(FileSinkTest, KeepsTheFirstWriteFailureAndWritesNothingAfterIt) {
  struct Case {
    std::string name;
    std::function<int()> open_fd;  // a descriptor whose writes fail
    std::string want;
  };
  // The case name is also passed to the sink as its name and comes back in the message, as in
  // "write full device: ...".
  const std::vector<Case> cases = {
      {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "write full device: no space left on device"},
      {"reader gone",
       [] {
         int fds[2];
         // A negative descriptor is caught by the assertion in the loop, before a sink is made
         // from it.
         if (::pipe(fds) != 0) return -1;
         ::close(fds[0]);
         // With the read end closed, the first write to this end fails.
         return fds[1];
       },
       "write reader gone: broken pipe"},
  };
  // A write to a pipe without a reader must fail with EPIPE, not kill us.
  struct sigaction ignore {
  }, old{};
  // The former action is saved in old and restored after the loop, as signal actions belong to the
  // whole process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open_fd();
    ASSERT_GE(fd, 0);
    FileSink sink(fd, /*owned=*/true, c.name);
    // A fresh sink reports success; a bad descriptor comes to light with the first write.
    EXPECT_TRUE(sink.Status());
    sink.Write("a line\n");
    sink.Write("another\n");
    // Write returns nothing, so a failure has to be fetched from Status.
    Result<void> status = sink.Status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.want);
    // Close reports the earlier write failure too, so a caller that checks only Close still learns
    // that lines were lost.
    Result<void> closed = sink.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), c.want);
  }
  ::sigaction(SIGPIPE, &old, nullptr);

  // A file that takes every write closes cleanly.
  Result<std::unique_ptr<FileSink>> ok = FileSink::Create(Path("ok.jsonl"));
  ASSERT_TRUE(ok);
  (*ok)->Write("x\n");
  EXPECT_TRUE((*ok)->Close());
  (*ok)->Write("after close\n");
  // The write made after Close is dropped, and the file keeps just the first line.
  EXPECT_EQ(ReadFile(Path("ok.jsonl")).value(), "x\n");
}

}  // namespace
}  // namespace norvale::trace
