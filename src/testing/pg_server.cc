/*
 * Runs a private PostgreSQL server in a temporary directory for tests, and removes both
 * afterwards. Start() finds the tools, lets Init() create the directory, the cleanup guard and the
 * database cluster, then tries ports until StartAgain() succeeds, which is Launch() followed by
 * WaitReady(). Both ways of stopping go through Shutdown(), and pid_ is the shared record of
 * whether there is a child to signal and reap. The data directory, port and password outlast a
 * stop, so a restarted server keeps its data and its URL. When the tests run as root, initdb and
 * the server run under a separate account.
 */
#include "testing/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/spawn.h"

extern char** environ;

namespace norvale::testing {
namespace {

namespace fs = std::filesystem;

// The database role that initdb creates and that Url() and the readiness probe log in as; it is
// not a system account.
constexpr char kSuperuser[] = "norvale";
// The system account used when the tests run as root, because PostgreSQL refuses to run as root.
constexpr char kServerUser[] = "postgres";
constexpr const char* kRequiredTools[] = {"initdb", "postgres", "pg_isready", "psql"};
// How long a shutdown may take before the server is killed outright.
constexpr std::chrono::seconds kStopTimeout{60};
// Attempts at finding a free port when another process takes the one picked.
constexpr int kPortAttempts = 5;

// Started when the server is, this shell waits for end of file on its input,
// the pipe whose write end only this process holds. End of file before the
// PgServer closed it means this process died without its destructor running
// (a crash, a timeout's SIGKILL): the guard then shuts the server down
// immediately and removes the directory, so no server outlives the tests.
constexpr char kGuardScript[] = R"sh(trap '' INT HUP
cat >/dev/null
pid=$(head -n 1 "$1/data/postmaster.pid" 2>/dev/null)
if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ]; then
  kill -QUIT "$pid" 2>/dev/null
  i=0
  # Until it has exited: as an orphan it may stay a zombie for good.
  while [ "$i" -lt 200 ] && read -r _ _ state _ 2>/dev/null <"/proc/$pid/stat" &&
    [ "$state" != Z ]; do
    sleep 0.05
    i=$((i + 1))
  done
fi
rm -rf "$1"
)sh";

bool IsExecutable(const fs::path& p) { return access(p.c_str(), X_OK) == 0; }

// Stops at the first tool that is missing or not executable and names its full path.
Result<void> CheckTools(const fs::path& dir) {
  for (const char* tool : kRequiredTools) {
    if (!IsExecutable(dir / tool)) return Fail("no executable " + (dir / tool).string());
  }
  return {};
}

// "15" < "16", "9.6" < "10".
std::vector<int> VersionKey(const std::string& name) {
  // Vectors compare element by element as numbers: "9.6" gives {9, 6} and "10" gives {10}, so 9 <
  // 10 decides, where comparing the strings would put "9.6" last.
  std::vector<int> key;
  std::istringstream in(name);
  std::string part;
  while (std::getline(in, part, '.')) key.push_back(std::atoi(part.c_str()));
  return key;
}

// Returns two digits for each byte, so 16 bytes become 32 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(raw.data(), static_cast<std::streamsize>(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The bytes must be unsigned: a negative char would index before kDigits. A byte 0xAF gives "a"
  // from its high half and "f" from its low half.
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// A port nobody listens on at this moment. Another process may take it before
// the server binds it; Start() then tries another.
Result<int> FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which asks the kernel to pick a free one; getsockname then reads
  // back which it was.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Saved first because close() may overwrite errno.
  const int err = errno;
  close(fd);
  if (!ok) return Fail(std::string("finding a free port: ") + std::strerror(err));
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as empty text. Start() relies on this when it measures the
// log before the server has ever written one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last lines of the server's log, for error messages.
std::string LogTail(const std::string& path) {
  constexpr size_t kMax = 3000;
  std::string log = ReadFile(path);
  if (log.size() > kMax) {
    log.erase(0, log.size() - kMax);
    // The cut usually falls inside a line, so the rest of that line goes too. Without any newline,
    // find() returns npos, npos + 1 wraps to 0 and nothing more is erased.
    log.erase(0, log.find('\n') + 1);
  }
  return log.empty() ? "(the server log is empty)" : "server log " + path + ":\n" + log;
}

