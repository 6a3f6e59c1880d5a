#include "testing/pg_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/spawn.h"

namespace norvale::testing {
namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// True when `pid` has exited (a zombie nobody reaped counts as exited).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

// The real user id of a running process, from /proc.
uid_t ProcessUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

pid_t PostmasterPid(const PgServer& server) {
  return static_cast<pid_t>(std::stol(FirstLine(server.Dir() + "/data/postmaster.pid")));
}

CommandResult Psql(const PgServer& server, const std::string& url, const std::string& sql) {
  return RunCommand(
      {server.Tool("psql"), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", url, "-c", sql});
}

TEST(PgServerTest, ServesTheUrlAndKeepsDataAcrossRestartsThenRemovesEverything) {
  if (auto available = PgServerAvailable(); !available) {
    GTEST_SKIP() << "no PostgreSQL: " << available.error().Message();
  }
  Result<std::unique_ptr<PgServer>> started = PgServer::Start();
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<PgServer> server = std::move(*started);
  const std::string dir = server->Dir();
  const int port = server->Port();
  EXPECT_EQ(server->Url(), "postgresql://norvale:" + server->Password() +
                               "@127.0.0.1:" + std::to_string(port) + "/postgres");

  CommandResult r = Psql(*server, server->Url(), "select 1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // The server never runs as root, and the tests' settings are in force.
  const pid_t postmaster = PostmasterPid(*server);
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(ProcessUid(postmaster), pw->pw_uid);
  } else {
    EXPECT_EQ(ProcessUid(postmaster), geteuid());
  }
  Result<std::string> shown = server->Query("show fsync");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, "off\n");

  // Passwords are checked, so a test of a wrong password means something.
  r = Psql(*server, "postgresql://norvale:wrong@127.0.0.1:" + std::to_string(port) + "/postgres",
           "select 1");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;

  Result<std::string> url = server->CreateDatabase("jobs");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, server->Url("jobs"));
  ASSERT_TRUE(server->Query("create table t (v text); insert into t values ('kept')", "jobs"));
  EXPECT_FALSE(server->CreateDatabase("Jobs; drop"));
  Result<std::string> bad = server->Query("select * from missing");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing"), std::string::npos) << bad.error().Message();

  Result<void> restarted = server->Restart();
  ASSERT_TRUE(restarted) << restarted.error().Message();
  EXPECT_EQ(server->Port(), port);
  EXPECT_TRUE(ProcessGone(postmaster));
  r = Psql(*server, *url, "select v from t");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "kept\n");

  // After an immediate shutdown the server recovers on the next start.
  ASSERT_TRUE(server->Kill());
  EXPECT_FALSE(server->Running());
  EXPECT_NE(Psql(*server, server->Url(), "select 1").exit_code, 0);
  Result<void> again = server->StartAgain();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(server->StartAgain());
  r = Psql(*server, server->Url(), "select 1");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A server that died on its own can be started again.
  const pid_t crashed = PostmasterPid(*server);
  ASSERT_EQ(kill(crashed, SIGKILL), 0);
  while (!ProcessGone(crashed)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  again = server->StartAgain();
  ASSERT_TRUE(again) << again.error().Message();
  r = Psql(*server, server->Url(), "select 1");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const pid_t last = PostmasterPid(*server);
  server.reset();
  EXPECT_TRUE(ProcessGone(last));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PgServerTest, DurableServerKeepsFsyncAndTakesExtraSettings) {
  if (auto available = PgServerAvailable(); !available) {
    GTEST_SKIP() << "no PostgreSQL: " << available.error().Message();
  }
  PgServerOptions options;
  options.durable = true;
  options.max_connections = 20;
  options.settings = {"work_mem=7MB"};
  Result<std::unique_ptr<PgServer>> server = PgServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();
  Result<std::string> shown = (*server)->Query(
      "select current_setting('fsync') || ' ' || current_setting('synchronous_commit') || ' ' || "
      "current_setting('max_connections') || ' ' || current_setting('work_mem')");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, "on on 20 7MB\n");
}

TEST(PgServerTest, StartFailureCarriesTheServerLog) {
  if (auto available = PgServerAvailable(); !available) {
    GTEST_SKIP() << "no PostgreSQL: " << available.error().Message();
  }
  PgServerOptions options;
  options.settings = {"no_such_setting=1"};
  Result<std::unique_ptr<PgServer>> server = PgServer::Start(options);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().Message().find("no_such_setting"), std::string::npos)
      << server.error().Message();
}

// A test process that dies without running destructors (a crash, a timeout's
// SIGKILL) must not leave a server running or its directory behind.
TEST(PgServerTest, ServerOfADeadProcessIsShutDownAndRemoved) {
  if (auto available = PgServerAvailable(); !available) {
    GTEST_SKIP() << "no PostgreSQL: " << available.error().Message();
  }
  int report[2];
  int release[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    close(release[1]);
    Result<std::unique_ptr<PgServer>> server = PgServer::Start();
    const std::string dir = server ? (*server)->Dir() : "";
    (void)!write(report[1], dir.data(), dir.size());
    close(report[1]);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(report[1]);
  close(release[0]);
  std::string dir;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    dir.append(buf, static_cast<size_t>(n));
  close(report[0]);
  ASSERT_FALSE(dir.empty()) << "the child could not start a server";
  const pid_t postmaster = static_cast<pid_t>(std::stol(FirstLine(dir + "/data/postmaster.pid")));
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!ProcessGone(postmaster) || std::filesystem::exists(dir)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ProcessGone(postmaster));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace norvale::testing
