/*
 * Runs SQL over a single libpq connection and turns libpq's results and errors into Result values.
 * Statements with parameters go through a per-connection cache of prepared names, those without go
 * straight to PQexec. Failures pass through Failed or ConnectionError, which decide whether the
 * error carries the kConnectionLost tag that callers test before they retry. Notifications are
 * drained from libpq's own queue, before and after a wait on the socket.
 */
#include "cluster/pg.h"

#include <poll.h>

#include <charconv>
#include <string>
#include <utility>

namespace norvale::cluster {

namespace {

std::string TrimmedMessage(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// SQLSTATE class 08 (connection exception) and the server shutting down
// or restarting (57P01 to 57P03): the statement's fate is unknown.
bool IsConnectionState(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

bool Succeeded(const PGresult* raw) {
  const ExecStatusType status = PQresultStatus(raw);
  // PQresultStatus accepts null and reports a fatal error for it, so calling it ahead of the null
  // test is fine.
  return raw != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

}  // namespace

std::string_view PgResult::Text(int row, int col) const {
  // The view points into the PGresult, so it must not outlive this PgResult.
  const char* text = PQgetvalue(result_.get(), row, col);
  return std::string_view(text, static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

int64_t PgResult::Int(int row, int col) const {
  const std::string_view text = Text(row, col);
  int64_t n = 0;
  // from_chars leaves `n` at 0 when the text does not start with a number or the number does not
  // fit in 64 bits.
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

Result<std::unique_ptr<PgConn>> PgConn::Connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr) return Fail("out of memory connecting to the database");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to `conn`, so it is copied before PQfinish, which libpq requires even
    // after a failed connect.
    std::string message = TrimmedMessage(PQerrorMessage(conn));
    PQfinish(conn);
    return Fail(std::move(message), &kConnectionLost);
  }
  // The server's notices ("relation already exists, skipping") are for a
  // person at psql, not for a command's standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConn>(new PgConn(conn));
}

Result<PgResult> PgConn::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Exec(sql, std::vector<Param>(params));
}

Result<PgResult> PgConn::Exec(std::string_view sql, const std::vector<Param>& params) {
  const std::string text(sql);
  if (params.empty()) {
    PgResult result(PQexec(conn_, text.c_str()));
    if (!Succeeded(result.Raw())) return Failed(result.Raw());
    return result;
  }
  // The SQL text is the cache key, so values belong in parameters: text that varies would prepare
  // a new statement each time. The size already counts the new entry, so the first name is
  // norvale_1.
  auto [it, fresh] = prepared_.try_emplace(text, "");
  if (fresh) {
    it->second = "norvale_" + std::to_string(prepared_.size());
    PgResult made(PQprepare(conn_, it->second.c_str(), text.c_str(),
                            static_cast<int>(params.size()), nullptr));
    if (!Succeeded(made.Raw())) {
      // Without this the next call would find the entry and execute a name the server does not
      // know.
      prepared_.erase(it);
      return Failed(made.Raw());
    }
  }
  // libpq reads parameters as C strings; a copy of each ends in a NUL.
  std::vector<std::string> copies;
  // The reserve is needed for correctness: if `copies` grew, its strings would move and the
  // pointers already in `values` could dangle.
  copies.reserve(params.size());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (p) {
      copies.emplace_back(*p);
      values.push_back(copies.back().c_str());
    } else {
      values.push_back(nullptr);
    }
  }
  PgResult result(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0));
  if (!Succeeded(result.Raw())) return Failed(result.Raw());
  return result;
}

std::unexpected<Error> PgConn::Failed(const PGresult* raw) const {
  if (raw == nullptr) return Fail(ConnectionError("database"));
  const ExecStatusType status = PQresultStatus(raw);
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  std::string message = TrimmedMessage(PQresultErrorMessage(raw));
  if (message.empty()) message = TrimmedMessage(PQerrorMessage(conn_));
  // A fatal result without an SQLSTATE was made by libpq itself, not sent by the server, so it
  // counts as a lost connection too.
  const bool lost = PQstatus(conn_) != CONNECTION_OK ||
                    (state != nullptr && IsConnectionState(state)) ||
                    (status == PGRES_FATAL_ERROR && state == nullptr);
  return Fail(std::move(message), lost ? &kConnectionLost : nullptr);
}

std::vector<std::string> PgConn::TakeNotifications() {
  std::vector<std::string> payloads;
  while (PGnotify* n = PQnotifies(conn_)) {
    payloads.emplace_back(n->extra != nullptr ? n->extra : "");
    PQfreemem(n);
  }
  return payloads;
}

Result<std::vector<std::string>> PgConn::WaitNotifications(std::chrono::milliseconds timeout) {
  // Notifications may already sit in libpq's buffer, read along with an earlier result. The socket
  // would not become readable for those, so they are taken before poll.
  if (PQconsumeInput(conn_) == 0) return Fail(ConnectionError("database"));
  std::vector<std::string> payloads = TakeNotifications();
  if (!payloads.empty()) return payloads;
  pollfd pfd{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  if (pfd.fd < 0) return Fail(ConnectionError("database"));
  // A timeout or an interrupted poll gives an empty list, and so does input that holds no
  // notification; the wait can therefore end early with nothing.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0) {
    if (PQconsumeInput(conn_) == 0) return Fail(ConnectionError("database"));
    payloads = TakeNotifications();
  }
  return payloads;
}

Error PgConn::ConnectionError(std::string_view prefix) const {
  std::string message = TrimmedMessage(PQerrorMessage(conn_));
  if (message.empty()) message = "connection lost";
  return Error::New(std::string(prefix) + ": " + message, &kConnectionLost);
}

}  // namespace norvale::cluster
