/*
 * Records HTTP exchanges as JSON files and later answers requests from those files without sending
 * anything. Both sides reduce a request to a canonical form and identify it by a hash of its path,
 * its headers without the secret-looking ones, and its body. The recorder numbers repeats of a key
 * under a lock, passes the call on, then writes the outcome to a file. The player reads and sorts
 * the whole folder up front, then hands out a key's entries in number order, each once, through
 * cursors shared under a lock. When none is left, it compares the request with recorded ones of
 * the same path to explain the miss.
 */
#include "net/cassette.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"
#include "json/json.h"

namespace norvale::net {
namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// A replayed stream reaches the reader in pieces of this size, as a
// network would hand it over.
constexpr size_t kReplayChunk = 4096;
// The most characters of a string a mismatch message shows on each side.
constexpr size_t kShownChars = 60;
// Response headers a cassette keeps: those the adapters read.
constexpr std::string_view kKeptHeaders[] = {"content-type", "retry-after", "retry-after-ms",
                                             "request-id", "x-request-id"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes each sequence in full rather than only checking bit patterns, so overlong forms,
// surrogates and values above 0x10FFFF are rejected too. An empty string is valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must lie inside the string. This
    // check also keeps the loop below in bounds.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point that needs n continuation bytes; a lower one is an overlong form. C3 A9
    // gives 3 << 6 | 0x29 = 0xE9, which is at least 0x80 and passes, while C0 80 gives 0 and
    // fails.
    const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The path of a redacted URL: what follows the authority.
std::string UrlPath(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t slash = url.find('/', start);
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}

// Text or Base64 under `text_key` / "body_base64", whichever round-trips.
void WriteBody(json::Writer& w, std::string_view text_key, std::string_view body) {
  // A JSON string holds text, so bytes that are not UTF-8 go out as Base64. An empty body takes
  // the text branch, which lets ReadBody treat an empty "body_base64" as not given.
  if (ValidUtf8(body)) {
    w.Key(text_key);
    w.String(body);
  } else {
    w.Key("body_base64");
    w.Bytes(body);
  }
}

// Builds the file DecodeEntry reads back, so field names and shapes must change in both, along
// with kCassetteVersion if old files can no longer be read. `stream` and `body` matter only when
// `resp` holds a response; on an error, bytes already streamed are not written.
std::string EntryText(const std::string& key, int64_t seq, const CanonicalRequest& req,
                      const Result<Response>& resp, bool stream, std::string_view body) {
  json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("v");
  w.Int(kCassetteVersion);
  w.Key("key");
  w.String(key);
  w.Key("seq");
  w.Int(seq);
  w.Key("request");
  w.BeginObject();
  w.Key("url");
  w.String(req.url);
  w.Key("headers");
  w.BeginArray();
  for (const std::string& h : req.headers) w.String(h);
  w.EndArray();
  // A parsed body is stored as JSON under "body", which leaves "body_text" for raw text. The
  // presence of "body" is what tells DecodeEntry which of the two it has.
  if (req.json) {
    w.Key("body");
    w.Write(*req.json);
  } else {
    WriteBody(w, "body_text", req.body);
  }
  w.EndObject();
  if (resp) {
    w.Key("response");
    w.BeginObject();
    w.Key("status");
    w.Int(resp->status);
    w.Key("headers");
    w.BeginArray();
    for (const auto& [name, value] : resp->headers) {
      // The comparison is exact, so a header is kept only if its name arrives in lower case.
      if (std::find(std::begin(kKeptHeaders), std::end(kKeptHeaders), name) ==
          std::end(kKeptHeaders)) {
        continue;
      }
      w.BeginArray();
      w.String(name);
      w.String(value);
      w.EndArray();
    }
    w.EndArray();
    w.Key("stream");
    w.Bool(stream);
    WriteBody(w, "body", body);
    w.EndObject();
  } else {
    w.Key("error");
    w.String(resp.error().Message());
    w.Key("transient");
    w.Bool(resp.error().Is(kTransient));
  }
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  return text;
}

// ---- Reading ----

Result<std::string> ReadBody(const json::Node& obj, std::string_view text_key) {
  std::string text;
  if (Result<void> r = json::DecodeString(obj, text_key, text); !r) return Fail(r.error());
  std::string b64;
  if (Result<void> r = json::DecodeString(obj, "body_base64", b64); !r) return Fail(r.error());
  // Base64 wins if a file holds both forms. With neither, the body is the empty string.
  if (b64.empty()) return text;
  return Base64Decode(b64);
}

Result<CassettePlayer::Entry> DecodeEntry(std::string_view text) {
  Result<json::Node> doc = json::ParseTree(text);
  if (!doc) return Fail(doc.error());
  if (doc->kind != json::Node::Kind::kObject) return Fail("not an object");
  int64_t version = 0;
  CassettePlayer::Entry e;
  // The whole list is decoded before the loop looks at the first result, so a field of the wrong
  // type is reported ahead of a wrong version.
  for (Result<void> r :
       {json::DecodeInt(*doc, "v", version), json::DecodeString(*doc, "key", e.key),
        json::DecodeInt(*doc, "seq", e.seq), json::DecodeString(*doc, "error", e.error),
        json::DecodeBool(*doc, "transient", e.transient)}) {
    if (!r) return Fail(r.error());
  }
  if (version != kCassetteVersion) {
    return Fail("version " + std::to_string(version) + " (want " +
                std::to_string(kCassetteVersion) + ")");
  }
  if (e.key.empty()) return Fail("field \"key\" is missing");
  const json::Node* req = doc->Field("request");
  if (req == nullptr || req->kind != json::Node::Kind::kObject) {
    return Fail("field \"request\" is missing");
  }
  if (Result<void> r = json::DecodeString(*req, "url", e.request.url); !r) return Fail(r.error());
  // Derived again rather than stored. Canonicalize also takes the path from the redacted URL, so
  // both sides arrive at the same one and the key check below can hold.
  e.request.path = UrlPath(e.request.url);
  if (Result<void> r = json::DecodeStringArray(*req, "headers", e.request.headers); !r) {
    return Fail(r.error());
  }
  if (const json::Node* body = req->Field("body"); body != nullptr) {
    e.request.json = json::ToValue(*body);
  } else {
    Result<std::string> body_text = ReadBody(*req, "body_text");
    if (!body_text) return Fail(body_text.error());
    e.request.body = std::move(*body_text);
  }
  const json::Node* resp = doc->Field("response");
  if (resp != nullptr && resp->kind == json::Node::Kind::kObject) {
    e.has_response = true;
    int64_t status = 0;
    if (Result<void> r = json::DecodeInt(*resp, "status", status); !r) return Fail(r.error());
    e.response.status = static_cast<long>(status);
    if (Result<void> r = json::DecodeBool(*resp, "stream", e.stream); !r) return Fail(r.error());
    if (const json::Node* headers = resp->Field("headers"); headers != nullptr) {
      for (const json::Node& h : headers->elements) {
        if (h.elements.size() != 2 || h.elements[0].kind != json::Node::Kind::kString ||
            h.elements[1].kind != json::Node::Kind::kString) {
          return Fail("a response header must be a [name, value] pair");
        }
        e.response.headers.emplace_back(h.elements[0].string, h.elements[1].string);
      }
    }
    Result<std::string> body = ReadBody(*resp, "body");
    if (!body) return Fail(body.error());
    e.response.body = std::move(*body);
  } else if (e.error.empty()) {
    return Fail("neither \"response\" nor \"error\"");
  }
  // The key files the entry under a request; one that is not its own
  // request's would answer another.
  if (const std::string own = e.request.Key(); own != e.key) {
    return Fail("field \"key\" is not the key of its request (" + own + ")");
  }
  return e;
}

// ---- Differences ----

// Where a walk over two values found its first difference, and how many
// differences it found.
struct Diff {
  // Keeps growing after the first difference, since Mismatch ranks entries by it; the strings
  // below are set once.
  size_t count = 0;
  std::string where{};
  std::string recorded{};
  std::string now{};
};

// Both strings cut to a window around their first differing byte, kept on
// character boundaries, with "…" where text was left out.
std::pair<std::string, std::string> Shorten(std::string_view a, std::string_view b) {
  // Ends at the length of the shorter string if that one is a prefix of the other.
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  auto cut = [&](std::string_view s) {
    if (s.size() <= kShownChars) return std::string(s);
    // Leaves about a third of the window as context before the difference. With the difference at
    // byte 100 of a 200-byte string, the window is bytes 80 to 140. Sizes are in bytes, and the
    // loops below widen the window so that neither end splits a character.
    size_t start = at > kShownChars / 3 ? at - kShownChars / 3 : 0;
    size_t end = std::min(s.size(), start + kShownChars);
    auto continuation = [&](size_t i) {
      return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    while (start > 0 && continuation(start)) --start;
    while (end < s.size() && continuation(end)) ++end;
    std::string out = start > 0 ? "…" : "";
    out += s.substr(start, end - start);
    if (end < s.size()) out += "…";
    return out;
  };
  return {cut(a), cut(b)};
}

std::string Shown(const Value* v) {
  if (v == nullptr) return "absent";
  if (const std::string* s = v->IfString()) return Quote(*s);
  Result<std::string> text = json::Encode(*v);
  std::string out = text ? *text : "?";
  if (out.size() > kShownChars) out = out.substr(0, kShownChars) + "…";
  return out;
}

void Note(Diff& d, const std::string& where, const Value* recorded, const Value* now) {
  // Only the first difference is described, but each one is counted.
  if (d.count++ > 0) return;
  // An empty path means the difference is at the root of the JSON body, such as an object against
  // an array.
  d.where = where.empty() ? "body" : where;
  if (recorded != nullptr && now != nullptr && recorded->IsString() && now->IsString()) {
    auto [r, n] = Shorten(recorded->AsString(), now->AsString());
    d.recorded = Quote(r);
    d.now = Quote(n);
  } else {
    d.recorded = Shown(recorded);
    d.now = Shown(now);
  }
}

// Walks both values together and reports each differing leaf to Note. Recorded {"a":1,"b":[1,2]}
// against {"a":2,"b":[1]} counts two, at "a" and "b[1]", and "a" is the one described. A member or
// element present on one side counts once, however much it contains.
void Compare(const std::string& where, const Value& recorded, const Value& now, Diff& d) {
  const Object* ro = recorded.IfObject();
  const Object* no = now.IfObject();
  if (ro != nullptr && no != nullptr) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *ro) keys.push_back(k);
    for (const auto& [k, v] : *no) keys.push_back(k);
    // Sorting the union of the keys makes the first difference reported independent of the order
    // in which members were written.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& k : keys) {
      const std::string at = where.empty() ? k : where + "." + k;
      const Value* rv = ro->Find(k);
      const Value* nv = no->Find(k);
      if (rv == nullptr || nv == nullptr) {
        Note(d, at, rv, nv);
      } else {
        Compare(at, *rv, *nv, d);
      }
    }
    return;
  }
  const Array* ra = recorded.IfArray();
  const Array* na = now.IfArray();
  if (ra != nullptr && na != nullptr) {
    // Elements are paired by index, so one inserted at the front shifts the rest: [1,2,3] against
    // [0,1,2,3] counts four differences.
    for (size_t i = 0; i < std::max(ra->size(), na->size()); ++i) {
      const std::string at = where + "[" + std::to_string(i) + "]";
      const Value* rv = i < ra->size() ? &(*ra)[i] : nullptr;
      const Value* nv = i < na->size() ? &(*na)[i] : nullptr;
      if (rv == nullptr || nv == nullptr) {
        Note(d, at, rv, nv);
      } else {
        Compare(at, *rv, *nv, d);
      }
    }
    return;
  }
  // Reached for scalars and for values of different kinds.
  if (!(recorded == now)) Note(d, where, &recorded, &now);
}

