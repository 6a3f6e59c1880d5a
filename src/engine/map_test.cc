#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "engine/test_fixture.h"
#include "net/http_client.h"
#include "runstate/item_journal.h"
#include "testing/http_test_server.h"

namespace norvale::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Object ListInput(std::vector<std::string> items) {
  Array a;
  for (std::string& s : items) a.push_back(Value::String(std::move(s)));
  Object inputs;
  inputs.Set("list", Value::FromArray(std::move(a)));
  return inputs;
}

// main@1: map node m over $.inputs.list as "it", do node d (an echo of $.it
// unless the test writes another d@1), then probe, which echoes the iteration
// variable if it is still bound. The outputs show m's items and what the
// parent context holds afterwards.
class MapTest : public BundleTest {
 protected:
  MapTest() {
    EchoNode("d@1", "$.it");
    EchoNode("probe@1", "$.it", true);
  }

  void Build(std::string_view config) {
    Node("m@1", R"({"type": "map", "config": )" + std::string(config) + "}");
    Flow("main@1", R"({"entry": "m", "nodes": {"m": "m@1", "d": "d@1", "probe": "probe@1"},
      "edges": [{"from": "m", "to": "probe"}],
      "outputs": {"items": {"from": "$.m.output.items"}, "d": {"from": "$.d.output"},
                  "it": {"from": "$.probe.output.x"}}})");
  }
};

constexpr std::string_view kSequential = R"({"over": "$.inputs.list", "as": "it", "do": "d"})";

TEST_F(MapTest, SequentialRunsItemsInOrderOnTheRunnersContext) {
  Build(kSequential);
  // The do node's output is the last item's; the iteration variable is gone.
  EXPECT_EQ(Json(Run(ListInput({"a", "b"}))),
            R"({"d":{"x":"b"},"it":"","items":[{"x":"a"},{"x":"b"}]})");
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{
                "flow_start", "node_start:m", "map_start:m", "node_start:d", "tool_start:d",
                "tool_done:d", "node_done:d", "map_item_done:m", "node_start:d", "tool_start:d",
                "tool_done:d", "node_done:d", "map_item_done:m", "node_done:m", "node_start:probe",
                "tool_start:probe", "tool_done:probe", "node_done:probe", "flow_done"}));
  EXPECT_EQ(EventsNamed("map_start"),
            std::vector<std::string>{R"({"event":"map_start","item_count":2,"node":"m"})"});
  EXPECT_EQ(EventsNamed("map_item_done"),
            (std::vector<std::string>{
                R"({"event":"map_item_done","item_count":2,"item_index":1,"node":"m"})",
                R"({"event":"map_item_done","item_count":2,"item_index":2,"node":"m"})"}));
  // Items run on the runner itself, so their node events carry the run id.
  for (const std::string& e : EventsNamed("node_done"))
    EXPECT_NE(e.find(R"("run_id":"R")"), std::string::npos) << e;
}

TEST_F(MapTest, EmptyArray) {
  for (std::string_view config :
       {kSequential,
        std::string_view(
            R"({"over": "$.inputs.list", "as": "it", "do": "d", "concurrency": 4})")}) {
    SCOPED_TRACE(config);
    Build(config);
    EXPECT_EQ(Json(Run(ListInput({}))), R"({"d":null,"it":"","items":[]})");
    // An item count of 0 is left out of the event.
    EXPECT_EQ(EventsNamed("map_start").back(), R"({"event":"map_start","node":"m"})");
    EXPECT_TRUE(EventsNamed("map_item_done").empty());
  }
}

TEST_F(MapTest, SequentialStopsAtTheFailingItem) {
  std::atomic<int> calls = 0;
  Tool("picky@1", [&](const RunContext&, const Object& args) -> Result<Value> {
    ++calls;
    if (args.Get("x") == Value::String("c")) return Fail("no c");
    return Value::FromObject(args);
  });
  Node("d@1", R"({"type": "tool_call", "inputs": {"x": {"from": "$.it"}},
                  "config": {"tool": "picky@1", "args": {"x": "{{ x }}"}}})");
  Build(kSequential);
  EXPECT_EQ(
      Json(Run(ListInput({"a", "b", "c", "d", "e"}))),
      R"(error: node "m": map node: item: tool_call node: tool "picky@1" returned error: no c)");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(EventsNamed("map_item_done").size(), 2u);
}

