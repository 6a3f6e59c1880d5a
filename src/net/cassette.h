// Cassettes: the HTTP exchanges of a run kept in a folder, so that a later
// run is answered from them with no network and no API key. CassetteRecorder
// passes every request on and writes what came back; CassettePlayer answers
// every request from the folder and fails one it does not hold, naming where
// it differs from the closest recorded one. Both are Taps of an HttpClient
// and thread-safe.
//
// The folder (mode 0700) holds one file per exchange (mode 0600), named
// <key>-<seq>.json:
//
//   {"v": 1, "key": "<sha-256 hex>", "seq": 1,
//    "request": {"url": "...", "headers": ["content-type: ..."],
//                "body": <JSON> | "body_text": "..." | "body_base64": "..."},
//    "response": {"status": 200, "headers": [["content-type", "..."]],
//                 "stream": true, "body": "..." | "body_base64": "..."},
//    "error": "...", "transient": false}
//
// The key is the SHA-256 of the canonical request: the URL's path (no
// scheme, host, port, user info, query or fragment, so a cassette recorded
// against a local stand-in replays wherever the base URL points), the
// headers without any that carry credentials, names lower-cased and sorted,
// and a JSON body written anew with sorted keys. `seq` counts the requests
// of one key from 1 in the order they were sent; identical requests are
// answered in that order. A response is kept when the server answered
// ("response"), a transport failure when it did not ("error"). Keys, tokens,
// cookies and other credentials are never written.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/value.h"
#include "net/http_client.h"

namespace norvale::net {

inline constexpr int kCassetteVersion = 1;

// Whether a request header named `name` may carry a credential: it is
// never written to a cassette nor part of a key.
bool IsSecretHeader(std::string_view name);

// A request as a cassette keeps and matches it.
struct CanonicalRequest {
  std::string url{};                   // as RedactUrl shows it
  std::string path{};                  // the URL's path, "/" when it has none
  std::vector<std::string> headers{};  // "name: value", no credentials, sorted
  std::string body{};                  // as sent
  std::optional<Value> json{};         // the body parsed, when it is JSON

  // The SHA-256 (hex) that files the exchange.
  std::string Key() const;
};

CanonicalRequest Canonicalize(const Request& req);

class CassetteRecorder : public Tap {
 public:
  // Creates `dir` (and its parents) when missing and makes it private.
  static Result<std::shared_ptr<CassetteRecorder>> Open(const std::string& dir);

  // Sends the request and writes the exchange, streamed bodies as they
  // arrived. A cassette that cannot be written fails the request.
  Result<Response> Exchange(const RunContext& ctx, const Request& req, const ChunkHandler* on_chunk,
                            const Send& send) const override;

  explicit CassetteRecorder(std::string dir) : dir_(std::move(dir)) {}

 private:
  const std::string dir_;
  mutable Mutex mu_;
  mutable std::map<std::string, int64_t, std::less<>> sent_ GUARDED_BY(mu_);
};

class CassettePlayer : public Tap {
 public:
  // Reads every exchange of `dir`. Fails when the folder cannot be read or a
  // file is not an exchange of this version.
  static Result<std::shared_ptr<CassettePlayer>> Load(const std::string& dir);

  // Answers from the cassette (never calling `send`): the recorded status,
  // headers and body, a streamed body fed to `on_chunk` in pieces, or the
  // recorded transport failure. A request the cassette lacks fails with
  // "no recorded exchange for this request to %q; ..." and what differs.
  Result<Response> Exchange(const RunContext& ctx, const Request& req, const ChunkHandler* on_chunk,
                            const Send& send) const override;

  struct Entry {
    std::string key{};
    int64_t seq = 0;
    CanonicalRequest request{};
    bool has_response = false;
    Response response{};
    bool stream = false;
    std::string error{};
    bool transient = false;
  };

  explicit CassettePlayer(std::vector<Entry> entries);

 private:
  std::string Mismatch(const CanonicalRequest& now) const;

  const std::vector<Entry> entries_;  // by key, then seq
  mutable Mutex mu_;
  // Per key, the index in entries_ of the next one to serve, and the end.
  mutable std::map<std::string, std::pair<size_t, size_t>, std::less<>> next_ GUARDED_BY(mu_);
};

// Where two request bodies first differ, for messages:
// `messages[0].content[0].text: "…" recorded, "…" now`; "" when equal.
std::string FirstDifference(const CanonicalRequest& recorded, const CanonicalRequest& now);

}  // namespace norvale::net
