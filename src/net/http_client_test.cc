#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "testing/http_test_server.h"

namespace norvale::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Server = norvale::testing::HttpTestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }

  Request Make(std::string_view path, std::string body = "{}") const {
    return Request{.url = server_.Url(path),
                   .body = std::move(body),
                   .headers = {"Content-Type: application/json"}};
  }

  // A request that waits for the server far longer than any test runs; the
  // server's destructor cuts the wait short.
  Request MakeSlow() {
    server_.Handle("/slow", Server::Reply{.delay = seconds(60)});
    return Make("/slow");
  }

  Server server_;  // outlives the client, so its connections close first
  HttpClient client_;
  RunContext ctx_;
};

TEST_F(HttpClientTest, PostSendsHeadersAndBodyAndReturnsReply) {
  server_.Handle("/v1/messages",
                 Server::Reply{.body = R"({"ok":true})",
                               .headers = {{"Request-Id", "req_1"}, {"X-Twice", "a"}}});
  Request req = Make("/v1/messages", R"({"q":1})");
  req.headers.push_back("x-api-key: key-1");

  Result<Response> r = client_.Post(ctx_, req);

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->Header("request-id"), "req_1");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("x-missing"), "");
  std::vector<Server::Request> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].body, R"({"q":1})");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].Header("x-api-key"), "key-1");
  EXPECT_EQ(seen[0].Header("expect"), "");
}

TEST_F(HttpClientTest, ResponseHeaderReturnsFirstOfRepeatedNames) {
  Response r{.headers = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}};
  EXPECT_EQ(r.Header("set-cookie"), "a=1");
}

TEST_F(HttpClientTest, ReturnsStatusAndWholeBodyWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, R"({"a":[1,2,3]})"},
                        {201, ""},
                        {404, std::string(500, 'x')},
                        {503, "<html>unavailable</html>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Handle("/tool", Server::Reply{.status = c.status, .body = c.body});

    Result<Response> whole = client_.Post(ctx_, Make("/tool"));
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(whole->status, c.status);
    EXPECT_EQ(whole->body, c.body);

    // A streamed 2xx body goes to the handler; any other is collected.
    std::string streamed;
    Result<Response> stream = client_.PostStream(ctx_, Make("/tool"), [&](std::string_view s) {
      streamed += s;
      return true;
    });
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ(stream->status, c.status);
    bool ok = c.status < 300;
    EXPECT_EQ(stream->body, ok ? "" : c.body);
    EXPECT_EQ(streamed, ok ? c.body : "");
  }
}

TEST_F(HttpClientTest, SendsLargeBodyWhole) {
  std::string big(3 << 20, 'b');
  server_.Handle("/size", [](const Server::Request& req) {
    return Server::Reply{.body = std::to_string(req.body.size())};
  });

  Result<Response> r = client_.Post(ctx_, Make("/size", big));

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, std::to_string(big.size()));
}

TEST_F(HttpClientTest, StreamDeliversChunksAsTheyArrive) {
  // The server sends a piece only after the client has taken the previous
  // one, so each arrives on its own.
  std::counting_semaphore<> taken(0);
  const std::vector<std::string> pieces = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
  server_.Handle("/sse", Server::Reply{.content_type = "text/event-stream",
                                       .chunks = pieces,
                                       .before_chunk = [&](size_t) {
                                         EXPECT_TRUE(taken.try_acquire_for(seconds(10)));
                                       }});
  std::vector<std::string> got;

  Result<Response> r = client_.PostStream(ctx_, Make("/sse"), [&](std::string_view s) {
    got.emplace_back(s);
    taken.release();
    return true;
  });

  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("content-type"), "text/event-stream");
  EXPECT_EQ(got, pieces);
}

