/*
 * Checks that exchanges written by a CassetteRecorder come back unchanged from a CassettePlayer,
 * without a real network. Each recording test builds requests with Make, gives the recorder a
 * FakeNetwork as its Send, then loads the same folder into a player whose Send would fail and
 * count its calls. The folder on disk is the only thing the two sides share, so recording has to
 * come before Load. Other tests cover which request parts enter the key, the message for an
 * unmatched request, and files that Load must refuse.
 */
#include "net/cassette.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace norvale::net {
namespace {

using norvale::testing::TempDir;
using ::testing::HasSubstr;

constexpr std::string_view kUrl = "http://127.0.0.1:4000/v1/messages";

// The content type goes on after the caller's headers. Its place does not affect the key, because
// canonical headers are sorted.
Request Make(std::string body, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return Request{.url = std::string(kUrl), .body = std::move(body), .headers = std::move(headers)};
}

// A network that answers every request with `resp` and counts the calls;
// a streamed reply goes to the handler in the given pieces.
struct FakeNetwork {
  Result<Response> resp;
  std::vector<std::string> pieces{};
  // Mutable so that the const For() can hand out a callback that still counts.
  mutable int calls = 0;

  // The callback keeps a pointer to this object, so the FakeNetwork must outlive the Send it
  // returns.
  Send For() const {
    return [this](const ChunkHandler* on_chunk) -> Result<Response> {
      ++calls;
      // Pieces are sent only when the caller streams, the reply is a response and pieces were
      // given. A streamed call without pieces falls through and gets the whole body in the
      // response, as HttpClient does for a status outside 2xx.
      if (on_chunk != nullptr && resp && !pieces.empty()) {
        for (const std::string& p : pieces) {
          if (!(*on_chunk)(p)) return Fail("stopped");
        }
        // A body already fed to the handler is not returned a second time, so the copy leaves with
        // an empty body, like a streamed 2xx reply from HttpClient.
        Response r = *resp;
        r.body.clear();
        return r;
      }
      return resp;
    };
  }
};

// Every byte of every file under `dir`.
std::string AllBytes(const std::string& dir) {
  std::string all;
  const std::vector<DirEntry> entries = ListDir(dir).value();
  for (const DirEntry& e : entries) all += ReadFile(JoinPath(dir, e.name)).value();
  return all;
}

mode_t ModeOf(const std::string& path) {
  // Zeroed, so a failed stat yields mode 0 after its EXPECT. ASSERT cannot be used here because it
  // needs a function returning void.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, which differ between a folder and a file, and leaves the
  // permissions.
  return st.st_mode & 0777;
}

TEST(CassetteTest, SecretHeadersAreKnownByName) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  // The spellings mix upper and lower case because the function is given the name as the sender
  // wrote it.
  const Case cases[] = {
      {"Authorization", true},   {"x-api-key", true},
      {"X-Goog-Api-Key", true},  {"api-key", true},
      {"Cookie", true},          {"X-Session-Token", true},
      {"x-client-secret", true}, {"Proxy-Authorization", true},
      {"Content-Type", false},   {"anthropic-version", false},
      {"accept", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSecretHeader(c.name), c.secret) << c.name;
}

TEST(CassetteTest, KeyIgnoresHostKeyOrderAndCredentials) {
  const std::string base = Canonicalize(Make(R"({"a":1,"b":[1,2]})")).Key();
  // Same JSON value as the base: spacing and member order differ, 1.0 stands for 1, and a
  // credential header is added. With the new scheme, host and query below, none of it may change
  // the key.
  Request other_host = Make(R"({ "b":[1,2], "a":1.0 })", {"x-api-key: sk-1"});
  other_host.url = "https://api.example.com/v1/messages?key=abc";
  EXPECT_EQ(Canonicalize(other_host).Key(), base);

  // Each request changes one thing that must count: a member's value, the order of an array, or a
  // header that carries no credential.
  for (const Request& r : {Make(R"({"a":2,"b":[1,2]})"), Make(R"({"a":1,"b":[2,1]})"),
                           Make(R"({"a":1,"b":[1,2]})", {"anthropic-version: 2"})}) {
    EXPECT_NE(Canonicalize(r).Key(), base) << r.body;
  }
  Request other_path = Make(R"({"a":1,"b":[1,2]})");
  other_path.url = "http://127.0.0.1:4000/v1/other";
  EXPECT_NE(Canonicalize(other_path).Key(), base);
}

TEST(CassetteTest, RecordedExchangesReplayByteForByte) {
  TempDir dir;
  const std::string cassette = dir.Path("tape");
  // The length is explicit because the second byte is NUL, where a plain C string would end: 3
  // escaped bytes plus the 10 characters of " not utf-8" make 13. The 0xff byte is not valid
  // UTF-8, so the body cannot be stored as plain JSON text.
  const std::string binary("\xff\x00\x01 not utf-8", 13);
  const std::string stream = "event: a\ndata: {\"x\":\"é\"}\n\nevent: b\ndata: {}\n\n";
  struct Case {
    std::string name;
    std::string body;
    FakeNetwork net;
    bool streamed;
  };
  // The four cases are a streamed 2xx cut after "event: ", a binary body, an error status on a
  // streaming call, and a transport failure with no response.
  std::vector<Case> cases;
  cases.push_back({"stream", R"({"n":1})",
                   FakeNetwork{.resp = Response{.status = 200,
                                                .body = stream,
                                                .headers = {{"content-type", "text/event-stream"},
                                                            {"set-cookie", "s=1"}}},
                               .pieces = {stream.substr(0, 7), stream.substr(7)}},
                   true});
  cases.push_back({"binary", R"({"n":2})",
                   FakeNetwork{.resp = Response{.status = 200, .body = binary}}, false});
  cases.push_back({"429", R"({"n":3})",
                   FakeNetwork{.resp = Response{.status = 429,
                                                .body = R"({"error":"slow down"})",
                                                .headers = {{"retry-after", "2"}}}},
                   true});
  cases.push_back({"reset", R"({"n":4})",
                   FakeNetwork{.resp = Fail("Post \"x\": connection reset", &kTransient)}, false});

  auto recorder = CassetteRecorder::Open(cassette).value();
  // The result is dropped because the "reset" case fails by design. An exchange that was not
  // written shows up later, when the player cannot answer it.
  for (const Case& c : cases) {
    std::string got;
    ChunkHandler collect = [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    };
    (void)recorder->Exchange(RunContext(), Make(c.body, {"x-api-key: sk-SENTINEL"}),
                             c.streamed ? &collect : nullptr, c.net.For());
  }
  EXPECT_EQ(ModeOf(cassette), 0700u);
  const std::vector<DirEntry> entries = ListDir(cassette).value();
  for (const DirEntry& e : entries) {
    EXPECT_EQ(ModeOf(JoinPath(cassette, e.name)), 0600u) << e.name;
  }
  const std::string bytes = AllBytes(cassette);
  EXPECT_EQ(bytes.find("SENTINEL"), std::string::npos);
  EXPECT_EQ(bytes.find("set-cookie"), std::string::npos);

  // The recorder is still open here, so an exchange must be on disk by the time Exchange returns.
  auto player = CassettePlayer::Load(cassette).value();
  FakeNetwork offline{.resp = Fail("the network was used")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    int pieces = 0;
    ChunkHandler collect = [&](std::string_view chunk) {
      got.append(chunk);
      ++pieces;
      return true;
    };
    // Sent without the x-api-key header used while recording, so a match also shows that the
    // credential is not part of the key.
    Result<Response> r = player->Exchange(RunContext(), Make(c.body),
                                          c.streamed ? &collect : nullptr, offline.For());
    // A recorded failure must keep both its text and its transient mark, since callers may decide
    // on a retry by that mark. The result then holds no response, so the checks below are skipped.
    if (!c.net.resp) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.net.resp.error().Message());
      EXPECT_TRUE(r.error().Is(kTransient));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.net.resp->status);
    if (c.name == "stream") {
      EXPECT_EQ(got, stream);
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->Header("content-type"), "text/event-stream");
      EXPECT_EQ(r->Header("set-cookie"), "");
    } else {
      // The 429 case passes a handler, yet its body must arrive in the response with no piece
      // delivered, because only 2xx bodies are streamed.
      EXPECT_EQ(pieces, 0);
      EXPECT_EQ(r->body, c.net.resp->body);
    }
    if (c.name == "429") {
      EXPECT_EQ(r->Header("retry-after"), "2");
    }
  }
  EXPECT_EQ(offline.calls, 0);
}