// Prefers standard error and falls back to standard output, without the trailing newlines, so the
// exit status follows on the same line.
std::string CommandError(const CommandResult& r) {
  std::string text = r.err.empty() ? r.out : r.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + " (exit status " + std::to_string(r.exit_code) + ")";
}

}  // namespace

// NORVALE_PG_BIN, when set and not empty, is the only place looked at: if a tool is missing there,
// the call fails and does not fall back to the installed versions.
Result<std::string> FindPgBinDir() {
  if (const char* env = std::getenv("NORVALE_PG_BIN"); env != nullptr && *env != '\0') {
    if (auto ok = CheckTools(env); !ok) return FailWrap("NORVALE_PG_BIN", ok.error());
    return std::string(env);
  }
  const fs::path root = "/usr/lib/postgresql";
  std::error_code ec;
  fs::path best;
  std::vector<int> best_key;
  // With the error code passed in, a missing root folder yields an empty loop instead of an
  // exception, and the search ends in the message below.
  for (const fs::directory_entry& e : fs::directory_iterator(root, ec)) {
    const std::vector<int> key = VersionKey(e.path().filename().string());
    // Only a version with all the tools counts. With 15 complete and 16 lacking initdb, 15 is
    // chosen.
    if (CheckTools(e.path() / "bin") && (best.empty() || key > best_key)) {
      best = e.path() / "bin";
      best_key = key;
    }
  }
  if (best.empty()) {
    return Fail("no PostgreSQL server in " + root.string() +
                "/<version>/bin with initdb, postgres, pg_isready and psql (install the "
                "postgresql package, or set NORVALE_PG_BIN)");
  }
  return best.string();
}

// Checks the conditions that can be tested without creating or starting anything; Start() can
// still fail afterwards.
Result<void> PgServerAvailable() {
  if (auto bin = FindPgBinDir(); !bin) return Fail(bin.error());
  if (geteuid() == 0 && getpwnam(kServerUser) == nullptr) {
    return Fail(std::string("running as root and there is no user ") + kServerUser +
                " to run the PostgreSQL server as");
  }
  return {};
}

// On each early return the unique_ptr destroys the half-built server, and its destructor removes
// whatever Init() had created by then.
Result<std::unique_ptr<PgServer>> PgServer::Start(PgServerOptions options) {
  std::unique_ptr<PgServer> server(new PgServer());
  server->options_ = std::move(options);
  if (server->options_.bin_dir.empty()) {
    Result<std::string> bin = FindPgBinDir();
    if (!bin) return Fail(bin.error());
    server->options_.bin_dir = *bin;
  }
  if (auto ok = server->Init(); !ok) return FailWrap("starting PostgreSQL", ok.error());
  // Init() ran once before this loop, so each attempt reuses the same cluster and changes only the
  // port.
  for (int attempt = 1;; ++attempt) {
    Result<int> port = FreePort();
    if (!port) return FailWrap("starting PostgreSQL", port.error());
    server->port_ = *port;
    // The log is appended to across attempts. Searching from its size before this attempt keeps an
    // earlier "could not bind" from being taken for a new one.
    const size_t log_size = ReadFile(server->LogPath()).size();
    Result<void> ok = server->StartAgain();
    if (ok) return server;
    const bool port_taken =
        ReadFile(server->LogPath()).find("could not bind", log_size) != std::string::npos;
    // Only a taken port is worth another try, and the fifth such failure is returned as it is.
    if (!port_taken || attempt == kPortAttempts) return FailWrap("starting PostgreSQL", ok.error());
  }
}