TEST_F(HttpClientTest, ChunkHandlerReturningFalseEndsTheTransfer) {
  server_.Handle("/sse", Server::Reply{.chunks = {"one", "two", "three"}});
  Request req = Make("/sse");
  int calls = 0;

  Result<Response> r = client_.PostStream(ctx_, req, [&](std::string_view) {
    ++calls;
    return false;
  });

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Post \"" + req.url + "\": stream reader stopped the transfer");
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, RequestTimeoutIsAnIoTimeout) {
  Request req = MakeSlow();
  // Neither the query nor a header may show in the error text.
  std::string url = req.url;
  req.url += "?key=secret-1";
  req.headers.push_back("x-api-key: secret-2");
  req.timeout = milliseconds(200);

  Clock::time_point start = Clock::now();
  Result<Response> r = client_.Post(ctx_, req);
  Clock::duration took = Clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::MatchesRegex("Post \"" + url +
                                      "\": i/o timeout \\(Operation timed out after [0-9]+ "
                                      "milliseconds with 0 bytes received\\)"));
  EXPECT_FALSE(r.error().Is(kCanceled));
  EXPECT_FALSE(r.error().Is(kDeadlineExceeded));
  EXPECT_TRUE(r.error().Is(kTransient));
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, seconds(2));
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsTransferAtOnce) {
  Request req = MakeSlow();
  RunContext ctx = ctx_.WithCancel();
  std::optional<Result<Response>> got;
  TaskGroup group(ctx, 1);
  group.Go([&](const RunContext& task_ctx) -> Result<void> {
    got = client_.Post(task_ctx, req);
    return {};
  });
  ASSERT_TRUE(server_.WaitInFlight(1));

  Clock::time_point start = Clock::now();
  ctx.Cancel();
  ASSERT_TRUE(group.Wait());
  Clock::duration took = Clock::now() - start;

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Message(), "context canceled");
  EXPECT_TRUE(got->error().Is(kCanceled));
  EXPECT_LT(took, milliseconds(500));
}

TEST_F(HttpClientTest, ContextDeadlineEndsTransfer) {
  Request req = MakeSlow();
  RunContext ctx = ctx_.WithTimeout(milliseconds(200));

  Clock::time_point start = Clock::now();
  Result<Response> r = client_.Post(ctx, req);
  Clock::duration took = Clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, seconds(2));
}