TEST(CassetteTest, IdenticalRequestsAreAnsweredInRecordedOrder) {
  TempDir dir;
  auto recorder = CassetteRecorder::Open(dir.Path("tape")).value();
  // Three identical requests share one key and get seq 1, 2 and 3. The statuses differ so that an
  // answer served out of order is noticed. An error status still counts as a response, so the
  // ASSERT below holds for 529 too.
  for (long status : {529, 429, 200}) {
    FakeNetwork net{.resp = Response{.status = status, .body = std::to_string(status)}};
    ASSERT_TRUE(recorder->Exchange(RunContext(), Make("{}"), nullptr, net.For()));
  }
  auto player = CassettePlayer::Load(dir.Path("tape")).value();
  FakeNetwork offline{.resp = Fail("the network was used")};
  for (long status : {529, 429, 200}) {
    Result<Response> r = player->Exchange(RunContext(), Make("{}"), nullptr, offline.For());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, status);
  }
  // The fourth request has used up the three answers. It must fail rather than repeat the last one
  // or start over.
  Result<Response> extra = player->Exchange(RunContext(), Make("{}"), nullptr, offline.For());
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().Message(), HasSubstr("every recorded answer to it was already used"));
}

TEST(CassetteTest, AMissingRequestNamesItsFirstDifference) {
  TempDir dir;
  auto recorder = CassetteRecorder::Open(dir.Path("tape")).value();
  const std::string long_text = std::string(200, 'a') + "TAIL" + std::string(200, 'z');
  const std::string recorded = R"({"model":"claude-x","messages":[{"content":[{"text":")" +
                               long_text + R"("}]}],"tools":[{"name":"w"}]})";
  FakeNetwork net{.resp = Response{.status = 200, .body = "{}"}};
  ASSERT_TRUE(recorder->Exchange(RunContext(), Make(recorded), nullptr, net.For()));
  // A second request to the same URL that is further from the ones below.
  ASSERT_TRUE(recorder->Exchange(RunContext(), Make(R"({"other":true})"), nullptr, net.For()));
  auto player = CassettePlayer::Load(dir.Path("tape")).value();

  // Edits a copy of the recorded body at the first match. The text in `from` must occur there,
  // otherwise find returns npos and replace throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = recorded;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  Request elsewhere = Make(recorded);
  elsewhere.url = "http://127.0.0.1:4000/v1/other";
  // For "prompt" the texts first differ at index 202, after 200 a's and "TA". The window therefore
  // starts at 182 and shows 18 a's, the 4 changed letters and 38 z's, 60 characters in all, with
  // an ellipsis at each cut end.
  const Case cases[] = {
      // The window starts 20 characters before the first differing one.
      {"prompt", Make(replace("TAIL", "TALE")),
       "differs at messages[0].content[0].text: \"…" + std::string(18, 'a') + "TAIL" +
           std::string(38, 'z') + "…\" recorded, \"…" + std::string(18, 'a') + "TALE" +
           std::string(38, 'z') + "…\" now"},
      {"model", Make(replace("claude-x", "claude-y")),
       R"(differs at model: "claude-x" recorded, "claude-y" now)"},
      {"tool added", Make(replace(R"([{"name":"w"}])", R"([{"name":"w"},{"name":"v"}])")),
       R"(differs at tools[1]: absent recorded, {"name":"v"} now)"},
      {"header", Make(recorded, {"anthropic-version: 2"}),
       R"(differs at header.anthropic-version: absent recorded, "2" now)"},
      {"url", elsewhere, "nothing was recorded for that URL"},
  };
  FakeNetwork offline{.resp = Fail("the network was used")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Response> r = player->Exchange(RunContext(), c.req, nullptr, offline.For());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("no recorded exchange for this request to \"" +
                                               RedactUrl(c.req.url) + "\""));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    // The same request would miss again, so the failure must not be marked as one worth retrying.
    EXPECT_FALSE(r.error().Is(kTransient));
  }
  EXPECT_EQ(offline.calls, 0);
}

TEST(CassetteTest, BadCassettesFailToLoad) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The first two files also carry a key that does not match their request, yet they must be
  // reported for their version and their missing answer.
  const Case cases[] = {
      {"version", R"({"v":2,"key":"k","request":{"url":"u"},"error":"e"})", "version 2 (want 1)"},
      {"no answer", R"({"v":1,"key":"k","request":{"url":"u"}})", "neither"},
      {"not json", "{", "invalid JSON"},
      // Its key files it under another request, which it would answer.
      {"foreign key", R"({"v":1,"key":"k","request":{"url":"u"},"error":"e"})",
       "field \"key\" is not the key of its request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so one bad file cannot cause the failure expected of another.
    const std::string folder = dir.MakeDir(c.name);
    dir.Write(c.name + "/x.json", c.text);
    Result<std::shared_ptr<CassettePlayer>> p = CassettePlayer::Load(folder);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Message(), HasSubstr(c.want));
  }
  // A folder that does not exist is an error, not an empty cassette.
  EXPECT_FALSE(CassettePlayer::Load(dir.Path("absent")));
}

}  // namespace
}  // namespace norvale::net
