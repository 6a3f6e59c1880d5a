// Test support: a throwaway PostgreSQL server from the installed server
// binaries, in a fresh temporary directory, on a free loopback port, removed
// with its data when the PgServer goes away. When this process runs as root
// the server runs as the `postgres` system user (the server refuses root).
// One PgServer is used from one thread at a time; any thread may start it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvale::testing {

struct PgServerOptions {
  // fsync, synchronous_commit and full_page_writes stay on, so that timings
  // include what a real server pays for durability. Off by default: tests
  // only need a server that survives a clean restart.
  bool durable = false;
  int max_connections = 200;
  // More server settings, each "name=value", passed as `-c name=value`.
  std::vector<std::string> settings{};
  // How long Start() and Restart() wait for the server to accept connections.
  std::chrono::milliseconds start_timeout{30000};
  // The folder holding initdb and postgres; empty: FindPgBinDir().
  std::string bin_dir{};
};

// The folder holding the server binaries: $NORVALE_PG_BIN when set, else the
// newest /usr/lib/postgresql/<version>/bin that has initdb and postgres.
Result<std::string> FindPgBinDir();

// Succeeds when Start() can work here: the binaries are installed and, when
// this process is root, the `postgres` user exists. The error says what is
// missing, for a test to skip with:
//   if (auto ok = PgServerAvailable(); !ok) GTEST_SKIP() << ok.error().Message();
Result<void> PgServerAvailable();

class PgServer {
 public:
  // Makes the directory, runs initdb (superuser `norvale` with a random
  // password, scram-sha-256 for every connection, UTF8, locale C) and starts
  // the server on 127.0.0.1 and a free port; returns once it accepts
  // connections. The error carries the tail of the server's log.
  static Result<std::unique_ptr<PgServer>> Start(PgServerOptions options = {});

  // Stops the server (fast shutdown) and removes the directory.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // postgresql://norvale:<password>@127.0.0.1:<port>/<database>. The server
  // holds only the standard databases (`postgres`, `template1`) until
  // CreateDatabase() adds more.
  std::string Url(std::string_view database = "postgres") const;
  int Port() const { return port_; }
  const std::string& Password() const { return password_; }
  // The temporary directory: data/ (the cluster), server.log, the socket.
  const std::string& Dir() const { return dir_; }
  std::string LogPath() const;
  // bin_dir/name, e.g. Tool("psql").
  std::string Tool(std::string_view name) const;

  // Fast shutdown: open sessions are ended, the data is checkpointed. Waits
  // until the server has exited. Stopping a stopped server does nothing.
  Result<void> Stop();
  // Immediate shutdown, as after a crash: sessions are cut, nothing is
  // checkpointed, and the next start recovers from the write-ahead log.
  Result<void> Kill();
  // Starts the server again on the same port and data after Stop(), Kill()
  // or a crash.
  Result<void> StartAgain();
  // Stop() then StartAgain(): clients lose their connections, the data stays.
  Result<void> Restart();
  bool Running() const { return pid_ > 0; }

  // Creates database `name` (lower-case letters, digits and '_') and returns its Url().
  Result<std::string> CreateDatabase(std::string_view name);
  // Runs `sql` with psql on `database` and returns what it printed: rows one
  // a line, columns separated by '|', no headers. A failed statement is an
  // error carrying psql's message.
  Result<std::string> Query(std::string_view sql, std::string_view database = "postgres") const;

 private:
  PgServer() = default;
  Result<void> Init();
  Result<void> Launch();
  Result<void> WaitReady();
  Result<void> Shutdown(int sig);
  std::string DataDir() const;
  // The command line for a server tool, run as the server's user.
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;

  PgServerOptions options_;
  std::string dir_;
  std::string password_;
  int port_ = 0;
  // The server's user when this process is root; -1 otherwise.
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  pid_t pid_ = -1;  // the postmaster, a child of this process
  // The write end of the pipe the cleanup guard watches, and the guard.
  int guard_fd_ = -1;
  pid_t guard_pid_ = -1;
};

}  // namespace norvale::testing