TEST_F(HttpClientTest, ContextDoneBeforeTheCallSendsNothing) {
  RunContext canceled = ctx_.WithCancel();
  canceled.Cancel();
  RunContext expired = ctx_.WithDeadline(Clock::now() - seconds(1));
  struct Case {
    const RunContext& ctx;
    std::string message;
    const ErrorTag& tag;
  };
  const Case cases[] = {{canceled, "context canceled", kCanceled},
                        {expired, "context deadline exceeded", kDeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<Response> r = client_.Post(c.ctx, Make("/any"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(c.tag));
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, ConnectionClosedMidBodyIsUnexpectedEof) {
  server_.Handle("/sized", Server::Reply{.body = std::string(1000, 'x'), .cut_after = 100});
  server_.Handle("/chunked", Server::Reply{.chunks = {"abc", "def"}, .cut_after = 4});
  struct Case {
    std::string path;
    bool stream;
    std::string detail;
  };
  const Case cases[] = {
      {"/sized", false, "transfer closed with 900 bytes remaining to read"},
      {"/sized", true, "transfer closed with 900 bytes remaining to read"},
      {"/chunked", false, "transfer closed with outstanding read data remaining"},
      {"/chunked", true, "transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.stream ? " streamed" : ""));
    Request req = Make(c.path);
    auto ignore = [](std::string_view) { return true; };
    Result<Response> r = c.stream ? client_.PostStream(ctx_, req, ignore) : client_.Post(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Post \"" + req.url + "\": unexpected EOF (" + c.detail + ")");
    EXPECT_TRUE(r.error().Is(kTransient));
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsNotReportedAsTransient) {
  std::string url;
  {
    Server gone;
    url = gone.Url("/tool");
  }

  Result<Response> r = client_.Post(ctx_, Request{.url = url, .body = "{}"});

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Post \"" + url + "\": Couldn't connect to server (Connection refused)");
  EXPECT_FALSE(r.error().Is(kTransient));
}

TEST_F(HttpClientTest, BodiesOverTheLimitFail) {
  server_.Handle("/announced", Server::Reply{.body = std::string(5000, 'x')});
  server_.Handle("/chunked",
                 Server::Reply{.chunks = {std::string(3000, 'x'), std::string(3000, 'y')}});
  server_.Handle("/error", Server::Reply{.status = 500, .body = std::string(5000, 'e')});
  server_.Handle("/fits", Server::Reply{.body = std::string(4096, 'x')});
  struct Case {
    std::string path;
    bool stream;
    bool fails;
  };
  const Case cases[] = {
      {"/announced", false, true}, {"/announced", true, true}, {"/chunked", false, true},
      {"/chunked", true, true},    {"/error", true, true},     {"/fits", false, false},
      {"/fits", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.stream ? " streamed" : ""));
    Request req = Make(c.path);
    req.max_body_bytes = 4096;
    size_t streamed = 0;
    auto count = [&](std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    Result<Response> r = c.stream ? client_.PostStream(ctx_, req, count) : client_.Post(ctx_, req);
    if (!c.fails) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body.size() + streamed, 4096u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Post \"" + req.url + "\": response body exceeds the limit of 4 KiB");
    EXPECT_FALSE(r.error().Is(kTransient));
    EXPECT_LE(streamed, 4096u);
  }
}

TEST_F(HttpClientTest, AnnouncedHugeBodyFailsBeforeAnyOfItIsRead) {
  server_.Handle("/huge", Server::Reply{.body = std::string(1 << 20, ' ')});
  Request req = Make("/huge");
  req.max_body_bytes = 1024;
  size_t streamed = 0;
  Result<Response> r = client_.PostStream(ctx_, req, [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(streamed, 0u);
  EXPECT_EQ(r.error().Message(),
            "Post \"" + req.url + "\": response body exceeds the limit of 1 KiB");
}

TEST_F(HttpClientTest, SilenceLongerThanTheIdleLimitIsTransient) {
  // Headers and a first piece, then nothing.
  Server::Reply quiet{.chunks = {"first", "never"}};
  quiet.before_chunk = [this](size_t) { server_.Pause(seconds(60)); };
  server_.Handle("/quiet", quiet);
  for (std::string path : {"/quiet", "/slow"}) {
    SCOPED_TRACE(path);
    Request req = path == "/slow" ? MakeSlow() : Make(path);
    req.idle_timeout = milliseconds(200);
    Clock::time_point start = Clock::now();
    Result<Response> r = client_.PostStream(ctx_, req, [](std::string_view) { return true; });
    Clock::duration took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Post \"" + req.url + "\": no data received for 200ms (idle limit)");
    EXPECT_TRUE(r.error().Is(kTransient));
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, seconds(2));
  }
}

TEST_F(HttpClientTest, SteadyTrickleIsNotIdle) {
  Server::Reply trickle{.chunks = {"a", "b", "c", "d", "e", "f"}};
  trickle.before_chunk = [this](size_t) { server_.Pause(milliseconds(80)); };
  server_.Handle("/trickle", trickle);
  Request req = Make("/trickle");
  req.idle_timeout = milliseconds(300);
  std::string got;
  Result<Response> r = client_.PostStream(ctx_, req, [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(got, "abcdef");
}

TEST_F(HttpClientTest, RedirectsAreNeverFollowed) {
  Server elsewhere;
  elsewhere.Handle("/v1/messages", Server::Reply{.body = "{}"});
  server_.Handle("/moved", Server::Reply{.status = 307,
                                         .headers = {{"Location", elsewhere.Url("/v1/messages")}}});
  Request req = Make("/moved");
  req.headers.push_back("x-api-key: secret");
  Result<Response> r = client_.Post(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->Header("location"), elsewhere.Url("/v1/messages"));
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(RedactUrlTest, DropsUserInfoQueryAndFragment) {
  struct Case {
    std::string_view url, shown;
  };
  const Case cases[] = {
      {"http://user:pass@host:8080/t?token=x#frag", "http://host:8080/t"},
      {"https://host/a@b/c?k=v", "https://host/a@b/c"},
      {"http://u@h", "http://h"},
      {"http://h/p#x", "http://h/p"},
      {"no scheme?q", "no scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactUrl(c.url), c.shown);
  }
}

TEST_F(HttpClientTest, SequentialPostsReuseOneConnection) {
  server_.Handle("/tool", Server::Reply{.body = "{}"});
  for (int i = 0; i < 200; ++i) {
    Result<Response> r = client_.Post(ctx_, Make("/tool"));
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
  }
  EXPECT_EQ(client_.ConnectionsOpened(), 1);
  EXPECT_EQ(server_.Connections(), 1);

  // Alternating between two servers keeps one connection to each.
  Server other;
  other.Handle("/tool", Server::Reply{.body = "{}"});
  for (int i = 0; i < 20; ++i) {
    Request req = Make("/tool");
    if (i % 2 == 1) req.url = other.Url("/tool");
    Result<Response> r = client_.Post(ctx_, req);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
  }
  EXPECT_EQ(client_.ConnectionsOpened(), 2);
  EXPECT_EQ(other.Connections(), 1);
}

TEST_F(HttpClientTest, ConcurrentPostsShareTheClient) {
  constexpr int kTasks = 32;
  // Every reply waits until all requests have arrived, which proves they
  // run at the same time.
  server_.Handle("/echo", [this](const Server::Request& req) {
    EXPECT_TRUE(server_.WaitInFlight(kTasks));
    return Server::Reply{.body = req.body};
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::optional<Result<Response>>> got(kTasks);
    TaskGroup group(ctx_, 0);
    for (int i = 0; i < kTasks; ++i) {
      group.Go([&, i](const RunContext& ctx) -> Result<void> {
        got[i] = client_.Post(ctx, Make("/echo", std::to_string(i)));
        return {};
      });
    }
    ASSERT_TRUE(group.Wait());
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(got[i].has_value());
      ASSERT_TRUE(*got[i]) << i << ": " << got[i]->error().Message();
      EXPECT_EQ((*got[i])->status, 200);
      EXPECT_EQ((*got[i])->body, std::to_string(i));
    }
    // The second round finds the first round's connections idle.
    EXPECT_EQ(client_.ConnectionsOpened(), kTasks);
  }
  EXPECT_EQ(server_.MaxInFlight(), kTasks);
}

// Below and above the number of open transfers at which the loop starts
// pacing its wake-ups.
class ManyStreamsTest : public HttpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyStreamsTest, EachGetsItsOwnPiecesInOrder) {
  const int streams = GetParam();
  // No reply goes past its first piece before every stream is in flight,
  // and the pieces are spaced out, so those of all streams interleave.
  server_.Handle("/sse", [this, streams](const Server::Request& req) {
    Server::Reply reply{.content_type = "text/event-stream"};
    for (int i = 1; i <= 4; ++i) reply.chunks.push_back(req.body + ":" + std::to_string(i) + "\n");
    reply.before_chunk = [this, streams](size_t index) {
      if (index == 1) {
        EXPECT_TRUE(server_.WaitInFlight(streams));
      }
      server_.Pause(milliseconds(5));
    };
    return reply;
  });
  std::vector<std::string> got(streams);
  std::vector<std::optional<Result<Response>>> results(streams);
  TaskGroup group(ctx_, 0);
  for (int i = 0; i < streams; ++i) {
    group.Go([&, i](const RunContext& ctx) -> Result<void> {
      results[i] = client_.PostStream(ctx, Make("/sse", std::to_string(i)),
                                      [&got, i](std::string_view chunk) {
                                        got[i].append(chunk);
                                        return true;
                                      });
      return {};
    });
  }
  ASSERT_TRUE(group.Wait());
  for (int i = 0; i < streams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(*results[i]) << results[i]->error().Message();
    EXPECT_EQ((*results[i])->status, 200);
    std::string n = std::to_string(i);
    EXPECT_EQ(got[i], n + ":1\n" + n + ":2\n" + n + ":3\n" + n + ":4\n");
  }
  EXPECT_EQ(server_.MaxInFlight(), streams);
}

INSTANTIATE_TEST_SUITE_P(Streams, ManyStreamsTest, ::testing::Values(48, 160));

// Waits up to five seconds for `ready`.
template <class Ready>
bool Eventually(Ready ready) {
  for (Clock::time_point end = Clock::now() + seconds(5); Clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return ready();
}

TEST_F(HttpClientTest, CancellingOneStreamLeavesItsNeighboursRunning) {
  Server::Reply endless{.content_type = "text/event-stream", .chunks = {"tick\n"}};
  endless.before_chunk = [this](size_t) { server_.Pause(milliseconds(10)); };
  endless.repeat_chunks = true;
  server_.Handle("/endless", endless);
  Server::Reply finite{.content_type = "text/event-stream", .chunks = {"a", "b", "c", "d", "e"}};
  finite.before_chunk = [this](size_t) { server_.Pause(milliseconds(60)); };
  server_.Handle("/finite", finite);

  RunContext endless_ctx = ctx_.WithCancel();
  std::atomic<int> ticks{0};
  std::optional<Result<Response>> endless_result;
  std::optional<Result<Response>> finite_result;
  Clock::time_point endless_returned;
  std::string finite_got;
  TaskGroup group(ctx_, 0);
  group.Go([&](const RunContext&) -> Result<void> {
    endless_result = client_.PostStream(endless_ctx, Make("/endless"), [&](std::string_view) {
      ++ticks;
      return true;
    });
    endless_returned = Clock::now();
    return {};
  });
  group.Go([&](const RunContext& ctx) -> Result<void> {
    finite_result = client_.PostStream(ctx, Make("/finite"), [&](std::string_view chunk) {
      finite_got.append(chunk);
      return true;
    });
    return {};
  });
  ASSERT_TRUE(Eventually([&] { return ticks >= 3; }));
  Clock::time_point cancelled = Clock::now();
  endless_ctx.Cancel();
  ASSERT_TRUE(group.Wait());

  ASSERT_TRUE(endless_result.has_value());
  ASSERT_FALSE(*endless_result);
  EXPECT_EQ(endless_result->error().Message(), "context canceled");
  EXPECT_LT(endless_returned - cancelled, milliseconds(500));
  ASSERT_TRUE(finite_result.has_value());
  ASSERT_TRUE(*finite_result) << finite_result->error().Message();
  EXPECT_EQ(finite_got, "abcde");
}

TEST_F(HttpClientTest, DeadlinePassesInTheMiddleOfABusyStream) {
  // Steady pieces keep the idle limit from ever firing; the context's
  // deadline must still end the stream.
  Server::Reply endless{.content_type = "text/event-stream", .chunks = {"tick\n"}};
  endless.before_chunk = [this](size_t) { server_.Pause(milliseconds(10)); };
  endless.repeat_chunks = true;
  server_.Handle("/endless", endless);
  Request req = Make("/endless");
  req.idle_timeout = milliseconds(100);
  RunContext ctx = ctx_.WithTimeout(milliseconds(300));
  int ticks = 0;

  Clock::time_point start = Clock::now();
  Result<Response> r = client_.PostStream(ctx, req, [&](std::string_view) {
    ++ticks;
    return true;
  });
  Clock::duration took = Clock::now() - start;

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  EXPECT_GT(ticks, 3);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, seconds(2));
}

TEST_F(HttpClientTest, AStalledServerFailsOnlyItsOwnStream) {
  constexpr int kStreams = 8;
  server_.Handle("/sse", [this](const Server::Request& req) {
    Server::Reply reply{.content_type = "text/event-stream", .chunks = {"one\n", "two\n"}};
    // Stream 0 stalls after its first piece; the others pace theirs.
    const bool stall = req.body == "0";
    reply.before_chunk = [this, stall](size_t index) {
      server_.Pause(index == 1 && stall ? seconds(60) : milliseconds(20));
    };
    return reply;
  });
  std::vector<std::optional<Result<Response>>> results(kStreams);
  std::vector<std::string> got(kStreams);
  TaskGroup group(ctx_, 0);
  for (int i = 0; i < kStreams; ++i) {
    group.Go([&, i](const RunContext& ctx) -> Result<void> {
      Request req = Make("/sse", std::to_string(i));
      req.idle_timeout = milliseconds(250);
      results[i] = client_.PostStream(ctx, req, [&got, i](std::string_view chunk) {
        got[i].append(chunk);
        return true;
      });
      return {};
    });
  }
  ASSERT_TRUE(group.Wait());
  ASSERT_TRUE(results[0].has_value());
  ASSERT_FALSE(*results[0]);
  EXPECT_EQ(results[0]->error().Message(),
            "Post \"" + server_.Url("/sse") + "\": no data received for 250ms (idle limit)");
  EXPECT_EQ(got[0], "one\n");
  for (int i = 1; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(*results[i]) << results[i]->error().Message();
    EXPECT_EQ(got[i], "one\ntwo\n");
  }
}

TEST_F(HttpClientTest, ClientsOfOneProcessShareTheirConnections) {
  server_.Handle("/tool", Server::Reply{.body = "{}"});
  Result<Response> first = client_.Post(ctx_, Make("/tool"));
  ASSERT_TRUE(first) << first.error().Message();

  HttpClient other;
  Result<Response> second = other.Post(ctx_, Make("/tool"));

  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(other.ConnectionsOpened(), 0);
  EXPECT_EQ(server_.Connections(), 1);
}

}  // namespace
}  // namespace norvale::net