TEST_F(MapTest, ConfigAndOverErrors) {
  struct Case {
    std::string config;
    std::string want;  // after `node "m": `
  };
  const Case cases[] = {
      {R"({"as": "it", "do": "d"})", R"(map node: config missing required field "over")"},
      {R"({"over": "$.inputs.list", "do": "d"})",
       R"(map node: config missing required field "as")"},
      {R"({"over": "$.inputs.list", "as": "it"})",
       R"(map node: config missing required field "do")"},
      {R"({"over": "$.inputs.list", "as": 1, "do": "d"})",
       R"(map node: config field "as" must be a string: cannot decode number 1 as string)"},
      {R"({"over": "$.inputs.nope", "as": "it", "do": "d"})",
       R"(map node: resolving 'over': path "$.inputs.nope": input field "nope" not found)"},
      {R"({"over": "$.never.output", "as": "it", "do": "d"})",
       "map node: 'over' must resolve to an array, got null"},
      {R"({"over": "$.inputs.text", "as": "it", "do": "d"})",
       "map node: 'over' must resolve to an array, got string"},
      // Settings were all read when the bundle loaded, so a bad
      // "concurrency" is reported before "over" is resolved.
      {R"({"over": "$.inputs.text", "as": "it", "do": "d", "concurrency": "x"})",
       R"(map node: config field "concurrency" must be an integer: cannot decode string as integer)"},
      {R"({"over": "$.inputs.list", "as": "it", "do": "d", "concurrency": 1.5})",
       R"(map node: config field "concurrency" must be an integer: cannot decode number 1.5 as integer)"},
      {R"({"over": "$.inputs.list", "as": "it", "do": "nope"})",
       R"(map node: item: node "nope" not found in flow)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Build(c.config);
    Object inputs = ListInput({"a"});
    inputs.Set("text", Value::String("abc"));
    EXPECT_EQ(Json(Run(std::move(inputs))), "error: node \"m\": " + c.want);
  }
}

TEST_F(MapTest, ConcurrentKeepsItemOrderWhenLaterItemsFinishFirst) {
  // Item a waits until b and c have both finished their calls.
  std::promise<void> others_done;
  std::shared_future<void> released = others_done.get_future().share();
  std::atomic<int> finished = 0;
  Tool("gate@1", [&](const RunContext&, const Object& args) -> Result<Value> {
    if (args.Get("x") == Value::String("a")) {
      if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return Fail("b and c never finished");
      }
    } else if (++finished == 2) {
      others_done.set_value();
    }
    return Value::FromObject(args);
  });
  Node("d@1", R"({"type": "tool_call", "inputs": {"x": {"from": "$.it"}},
                  "config": {"tool": "gate@1", "args": {"x": "{{ x }}"}}})");
  Build(R"({"over": "$.inputs.list", "as": "it", "do": "d", "concurrency": 3})");
  // The parent context sees neither the items' outputs nor the variable.
  EXPECT_EQ(Json(Run(ListInput({"a", "b", "c"}))),
            R"({"d":null,"it":"","items":[{"x":"a"},{"x":"b"},{"x":"c"}]})");
  EXPECT_EQ(EventsNamed("map_item_done").size(), 3u);
  // Item runners have no run id.
  for (const std::string& e : EventsNamed("node_done")) {
    const bool item = e.find(R"("node":"d")") != std::string::npos;
    EXPECT_EQ(e.find("run_id") == std::string::npos, item) << e;
  }
}

