// One connection to the catalog's database engine: SQLite (one host) or
// PostgreSQL (several backupd processes over one catalog). Backupd_DB
// speaks to it in one SQL text for both engines: parameters are written
// ?1, ?2, ... and always bound, never spliced into the text.
//
// Not thread-safe: the owner serialises calls (Backupd_DB holds its mutex).
#ifndef AGENT_BACKUPD_CATALOG_ENGINE_H
#define AGENT_BACKUPD_CATALOG_ENGINE_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class Catalog_Engine {
 public:
  // A bound value: text or a 64-bit integer.
  struct Param {
    Param(const std::string& s) : text(s) {}
    Param(const char* s) : text(s) {}
    Param(std::int64_t i) : is_int(true), integer(i) {}
    bool is_int = false;
    std::string text;
    std::int64_t integer = 0;
  };
  // A result row: each column as text ("" for NULL).
  using Row = std::vector<std::string>;

  virtual ~Catalog_Engine() = default;

  // "sqlite" or "postgresql".
  virtual const char* kind() const = 0;
  // Runs statements without parameters (one or several; ';'-separated).
  virtual bool script(const std::string& sql) = 0;
  // Runs one statement; its rows (if any) into `rows` when not null.
  // Failures are logged once, with the engine's reason in `error`.
  virtual bool run(const std::string& sql, std::initializer_list<Param> params,
                   std::vector<Row>* rows, std::string& error) = 0;
  // Starts a write transaction that other writers wait for.
  virtual bool begin() = 0;
  // Inside a transaction: waits until no other process migrates the
  // schema, and keeps them waiting until this transaction ends.
  virtual bool lock_schema() = 0;
  // Whether `table` has `column` (for migrations of old catalogs).
  virtual bool has_column(const std::string& table, const std::string& column, bool& has) = 0;
};

// Opens the catalog named by `location`: "sqlite:PATH" (or a bare PATH,
// as backupd took before) or "postgresql://..." / "postgres://...". The
// PostgreSQL password comes from $BACKUPD_DB_PASSWORD_FILE (a file whose
// first line is it) or $BACKUPD_DB_PASSWORD, never from the location; a
// location carrying one is refused. Null, with the reason logged, on failure.
std::unique_ptr<Catalog_Engine> open_catalog_engine(const std::string& location);

// The two engines, for open_catalog_engine.
std::unique_ptr<Catalog_Engine> open_sqlite_catalog(const std::string& path);
std::unique_ptr<Catalog_Engine> open_postgresql_catalog(const std::string& uri);

// `location` fit for a log line: any password in it masked.
std::string masked_location(const std::string& location);

#endif
