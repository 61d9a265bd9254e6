// The catalog every backupd test opens: a SQLite file in the test's
// directory, or, when the suite runs under tests/backupd/with_postgresql.sh
// ($CLOUDOS_PG_HOST set), a fresh database on that private PostgreSQL
// server, so one suite covers both engines.
#ifndef TESTS_BACKUPD_TEST_CATALOG_H
#define TESTS_BACKUPD_TEST_CATALOG_H

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "agent/backupd/catalog_engine.h"
#include "identity/temp_dir.h"

namespace test_catalog {

// The private server's socket directory; empty on the SQLite run.
inline std::string postgresql_host() {
  const char* host = std::getenv("CLOUDOS_PG_HOST");
  return host != nullptr ? host : "";
}

inline bool on_postgresql() { return !postgresql_host().empty(); }

inline std::string postgresql_location(const std::string& database) {
  return "postgresql://cloudos@/" + database + "?host=" + postgresql_host();
}

// A new, empty catalog location; on PostgreSQL an empty string when the
// database cannot be made.
inline std::string fresh(const Temp_Dir& dir, const std::string& name = "backupd.db") {
  if (!on_postgresql()) return "sqlite:" + dir.file(name);
  static std::atomic<int> count{0};
  const std::string database =
      "catalog_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
  std::unique_ptr<Catalog_Engine> admin = open_catalog_engine(postgresql_location("postgres"));
  if (!admin || !admin->script("CREATE DATABASE " + database)) return "";
  return postgresql_location(database);
}

// Stops or starts the private server (for faults) with the script named
// by $MICRO_POSTGRESQL; false on the SQLite run.
inline bool server(const char* command) {
  const char* script = std::getenv("MICRO_POSTGRESQL");
  if (!on_postgresql() || script == nullptr) return false;
  std::string line = std::string(script) + " " + command + " " + postgresql_host() + " >/dev/null";
  return std::system(line.c_str()) == 0;
}

}  // namespace test_catalog

#endif
