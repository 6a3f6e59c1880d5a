/*
 * Checks that a context stores, replaces and clears its entries, and that callers, clones and
 * moved contexts do not disturb one another. Most tests write on one side and then read the other.
 * The last one repeats this with several tasks at once.
 */
#include "exec/state.h"

#include <gtest/gtest.h>

#include "base/task_group.h"

namespace norvale::exec {
namespace {

Value Str(std::string s) { return Value::String(std::move(s)); }

TEST(ExecutionContextTest, FreshContextHasNothing) {
  ExecutionContext ctx;
  EXPECT_EQ(ctx.NodeOutput("a"), std::nullopt);
  EXPECT_EQ(ctx.IterVar("item"), std::nullopt);
  EXPECT_EQ(ctx.CurrentNode(), "");
  EXPECT_TRUE(ctx.AllNodeOutputs().empty());
  EXPECT_TRUE(ctx.Inputs().empty());
}

TEST(ExecutionContextTest, StoresAndReplacesOutputs) {
  ExecutionContext ctx;
  ctx.SetNodeOutput("a", Str("first"));
  ctx.SetNodeOutput("a", Str("second"));
  ctx.SetNodeOutput("b", Value());
  // Values come back wrapped in an optional, so a stored null differs from nullopt, which stands
  // for a node without an output.
  EXPECT_EQ(ctx.NodeOutput("a"), Str("second"));
  // A stored null output is found.
  EXPECT_EQ(ctx.NodeOutput("b"), Value());
  EXPECT_EQ(ctx.AllNodeOutputs(), Object::FromEntries({{"a", Str("second")}, {"b", Value()}}));
}

TEST(ExecutionContextTest, IterVarsBindReplaceAndClear) {
  ExecutionContext ctx;
  ctx.ClearIterVar("never");  // unbound: no effect
  ctx.SetIterVar("item", Str("x"));
  ctx.SetIterVar("item", Str("y"));
  EXPECT_EQ(ctx.IterVar("item"), Str("y"));
  ctx.ClearIterVar("item");
  EXPECT_EQ(ctx.IterVar("item"), std::nullopt);
}

TEST(ExecutionContextTest, InputsAreACopyOfTheCallersMap) {
  Object inputs = Object::FromEntries({{"city", Str("Oslo")}});
  ExecutionContext ctx(inputs);
  // Changes the caller's object after construction; neither the new city nor the extra key may
  // show up in the context.
  inputs.Set("city", Str("Rome"));
  inputs.Set("extra", Str("x"));
  EXPECT_EQ(ctx.Inputs(), Object::FromEntries({{"city", Str("Oslo")}}));
}

TEST(ExecutionContextTest, AllNodeOutputsIsANewMapEachTime) {
  ExecutionContext ctx;
  ctx.SetNodeOutput("a", Str("1"));
  Object all = ctx.AllNodeOutputs();
  // Writes to the returned object, which must not add a node output to the context.
  all.Set("b", Str("2"));
  EXPECT_EQ(ctx.NodeOutput("b"), std::nullopt);
  EXPECT_EQ(ctx.AllNodeOutputs().size(), 1u);
}

TEST(ExecutionContextTest, CloneIsIsolatedBothWays) {
  ExecutionContext source(Object::FromEntries({{"in", Str("v")}}));
  source.SetNodeOutput("a", Str("a1"));
  source.SetCurrentNode("a");
  source.SetIterVar("item", Str("it"));

  ExecutionContext clone = source.Clone();
  // Shares the inputs, copies the outputs, drops the current node and iteration variables.
  EXPECT_EQ(&clone.Inputs(), &source.Inputs());
  EXPECT_EQ(clone.NodeOutput("a"), Str("a1"));
  EXPECT_EQ(clone.CurrentNode(), "");
  EXPECT_EQ(clone.IterVar("item"), std::nullopt);

  // From here both sides write. The clone replaces a and adds b, the source adds c, and each must
  // miss what the other wrote.
  clone.SetNodeOutput("b", Str("b1"));
  clone.SetNodeOutput("a", Str("a2"));
  clone.SetIterVar("x", Str("1"));
  clone.SetCurrentNode("b");
  source.SetNodeOutput("c", Str("c1"));

  EXPECT_EQ(source.NodeOutput("a"), Str("a1"));
  EXPECT_EQ(source.NodeOutput("b"), std::nullopt);
  EXPECT_EQ(source.IterVar("x"), std::nullopt);
  EXPECT_EQ(source.CurrentNode(), "a");
  EXPECT_EQ(clone.NodeOutput("c"), std::nullopt);
}

TEST(ExecutionContextTest, MoveKeepsEverything) {
  ExecutionContext source(Object::FromEntries({{"in", Str("v")}}));
  source.SetNodeOutput("a", Str("a1"));
  source.SetIterVar("item", Str("it"));
  source.SetCurrentNode("a");
  ExecutionContext moved(std::move(source));
  EXPECT_EQ(moved.Inputs(), Object::FromEntries({{"in", Str("v")}}));
  EXPECT_EQ(moved.NodeOutput("a"), Str("a1"));
  EXPECT_EQ(moved.IterVar("item"), Str("it"));
  EXPECT_EQ(moved.CurrentNode(), "a");
}

// Tasks clone the parent and write their own copies while the parent is
// read and written; run under ThreadSanitizer this catches an unguarded field.
TEST(ExecutionContextTest, ConcurrentClonesWriteTheirOwnCopies) {
  ExecutionContext parent;
  parent.SetNodeOutput("seed", Str("s"));
  constexpr int kTasks = 4;
  // Sized before the tasks start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<Value>> seen(kTasks);
  TaskGroup group(RunContext(), kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // i is captured by value because the loop goes on changing it while tasks run; the rest is
    // captured by reference and must outlive Wait().
    group.Go([&, i](const RunContext&) -> Result<void> {
      ExecutionContext branch = parent.Clone();
      branch.SetIterVar("item", Value::Int(i));
      branch.SetNodeOutput("own", Value::Int(i));
      branch.SetCurrentNode("own");
      seen[i] = branch.NodeOutput("own");
      // Names differ by task, late0 to late3, so no write replaces another and the final count is
      // exact.
      parent.SetNodeOutput("late" + std::to_string(i), Value::Int(i));
      return {};
    });
  }
  // Must come before seen is read, as the tasks may still be writing to it.
  ASSERT_TRUE(group.Wait());
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[i], Value::Int(i));
  // The seed and four late outputs make 5. An own output leaking from a branch would make it 6.
  EXPECT_EQ(parent.AllNodeOutputs().size(), 1u + kTasks);
  EXPECT_EQ(parent.IterVar("item"), std::nullopt);
}

}  // namespace
}  // namespace norvale::exec
