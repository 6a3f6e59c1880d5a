/*
 * Feeds hand-made trace events to a ProgressLine and checks its status text and the exact bytes it
 * sends to a terminal, with a StringSink in the terminal's place. The events go straight to
 * OnEvent, so no Tracer stamps or queues them. The last test checks that a pipe gets no progress
 * line at all.
 */
#include "trace/progress_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace norvale::trace {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ProgressLineTest, SumsTheRunsFigures) {
  StringSink terminal;
  ProgressLine line(&terminal, 200, RunContext());
  const TraceEvent events[] = {
      {.event = kNodeDone, .node = "a"},
      {.event = kMapStart, .node = "m", .item_count = 3},
      {.event = kLLMRequest, .node = "p"},
      {.event = kLLMRequest, .node = "p"},
      {.event = kLLMRequest, .node = "q"},
      {.event = kLLMResponse, .node = "p", .input_tokens = 100, .output_tokens = 20},
      // A failed call has no answer: the node's retry settles it.
      {.event = kNodeRetry, .node = "q"},
      {.event = kMapItemDone, .node = "m", .item_index = 3},
      {.event = kItemRestored, .node = "m", .item_index = 1},
      {.event = kMapItemDone, .node = "other", .item_index = 1},
      {.event = kNodeDone, .node = "m"},
  };
  for (const TraceEvent& e : events) line.OnEvent(e);
  // Three requests less one response and one retry leave 1 call in flight, and 100 + 20 gives 120
  // tokens. The map count is 2 because the finished and the restored item are added up; the
  // item_index of 3 is not taken as progress, and the item of `other` does not count.
  EXPECT_EQ(line.Status(),
            "[RUN]   2 nodes done, map m 2/3, 1 model call in flight, 120 tokens, 0s");
  line.OnEvent({.event = kLLMResponse, .node = "p", .output_tokens = 5});
  EXPECT_EQ(line.Status(), "[RUN]   2 nodes done, map m 2/3, 125 tokens, 0s");
}

TEST(ProgressLineTest, HumanLinesPassWholeAboveTheStatus) {
  StringSink terminal;
  // At width 20 a drawing has 19 columns: 8 for the padded tag and 11 for "1 node done", so the
  // rest of the status is cut off.
  ProgressLine line(&terminal, 20, RunContext());
  line.OnEvent({.event = kNodeDone, .node = "a"});
  line.Write("[NODE]  done    a\n[NODE]  start   b\n");
  line.Stop();
  // After Stop the text goes out bare, with no clearing escape before it and no status redrawn
  // after it.
  line.Write("error running flow: x\n");
  // Each drawing is cut to the terminal's width less one column, so it
  // never wraps; the clearing escape comes before anything else is written.
  EXPECT_EQ(terminal.Text(),
            "[RUN]   1 node done"
            "\r\033[K[NODE]  done    a\n[NODE]  start   b\n"
            "[RUN]   1 node done"
            "\r\033[K"
            "error running flow: x\n");
}

TEST(ProgressLineTest, NotForAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StringSink sink;
  EXPECT_EQ(ProgressLineForTerminal(fds[1], &sink, RunContext()), nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace norvale::trace
