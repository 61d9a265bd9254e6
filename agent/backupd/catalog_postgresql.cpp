// The catalog on PostgreSQL through libpq: one connection per backupd
// process, opened again on the next call after the server went away. Each
// statement text is prepared once per connection (the texts are the
// program's own constants, a few dozen): a view walks its rows one
// statement at a time, and planning each anew would cost more than
// running it.
#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <ace/Log_Msg.h>

#include "agent/backupd/catalog_engine.h"
#include "framework/util/secrets.h"
#include "framework/util/secure_string.h"

namespace {

// Bounds on every wait for the server: connecting, and one statement.
const char* const CONNECT_TIMEOUT_S = "10";
const char* const SESSION_SETTINGS =
    "SET statement_timeout = '60s'; SET lock_timeout = '30s';"
    " SET idle_in_transaction_session_timeout = '300s'; SET client_min_messages = warning";

// The engine's message without its trailing newline.
std::string message_of(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "unknown error" : s;
}

// Our SQL text writes parameters ?N; PostgreSQL's are $N. The texts are
// the program's own constants, with no '?' elsewhere.
std::string to_dollar_params(const std::string& sql) {
  std::string out = sql;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '?' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '$';
  }
  return out;
}

// The password from $BACKUPD_DB_PASSWORD_FILE or $BACKUPD_DB_PASSWORD;
// empty when neither is set (libpq's own ways then apply).
bool db_password(secure_string& out) {
  const char* file = std::getenv("BACKUPD_DB_PASSWORD_FILE");
  if (file != nullptr && *file != '\0') {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      ACE_ERROR((LM_ERROR, "Failed to read the catalog database password file %s.\n", file));
      return false;
    }
    out = line;
    wipe_string(line);
    return true;
  }
  const char* value = std::getenv("BACKUPD_DB_PASSWORD");
  if (value != nullptr) out = std::string(value);
  return true;
}

class PostgreSQL_Engine : public Catalog_Engine {
 public:
  PostgreSQL_Engine(const std::string& uri, const secure_string& password)
      : uri_(uri), password_(password) {}
  ~PostgreSQL_Engine() override { PQfinish(conn_); }

  // Connects (again); false with the reason logged.
  bool connect() {
    PQfinish(conn_);
    prepared_.clear();  // a new connection has none
    const char* keys[] = {"connect_timeout", "application_name", "dbname",
                          password_.empty() ? nullptr : "password", nullptr};
    const char* values[] = {CONNECT_TIMEOUT_S, "backupd", uri_.c_str(), password_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      last_error_ = "cannot connect to the catalog database " + masked_location(uri_) + ": " +
                    message_of(conn_ ? PQerrorMessage(conn_) : "out of memory");
      ACE_ERROR((LM_ERROR, "%s\n", last_error_.c_str()));
      return false;
    }
    return exec_i(SESSION_SETTINGS);
  }

  const char* kind() const override { return "postgresql"; }

  bool script(const std::string& sql) override { return ready_i() && exec_i(sql); }

  bool run(const std::string& sql, std::initializer_list<Param> params, std::vector<Row>* rows,
           std::string& error) override {
    if (!ready_i()) {
      error = last_error_;
      return false;
    }
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const Param& p : params) texts.push_back(p.is_int ? std::to_string(p.integer) : p.text);
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& t : texts) {
      values.push_back(t.c_str());
      lengths.push_back(static_cast<int>(t.size()));
    }
    const std::string* name = prepare_i(sql, static_cast<int>(values.size()), error);
    if (name == nullptr) return false;
    PGresult* res = PQexecPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(),
                                   lengths.data(), nullptr, 0);
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = failure_i(res);
      ACE_ERROR((LM_ERROR, "Failed to run SQL statement: %s\n", error.c_str()));
      PQclear(res);
      return false;
    }
    if (rows) {
      rows->clear();
      for (int r = 0, n = PQntuples(res); r < n; ++r) {
        Row row;
        for (int c = 0, m = PQnfields(res); c < m; ++c) {
          row.emplace_back(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c)));
        }
        rows->push_back(std::move(row));
      }
    }
    PQclear(res);
    return true;
  }

  bool begin() override { return script("BEGIN"); }

  bool lock_schema() override {
    // One key for "the schema of this database", held to the transaction's end.
    return script("SELECT pg_advisory_xact_lock(7283641902)");
  }

  bool has_column(const std::string& table, const std::string& column, bool& has) override {
    std::vector<Row> rows;
    std::string error;
    if (!run("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()"
             " AND table_name = ?1 AND column_name = ?2",
             {table, column}, &rows, error)) {
      return false;
    }
    has = !rows.empty();
    return true;
  }

 private:
  // Connected, opening the connection again when the server dropped it.
  bool ready_i() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    ACE_DEBUG((LM_NOTICE, "Connecting again to the catalog database %s.\n",
               masked_location(uri_).c_str()));
    return connect();
  }

  // The name `sql` is prepared under on this connection, preparing it
  // first; null with `error` set when the server refuses it.
  const std::string* prepare_i(const std::string& sql, int n_params, std::string& error) {
    auto found = prepared_.find(sql);
    if (found != prepared_.end()) return &found->second;
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    PGresult* res = PQprepare(conn_, name.c_str(), to_dollar_params(sql).c_str(), n_params, nullptr);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) {
      error = failure_i(res);
      ACE_ERROR((LM_ERROR, "Failed to run SQL statement: %s\n", error.c_str()));
    }
    PQclear(res);
    if (!ok) return nullptr;
    return &prepared_.emplace(sql, name).first->second;
  }

  bool exec_i(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    ExecStatusType status = PQresultStatus(res);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      last_error_ = failure_i(res);
      ACE_ERROR((LM_ERROR, "Failed to run SQL: %s\n", last_error_.c_str()));
    }
    PQclear(res);
    return ok;
  }

  // Why a statement failed; a lost server is said so.
  std::string failure_i(PGresult* res) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      return "the catalog database is unreachable (" + message_of(PQerrorMessage(conn_)) + ")";
    }
    return message_of(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
  }

  std::string uri_;
  secure_string password_;
  PGconn* conn_ = nullptr;
  std::string last_error_;
  std::map<std::string, std::string> prepared_;  // statement text -> its name on conn_
};

// Whether the connection string carries a password of its own.
bool has_password(const std::string& uri, bool& has) {
  char* why = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &why);
  if (options == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to read the catalog location %s: %s\n", masked_location(uri).c_str(),
               message_of(why).c_str()));
    PQfreemem(why);
    return false;
  }
  has = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') has = true;
  }
  PQconninfoFree(options);
  return true;
}

}  // namespace

std::unique_ptr<Catalog_Engine> open_postgresql_catalog(const std::string& uri) {
  bool inline_password = false;
  if (!has_password(uri, inline_password)) return nullptr;
  if (inline_password) {
    ACE_ERROR((LM_ERROR,
               "Refused the catalog location %s: it holds a password, which would show in the"
               " process list; give it in BACKUPD_DB_PASSWORD_FILE or BACKUPD_DB_PASSWORD.\n",
               masked_location(uri).c_str()));
    return nullptr;
  }
  secure_string password;
  if (!db_password(password)) return nullptr;
  std::unique_ptr<PostgreSQL_Engine> engine(new PostgreSQL_Engine(uri, password));
  if (!engine->connect()) return nullptr;
  return std::unique_ptr<Catalog_Engine>(engine.release());
}