// The headers as an object of name -> value, for comparing.
Value HeaderObject(const std::vector<std::string>& headers) {
  Object o;
  for (const std::string& h : headers) {
    const size_t colon = h.find(':');
    o.Set(h.substr(0, colon),
          Value::String(colon == std::string::npos ? ""
                                                   : std::string(TrimSpace(h.substr(colon + 1)))));
  }
  return Value::FromObject(std::move(o));
}

// Headers are compared before the body, so a header difference is the one described when both
// differ. URL and path are not compared; Mismatch filters on the path beforehand.
Diff Differences(const CanonicalRequest& recorded, const CanonicalRequest& now) {
  Diff d;
  Compare("header", HeaderObject(recorded.headers), HeaderObject(now.headers), d);
  if (recorded.json && now.json) {
    // The has_value test is needed because an entry loaded with a JSON body has an empty `body`:
    // against a request whose body is empty, the texts alone would look equal.
    Compare("", *recorded.json, *now.json, d);
  } else if (recorded.body != now.body || recorded.json.has_value() != now.json.has_value()) {
    Value r = recorded.json ? Value::String(json::Encode(*recorded.json).value_or(""))
                            : Value::String(recorded.body);
    Value n =
        now.json ? Value::String(json::Encode(*now.json).value_or("")) : Value::String(now.body);
    Note(d, "body", &r, &n);
  }
  return d;
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  // Matches parts of names, so "authorization" and "x-api-key" are caught, and so is
  // "idempotency-key". Such a header reaches neither the file nor the key, so changing its value
  // still finds the recording.
  const std::string n = Lower(TrimSpace(name));
  for (std::string_view word :
       {"key", "token", "secret", "auth", "cookie", "session", "password"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

CanonicalRequest Canonicalize(const Request& req) {
  CanonicalRequest c;
  // Redaction comes before the path is taken, so the hash covers the same text the file stores.
  c.url = RedactUrl(req.url);
  c.path = UrlPath(c.url);
  for (const std::string& h : req.headers) {
    const size_t colon = h.find(':');
    const std::string_view name = std::string_view(h).substr(0, colon);
    if (IsSecretHeader(name)) continue;
    const std::string_view value =
        colon == std::string::npos ? std::string_view() : std::string_view(h).substr(colon + 1);
    c.headers.push_back(Lower(TrimSpace(name)) + ": " + std::string(TrimSpace(value)));
  }
  // With names in lower case, spaces trimmed and lines sorted, the order and case in which a
  // caller sets headers do not affect the key.
  std::sort(c.headers.begin(), c.headers.end());
  c.body = req.body;
  // A body that does not parse is no error: `json` stays empty and the raw text is used instead.
  if (Result<Value> parsed = json::Parse(req.body); parsed) c.json = std::move(*parsed);
  return c;
}

// Hashes the path, one header per line, a blank line, then the body: "/v1/x\naccept: a\n\n{}".
// JSON is encoded again from its parsed value, so whitespace between tokens does not count. Any
// change to this format makes DecodeEntry reject existing files.
std::string CanonicalRequest::Key() const {
  Sha256 h;
  h.Update(path);
  h.Update("\n");
  for (const std::string& header : headers) {
    h.Update(header);
    h.Update("\n");
  }
  h.Update("\n");
  if (json) {
    h.Update(json::Encode(*json).value_or(body));
  } else {
    h.Update(body);
  }
  return h.HexDigest();
}

// Returns an empty string if nothing differs, which Mismatch takes to mean that the recorded
// answers were used up.
std::string FirstDifference(const CanonicalRequest& recorded, const CanonicalRequest& now) {
  Diff d = Differences(recorded, now);
  if (d.count == 0) return "";
  return d.where + ": " + d.recorded + " recorded, " + d.now + " now";
}

// ---- Recording ----

Result<std::shared_ptr<CassetteRecorder>> CassetteRecorder::Open(const std::string& dir) {
  if (Result<void> made = MakeDirs(dir, kDirMode); !made) return Fail(made.error());
  // An existing folder is made private too: it will hold prompts.
  if (::chmod(dir.c_str(), kDirMode) != 0) {
    return Fail("cassette " + Quote(dir) + ": cannot make it private");
  }
  return std::make_shared<CassetteRecorder>(dir);
}

Result<Response> CassetteRecorder::Exchange(const RunContext& ctx, const Request& req,
                                            const ChunkHandler* on_chunk, const Send& send) const {
  const CanonicalRequest canonical = Canonicalize(req);
  const std::string key = canonical.Key();
  int64_t seq = 0;
  {
    MutexLock lock(mu_);
    // Counts from 1 per key for this recorder, without looking at what the folder holds. The
    // number is taken before sending, so equal requests running at once get different files, and
    // the lock is not held during the transfer.
    seq = ++sent_[key];
  }
  std::string streamed;
  bool stream = false;
  ChunkHandler keep;
  if (on_chunk != nullptr) {
    // Copies a chunk before passing it on, so the one at which the reader stops is kept too.
    // `stream` turns true only when a chunk arrives; otherwise the body is taken from the
    // response.
    keep = [&](std::string_view chunk) {
      stream = true;
      streamed.append(chunk);
      return (*on_chunk)(chunk);
    };
  }
  Result<Response> resp = send(on_chunk != nullptr ? &keep : nullptr);
  // A transfer the run itself stopped is no answer of the server's.
  if (!resp && ctx.Done()) return resp;
  const std::string text = EntryText(key, seq, canonical, resp, stream,
                                     stream ? streamed
                                     : resp ? resp->body
                                            : "");
  const std::string path = JoinPath(dir_, key + "-" + std::to_string(seq) + ".json");
  // A failed write fails the exchange even though the server answered, so the caller does not
  // carry on with an answer missing from the cassette.
  if (Result<void> written = AtomicWriteFile(path, text, kFileMode); !written) {
    return FailWrap("recording to cassette", std::move(written.error()));
  }
  return resp;
}

// ---- Replaying ----

CassettePlayer::CassettePlayer(std::vector<Entry> entries) : entries_(std::move(entries)) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto [it, added] = next_.try_emplace(entries_[i].key, i, i + 1);
    if (!added) it->second.second = i + 1;
  }
}

Result<std::shared_ptr<CassettePlayer>> CassettePlayer::Load(const std::string& dir) {
  Result<std::vector<DirEntry>> names = ListDir(dir);
  if (!names) return FailWrap("cassette " + Quote(dir), std::move(names.error()));
  std::vector<Entry> entries;
  for (const DirEntry& d : *names) {
    if (d.is_dir || !d.name.ends_with(".json")) continue;
    const std::string path = JoinPath(dir, d.name);
    Result<std::string> text = ReadFile(path);
    if (!text) return Fail(std::move(text.error()));
    Result<Entry> e = DecodeEntry(*text);
    // One unreadable entry fails the whole load instead of being skipped, which would surface
    // later as a puzzling mismatch.
    if (!e) return FailWrap("cassette file " + Quote(path), std::move(e.error()));
    entries.push_back(std::move(*e));
  }
  // Groups equal keys for the constructor and orders each group by number. File names would not
  // do: "-10.json" sorts before "-2.json".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.key, a.seq) < std::tie(b.key, b.seq);
  });
  return std::make_shared<CassettePlayer>(std::move(entries));
}

