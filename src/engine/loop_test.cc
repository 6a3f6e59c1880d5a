/*
 * Runs whole flows built around one loop node and checks their output, error text, trace events
 * and tool calls. The fixture registers a tool and writes the nodes around the loop; a test then
 * writes the loop's own config, with Build or by hand, and runs the flow on a list of strings. The
 * tool's answer depends on the item it is handed, so the list chosen by a test decides whether the
 * queue grows or the run stops. Call counts and trace events add up over the runs of one test, so
 * table tests reset what they compare or check a total.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "engine/test_fixture.h"
#include "runstate/item_journal.h"

namespace norvale::engine {
namespace {

// The paths in the loop configs read this as $.inputs.list. No strings give an empty array, not a
// missing field, so a loop over it resolves and runs no items.
Object ListInput(const std::vector<std::string>& items) {
  Array a;
  for (const std::string& s : items) a.push_back(Value::String(s));
  Object inputs;
  inputs.Set("list", Value::FromArray(std::move(a)));
  return inputs;
}

// main@1: loop node l over $.inputs.list as "it", do node d calling grow@1,
// which echoes x and, for x = "a", asks for two more items under "more";
// then probe, which echoes the iteration variable if it is still bound.
class LoopTest : public BundleTest {
 protected:
  LoopTest() {
    Tool("grow@1", [this](const RunContext&, const Object& args) -> Result<Value> {
      // Counted before the outcome is decided, so a call that fails is in calls_ and seen_ too.
      ++calls_;
      const std::string& x = args.Get("x").AsString();
      seen_.push_back(x);
      if (x == fail_on_) return Fail("stopped at " + x);
      // The output starts as a copy of the arguments, so each item in the loop's result still
      // shows the x it ran for.
      Object out = args;
      if (x == "a") out.Set("more", *json::Parse(R"(["b", "c"])"));
      // Items s and e put a string and an empty array under "more", the two shapes that must not
      // extend the queue.
      if (x == "s") out.Set("more", Value::String("b"));
      if (x == "e") out.Set("more", Value::FromArray(Array()));
      if (x == "bad") return Fail("bad item");
      return Value::FromObject(std::move(out));
    });
    // d reads the variable that the loop binds through "as": "it". A loop config with another name
    // there would leave $.it unresolved.
    Node("d@1", R"({"type": "tool_call", "inputs": {"x": {"from": "$.it"}},
                    "config": {"tool": "grow@1", "args": {"x": "{{ x }}"}}})");
    EchoNode("probe@1", "$.it", true);
  }

  // `extra` is added to the loop's config.
  void Build(std::string_view extra = R"("append_from": "more")") {
    // The comma is written only when there is something to add, which keeps the config valid JSON.
    // A second Build replaces both definitions, so a table test can call it once per case.
    Node("l@1", R"({"type": "loop", "config": {"over": "$.inputs.list", "as": "it", "do": "d")" +
                    std::string(extra.empty() ? "" : ", ") + std::string(extra) + "}}");
    // No edge leads to d; it is reached through the loop's "do" alone. Its output is still
    // exposed, to show what the loop leaves in the flow's context.
    Flow("main@1", R"({"entry": "l", "nodes": {"l": "l@1", "d": "d@1", "probe": "probe@1"},
      "edges": [{"from": "l", "to": "probe"}],
      "outputs": {"l": {"from": "$.l.output"}, "d": {"from": "$.d.output"},
                  "it": {"from": "$.probe.output.x"}}})");
  }

  std::atomic<int> calls_ = 0;
  std::vector<std::string> seen_;  // the items grow@1 was called for, in order
  std::string fail_on_;            // the item grow@1 fails for
};

// A run that stops inside the loop, then resumes from its last checkpoint
// with the item journal it left: the items it finished are not run again,
// and the queue they extended is extended again from their recorded outputs.
TEST_F(LoopTest, AResumedLoopSkipsTheItemsItFinished) {
  // Here s runs ahead of the loop, so the interrupted run has a finished node to checkpoint.
  // Without that, `last` would still hold the clean run's final snapshot and the resume would
  // start from the wrong run.
  Node("l@1", R"({"type": "loop", "config": {"over": "$.inputs.list", "as": "it", "do": "d",
                  "append_from": "more"}})");
  Flow("main@1", R"({"entry": "s", "nodes": {"s": "probe@1", "l": "l@1", "d": "d@1",
    "probe": "probe@1"}, "edges": [{"from": "s", "to": "l"}, {"from": "l", "to": "probe"}],
    "outputs": {"l": {"from": "$.l.output"}, "d": {"from": "$.d.output"}}})");
  const std::string journal_path = dir_.Path("c.json.items");
  std::optional<runstate::Snapshot> last;
  // With no snapshot this is a fresh run on the list a, z; with one it resumes, and the earlier
  // journal is named as the one to read. seen_ is cleared first, so afterwards it describes this
  // run alone.
  auto run = [&](const std::optional<runstate::Snapshot>& from) -> Result<Object> {
    seen_.clear();
    Result<bundle::Bundle> b = bundle::Load(dir_.Path());
    if (!b) return Fail(std::move(b.error()));
    bundle_ = std::move(*b);
    Result<std::unique_ptr<runstate::ItemJournal>> journal =
        runstate::ItemJournal::Open(journal_path, from ? journal_path : "", false);
    if (!journal) return Fail(std::move(journal.error()));
    RunOptions opts;
    // Each snapshot replaces the one before, so a failed run leaves the latest one taken before it
    // stopped.
    opts.checkpoint = [&last](const runstate::Snapshot& s) -> Result<void> {
      last = s;
      return {};
    };
    // A borrowed pointer: `journal` keeps ownership and lives until the lambda returns, after the
    // flow has ended.
    opts.item_journal = journal->get();
    Object inputs = ListInput({"a", "z"});
    // A resume is handed no inputs; it works from those in the snapshot.
    return from ? RunFlowResume(ctx_, bundle_, registry_, provider_, &opts, *from)
                : RunFlow(ctx_, bundle_, inputs, registry_, provider_, &opts);
  };

  Result<Object> clean = run(std::nullopt);
  ASSERT_TRUE(clean) << clean.error().Message();
  fail_on_ = "c";
  // Item a extends the queue from a, z to a, z, b, c. The run then stops at c, with three items
  // finished.
  ASSERT_FALSE(run(std::nullopt));
  EXPECT_EQ(seen_, (std::vector<std::string>{"a", "z", "b", "c"}));
  fail_on_.clear();
  // The clean and the interrupted run have each emitted this event already, so the resumed run is
  // measured by the difference.
  const size_t extended_before = EventsNamed("loop_queue_extended").size();
  Result<Object> resumed = run(last);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(Json(resumed), Json(clean));
  EXPECT_EQ(seen_, std::vector<std::string>{"c"});
  // Item 1 reports a count of 2 because a is restored before its recorded "more" lengthens the
  // queue; z and b then see 4.
  EXPECT_EQ(EventsNamed("item_restored"),
            (std::vector<std::string>{
                R"({"event":"item_restored","item_count":2,"item_index":1,"node":"l"})",
                R"({"event":"item_restored","item_count":4,"item_index":2,"node":"l"})",
                R"({"event":"item_restored","item_count":4,"item_index":3,"node":"l"})"}));
  EXPECT_EQ(EventsNamed("loop_queue_extended").size(), extended_before + 1);
}

TEST_F(LoopTest, AppendedItemsRunAfterTheQueue) {
  Build();
  // The items b and c go behind z, which was already waiting, so the order is a, z, b, c. The loop
  // shares the flow's context: d still holds the output for c afterwards, while the iteration
  // variable is gone.
  EXPECT_EQ(
      Json(Run(ListInput({"a", "z"}))),
      R"({"d":{"x":"c"},"it":"","l":{"items":[{"more":["b","c"],"x":"a"},{"x":"z"},{"x":"b"},{"x":"c"}]}})");
  std::vector<std::string> loop_events;
  // Events of the flow, the nodes and the tool are interleaved with these, so the loop's own are
  // picked out by prefix.
  for (const std::string& name : EventNames()) {
    if (name.starts_with("loop_")) loop_events.push_back(name);
  }
  EXPECT_EQ(loop_events,
            (std::vector<std::string>{"loop_start:l", "loop_item_done:l", "loop_queue_extended:l",
                                      "loop_item_done:l", "loop_item_done:l", "loop_item_done:l"}));
  EXPECT_EQ(EventsNamed("loop_start"),
            std::vector<std::string>{R"({"event":"loop_start","item_count":2,"node":"l"})"});
  // The count is the queue length before the item's own extension.
  EXPECT_EQ(EventsNamed("loop_item_done"),
            (std::vector<std::string>{
                R"({"event":"loop_item_done","item_count":2,"item_index":1,"node":"l"})",
                R"({"event":"loop_item_done","item_count":4,"item_index":2,"node":"l"})",
                R"({"event":"loop_item_done","item_count":4,"item_index":3,"node":"l"})",
                R"({"event":"loop_item_done","item_count":4,"item_index":4,"node":"l"})"}));
  // This count is taken after the extension: 2 initial items plus 2 appended make 4.
  EXPECT_EQ(
      EventsNamed("loop_queue_extended"),
      std::vector<std::string>{R"({"event":"loop_queue_extended","item_count":4,"node":"l"})"});
}

TEST_F(LoopTest, QueueGrowsOnlyFromANonEmptyArray) {
  struct Case {
    std::string extra;
    std::vector<std::string> list;
    std::string want;
  };
  // A null append_from acts like an absent one, and a field the output lacks is no error. Items
  // keep their "more" field even when it is not followed, so the number of items tells whether the
  // queue grew. "accumulate" renames the key that holds them.
  const Case cases[] = {
      {"", {"a"}, R"({"items":[{"more":["b","c"],"x":"a"}]})"},
      {R"("append_from": null)", {"a"}, R"({"items":[{"more":["b","c"],"x":"a"}]})"},
      {R"("append_from": "other")", {"a"}, R"({"items":[{"more":["b","c"],"x":"a"}]})"},
      {R"("append_from": "more")",
       {"s", "e"},
       R"({"items":[{"more":"b","x":"s"},{"more":[],"x":"e"}]})"},
      {R"("append_from": "more", "accumulate": "found")",
       {"a"},
       R"({"found":[{"more":["b","c"],"x":"a"},{"x":"b"},{"x":"c"}]})"},
      {R"("accumulate": "")", {}, R"({"items":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Build(c.extra);
    Result<Object> out = Run(ListInput(c.list));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Json(out->Get("l")), c.want);
  }
  // The total over all the cases: the one with "accumulate": "found" extends the queue once, and
  // the empty array from e emits nothing.
  EXPECT_EQ(EventsNamed("loop_queue_extended").size(), 1u);
}

TEST_F(LoopTest, MaxIterationsCountsEveryItem) {
  struct Case {
    std::string max;
    std::vector<std::string> list;
    std::string want;  // the output of l, or the error
    int calls;
  };
  std::vector<std::string> thousand(1000, "z");
  std::vector<std::string> too_many(1001, "z");
  // The limit covers initial and appended items together. With 3, item a and its b and c just fit;
  // with 2, a and b run and the loop fails with c still queued, after 2 calls. A list that is too
  // long from the start fails before the first call. An explicit null is reported as 0, not
  // treated as absent.
  const Case cases[] = {
      {"2", {"p", "q"}, R"({"items":[{"x":"p"},{"x":"q"}]})", 2},
      {"3", {"a"}, R"({"items":[{"more":["b","c"],"x":"a"},{"x":"b"},{"x":"c"}]})", 3},
      {"2",
       {"p", "q", "r"},
       R"(error: node "l": loop node: initial queue length (3) exceeds max_iterations (2))",
       0},
      {"2",
       {"a"},
       R"(error: node "l": loop node: reached max_iterations (2) with items still queued)",
       2},
      {"", too_many,
       R"(error: node "l": loop node: initial queue length (1001) exceeds max_iterations (1000))",
       0},
      {"0",
       {"p"},
       R"(error: node "l": loop node: config.max_iterations must be a positive integer, got 0)",
       0},
      {"-4",
       {"p"},
       R"(error: node "l": loop node: config.max_iterations must be a positive integer, got -4)",
       0},
      {"null",
       {"p"},
       R"(error: node "l": loop node: config.max_iterations must be a positive integer, got 0)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max + " over " + std::to_string(c.list.size()));
    calls_ = 0;
    Build(R"("append_from": "more")" + (c.max.empty() ? "" : R"(, "max_iterations": )" + c.max));
    Result<Object> out = Run(ListInput(c.list));
    EXPECT_EQ(out ? Json(out->Get("l")) : Json(out), c.want);
    // The call count separates a limit that is checked up front from one that is reached midway.
    EXPECT_EQ(calls_, c.calls);
  }
  // Absent, the limit is 1000 items.
  Build();
  // Exactly 1000 items pass, where the 1001 in the table were refused, so both sides of the
  // default limit are pinned.
  Result<Object> out = Run(ListInput(thousand));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Get("l").AsObject().Get("items").AsArray().size(), 1000u);
}

// until: after each item the do node's output is tested; until it holds,
// the latest output is the next item once the queue is empty, and
// max_iterations ends the loop without an error.
TEST_F(LoopTest, UntilEndsOnTheFirstRoundThatMeetsIt) {
  int round = 0;
  std::vector<std::string> after;  // the round each call was handed
  Tool("refine@1", [&](const RunContext&, const Object& args) -> Result<Value> {
    ++round;
    after.push_back(args.Get("prev").AsString());
    Object out;
    out.Set("round", Value::Number(round));
    // Scores run 3, 6, 9, so a threshold of 8 is first met in round 3.
    out.Set("score", Value::Number(3 * round));
    // Only the first round may append. Otherwise the queue would be refilled every round, and
    // feeding an output back in would not be seen.
    if (round == 1 && args.Get("more").AsString() == "yes") {
      out.Set("more", *json::Parse(R"(["extra"])"));
    }
    return Value::FromObject(std::move(out));
  });
  // Replaces the fixture's d@1. $.it.round exists when the item is an earlier output, but not when
  // it is a string from the list, hence "optional".
  Node("d@1", R"({"type": "tool_call",
                  "inputs": {"prev": {"from": "$.it.round", "optional": true},
                             "more": {"from": "$.inputs.more", "optional": true}},
                  "config": {"tool": "refine@1", "args": {"prev": "{{ prev }}", "more": "{{ more }}"}}})");
  struct Case {
    std::string config;
    std::vector<std::string> list;
    std::string more;
    std::string want;  // the rounds of l's items, or the error
    std::vector<std::string> after;
  };
  // In the first case draft scores 3, its output becomes the next item and scores 6, and that
  // output scores 9 and ends the loop. With "yes", round 1 queues "extra", so round 2 gets that
  // string and no previous round; the queue is then empty and round 3 gets round 2's output. For
  // a, b, c the first score already meets the threshold, so b and c are not run.
  const Case cases[] = {
      {R"("until": {"field": "score", "op": "gte", "value": 8})",
       {"draft"},
       "",
       "1,2,3",
       {"", "1", "2"}},
      {R"("until": {"field": "score", "op": "gte", "value": 100}, "max_iterations": 4)",
       {"draft"},
       "",
       "1,2,3,4",
       {"", "1", "2", "3"}},
      {R"("until": {"field": "score", "op": "gte", "value": 1})", {"a", "b", "c"}, "", "1", {""}},
      {R"("until": {"field": "score", "op": "gte", "value": 8}, "append_from": "more")",
       {"draft"},
       "yes",
       "1,2,3",
       {"", "", "2"}},
      {R"("until": {"field": "score", "op": "gte", "value": 8}, "append_from": "more")",
       {"draft"},
       "",
       "1,2,3",
       {"", "1", "2"}},
      {R"("until": {"field": "nope", "op": "gt", "value": 1})",
       {"draft"},
       "",
       R"(error: node "l": loop node: until: evalCondition: field "nope" not found)",
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The tool holds both variables by reference and is registered once, so each case must start
    // them afresh.
    round = 0;
    after.clear();
    Build(c.config);
    Object inputs = ListInput(c.list);
    if (!c.more.empty()) inputs.Set("more", Value::String(c.more));
    Result<Object> out = Run(inputs);
    std::string rounds;
    if (out) {
      for (const Value& item : out->Get("l").AsObject().Get("items").AsArray()) {
        if (!rounds.empty()) rounds += ",";
        rounds += std::to_string(static_cast<int>(item.AsObject().Get("round").AsNumber()));
      }
    }
    // On a failed run `rounds` stays unfilled and the error text is compared instead.
    EXPECT_EQ(out ? rounds : Json(out), c.want);
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(LoopTest, AFailingItemIsCountedFromZero) {
  Build();
  EXPECT_EQ(
      Json(Run(ListInput({"p", "bad", "q"}))),
      R"(error: node "l": loop node: item 1: tool_call node: tool "grow@1" returned error: bad item)");
  // The calls are p and bad; q is not started once bad has failed.
  EXPECT_EQ(calls_, 2);
  // The events count the first item as item 1.
  EXPECT_EQ(EventsNamed("loop_item_done"),
            std::vector<std::string>{
                R"({"event":"loop_item_done","item_count":3,"item_index":1,"node":"l"})"});
}

TEST_F(LoopTest, ConfigAndOverErrors) {
  struct Case {
    std::string config;
    std::string want;  // after `node "l": `
  };
  // A missing input field fails while the path is resolved, but a node that has no output resolves
  // to null and is caught by the array check, hence the two different messages.
  const Case cases[] = {
      {R"({"as": "it", "do": "d"})", R"(loop node: config missing required field "over")"},
      {R"({"over": "$.inputs.list", "as": "it"})",
       R"(loop node: config missing required field "do")"},
      {R"({"over": "$.inputs.list", "as": "it", "do": "d", "append_from": 1})",
       R"(loop node: config field "append_from" must be a string: cannot decode number 1 as string)"},
      {R"({"over": "$.inputs.list", "as": "it", "do": "d", "accumulate": []})",
       R"(loop node: config field "accumulate" must be a string: cannot decode array as string)"},
      {R"({"over": "$.inputs.list", "as": "it", "do": "d", "max_iterations": "5"})",
       R"(loop node: config field "max_iterations" must be an integer: cannot decode string as integer)"},
      // The limit is checked before "over" is resolved.
      {R"({"over": "$.inputs.nope", "as": "it", "do": "d", "max_iterations": 0})",
       "loop node: config.max_iterations must be a positive integer, got 0"},
      {R"({"over": "$.inputs.nope", "as": "it", "do": "d"})",
       R"(loop node: resolving 'over': path "$.inputs.nope": input field "nope" not found)"},
      {R"({"over": "$.never.output", "as": "it", "do": "d"})",
       "loop node: 'over' must resolve to an array, got null"},
      {R"({"over": "$.inputs.list.0", "as": "it", "do": "d"})",
       R"(loop node: resolving 'over': path "$.inputs.list.0": cannot index into array at "$.inputs.list")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Written without Build, which would fill in the "over", "as" and "do" that these cases leave
    // out or change.
    Node("l@1", R"({"type": "loop", "config": )" + c.config + "}");
    Flow("main@1", R"({"entry": "l", "nodes": {"l": "l@1", "d": "d@1"}})");
    EXPECT_EQ(Json(Run(ListInput({"p"}))), "error: node \"l\": " + c.want);
  }
  // calls_ is not reset between cases, so this one check shows that every config was refused
  // before any item ran.
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace norvale::engine
