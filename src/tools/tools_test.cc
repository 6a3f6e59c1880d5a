#include "tools/tools.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/task_group.h"
#include "json/json.h"
#include "testing/http_test_server.h"

namespace norvale::tools {
namespace {

Value Str(std::string s) { return Value::String(std::move(s)); }

TEST(ToolRefTest, ValidRefAndBuiltinRef) {
  struct Case {
    std::string ref;
    bool valid;
    bool builtin;
  };
  // Both predicates run on every row, so a row also shows what the other one makes of the same
  // text. "a@b@c" splits at its first "@", and "a:b:c" at its first ":", leaving "b:c" as the
  // rest.
  const Case cases[] = {
      {"search@1", true, false},
      {"a@b@c", true, false},
      {"a@", false, false},
      {"@b", false, false},
      {"a", false, false},
      {"", false, false},
      {"anthropic:web_search", false, true},
      {"a:b@1", true, false},
      {":x", false, false},
      {"x:", false, false},
      {"x", false, false},
      {"a:b:c", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(ValidRef(c.ref), c.valid);
    EXPECT_EQ(IsBuiltinToolRef(c.ref), c.builtin);
  }
}

TEST(RegistryTest, RegisterRefusesMalformedRefs) {
  Registry reg;
  // A built-in reference is refused as well, since it has no "@". The lookup after each refusal
  // shows that nothing was stored.
  for (std::string ref : {"a@", "@b", "a", "anthropic:web_search"}) {
    SCOPED_TRACE(ref);
    Result<void> r = reg.Register(ref, NewStubTool(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tool ref \"" + ref + "\" must use name@version format");
    EXPECT_EQ(reg.Lookup(ref), nullptr);
  }
  // The stored key is the whole string, so the prefix "a@b" finds nothing even though it is a
  // valid reference itself.
  ASSERT_TRUE(reg.Register("a@b@c", NewStubTool(), {}));
  EXPECT_NE(reg.Lookup("a@b@c"), nullptr);
  EXPECT_EQ(reg.Lookup("a@b"), nullptr);  // exact strings only
}

TEST(RegistryTest, LaterRegistrationWins) {
  Registry reg;
  bundle::ToolSignature first_sig;
  // The two signatures set different fields, so a merge of old and new would show: the timeout
  // must be back at 0, not still 1.
  first_sig.timeout_seconds = 1;
  bundle::ToolSignature second_sig;
  second_sig.description = "second";
  auto first = NewStubTool(Value::FromObject(Object::FromEntries({{"n", Str("1")}})));
  auto second = NewStubTool(Value::FromObject(Object::FromEntries({{"n", Str("2")}})));
  ASSERT_TRUE(reg.Register("t@1", first, first_sig));
  // Taken before the second Register, so this pointer is what keeps the replaced entry alive for
  // the last check.
  std::shared_ptr<const ToolEntry> old = reg.Lookup("t@1");
  ASSERT_TRUE(reg.Register("t@1", second, second_sig));

  std::shared_ptr<const ToolEntry> entry = reg.Lookup("t@1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->tool, second);
  EXPECT_EQ(entry->sig.description, "second");
  EXPECT_EQ(entry->sig.timeout_seconds, 0);
  // An entry looked up earlier stays usable.
  EXPECT_EQ(old->tool, first);
}

TEST(RegistryTest, MissingToolsKeepsOrderAndRepetitions) {
  Registry reg;
  ASSERT_TRUE(reg.Register("b@2", NewStubTool(), {}));
  bundle::Bundle b;
  b.manifest.tools_required = {"a@1", "anthropic:web_search", "b@2", "a@1", "c@3"};
  // "b@2" is registered and "anthropic:web_search" is built in, so both drop out. "a@1" is listed
  // twice in the manifest and is reported twice, ahead of "c@3".
  EXPECT_EQ(reg.MissingTools(b), (std::vector<std::string>{"a@1", "a@1", "c@3"}));
  b.manifest.tools_required.clear();
  EXPECT_TRUE(reg.MissingTools(b).empty());
}

TEST(RegistryTest, ConcurrentRegisterAndLookup) {
  Registry reg;
  constexpr int kTasks = 4;
  // The limit equals the number of tasks, so all four may run at once and contend for the
  // registry's lock.
  TaskGroup group(RunContext(), kTasks);
  for (int i = 0; i < kTasks; ++i) {
    group.Go([&reg, i](const RunContext&) -> Result<void> {
      // Each task has its own reference and looks it up right after registering, so a null means
      // that another task's insert lost it.
      std::string ref = "t" + std::to_string(i) + "@1";
      Result<void> r = reg.Register(ref, NewStubTool(), {});
      if (!r) return r;
      if (reg.Lookup(ref) == nullptr) return Fail("lost " + ref);
      return {};
    });
  }
  // Wait must come before the registry is read below: only then have all four registrations
  // finished. It also passes on a failure returned by a task.
  ASSERT_TRUE(group.Wait());
  bundle::Bundle b;
  b.manifest.tools_required = {"t0@1", "t1@1", "t2@1", "t3@1"};
  EXPECT_TRUE(reg.MissingTools(b).empty());
}

TEST(StubToolTest, EmptyStubReturnsNewEmptyObjects) {
  auto tool = NewStubTool();
  Result<Value> a = tool->Call(RunContext(), Object::FromEntries({{"q", Str("x")}}));
  Result<Value> b = tool->Call(RunContext(), Object());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_TRUE(a->IsObject());
  EXPECT_TRUE(a->AsObject().empty());
  // Both results are still alive, so different addresses prove separate objects rather than reused
  // memory.
  EXPECT_NE(&a->AsObject(), &b->AsObject());
}

TEST(StubToolTest, FixedStubReturnsTheSameValue) {
  auto tool = NewStubTool(Value::FromObject(Object::FromEntries({{"hits", Value::Number(2)}})));
  Result<Value> a = tool->Call(RunContext(), Object());
  Result<Value> b = tool->Call(RunContext(), Object::FromEntries({{"q", Str("x")}}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, Value::FromObject(Object::FromEntries({{"hits", Value::Number(2)}})));
  // Equal addresses show that copying the Value out of the stub shares the object behind it; equal
  // contents alone would not.
  EXPECT_EQ(&a->AsObject(), &b->AsObject());

  // An optional holding a null Value is not an empty optional: this stub returns null, while
  // NewStubTool() returns an empty object.
  auto null_stub = NewStubTool(Value());
  Result<Value> n = null_stub->Call(RunContext(), Object());
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsNull());
}

TEST(ToolFuncTest, PassesContextAndArguments) {
  // The function answers from both parameters, so the test fails if Call drops or swaps either
  // one.
  ToolFunc tool([](const RunContext& ctx, const Object& args) -> Result<Value> {
    if (ctx.Done()) return Fail("done");
    return args.Get("x");
  });
  EXPECT_EQ(tool.Call(RunContext(), Object::FromEntries({{"x", Str("y")}})), Str("y"));
  RunContext cancelled = RunContext().WithCancel();
  cancelled.Cancel();
  Result<Value> r = tool.Call(cancelled, Object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "done");
}

// Failures that happen before or instead of a reply. The replies themselves
// are covered through the tool_call node against a loopback server.
TEST(HTTPToolTest, FailuresWithoutReply) {
  auto client = std::make_shared<net::HttpClient>();
  // Nothing is expected to listen on port 1, so a request that gets as far as connecting is
  // refused.
  const std::string refused = "http://127.0.0.1:1/x";
  HTTPTool tool(refused, client);
  EXPECT_EQ(tool.URL(), refused);

  // JSON has no form for NaN, so the call fails while encoding, before any connection is tried.
  const Value nan = Value::Number(std::numeric_limits<double>::quiet_NaN());
  Result<Value> r = tool.Call(RunContext(), Object::FromEntries({{"n", nan}}));
  ASSERT_FALSE(r);
  // The tail is taken from json::Encode itself, so the test checks the wrapping without fixing the
  // encoder's wording.
  EXPECT_EQ(r.error().Message(), "tool HTTP call to " + refused +
                                     ": marshaling inputs: " + json::Encode(nan).error().Message());

  // The URL appears twice in the message: raw in the prefix, with a real line break, and quoted
  // after "parse", where the break becomes \n.
  HTTPTool bad("http://127.0.0.1:1/a\nb", client);
  r = bad.Call(RunContext(), Object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tool HTTP call to http://127.0.0.1:1/a\nb: building request: "
            "parse \"http://127.0.0.1:1/a\\nb\": invalid control character in URL");

  r = tool.Call(RunContext(), Object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("tool HTTP call to " + refused + ": "))
      << r.error().Message();
  // The transport's wording may vary by platform, so the text is compared with the error's own
  // cause: prefix, then the cause's message, nothing else.
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Message(),
            "tool HTTP call to " + refused + ": " + r.error().Cause()->Message());

  // Cancelled before the call, so the error must be the cancellation and not the refused
  // connection. Is() must still find kCanceled beneath the added prefix.
  RunContext cancelled = RunContext().WithCancel();
  cancelled.Cancel();
  r = tool.Call(cancelled, Object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tool HTTP call to " + refused + ": context canceled");
  EXPECT_TRUE(r.error().Is(kCanceled));
}

// A tool URL's user info and query (credentials, often) never show in an
// error, whichever way the call fails.
TEST(HTTPToolTest, ErrorsNeverShowTheUrlsCredentials) {
  testing::HttpTestServer server;
  server.Handle("/t", testing::HttpTestServer::Reply{.status = 500, .body = "down"});
  server.Handle("/html", testing::HttpTestServer::Reply{.body = "<html>hi</html>"});
  // The inner server is destroyed at the end of the block, which leaves a URL whose port was just
  // in use and should now refuse connections.
  std::string gone;
  {
    testing::HttpTestServer closed;
    gone = closed.Url("/t");
  }
  auto with_secrets = [](std::string url) {
    return url.insert(url.find("://") + 3, "user:TOOLPASS@") + "?token=TOOLTOKEN#frag";
  };
  auto client = std::make_shared<net::HttpClient>();
  struct Case {
    std::string name, url;
    Object args;
  };
  // Each row stops Call at a different step: status, body parsing, connecting, encoding and the
  // URL check. The last two never reach the network.
  const Case cases[] = {
      {"status", with_secrets(server.Url("/t")), Object()},
      {"not json", with_secrets(server.Url("/html")), Object()},
      {"refused", with_secrets(gone), Object()},
      {"bad arguments", with_secrets(gone),
       Object::FromEntries({{"n", Value::Number(std::numeric_limits<double>::infinity())}})},
      {"control character", with_secrets(gone) + "\n", Object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> r = HTTPTool(c.url, client).Call(RunContext(), c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("tool HTTP call to http://127.0.0.1:"))
        << r.error().Message();
    // Walks the whole chain of causes, since a wrapped error can be read on its own and must not
    // show the URL's hidden parts either.
    for (const Error* e = &r.error(); e != nullptr; e = e->Cause()) {
      EXPECT_EQ(e->Message().find("TOOLPASS"), std::string::npos) << e->Message();
      EXPECT_EQ(e->Message().find("TOOLTOKEN"), std::string::npos) << e->Message();
      EXPECT_EQ(e->Message().find("frag"), std::string::npos) << e->Message();
    }
  }
}

TEST(HTTPToolTest, AnswerOverTheCapFailsWithoutReadingIt) {
  testing::HttpTestServer server;
  // The padding alone fills the cap; the 8 characters before it and the 2 after it put the body 10
  // bytes over 64 MiB.
  std::string body = "{\"pad\":\"" + std::string(kMaxToolAnswerBytes, ' ') + "\"}";
  server.Handle("/big", testing::HttpTestServer::Reply{.body = std::move(body)});
  HTTPTool tool(server.Url("/big"), std::make_shared<net::HttpClient>());
  Result<Value> r = tool.Call(RunContext(), Object());
  ASSERT_FALSE(r);
  // The URL comes twice, first from the tool's prefix and then from the HTTP client's own "Post"
  // error, which is kept as it is.
  EXPECT_EQ(r.error().Message(), "tool HTTP call to " + server.Url("/big") + ": Post \"" +
                                     server.Url("/big") +
                                     "\": response body exceeds the limit of 64 MiB");
}

}  // namespace
}  // namespace norvale::tools