std::string CassettePlayer::Mismatch(const CanonicalRequest& now) const {
  const Entry* closest = nullptr;
  size_t fewest = std::numeric_limits<size_t>::max();
  for (const Entry& e : entries_) {
    if (e.request.path != now.path) continue;
    const size_t n = Differences(e.request, now).count;
    // On a tie the earlier entry stays. An exact match that was already used counts zero
    // differences, so it wins and leads to the "already used" message below.
    if (n < fewest) {
      fewest = n;
      closest = &e;
    }
  }
  const std::string head = "no recorded exchange for this request to " + Quote(RedactUrl(now.url));
  if (closest == nullptr) return head + "; nothing was recorded for that URL";
  const std::string diff = FirstDifference(closest->request, now);
  if (diff.empty()) return head + "; every recorded answer to it was already used";
  return head + "; closest recorded one differs at " + diff;
}

Result<Response> CassettePlayer::Exchange(const RunContext& ctx, const Request& req,
                                          const ChunkHandler* on_chunk, const Send&) const {
  if (ctx.Done()) return Fail(ctx.DoneError());
  const CanonicalRequest canonical = Canonicalize(req);
  const std::string key = canonical.Key();
  const Entry* entry = nullptr;
  {
    MutexLock lock(mu_);
    if (auto it = next_.find(key); it != next_.end() && it->second.first < it->second.second) {
      // Choosing and advancing happen under one lock, so two threads cannot receive the same
      // entry. The entry is spent even if a check further down fails.
      entry = &entries_[it->second.first++];
    }
  }
  if (entry == nullptr) return Fail(Mismatch(canonical));
  const std::string prefix = "Post " + Quote(RedactUrl(req.url));
  if (!entry->has_response) {
    // Passes the recorded transience on as the cause, so a replayed failure keeps the distinction
    // made when it was recorded.
    return Fail(entry->error, entry->transient ? &kTransient : nullptr);
  }
  Response resp = entry->response;
  // Applies the limit of the current request, which may be lower than the one in force during
  // recording.
  if (resp.body.size() > req.max_body_bytes) {
    return Fail(prefix + ": response body exceeds the limit of " +
                FormatByteLimit(req.max_body_bytes));
  }
  // Without a handler, or if the answer was not streamed when recorded, the body stays whole in
  // the response and no chunk is delivered.
  if (on_chunk != nullptr && entry->stream) {
    std::string body = std::move(resp.body);
    resp.body.clear();
    // A body of 10000 bytes arrives as 4096, 4096 and 1808, since substr stops at the end.
    // Cancellation is checked before each piece, so a stopped run ends mid-stream as well.
    for (size_t at = 0; at < body.size(); at += kReplayChunk) {
      if (ctx.Done()) return Fail(ctx.DoneError());
      if (!(*on_chunk)(std::string_view(body).substr(at, kReplayChunk))) {
        return Fail(prefix + ": stream reader stopped the transfer");
      }
    }
  }
  return resp;
}

}  // namespace norvale::net