// Runs interrupted inside the map: the first run stops when its do node
// meets item `fail_on_`, the second resumes from the last checkpoint with
// the item journal the first one left.
class MapResumeTest : public MapTest {
 protected:
  MapResumeTest() {
    Tool("count@1", [this](const RunContext&, const Object& args) -> Result<Value> {
      const std::string x = args.Get("x").AsString();
      {
        std::lock_guard lock(mu_);
        calls_.push_back(x);
      }
      if (x == fail_on_) return Fail("stopped at " + x);
      return Value::FromObject(args);
    });
    Node("d@1", R"({"type": "tool_call", "inputs": {"x": {"from": "$.it"}},
                    "config": {"tool": "count@1", "args": {"x": "{{ x }}"}}})");
  }

  // s, then m, then probe: the checkpoint after s resumes at m.
  void Build(std::string_view config) {
    Node("m@1", R"({"type": "map", "config": )" + std::string(config) + "}");
    Flow("main@1", R"({"entry": "s", "nodes": {"s": "probe@1", "m": "m@1", "d": "d@1",
      "probe": "probe@1"}, "edges": [{"from": "s", "to": "m"}, {"from": "m", "to": "probe"}],
      "outputs": {"items": {"from": "$.m.output.items"}, "d": {"from": "$.d.output"}}})");
  }

  // A run from the start, or resumed from `from`, keeping its last snapshot
  // in last_ and its items in the journal at journal_. calls_ then holds
  // the items the run called its tool for, sorted.
  Result<Object> RunPart(const std::optional<runstate::Snapshot>& from, Object inputs = {}) {
    calls_.clear();
    Result<bundle::Bundle> b = bundle::Load(dir_.Path());
    if (!b) return Fail(std::move(b.error()));
    bundle_ = std::move(*b);
    Result<std::unique_ptr<runstate::ItemJournal>> journal =
        runstate::ItemJournal::Open(journal_, from ? journal_ : "", false);
    if (!journal) return Fail(std::move(journal.error()));
    RunOptions opts;
    opts.checkpoint = [this](const runstate::Snapshot& s) -> Result<void> {
      last_ = s;
      return {};
    };
    opts.item_journal = journal->get();
    Result<Object> out = from ? RunFlowResume(ctx_, bundle_, registry_, provider_, &opts, *from)
                              : RunFlow(ctx_, bundle_, inputs, registry_, provider_, &opts);
    std::sort(calls_.begin(), calls_.end());
    return out;
  }

  // The item indexes of the item_restored events of map m so far, in the
  // order of the events.
  std::vector<int64_t> Restored() const {
    std::vector<int64_t> out;
    for (const Object& e : Events()) {
      if (e.Get("event").AsString() != "item_restored") continue;
      EXPECT_EQ(e.Get("node").AsString(), "m");
      EXPECT_EQ(e.Get("item_count").AsNumber(), 4);
      out.push_back(static_cast<int64_t>(e.Get("item_index").AsNumber()));
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string fail_on_;
  std::string journal_ = dir_.Path("c.json.items");
  std::optional<runstate::Snapshot> last_;
};

TEST_F(MapResumeTest, FinishedItemsAreNotRunAgain) {
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  struct Case {
    std::string name;
    std::string config;
  };
  const Case cases[] = {
      {"one after another", std::string(kSequential)},
      {"concurrent", R"({"over": "$.inputs.list", "as": "it", "do": "d", "concurrency": 2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.config);
    fail_on_.clear();
    Result<Object> clean = RunPart(std::nullopt, ListInput(all));
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_FALSE(ReadFile(journal_)) << "a finished map leaves no journal";
    const size_t restored_before = Restored().size();

    fail_on_ = "c";
    Result<Object> stopped = RunPart(std::nullopt, ListInput(all));
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(last_);
    EXPECT_EQ(last_->frontier, std::vector<std::string>{"m"});

    fail_on_.clear();
    Result<Object> resumed = RunPart(last_);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    EXPECT_EQ(Json(resumed), Json(clean));
    std::vector<int64_t> restored = Restored();
    restored.erase(restored.begin(), restored.begin() + static_cast<ptrdiff_t>(restored_before));
    std::sort(restored.begin(), restored.end());
    // Every item ran once in all: restored, or called by the resumed run.
    std::vector<std::string> seen = calls_;
    for (int64_t index : restored) seen.push_back(all[static_cast<size_t>(index) - 1]);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, all);
    EXPECT_FALSE(restored.empty());
    if (c.config == kSequential) {
      EXPECT_EQ(restored, (std::vector<int64_t>{1, 2}));
      EXPECT_EQ(calls_, (std::vector<std::string>{"c", "d"}));
    }
    EXPECT_FALSE(ReadFile(journal_)) << "the checkpoint after m holds its output";
  }
}

TEST_F(MapResumeTest, RecordsOfAnotherRunOrOtherItemsAreNeverApplied) {
  struct Case {
    std::string name;
    std::function<void(runstate::Snapshot&)> change;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"same run", [](runstate::Snapshot&) {}, {"c", "d"}},
      {"another run id", [](runstate::Snapshot& s) { s.run_id = "another"; }, {"a", "b", "c", "d"}},
      {"other items",
       [](runstate::Snapshot& s) {
         s.inputs = ListInput({"a", "b", "x", "d"});
       },
       {"a", "b", "d", "x"}},
  };
  Build(kSequential);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fail_on_ = "c";
    ASSERT_FALSE(RunPart(std::nullopt, ListInput({"a", "b", "c", "d"})));
    fail_on_.clear();
    runstate::Snapshot from = *last_;
    c.change(from);
    ASSERT_TRUE(RunPart(from));
    EXPECT_EQ(calls_, c.calls);
  }
}

