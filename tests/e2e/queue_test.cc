// End-to-end tests of the commands over a PostgreSQL queue (submit, worker,
// status, results, events, cancel) against a real server started for the
// suite, each test in a database of its own: workers are killed, stopped,
// revived and cut off from a restarted server while a batch runs, and every
// run must still end exactly once with the outputs `norvale run` gives.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "e2e_support.h"
#include "json/json.h"
#include "testing/fake_provider.h"
#include "testing/http_test_server.h"
#include "testing/pg_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace norvale {
namespace {

using testing::CommandResult;
using testing::HttpTestServer;
using testing::PgServer;
using testing::RunNorvale;
using testing::TempDir;
using namespace std::chrono_literals;

// Four HTTP tool calls in a row, each echoing the run's topic: the
// outputs tell the lines apart, and a kill lands between checkpoints.
std::string WriteEchoChain(const TempDir& dir) {
  dir.Write("echo/manifest.json",
            R"({"name":"echo","bundle_version":"1","entry":"main@1","tools_required":["echo@1"]})");
  dir.Write("echo/nodes/call/1/node.json",
            R"({"type":"tool_call","inputs":{"topic":{"from":"$.inputs.topic"}},)"
            R"("config":{"tool":"echo@1","args":{"q":"{{ topic }} news"}}})");
  dir.Write("echo/flows/main/1/flow.json",
            R"({"inputs":{"topic":{"type":"string"}},"entry":"n0",)"
            R"("nodes":{"n0":"call@1","n1":"call@1","n2":"call@1","n3":"call@1"},)"
            R"("edges":[{"from":"n0","to":"n1"},{"from":"n1","to":"n2"},{"from":"n2","to":"n3"}],)"
            R"("outputs":{"last":{"from":"$.n3.output"},"topic":{"from":"$.inputs.topic"}}})");
  return dir.Path("echo");
}

// The echo tool: {"hits":"<q>"}, after `delay_ms`; while `hold` is set,
// every request waits (up to 30 s) until it is cleared.
struct EchoTool {
  HttpTestServer server;
  std::atomic<int> delay_ms{0};
  std::atomic<bool> hold{false};

  EchoTool() {
    server.Handle("/echo", [this](const HttpTestServer::Request& req) {
      Result<Object> args = json::ParseObject(req.body);
      const std::string q = args ? args->Get("q").AsString() : "?";
      for (int i = 0; i < 3000 && hold; ++i) std::this_thread::sleep_for(10ms);
      return HttpTestServer::Reply{.body = "{\"hits\":\"" + q + "\"}",
                                   .delay = std::chrono::milliseconds(delay_ms.load())};
    });
  }
  std::string Flag() const { return "echo@1=" + server.Url("/echo"); }
};

std::string Lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "{\"topic\":\"t" + std::to_string(i) + "\"}\n";
  return text;
}