// The order matters: the server stops before its directory is removed, and the directory is gone
// before the guard wakes. The guard then finds no postmaster.pid, signals nothing, and its rm -rf
// has nothing left to do.
PgServer::~PgServer() {
  (void)Shutdown(SIGINT);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Closing the write end gives the guard its end of file. It must come before the wait below,
  // which would otherwise never return.
  if (guard_fd_ >= 0) close(guard_fd_);
  if (guard_pid_ > 0) {
    while (waitpid(guard_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// The password is made of hex digits only, so it needs no escaping in the URL. The database name
// is inserted as given.
std::string PgServer::Url(std::string_view database) const {
  return "postgresql://" + std::string(kSuperuser) + ":" + password_ +
         "@127.0.0.1:" + std::to_string(port_) + "/" + std::string(database);
}

std::string PgServer::LogPath() const { return dir_ + "/server.log"; }
std::string PgServer::DataDir() const { return dir_ + "/data"; }

std::string PgServer::Tool(std::string_view name) const {
  return options_.bin_dir + "/" + std::string(name);
}

// A uid_ of -1 means the tests do not run as root, and the command is returned unchanged.
// Otherwise setpriv switches the user and group and drops the supplementary groups before the
// command runs.
std::vector<std::string> PgServer::AsServerUser(std::vector<std::string> argv) const {
  if (uid_ == static_cast<uid_t>(-1)) return argv;
  // The tools resolve their own path relative to the working directory, which
  // the server's user may not be allowed to read: run them from the server's
  // directory.
  std::vector<std::string> wrapped{"setpriv",
                                   "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_),
                                   "--clear-groups",
                                   "--",
                                   "env",
                                   "-C",
                                   dir_};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Does the one-time setup and starts no server. Each step records what it made in a member at
// once, so that the destructor can undo a setup that failed halfway.
Result<void> PgServer::Init() {
  if (geteuid() == 0) {
    const passwd* pw = getpwnam(kServerUser);
    if (pw == nullptr) {
      return Fail(std::string("running as root and there is no user ") + kServerUser +
                  " to run the server as");
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/norvale-pg-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real path. dir_ is set only on
  // success, which keeps the destructor from removing a directory that was never created.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail("creating a directory from " + tmpl + ": " + std::strerror(errno));
  }
  dir_ = tmpl;
  // mkdtemp gives access to the owner alone, so the server's account must own the directory to
  // work in it.
  if (uid_ != static_cast<uid_t>(-1) && chown(dir_.c_str(), uid_, gid_) != 0) {
    return Fail("giving " + dir_ + " to user " + kServerUser + ": " + std::strerror(errno));
  }

  // The guard only needs the directory's name; it starts before anything
  // else exists in it, so every later failure is cleaned up too.
  int fds[2];
  // Close-on-exec matters most for the write end: a server or tool that inherited it would keep
  // the pipe open after this process died, and the guard would not wake.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  guard_fd_ = fds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Like the server, the guard must not hold a test's inheritable pipe open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // With sh -c, the argument after the script becomes $0 and the next one $1, so the script sees
  // the directory as "$1".
  std::vector<std::string> guard_argv{"/bin/sh", "-c", kGuardScript, "norvale-pg-guard", dir_};
  std::vector<char*> guard_args;
  for (std::string& a : guard_argv) guard_args.push_back(a.data());
  guard_args.push_back(nullptr);
  const int spawned =
      posix_spawn(&guard_pid_, guard_args[0], &actions, nullptr, guard_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  // posix_spawn returns the error number instead of setting errno. Resetting guard_pid_ keeps the
  // destructor from waiting for a child that does not exist.
  if (spawned != 0) {
    guard_pid_ = -1;
    return Fail(std::string("starting the cleanup guard: ") + std::strerror(spawned));
  }

  password_ = RandomHex(16);
  const std::string pwfile = dir_ + "/pwfile";
  {
    // The inner block closes the file before initdb reads it, and the flush reveals a failed write
    // while it can still be reported.
    std::ofstream out(pwfile, std::ios::trunc);
    out << password_ << "\n";
    if (!out.flush()) return Fail("writing " + pwfile);
  }
  if (uid_ != static_cast<uid_t>(-1) && chown(pwfile.c_str(), uid_, gid_) != 0) {
    return Fail("giving " + pwfile + " to user " + kServerUser + ": " + std::strerror(errno));
  }
  const CommandResult initdb = RunCommand(
      AsServerUser({Tool("initdb"), "-D", DataDir(), "-U", kSuperuser, "--pwfile=" + pwfile,
                    "--auth=scram-sha-256", "--encoding=UTF8", "--locale=C", "--no-sync"}));
  // Removed whether or not initdb succeeded, as nothing reads the file after this.
  unlink(pwfile.c_str());
  if (initdb.exit_code != 0) {
    std::string message = "initdb: " + CommandError(initdb);
    if (uid_ != static_cast<uid_t>(-1)) {
      message += " (the server runs as user " + std::string(kServerUser) +
                 ", which must be able to reach " + dir_ + "; point TMPDIR at a folder it can)";
    }
    return Fail(message);
  }
  return {};
}

// Returns as soon as the child is forked. A failure inside the child, even of the exec, shows up
// only as an exit status in WaitReady().
Result<void> PgServer::Launch() {
  std::vector<std::string> argv{Tool("postgres"),
                                "-D",
                                DataDir(),
                                "-c",
                                "listen_addresses=127.0.0.1",
                                "-c",
                                "port=" + std::to_string(port_),
                                "-c",
                                "unix_socket_directories=" + dir_,
                                "-c",
                                "max_connections=" + std::to_string(options_.max_connections)};
  // These settings trade crash durability for speed, which suits throwaway data; a test that
  // depends on surviving a crash sets durable.
  if (!options_.durable) {
    for (const char* s : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"}) {
      argv.insert(argv.end(), {"-c", s});
    }
  }
  // Placed last because PostgreSQL lets a later -c override an earlier one, so a test can change
  // any setting above.
  for (const std::string& s : options_.settings) argv.insert(argv.end(), {"-c", s});
  // Built before the fork because allocating memory is not async-signal-safe. The pointers lead
  // into argv's strings, so argv must not change from here on.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // Appending keeps the output of earlier starts, which Start() counts on when it searches from an
  // offset. The file is opened here, with this process's rights, and the server just inherits the
  // descriptor.
  const int log_fd =
      open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (log_fd < 0) return Fail("opening " + LogPath() + ": " + std::strerror(errno));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    close(log_fd);
    return Fail(std::string("opening /dev/null: ") + std::strerror(errno));
  }
  const uid_t uid = uid_;
  const gid_t gid = gid_;
  const char* dir = dir_.c_str();

  // Only async-signal-safe calls between fork and exec: other threads may
  // hold locks the child would inherit taken.
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the copies without close-on-exec, so these three survive the exec while the
    // originals do not.
    dup2(null_fd, STDIN_FILENO);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    // Descriptors this process left inheritable (a test's listening socket)
    // must not stay open for the server's lifetime.
    close_range(3, ~0U, 0);
    // A blocked signal and an ignored SIGPIPE would both carry over the exec. With SIGINT blocked,
    // for instance, the server would not react to Stop().
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir) != 0) _exit(126);
    // The user must change last: once setuid has given up root, the process may no longer set its
    // groups.
    if (uid != static_cast<uid_t>(-1) &&
        (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // Kept for the message below, since the two closes may change errno.
  const int fork_errno = errno;
  close(log_fd);
  close(null_fd);
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(fork_errno));
  pid_ = pid;
  return {};
}

// Polls until the server accepts connections, exits, or start_timeout passes. After a failure no
// server is left running and pid_ is -1.
Result<void> PgServer::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  const std::vector<std::string> ping{
      Tool("pg_isready"), "-q", "-h",       "127.0.0.1", "-p", std::to_string(port_), "-U",
      kSuperuser,         "-d", "postgres", "-t",        "1"};
  while (true) {
    int status = 0;
    // Looking for an exit first reports a failed start at once with the log, instead of after the
    // whole timeout. The child is reaped here, so pid_ is cleared lest a later Shutdown() signal a
    // reused process id.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string how = WIFEXITED(status)
                                  ? "with status " + std::to_string(WEXITSTATUS(status))
                                  : "on signal " + std::to_string(WTERMSIG(status));
      return Fail("the server exited " + how + "\n" + LogTail(LogPath()));
    }
    if (RunCommand(ping).exit_code == 0) return {};
    // Checked after the probe, so even a tiny timeout allows one attempt; the wait may overrun by
    // the length of a probe.
    if (std::chrono::steady_clock::now() > deadline) {
      (void)Shutdown(SIGQUIT);
      return Fail("the server did not accept connections within " +
                  std::to_string(options_.start_timeout.count()) + " ms\n" + LogTail(LogPath()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends sig, polls for the exit, and after kStopTimeout kills the server and reports an error.
// With no child it succeeds at once, so stopping twice is harmless.
Result<void> PgServer::Shutdown(int sig) {
  if (pid_ <= 0) return {};
  // Cleared before the signal is sent, so pid_ no longer names this process, whichever way the
  // wait below ends.
  const pid_t pid = std::exchange(pid_, -1);
  kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (true) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR means there is no such child to wait for, which counts as stopped.
    if (done == pid || (done < 0 && errno != EINTR)) return {};
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows can block without a deadline.
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Fail("the PostgreSQL server did not stop within " + std::to_string(kStopTimeout.count()) +
              " s and was killed\n" + LogTail(LogPath()));
}

// SIGINT is PostgreSQL's fast shutdown: it disconnects clients, rolls back their transactions and
// stops cleanly.
Result<void> PgServer::Stop() { return Shutdown(SIGINT); }
// SIGQUIT is the immediate shutdown, which skips the clean stop, so the next start goes through
// crash recovery.
Result<void> PgServer::Kill() { return Shutdown(SIGQUIT); }

// Uses the existing data directory, port_ and options, so URLs handed out earlier work again once
// it succeeds.
Result<void> PgServer::StartAgain() {
  // A server that exited on its own (a crash) can be started again.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  if (Running()) return Fail("the PostgreSQL server is already running");
  if (auto ok = Launch(); !ok) return ok;
  return WaitReady();
}

// If Stop() had to kill the server, its error is returned and nothing is started, which leaves the
// server down.
Result<void> PgServer::Restart() {
  if (auto ok = Stop(); !ok) return ok;
  return StartAgain();
}

// Connects over TCP with the password in the URL, so psql needs no switch of user. -X ignores the
// user's psqlrc, and -A -t print bare rows without headers; the text is returned with its final
// newline.
Result<std::string> PgServer::Query(std::string_view sql, std::string_view database) const {
  const CommandResult r = RunCommand({Tool("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                      "-d", Url(database), "-c", std::string(sql)});
  if (r.exit_code != 0) return Fail("psql: " + CommandError(r));
  return r.out;
}

// The name goes into the SQL unquoted and into the URL as it is, so the allowed characters must
// mean the same in both. "Test" is refused because PostgreSQL would fold it to test, and the
// returned URL would then name a database that does not exist.
Result<std::string> PgServer::CreateDatabase(std::string_view name) {
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid) return Fail("database name \"" + std::string(name) + "\": use a-z, 0-9 and _");
  if (auto ok = Query("CREATE DATABASE " + std::string(name)); !ok) return Fail(ok.error());
  return Url(name);
}

}  // namespace norvale::testing