class HttpMapTest : public MapTest {
 protected:
  HttpMapTest() {
    EXPECT_TRUE(registry_.Register(
        "remote@1", std::make_shared<tools::HTTPTool>(server_.Url("/t"), client_), {}));
    Node("d@1", R"({"type": "tool_call", "inputs": {"x": {"from": "$.it"}},
                    "config": {"tool": "remote@1", "args": {"x": "{{ x }}"}}})");
  }

  testing::HttpTestServer server_;
  std::shared_ptr<const net::HttpClient> client_ = std::make_shared<net::HttpClient>();
};

TEST_F(HttpMapTest, ConcurrencyBoundsRequestsInFlight) {
  // The first requests hold their replies until three are in flight at once,
  // so the bound is reached whatever the timing; every reply echoes the body.
  server_.Handle("/t", [this](const testing::HttpTestServer::Request& req) {
    server_.WaitInFlight(3);
    return testing::HttpTestServer::Reply{.body = req.body, .delay = milliseconds(5)};
  });
  Build(R"({"over": "$.inputs.list", "as": "it", "do": "d", "concurrency": 3})");
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back(std::to_string(i));
  Result<Object> out = Run(ListInput(items));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(
      Json(out->Get("items")),
      R"([{"x":"0"},{"x":"1"},{"x":"2"},{"x":"3"},{"x":"4"},{"x":"5"},{"x":"6"},{"x":"7"},{"x":"8"},{"x":"9"}])");
  EXPECT_EQ(server_.RequestCount(), 10u);
  EXPECT_EQ(server_.MaxInFlight(), 3);
}

TEST_F(HttpMapTest, AFailingItemCancelsItsSlowSibling) {
  server_.Handle("/t", [this](const testing::HttpTestServer::Request& req) {
    if (req.body.find("fail") == std::string::npos) {
      return testing::HttpTestServer::Reply{.body = "{}", .delay = std::chrono::seconds(30)};
    }
    server_.WaitInFlight(2);  // the slow sibling is running
    return testing::HttpTestServer::Reply{.status = 500, .body = "broken"};
  });
  Build(R"({"over": "$.inputs.list", "as": "it", "do": "d", "concurrency": 2})");
  const auto start = steady_clock::now();
  Result<Object> out = Run(ListInput({"slow", "fail", "never", "never"}));
  const auto elapsed = steady_clock::now() - start;
  // The item's own error, without a "map node: item:" prefix.
  EXPECT_EQ(
      Json(out),
      "error: node \"m\": tool_call node: tool \"remote@1\" returned error: tool HTTP call to " +
          server_.Url("/t") + ": status 500: broken");
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // Items that had no slot when the group was cancelled never started.
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(EventsNamed("map_item_done").empty());
}

}  // namespace
}  // namespace norvale::engine