class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Result<void> ok = testing::PgServerAvailable(); !ok) {
      skip_reason = ok.error().Message();
      return;
    }
    Result<std::unique_ptr<PgServer>> started = PgServer::Start();
    if (!started) {
      skip_reason = started.error().Message();
      return;
    }
    server = started->release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << "no PostgreSQL server: " << skip_reason;
    if (!server->Running()) {
      ASSERT_TRUE(server->StartAgain());
    }
    static int next = 0;
    Result<std::string> url = server->CreateDatabase("queue_" + std::to_string(++next));
    ASSERT_TRUE(url) << url.error().Message();
    url_ = *url;
    database_ = "queue_" + std::to_string(next);
  }

  CommandResult Norvale(std::vector<std::string> args) {
    args.insert(args.end(), {"--db", url_});
    return RunNorvale(args);
  }

  // Submits `lines` of the echo chain and returns the batch id.
  std::string Submit(const TempDir& dir, const EchoTool& tool, int lines) {
    const std::string inputs = dir.Write("in.jsonl", Lines(lines));
    CommandResult r =
        Norvale({"submit", WriteEchoChain(dir), "--inputs-jsonl", inputs, "--tool", tool.Flag()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string id = r.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  std::unique_ptr<Child> Worker(const std::string& err_path, int concurrency = 4,
                                std::vector<std::string> env = {}) {
    return std::make_unique<Child>(
        std::vector<std::string>{"worker", "--db", url_, "--concurrency",
                                 std::to_string(concurrency), "--lease", "2"},
        err_path, std::move(env));
  }

  std::string Query(const std::string& sql) {
    Result<std::string> out = server->Query(sql, database_);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }

  // Waits until every run of `batch` has ended (at most `limit`).
  bool AllEnded(const std::string& batch, std::chrono::milliseconds limit = 60s) {
    return Await(
        [&] {
          return Query("SELECT count(*) FROM norvale_runs WHERE batch_id = '" + batch +
                       "' AND state IN ('queued', 'running')") == "0\n";
        },
        limit);
  }

  // Checks that every line of `batch` is done with the outputs `norvale
  // run` gives for it, and that each run ended exactly once.
  void ExpectEveryLineDoneOnce(const std::string& batch, int lines) {
    CommandResult results = Norvale({"results", batch});
    ASSERT_EQ(results.exit_code, 0) << results.err;
    std::vector<Object> rows = ParseLines(results.out);
    ASSERT_EQ(rows.size(), static_cast<size_t>(lines));
    for (int i = 0; i < lines; ++i) {
      const Object& row = rows[static_cast<size_t>(i)];
      SCOPED_TRACE("line " + std::to_string(i + 1));
      EXPECT_EQ(row.Get("line").AsNumber(), i + 1);
      EXPECT_EQ(row.Get("run_id").AsString(), batch + "-" + std::to_string(i + 1));
      ASSERT_EQ(row.Get("state").AsString(), "done")
          << json::Encode(Value::FromObject(row)).value_or("");
      const std::string topic = "t" + std::to_string(i + 1);
      EXPECT_EQ(*json::Encode(row.Get("outputs")),
                "{\"last\":{\"hits\":\"" + topic + " news\"},\"topic\":\"" + topic + "\"}");
    }
    // One flow_done per run: a run taken over from a lost worker ended
    // once, by the worker that took it.
    EXPECT_EQ(Query("SELECT count(*) FROM norvale_runs r WHERE batch_id = '" + batch +
                    "' AND (SELECT count(*) FROM norvale_events e WHERE e.run_id = r.id AND "
                    "e.line LIKE '{\"event\":\"flow_done\"%') <> 1"),
              "0\n");
  }

  static PgServer* server;
  static std::string skip_reason;
  std::string url_;
  std::string database_;
};

PgServer* QueueTest::server = nullptr;
std::string QueueTest::skip_reason;

TEST_F(QueueTest, ThreeWorkersGiveEveryLineWhatRunGivesForIt) {
  TempDir dir;
  EchoTool tool;
  const int lines = 300;
  const std::string batch = Submit(dir, tool, lines);
  ASSERT_FALSE(batch.empty());
  // What `norvale run` gives for a line is what the results must hold.
  CommandResult run =
      RunNorvale({"run", dir.Path("echo"), "--tool", tool.Flag(), "--input", "topic=t7"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(*json::Encode(*json::Parse(run.out)), R"({"last":{"hits":"t7 news"},"topic":"t7"})");
  {
    std::vector<std::unique_ptr<Child>> workers;
    for (int i = 0; i < 3; ++i) workers.push_back(Worker(dir.Path("w" + std::to_string(i))));
    ASSERT_TRUE(AllEnded(batch)) << ReadOr(dir.Path("w0"));
    for (auto& w : workers) {
      const int status = w->Kill(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  ExpectEveryLineDoneOnce(batch, lines);
  CommandResult status = Norvale({"status", batch});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "batch " + batch +
                            ": 300 run(s)\n  queued   0\n  running  0\n"
                            "  done     300\n  failed   0\n  canceled 0\n");
}

TEST_F(QueueTest, KilledAndRevivedWorkersLeaveEveryRunEndedOnce) {
  TempDir dir;
  EchoTool tool;
  tool.delay_ms = 30;
  const int lines = 200;
  const std::string batch = Submit(dir, tool, lines);
  // Each worker unpacks bundles into a folder of its own under TMPDIR; a
  // killed one's is swept by the next worker to start.
  const std::string tmp = dir.MakeDir("tmp");
  auto start = [&](const std::string& err_name) {
    return Worker(dir.Path(err_name), 4, {"TMPDIR=" + tmp});
  };
  std::vector<std::unique_ptr<Child>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(start("w" + std::to_string(i)));
  auto count = [&](const std::string& where) {
    return std::stoi(Query("SELECT count(*) FROM norvale_runs WHERE " + where));
  };
  const std::string frozen =
      "worker LIKE '%:" + std::to_string(workers[0]->Pid()) + "' AND state = 'running'";
  ASSERT_TRUE(Await([&] { return count("state = 'done'") > 5 && count(frozen) > 0; }));
  // A worker stopped while it holds runs is presumed dead once its leases
  // expire, and the others take its runs over.
  workers[0]->Signal(SIGSTOP);
  // Meanwhile kill -9 at random moments, a fresh worker taking each one's
  // place.
  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    const int before = count("state = 'done'");
    ASSERT_TRUE(Await([&] { return count("state = 'done'") > before + 5; }, 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    const size_t victim = 1 + random() % 2;
    workers[victim]->Kill(SIGKILL);
    workers[victim] = start("killed" + std::to_string(round));
  }
  ASSERT_TRUE(Await([&] { return count(frozen) == 0; }, 30s));
  // Revived, it finds its late writes refused.
  workers[0]->Signal(SIGCONT);
  ASSERT_TRUE(AllEnded(batch)) << Query("SELECT state, count(*) FROM norvale_runs GROUP BY 1");
  for (auto& w : workers) w->Kill(SIGTERM);
  EXPECT_NE(ReadOr(dir.Path("w0")).find("was taken over by another worker"), std::string::npos)
      << ReadOr(dir.Path("w0"));
  ExpectEveryLineDoneOnce(batch, lines);
  Result<std::vector<DirEntry>> left = ListDir(tmp);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->size() << " bundle folder(s) left, the first "
                             << (left->empty() ? "" : left->front().name);
}

TEST_F(QueueTest, WorkersRideOutADatabaseRestart) {
  TempDir dir;
  EchoTool tool;
  tool.delay_ms = 10;
  const int lines = 80;
  const std::string batch = Submit(dir, tool, lines);
  auto w1 = Worker(dir.Path("w1"));
  auto w2 = Worker(dir.Path("w2"));
  ASSERT_TRUE(Await([&] {
    return Query("SELECT count(*) > 10 FROM norvale_runs WHERE state = 'done'") == "t\n";
  }));
  ASSERT_TRUE(server->Restart());
  ASSERT_TRUE(AllEnded(batch)) << ReadOr(dir.Path("w1"));
  EXPECT_NE(ReadOr(dir.Path("w1")).find("worker: database unreachable, retrying"),
            std::string::npos);
  w1->Kill(SIGTERM);
  w2->Kill(SIGTERM);
  ExpectEveryLineDoneOnce(batch, lines);
}

TEST_F(QueueTest, StopHandsRunsBackAndCancelStopsTheRest) {
  TempDir dir;
  EchoTool tool;
  tool.hold = true;
  const std::string batch = Submit(dir, tool, 6);
  const std::string first = batch + "-1";
  // Follows the first run from before it starts until it ends.
  std::string followed;
  std::thread follower([&] { followed = Norvale({"events", first}).out; });
  {
    auto w = Worker(dir.Path("w1"), 2);
    ASSERT_TRUE(tool.server.WaitInFlight(2));
    // SIGTERM lets the running runs reach their next checkpoint and hands
    // them back: the held tool calls are answered first.
    std::thread release([&] {
      std::this_thread::sleep_for(200ms);
      tool.hold = false;
      tool.delay_ms = 0;
    });
    const int status = w->Kill(SIGTERM);
    release.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_NE(ReadOr(dir.Path("w1")).find("2 handed back"), std::string::npos)
      << ReadOr(dir.Path("w1"));
  EXPECT_EQ(Query("SELECT state, count(*), sum(event_count) > 0 FROM norvale_runs GROUP BY 1"),
            "queued|6|t\n");

  // A run whose worker is held in a tool call stops at its next node.
  tool.hold = true;
  auto w = Worker(dir.Path("w2"), 1);
  ASSERT_TRUE(Await([&] { return tool.server.InFlight() == 1; }));
  CommandResult canceled = Norvale({"cancel", batch});
  EXPECT_EQ(canceled.exit_code, 0) << canceled.err;
  EXPECT_EQ(canceled.out, "canceled 5 queued run(s); 1 running run(s) stop at their next node\n");
  tool.hold = false;
  ASSERT_TRUE(AllEnded(batch));
  follower.join();
  w->Kill(SIGTERM);

  CommandResult status = Norvale({"status", batch});
  EXPECT_EQ(status.out, "batch " + batch +
                            ": 6 run(s)\n  queued   0\n  running  0\n"
                            "  done     0\n  failed   0\n  canceled 6\n");
  std::vector<Object> rows = ParseLines(Norvale({"results", batch}).out);
  ASSERT_EQ(rows.size(), 6u);
  int stopped_running = 0;
  for (const Object& row : rows) {
    EXPECT_EQ(row.Get("state").AsString(), "canceled");
    const std::string error = row.Get("error").AsString();
    if (error.find("canceled by norvale cancel") != std::string::npos) {
      ++stopped_running;
    } else {
      EXPECT_EQ(error, "canceled before it started");
    }
  }
  EXPECT_EQ(stopped_running, 1);
  // The follower saw the first run from its start, across the hand-back,
  // to its end; every line is a trace event of that run.
  std::vector<Object> events = ParseLines(followed);
  ASSERT_FALSE(events.empty()) << followed;
  EXPECT_EQ(events.front().Get("event").AsString(), "flow_start");
  EXPECT_EQ(events.front().Get("run_id").AsString(), first);
  EXPECT_EQ(events.back().Get("event").AsString(), "flow_error");
}

TEST_F(QueueTest, AWorkerReusesWhatAnotherBankedInTheSharedPool) {
  TempDir dir;
  dir.Write("ask/manifest.json", R"({"name":"ask","bundle_version":"1","entry":"main@1"})");
  dir.Write("ask/nodes/ask/1/node.json",
            R"({"type":"prompt","inputs":{"topic":{"from":"$.inputs.topic"}},)"
            R"("config":{"model":"claude-sonnet-4-5","max_tokens":50}})");
  dir.Write("ask/nodes/ask/1/user.prompt", "Say {{ topic }}.");
  dir.Write("ask/flows/main/1/flow.json",
            R"({"inputs":{"topic":{"type":"string"}},"entry":"ask","nodes":{"ask":"ask@1"},)"
            R"("outputs":{"said":{"from":"$.ask.output"}}})");
  testing::FakeProvider fake;
  for (const char* text : {"about a", "about b", "about c"}) {
    fake.Answer(testing::FakeApi::kAnthropic, {.text = {text}});
  }
  setenv("ANTHROPIC_API_KEY", "k", 1);
  setenv("ANTHROPIC_BASE_URL", fake.BaseURL(testing::FakeApi::kAnthropic).c_str(), 1);
  // Each batch is run by a worker process of its own, the first one gone
  // before the second starts.
  auto run_batch = [&](const std::string& name, const std::string& lines) {
    CommandResult r =
        Norvale({"submit", dir.Path("ask"), "--inputs-jsonl", dir.Write(name + ".jsonl", lines)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string batch = r.out.substr(0, r.out.find('\n'));
    auto w = Worker(dir.Path(name + ".err"), 1);
    EXPECT_TRUE(AllEnded(batch)) << ReadOr(dir.Path(name + ".err"));
    w->Kill(SIGTERM);
    std::vector<std::string> said;
    for (const Object& row : ParseLines(Norvale({"results", batch}).out)) {
      said.push_back(*json::Encode(row.Get("outputs")));
    }
    return said;
  };
  EXPECT_EQ(run_batch("first", "{\"topic\":\"a\"}\n{\"topic\":\"b\"}\n"),
            (std::vector<std::string>{R"({"said":{"text":"about a"}})",
                                      R"({"said":{"text":"about b"}})"}));
  EXPECT_EQ(run_batch("second", "{\"topic\":\"b\"}\n{\"topic\":\"c\"}\n"),
            (std::vector<std::string>{R"({"said":{"text":"about b"}})",
                                      R"({"said":{"text":"about c"}})"}));
  // Line "b" of the second batch asked no model.
  EXPECT_EQ(fake.Calls().size(), 3u);
  EXPECT_EQ(Query("SELECT count(*) FROM norvale_pool"), "3\n");
}

// --schema-check given to submit is the batch's: its workers run with it.
TEST_F(QueueTest, TheBatchsSchemaCheckReachesItsWorkers) {
  TempDir dir;
  dir.Write("ask/manifest.json", R"({"name":"ask","entry":"main@1"})");
  dir.Write("ask/nodes/ask/1/node.json",
            R"({"type":"prompt","config":{"model":"claude-sonnet-4-5","user":"Count."},)"
            R"("output_schema":{"n":{"type":"number"}}})");
  dir.Write("ask/flows/main/1/flow.json",
            R"({"entry":"ask","nodes":{"ask":"ask@1"},"outputs":{"n":{"from":"$.ask.output.n"}}})");
  testing::FakeProvider fake;
  fake.Answer(testing::FakeApi::kAnthropic, {.text = {R"({"n": "two"})"}});
  setenv("ANTHROPIC_API_KEY", "k", 1);
  setenv("ANTHROPIC_BASE_URL", fake.BaseURL(testing::FakeApi::kAnthropic).c_str(), 1);
  CommandResult refused = Norvale({"submit", dir.Path("ask"), "--schema-check", "loose"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "error parsing flags: --schema-check \"loose\": expected repair, fail, warn or off\n");
  CommandResult r = Norvale({"submit", dir.Path("ask"), "--schema-check", "warn"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string batch = r.out.substr(0, r.out.find('\n'));
  auto w = Worker(dir.Path("worker.err"), 1);
  EXPECT_TRUE(AllEnded(batch)) << ReadOr(dir.Path("worker.err"));
  w->Kill(SIGTERM);
  std::vector<Object> rows = ParseLines(Norvale({"results", batch}).out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*json::Encode(rows[0].Get("outputs")), R"({"n":"two"})");
  // Warned, not repaired.
  EXPECT_EQ(fake.Calls().size(), 1u);
  EXPECT_NE(ReadOr(dir.Path("worker.err"))
                .find("warning: node \"ask\": output does not match output_schema: $.n: want "
                      "number, got string\n"),
            std::string::npos)
      << ReadOr(dir.Path("worker.err"));
}

TEST_F(QueueTest, BadInputIsRefusedBeforeAnythingIsQueued) {
  TempDir dir;
  EchoTool tool;
  const std::string bundle = WriteEchoChain(dir);
  const std::string inputs = dir.Write("bad.jsonl", "{\"topic\":\"a\"}\n[1]\n");
  CommandResult bad = Norvale({"submit", bundle, "--inputs-jsonl", inputs, "--tool", tool.Flag()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
  // A tool URL with a password would be stored in the clear.
  CommandResult secret = Norvale({"submit", bundle, "--tool", "echo@1=http://u:SECRET@h/echo"});
  EXPECT_EQ(secret.exit_code, 1);
  EXPECT_NE(secret.err.find("error: --tool echo@1: submit stores a batch's tools in the database"),
            std::string::npos)
      << secret.err;
  EXPECT_EQ(secret.err.find("SECRET"), std::string::npos);
  // So would a key in its query, which runs keep out of their messages.
  CommandResult keyed = Norvale({"submit", bundle, "--tool", "echo@1=http://h/echo?api_key=KEY"});
  EXPECT_EQ(keyed.exit_code, 1);
  EXPECT_NE(keyed.err.find("error: --tool echo@1: submit stores a batch's tools in the database, "
                           "and this URL carries a query or fragment"),
            std::string::npos)
      << keyed.err;
  EXPECT_EQ(keyed.err.find("KEY"), std::string::npos);
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE tablename = 'norvale_runs'"), "0\n");

  struct Case {
    std::string name;
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       "postgresql://norvale:wrong@127.0.0.1:" + std::to_string(server->Port()) + "/postgres",
       "password authentication failed for user \"norvale\""},
      {"nothing listening", "postgresql://norvale@127.0.0.1:1/postgres", "Connection refused"},
      {"not a URL", "postgresql://[", "IPv6 host address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunNorvale({"status", "x", "--db", c.url});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << "the password was shown: " << r.err;
  }
  CommandResult unknown = Norvale({"status", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: batch \"nope\" not found\n");
  CommandResult no_db = RunNorvale({"results", "x"}, {{"NORVALE_DATABASE_URL", ""}});
  EXPECT_EQ(no_db.exit_code, 1);
  EXPECT_EQ(no_db.err, "error: no database: give --db <url> or set NORVALE_DATABASE_URL\n");
}

}  // namespace
}  // namespace norvale
