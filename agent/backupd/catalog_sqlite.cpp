// The catalog on SQLite: one database file, one connection.
#include <sqlite3.h>

#include <ace/Log_Msg.h>

#include "agent/backupd/catalog_engine.h"

namespace {

// Owns the connection it is handed: the destructor closes it, so each engine needs a handle of its
// own.
class SQLite_Engine : public Catalog_Engine {
 public:
  explicit SQLite_Engine(sqlite3* db) : db_(db) {}
  ~SQLite_Engine() override { sqlite3_close(db_); }

  const char* kind() const override { return "sqlite"; }

  bool script(const std::string& sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ACE_ERROR((LM_ERROR, "Failed to run SQL: %s\n", message ? message : "unknown error"));
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  // Binds params in order to positions 1, 2, … and steps to the end. When rows is non-null, it
  // replaces rows' contents with every result row, each column read as text.
  bool run(const std::string& sql, std::initializer_list<Param> params, std::vector<Row>* rows,
           std::string& error) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return fail_i(stmt, "Failed to prepare SQL statement", error);
    }
    int i = 1;
    for (const Param& p : params) {
      if (p.is_int) sqlite3_bind_int64(stmt, i, p.integer);
      else sqlite3_bind_text(stmt, i, p.text.data(), static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
      ++i;
    }
    if (rows) rows->clear();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!rows) continue;
      Row row;
      for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        // A NULL column becomes an empty string, so callers cannot tell NULL from ''. The length
        // comes from column_bytes, so a value with embedded NULs is kept whole.
        row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                            static_cast<size_t>(sqlite3_column_bytes(stmt, c)))
                              : std::string());
      }
      rows->push_back(std::move(row));
    }
    // Any step result other than SQLITE_DONE, such as a constraint error or a busy timeout,
    // returns false; rows already collected stay in rows.
    if (rc != SQLITE_DONE) return fail_i(stmt, "Failed to run SQL statement", error);
    sqlite3_finalize(stmt);
    return true;
  }

  // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here, after the busy
  // timeout, rather than at the first write.
  bool begin() override { return script("BEGIN IMMEDIATE"); }

  // BEGIN IMMEDIATE already keeps every other writer out.
  bool lock_schema() override { return true; }

  bool has_column(const std::string& table, const std::string& column, bool& has) override {
    std::vector<Row> rows;
    std::string error;
    // has is written only on success; a failed query returns false and leaves it as it was.
    if (!run("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", {table, column}, &rows, error)) {
      return false;
    }
    has = !rows.empty();
    return true;
  }

 private:
  // Reads the connection's last message before finalizing. Finalizing a null stmt, as after a
  // failed prepare, does nothing.
  bool fail_i(sqlite3_stmt* stmt, const char* what, std::string& error) {
    error = sqlite3_errmsg(db_);
    ACE_ERROR((LM_ERROR, "%s: %s\n", what, error.c_str()));
    sqlite3_finalize(stmt);
    return false;
  }

  sqlite3* db_;
};

}  // namespace

std::unique_ptr<Catalog_Engine> open_sqlite_catalog(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ACE_ERROR((LM_ERROR, "Failed to open database %s: %s\n", path.c_str(),
               db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return nullptr;
  }
  // A locked database is retried for up to 5000 ms before a statement reports busy.
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Catalog_Engine> engine(new SQLite_Engine(db));
  // Foreign-key enforcement is per connection in SQLite. If enabling it fails, the engine is
  // destroyed here and its destructor closes the connection.
  if (!engine->script("PRAGMA foreign_keys = ON")) return nullptr;
  return engine;
}
