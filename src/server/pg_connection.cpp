#include "server/pg_connection.h"

#include <libpq-fe.h>

#include <utility>

#include "platform/core/exceptions.h"

namespace zeb::server {

namespace {

PgResult own(PGresult* result) { return PgResult(result, PQclear); }

// PostgreSQL's messages end with a line end, and may run over several lines, indented: one line,
// its parts joined by a blank.
std::string oneLine(const char* message) {
  std::string text;
  bool blank = false;
  for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\t' || *c == ' ') {
      blank = !text.empty();
      continue;
    }
    if (blank) text += ' ';
    blank = false;
    text += *c;
  }
  return text;
}

bool failed(const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  return status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR ||
         status == PGRES_FATAL_ERROR;
}

}  // namespace

std::string shownUri(std::string_view uri) {
  std::string out(uri);
  // postgresql://user:password@host...: the password goes, the user stays.
  std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = out.find_first_of("/?", start);
    std::size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at > start) {
      std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
    }
  }
  // ...?password=secret&...: the parameter goes whole.
  std::size_t query = out.find('?');
  if (query != std::string::npos) {
    std::string kept = out.substr(0, query);
    std::string params = out.substr(query + 1);
    std::string sep = "?";
    std::size_t at = 0;
    while (at <= params.size()) {
      std::size_t amp = params.find('&', at);
      std::string param =
          params.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (!param.empty() && !param.starts_with("password=")) {
        kept += sep + param;
        sep = "&";
      }
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    out = kept;
  }
  return out;
}

PgConnection::PgConnection(const std::string& uri) : shown_(shownUri(uri)) {
  conn_ = PQconnectdb(uri.c_str());
  if (conn_ == nullptr) throw platform::Exception("Database '" + shown_ + "': cannot connect");
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string reason = oneLine(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw platform::Exception("Database '" + shown_ + "': cannot connect: " + reason);
  }
  // The texts of the statistics are UTF-8, whatever the database's own encoding.
  if (PQsetClientEncoding(conn_, "UTF8") != 0) {
    std::string reason = oneLine(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw platform::Exception("Database '" + shown_ + "': setting the encoding UTF8: " + reason);
  }
  // "relation already exists, skipping" and the like are not for the operator.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void PgConnection::fail(const std::string& what, const char* reason) const {
  throw platform::Exception("Database '" + shown_ + "': " + what + ": " + oneLine(reason));
}

void PgConnection::failConnection(const std::string& what) const {
  fail(what, PQerrorMessage(conn_));
}

std::vector<PgResult> PgConnection::exec(const std::string& sql, const char* what) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) failConnection(what);
  std::vector<PgResult> results;
  std::string error;
  // Every result is read, so that the connection is ready for the next statement.
  while (PGresult* r = PQgetResult(conn_)) {
    PgResult result = own(r);
    if (failed(r)) {
      if (error.empty()) error = oneLine(PQresultErrorMessage(r));
    } else if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      results.push_back(std::move(result));
    }
  }
  if (!error.empty()) fail(what, error.c_str());
  return results;
}

PgResult PgConnection::query(const std::string& sql, const std::vector<std::string>& params,
                             const char* what) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  PgResult result = own(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
  if (!result) failConnection(what);
  if (failed(result.get())) fail(what, PQresultErrorMessage(result.get()));
  return result;
}

PgResult PgConnection::queryBinary(const std::string& sql,
                                   const std::vector<std::string_view>& params, const char* what) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats(params.size(), 1);
  for (std::string_view p : params) {
    values.push_back(p.data() != nullptr ? p.data() : "");  // a null pointer would be NULL
    lengths.push_back(static_cast<int>(p.size()));
  }
  PgResult result = own(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), lengths.data(), formats.data(), 1));
  if (!result) failConnection(what);
  if (failed(result.get())) fail(what, PQresultErrorMessage(result.get()));
  return result;
}

