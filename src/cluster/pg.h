// A thin layer over libpq: one connection, statements with text parameters
// sent in one round trip each, results read by row and column, and the
// difference between a statement the server refused and a connection that
// is gone (which a caller may retry on a new connection).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace norvale::cluster {

// The connection broke, or the server went away, before the statement's
// outcome was known: it may or may not have been committed.
inline constexpr ErrorTag kConnectionLost{"database connection lost"};

// One statement parameter as text; nullopt is SQL NULL.
using Param = std::optional<std::string_view>;

class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result, &PQclear) {}

  int Rows() const { return PQntuples(result_.get()); }
  bool IsNull(int row, int col) const { return PQgetisnull(result_.get(), row, col) != 0; }
  // The text of a field ("" for NULL).
  std::string_view Text(int row, int col) const;
  // The field as a whole number (0 for NULL or anything else).
  int64_t Int(int row, int col) const;
  // "t" read as true.
  bool Bool(int row, int col) const { return Text(row, col) == "t"; }
  const PGresult* Raw() const { return result_.get(); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class PgConn {
 public:
  // Connects with a libpq URL or key=value string. Fails with libpq's own
  // message (tagged kConnectionLost when the server could not be reached).
  static Result<std::unique_ptr<PgConn>> Connect(const std::string& url);

  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() { PQfinish(conn_); }

  // Runs one statement (several, separated by semicolons, when there are
  // no parameters). A statement with parameters is prepared on the
  // connection the first time it is run and reused after, so the server
  // parses and plans it once. Fails with the server's message; tagged
  // kConnectionLost when the connection is no longer usable.
  Result<PgResult> Exec(std::string_view sql, std::initializer_list<Param> params = {});
  Result<PgResult> Exec(std::string_view sql, const std::vector<Param>& params);

  // Waits up to `timeout` for notifications on the channels this
  // connection listens on, and returns their payloads (none on timeout).
  Result<std::vector<std::string>> WaitNotifications(std::chrono::milliseconds timeout);

  // Whether the connection still works as far as libpq knows.
  bool Usable() const { return PQstatus(conn_) == CONNECTION_OK; }

 private:
  explicit PgConn(PGconn* conn) : conn_(conn) {}

  // Takes the payloads libpq has read so far.
  std::vector<std::string> TakeNotifications();
  // The error of a failed statement (null: no result at all).
  std::unexpected<Error> Failed(const PGresult* raw) const;
  // libpq's message for the connection, without its final line break.
  Error ConnectionError(std::string_view prefix) const;

  PGconn* const conn_;
  // Statement text -> the name it was prepared under.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace norvale::cluster
