/*
 * Runs small shell commands through RunCommand and checks the exit code and both output streams
 * exactly. The cases go from a plain run to overfull pipes, input nobody reads, death by signal
 * and a program that does not exist. The last test goes through RunNorvale instead, so it needs
 * the built binary.
 */
#include "testing/spawn.h"

#include <gtest/gtest.h>

#include <string>

namespace norvale::testing {
namespace {

TEST(RunCommandTest, CollectsStreamsAndExitStatus) {
  CommandResult r = RunCommand({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(RunCommandTest, EnvironmentOverridesReplaceInheritedValues) {
  setenv("NORVALE_SPAWN_TEST", "inherited", 1);
  CommandResult r = RunCommand({"sh", "-c", "printf '%s|%s' \"$NORVALE_SPAWN_TEST\" \"$EXTRA\""},
                               {{"NORVALE_SPAWN_TEST", "override"}, {"EXTRA", "x"}});
  EXPECT_EQ(r.out, "override|x");
  // Without overrides the child sees the inherited value again: the first call changed only its
  // child's environment, not this process's.
  r = RunCommand({"sh", "-c", "printf '%s' \"$NORVALE_SPAWN_TEST\""});
  EXPECT_EQ(r.out, "inherited");
  unsetenv("NORVALE_SPAWN_TEST");
}

// The child writes megabytes to both pipes before and while it reads its
// input: with any pipe left unserved this would block forever.
TEST(RunCommandTest, LargeStreamsDoNotDeadlock) {
  const std::string input(3 << 20, 'i');
  CommandResult r = RunCommand(
      {"sh", "-c", "head -c 2000000 /dev/zero >&2; cat; head -c 1000000 /dev/zero >&2"}, {}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(RunCommandTest, ChildThatIgnoresItsInput) {
  // `true` exits without reading the 1 MiB, more than a pipe normally holds, so writing meets a
  // closed pipe. That must neither kill the test process nor change the exit code.
  CommandResult r = RunCommand({"true"}, {}, std::string(1 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunCommandTest, SignalsAndStartFailures) {
  CommandResult r = RunCommand({"sh", "-c", "kill -KILL $$"});
  // SIGKILL is signal 9, reported negated.
  EXPECT_EQ(r.exit_code, -9);
  r = RunCommand({"/nonexistent/program"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "starting /nonexistent/program: No such file or directory");
}

TEST(RunNorvaleTest, RunsTheBuiltBinary) {
  CommandResult r = RunNorvale({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "v0.1.15\n");
}

}  // namespace
}  // namespace norvale::testing
