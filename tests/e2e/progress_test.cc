// The status line of a run whose standard error is a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "stub_chain.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace norvale::e2e {
namespace {

// Runs `norvale args...` with standard error on a pseudo-terminal and
// returns what the terminal showed.
std::string RunOnTerminal(const std::vector<std::string>& args) {
  int master = -1;
  int replica = -1;
  winsize size{.ws_row = 24, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master, &replica, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed";
    return "";
  }
  std::vector<char*> argv{const_cast<char*>(testing::NorvaleBin())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(replica, STDERR_FILENO);
    ::close(master);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(replica);
  std::string shown;
  char buf[4096];
  // Reading stops with EIO once the child has closed its end.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  return shown;
}

TEST(ProgressTest, ATerminalSeesTheStatusLineBelowWholeTraceLines) {
  testing::TempDir dir;
  const std::string bundle = WriteStubChain(dir, 3);
  const std::string shown = RunOnTerminal({"run", bundle, "--tool", R"(s@1={"v":1})"});
  EXPECT_NE(shown.find("[RUN]   "), std::string::npos) << shown;
  // The terminal turns each line break into a carriage return and a line
  // break; every human line arrives whole, after the status line was cleared.
  EXPECT_NE(shown.find("\r\033[K[FLOW]  start   chain"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[NODE]  done    n2"), std::string::npos) << shown;
  // The status line is gone before the run's last words.
  const size_t last_clear = shown.rfind("\r\033[K");
  ASSERT_NE(last_clear, std::string::npos);
  EXPECT_EQ(shown.find("[RUN]", last_clear), std::string::npos) << shown;
}

}  // namespace
}  // namespace norvale::e2e
