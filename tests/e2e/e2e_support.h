// End-to-end test support: the built binary as a child process running in
// the background, for tests that kill, stop or signal it in the middle of
// its work, and readers of the JSON-lines and files commands leave.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "json/json.h"
#include "testing/paths.h"

#include <sstream>

extern char** environ;

namespace norvale {

// A child process of the built binary, with standard error going to a
// file and standard output discarded. `env` ("NAME=value") is added to this
// process's environment.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& err_path,
        std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {testing::NorvaleBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) cenv.push_back(*e);
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) Kill(SIGKILL);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends `sig` without waiting (SIGSTOP, SIGCONT).
  void Signal(int sig) { kill(pid_, sig); }
  // Sends `sig` and returns the wait status.
  int Kill(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Waits up to `limit` for `ready`.
template <class F>
bool Await(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto step = std::chrono::milliseconds(10);
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += step) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

// The objects of a JSON-lines text, one a line; a line that is not one
// fails the test.
inline std::vector<Object> ParseLines(const std::string& text) {
  std::vector<Object> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Result<Object> o = json::ParseObject(line);
    EXPECT_TRUE(o) << line;
    if (o) out.push_back(*o);
  }
  return out;
}

// The file's text, or "" when it cannot be read.
inline std::string ReadOr(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : std::string();
}

}  // namespace norvale