std::vector<PgResult> PgConnection::execPipeline(const std::vector<Statement>& statements,
                                                 const char* what) {
  if (PQenterPipelineMode(conn_) != 1) failConnection(what);
  std::string error;
  bool sent = true;
  // Every request of the pipeline answers with its results and a null one; a statement
  // prepared here is known as prepared once its own answer says so.
  std::size_t requests = 0;
  std::unordered_map<std::size_t, std::pair<const std::string*, std::string>> preparing;
  for (const Statement& statement : statements) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats(statement.params.size(), 1);
    for (std::string_view p : statement.params) {
      values.push_back(p.data() != nullptr ? p.data() : "");
      lengths.push_back(static_cast<int>(p.size()));
    }
    const int count = static_cast<int>(values.size());
    if (!statement.prepared) {
      sent = PQsendQueryParams(conn_, statement.sql.c_str(), count, nullptr, values.data(),
                               lengths.data(), formats.data(), 0) == 1;
    } else {
      auto known = prepared_.find(statement.sql);
      std::string name = known != prepared_.end()
                             ? known->second
                             : "zeb_statement_" + std::to_string(++namesGiven_);
      if (known == prepared_.end()) {
        sent = PQsendPrepare(conn_, name.c_str(), statement.sql.c_str(), count, nullptr) == 1;
        preparing[requests++] = {&statement.sql, name};
      }
      sent = sent && PQsendQueryPrepared(conn_, name.c_str(), count, values.data(), lengths.data(),
                                         formats.data(), 0) == 1;
    }
    ++requests;
    if (!sent) break;
  }
  if (!sent || PQpipelineSync(conn_) != 1) {
    error = oneLine(PQerrorMessage(conn_));
    PQexitPipelineMode(conn_);  // fails while results are due: the connection is of no more use
    fail(what, error.c_str());
  }
  // Every result up to the sync is read, so that the connection leaves pipeline mode ready for
  // the next statement; each statement's results end with a null one.
  std::vector<PgResult> results;
  std::size_t request = 0;
  for (;;) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      ++request;
      continue;
    }
    PgResult result = own(r);
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_PIPELINE_SYNC) break;
    if (failed(r)) {
      if (error.empty()) error = oneLine(PQresultErrorMessage(r));
    } else if (status == PGRES_TUPLES_OK) {
      results.push_back(std::move(result));
    } else if (status == PGRES_COMMAND_OK) {
      if (auto p = preparing.find(request); p != preparing.end()) {
        prepared_.emplace(*p->second.first, std::move(p->second.second));
      }
    }
  }
  if (PQexitPipelineMode(conn_) != 1 && error.empty()) error = oneLine(PQerrorMessage(conn_));
  if (!error.empty()) fail(what, error.c_str());
  return results;
}

void PgConnection::execWithCopy(
    const std::string& sql, const std::function<std::string(std::vector<PgResult>& before)>& data,
    const char* what) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) failConnection(what);
  std::vector<PgResult> before;
  std::string error;
  std::exception_ptr thrown;
  bool copied = false;
  bool sent = true;
  // Every result is read, so that the connection is ready for the next statement.
  while (PGresult* r = PQgetResult(conn_)) {
    PgResult result = own(r);
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COPY_IN) {
      std::string payload;
      const char* refusal = nullptr;
      try {
        payload = data(before);
      } catch (...) {
        thrown = std::current_exception();
        refusal = "the batch was not sent";
      }
      copied = true;
      // libpq buffers what it is given; pieces of a few megabytes keep its buffer small.
      constexpr std::size_t kPiece = std::size_t{4} << 20;
      for (std::size_t at = 0; at < payload.size() && sent; at += kPiece) {
        std::string_view piece = std::string_view(payload).substr(at, kPiece);
        sent = PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size())) == 1;
      }
      if (!sent) refusal = "sending the batch failed";
      if (PQputCopyEnd(conn_, refusal) != 1) sent = false;
      continue;
    }
    if (failed(r)) {
      if (error.empty()) error = oneLine(PQresultErrorMessage(r));
    } else if (status == PGRES_TUPLES_OK && !copied) {
      before.push_back(std::move(result));
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!sent) failConnection(what);
  if (!error.empty()) fail(what, error.c_str());
}

std::string PgConnection::literal(std::string_view text) {
  char* quoted = PQescapeLiteral(conn_, text.data(), text.size());
  if (quoted == nullptr) failConnection("quoting a text");
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

void PgConnection::rollBack() noexcept {
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  PGresult* r = PQexec(conn_, "ROLLBACK");
  if (r != nullptr) PQclear(r);
}

bool PgConnection::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

std::string_view pgField(const PgResult& result, int row, int column) {
  return {PQgetvalue(result.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result.get(), row, column))};
}

int pgRows(const PgResult& result) { return PQntuples(result.get()); }

std::int64_t pgInt64(const PgResult& result, int row, int column) {
  std::uint64_t value = 0;
  for (unsigned char byte : pgField(result, row, column)) value = value << 8 | byte;
  return static_cast<std::int64_t>(value);
}

}  // namespace zeb::server
