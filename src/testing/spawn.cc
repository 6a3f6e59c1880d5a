#include "testing/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/json_schema.h"
#include "testing/paths.h"

extern char** environ;

namespace norvale::testing {
namespace {

// A pipe whose ends close on destruction. Both ends are close-on-exec, so a
// child started by another thread at the same time does not inherit them
// (and hold a pipe open after we are done with it).
struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
};

CommandResult StartFailure(std::string what, int err) {
  CommandResult r;
  r.exit_code = 127;
  r.err = what + ": " + std::strerror(err);
  return r;
}

// Appends what is available on `fd`; returns false at end of file.
bool Drain(int fd, std::string& out) {
  char buf[65536];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env_overrides,
                         std::string_view stdin_text) {
  if (argv.empty()) return StartFailure("run", EINVAL);

  // Everything the child needs is built before it starts.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (!env_overrides.contains(std::string(entry.substr(0, entry.find('='))))) {
      env_strings.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : env_overrides) env_strings.push_back(key + "=" + value);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return StartFailure("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  // The child gets default signal handling even if this process ignores
  // SIGPIPE (ignored signals survive exec).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartFailure("starting " + argv[0], rc);
  in.Close(0);
  out.Close(1);
  err.Close(1);

  // Writing to a child that has closed its input must give EPIPE, not kill
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in.fd[1], F_SETFL, fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  if (stdin_text.empty()) in.Close(1);

  CommandResult r;
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !Drain(out.fd[0], r.out)) out.Close(0);
    if (fds[1].revents != 0 && !Drain(err.fd[0], r.err)) err.Close(0);
    if (fds[2].revents != 0) {
      const ssize_t n = write(in.fd[1], stdin_text.data(), stdin_text.size());
      if (n > 0) stdin_text.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_text.empty()) in.Close(1);
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -WTERMSIG(status);
  }
  return r;
}

CommandResult RunNorvale(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env_overrides,
                         std::string_view stdin_text) {
  std::vector<std::string> argv{testing::NorvaleBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result = RunCommand(argv, env_overrides, stdin_text);
  ExpectRunFilesMatchSchemas(args, result.out);
  return result;
}

}  // namespace norvale::testing
