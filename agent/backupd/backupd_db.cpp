#include "agent/backupd/backupd_db.h"

#include <sqlite3.h>

#include <ctime>
#include <stdexcept>

#include <ace/Log_Msg.h>

namespace {

const char* const SCHEMA =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS cloudos_uca_entry ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  uuid TEXT NOT NULL UNIQUE,"
    "  host_uuid TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  uca_host TEXT NOT NULL,"
    "  uca_port INTEGER NOT NULL,"
    "  agent_channel_uuid TEXT NOT NULL,"
    "  extended_attrs TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cloudos_uca_entry_host ON cloudos_uca_entry(host_uuid);"
    "CREATE TABLE IF NOT EXISTS cloudos_storage ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  server_id TEXT NOT NULL,"
    "  host_uuid TEXT NOT NULL,"
    "  entry_uuid TEXT NOT NULL,"
    "  server_name TEXT NOT NULL,"
    "  server_type TEXT NOT NULL,"
    "  manage_ip TEXT NOT NULL,"
    "  manage_port INTEGER NOT NULL,"
    "  manage_protocol TEXT NOT NULL,"
    "  username TEXT NOT NULL,"
    "  password_rsa TEXT NOT NULL,"
    "  version TEXT NOT NULL,"
    "  extended_attrs TEXT NOT NULL,"
    "  UNIQUE(server_id, host_uuid));"
    "CREATE TABLE IF NOT EXISTS pools ("
    "  uuid TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  url TEXT NOT NULL,"
    "  options TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS backup_sets ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  set_uuid TEXT NOT NULL UNIQUE,"
    "  resource_uuid TEXT NOT NULL,"
    "  host_id TEXT NOT NULL,"
    "  vm_id TEXT NOT NULL,"
    "  incarnation TEXT NOT NULL,"
    "  backup_type TEXT NOT NULL,"
    "  start_time INTEGER NOT NULL,"
    "  end_time INTEGER NOT NULL,"
    "  pool_uuid TEXT NOT NULL,"
    "  document TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS backup_sets_vm ON backup_sets(resource_uuid, host_id, vm_id);"
    // The views walk one VM's sets in time order, one row per step: this
    // index finds each next row without reading the VM's other documents.
    "CREATE INDEX IF NOT EXISTS backup_sets_vm_time"
    " ON backup_sets(resource_uuid, host_id, vm_id, start_time, seq);"
    "CREATE INDEX IF NOT EXISTS backup_sets_chain"
    " ON backup_sets(resource_uuid, host_id, vm_id, incarnation, start_time, seq);"
    "CREATE TABLE IF NOT EXISTS job_alerts ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  job_id TEXT NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  alert TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS job_alerts_job ON job_alerts(job_id);";

// Added to databases made before alerts carried an idempotency key.
const char* const ALERT_KEY_SCHEMA =
    "CREATE UNIQUE INDEX IF NOT EXISTS job_alerts_key ON job_alerts(job_id, alert_key);";

// One prepared statement with bound values; finalised when it dies.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      ACE_ERROR((LM_ERROR, "Failed to prepare SQL statement: %s\n", sqlite3_errmsg(db)));
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  Statement& bind(int i, const std::string& v) {
    if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code (logged).
  int step() {
    if (!stmt_) return SQLITE_ERROR;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT) {
      ACE_ERROR((LM_ERROR, "Failed to run SQL statement: %s\n", sqlite3_errmsg(db_)));
    }
    return rc;
  }

  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  json::Value json_col(int col) const {
    json::Value v;
    if (!json::load(text(col), v)) v = nullptr;
    return v;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads an optional member with its default; a mistyped member throws.
template <class T>
T member(const json::Object& obj, const std::string& name, T fallback) {
  if (obj.count(name)) json::extract(obj, name, fallback);
  return fallback;
}

template <class T>
T required(const json::Object& obj, const std::string& name) {
  T out{};
  json::extract(obj, name, out);
  return out;
}

std::string required_text(const json::Object& obj, const std::string& name) {
  std::string s = required<std::string>(obj, name);
  if (s.empty()) throw std::domain_error("JSON member '" + name + "' is empty");
  return s;
}

}  // namespace

const std::size_t Backupd_DB::MAX_SET_DOCUMENT_BYTES = 4u << 20;

Backupd_DB::~Backupd_DB() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool Backupd_DB::open(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ACE_ERROR((LM_ERROR, "Failed to open database %s: %s\n", path.c_str(),
               db_ ? sqlite3_errmsg(db_) : "out of memory"));
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (!exec_i(SCHEMA)) return false;
  bool has_key = false;
  {
    Statement columns(db_, "SELECT 1 FROM pragma_table_info('job_alerts') WHERE name = 'alert_key'");
    has_key = columns.step() == SQLITE_ROW;
  }
  if (!has_key && !exec_i("ALTER TABLE job_alerts ADD COLUMN alert_key TEXT")) return false;
  return exec_i(ALERT_KEY_SCHEMA);
}

bool Backupd_DB::exec_i(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    ACE_ERROR((LM_ERROR, "Failed to run SQL: %s\n", message ? message : "unknown error"));
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Backupd_DB::begin() {
  std::lock_guard<std::mutex> guard(mutex_);
  return exec_i("BEGIN IMMEDIATE");
}

bool Backupd_DB::commit() {
  std::lock_guard<std::mutex> guard(mutex_);
  return exec_i("COMMIT");
}

void Backupd_DB::rollback() {
  std::lock_guard<std::mutex> guard(mutex_);
  exec_i("ROLLBACK");
}

bool Backupd_DB::put_uca_entry(const json::Object& e, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    Statement st(db_,
                 "INSERT INTO cloudos_uca_entry (uuid, host_uuid, name, uca_host, uca_port,"
                 " agent_channel_uuid, extended_attrs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                 " ON CONFLICT(uuid) DO UPDATE SET host_uuid = ?2, name = ?3, uca_host = ?4,"
                 " uca_port = ?5, agent_channel_uuid = ?6, extended_attrs = ?7");
    st.bind(1, required_text(e, "uuid"))
        .bind(2, required_text(e, "host_uuid"))
        .bind(3, required<std::string>(e, "name"))
        .bind(4, required_text(e, "uca_host"))
        .bind(5, static_cast<std::int64_t>(required<std::uint16_t>(e, "uca_port")))
        .bind(6, member<std::string>(e, "agent_channel_uuid", ""))
        .bind(7, json::dump(member<json::Object>(e, "extended_attrs", json::Object())));
    return st.step() == SQLITE_DONE;
  } catch (const std::exception& ex) {
    error = ex.what();
    return false;
  }
}

bool Backupd_DB::put_storage(const json::Object& s, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    Statement st(db_,
                 "INSERT INTO cloudos_storage (server_id, host_uuid, entry_uuid, server_name,"
                 " server_type, manage_ip, manage_port, manage_protocol, username, password_rsa,"
                 " version, extended_attrs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
                 " ON CONFLICT(server_id, host_uuid) DO UPDATE SET entry_uuid = ?3,"
                 " server_name = ?4, server_type = ?5, manage_ip = ?6, manage_port = ?7,"
                 " manage_protocol = ?8, username = ?9, password_rsa = ?10, version = ?11,"
                 " extended_attrs = ?12");
    st.bind(1, required_text(s, "server_id"))
        .bind(2, required_text(s, "host_uuid"))
        .bind(3, member<std::string>(s, "entry_uuid", ""))
        .bind(4, member<std::string>(s, "server_name", ""))
        .bind(5, required_text(s, "server_type"))
        .bind(6, member<std::string>(s, "manage_ip", ""))
        .bind(7, static_cast<std::int64_t>(member<std::uint16_t>(s, "manage_port", 0)))
        .bind(8, member<std::string>(s, "manage_protocol", ""))
        .bind(9, member<std::string>(s, "username", ""))
        .bind(10, member<std::string>(s, "password_rsa", ""))
        .bind(11, member<std::string>(s, "version", ""))
        .bind(12, json::dump(member<json::Object>(s, "extended_attrs", json::Object())));
    return st.step() == SQLITE_DONE;
  } catch (const std::exception& ex) {
    error = ex.what();
    return false;
  }
}

bool Backupd_DB::put_pool(const json::Object& p, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    Statement st(db_,
                 "INSERT INTO pools (uuid, name, url, options) VALUES (?1, ?2, ?3, ?4)"
                 " ON CONFLICT(uuid) DO UPDATE SET name = ?2, url = ?3, options = ?4");
    st.bind(1, required_text(p, "uuid"))
        .bind(2, member<std::string>(p, "name", ""))
        .bind(3, required_text(p, "url"))
        .bind(4, json::dump(member<json::Object>(p, "options", json::Object())));
    return st.step() == SQLITE_DONE;
  } catch (const std::exception& ex) {
    error = ex.what();
    return false;
  }
}

bool Backupd_DB::uca_entries(const std::string& host_uuid, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_,
               "SELECT id, uuid, name, uca_host, uca_port, agent_channel_uuid, extended_attrs"
               " FROM cloudos_uca_entry WHERE host_uuid = ?1 OR uuid = ?1 ORDER BY id");
  st.bind(1, host_uuid);
  rows = json::Value::array();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    rows.push_back(json::Object{{"id", st.int64(0)},
                                {"uuid", st.text(1)},
                                {"name", st.text(2)},
                                {"uca_host", st.text(3)},
                                {"uca_port", st.int64(4)},
                                {"agent_channel_uuid", st.text(5)},
                                {"extended_attrs", st.json_col(6)}});
  }
  return rc == SQLITE_DONE;
}

bool Backupd_DB::storages(const std::string& server_id, const std::string& host_uuid,
                          bool with_password, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_,
               "SELECT server_id, host_uuid, entry_uuid, server_name, server_type, manage_ip,"
               " manage_port, manage_protocol, username, password_rsa, version, extended_attrs"
               " FROM cloudos_storage WHERE (host_uuid = ?1 OR entry_uuid = ?1)"
               " AND (?2 = '' OR server_id = ?2) ORDER BY id");
  st.bind(1, host_uuid).bind(2, server_id);
  rows = json::Value::array();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    json::Object row{{"server_id", st.text(0)},
                     {"host_uuid", st.text(1)},
                     {"entry_uuid", st.text(2)},
                     {"server_name", st.text(3)},
                     {"server_type", st.text(4)},
                     {"manage_ip", st.text(5)},
                     {"manage_port", st.int64(6)},
                     {"manage_protocol", st.text(7)},
                     {"username", st.text(8)},
                     {"version", st.text(10)},
                     {"extended_attrs", st.json_col(11)}};
    std::string password = st.text(9);
    if (with_password && !password.empty()) row["password"] = password;
    rows.push_back(std::move(row));
  }
  return rc == SQLITE_DONE;
}

bool Backupd_DB::pools(const std::string& uuid, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_, "SELECT uuid, name, url, options FROM pools WHERE uuid = ?1");
  st.bind(1, uuid);
  rows = json::Value::array();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    rows.push_back(json::Object{
        {"uuid", st.text(0)}, {"name", st.text(1)}, {"url", st.text(2)}, {"options", st.json_col(3)}});
  }
  return rc == SQLITE_DONE;
}

Backupd_DB::Commit_Result Backupd_DB::commit_set(const json::Value& set, std::string& error) {
  std::string set_uuid, resource_uuid, host_id, vm_id, incarnation, backup_type, pool_uuid;
  std::int64_t start_time = 0, end_time = 0;
  try {
    const json::Object& obj = json::as_object(set);
    set_uuid = required_text(obj, "set_uuid");
    resource_uuid = required_text(obj, "resource_uuid");
    host_id = required_text(obj, "host_id");
    vm_id = required_text(obj, "vm_id");
    backup_type = required_text(obj, "backup_type");
    incarnation = required_text(obj, "incarnation");
    start_time = required<std::int64_t>(obj, "start_time");
    end_time = required<std::int64_t>(obj, "end_time");
    required<json::Object>(obj, "vm_config");
    required<json::Array>(obj, "vm_disks");
    required<std::uint64_t>(obj, "source_size");
    required<std::uint64_t>(obj, "set_size");
    required<std::string>(obj, "snapshot_id");
    for (const json::Value& piece : required<json::Array>(obj, "pieces")) {
      const json::Object& p = json::as_object(piece);
      required<std::string>(p, "path");
      required<std::uint64_t>(p, "size");
      if (p.count("object")) required<std::string>(p, "object");
    }
    required<json::Array>(obj, "storages");
    pool_uuid = required_text(obj, "pool_uuid");
    required<std::string>(obj, "uri");
  } catch (const std::exception& ex) {
    error = ex.what();
    return INVALID;
  }
  const std::string document = json::dump(set);
  if (document.size() > MAX_SET_DOCUMENT_BYTES) {
    error = "the backup set document is larger than " + std::to_string(MAX_SET_DOCUMENT_BYTES) +
            " bytes";
    return TOO_LARGE;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_,
               "INSERT INTO backup_sets (set_uuid, resource_uuid, host_id, vm_id, incarnation,"
               " backup_type, start_time, end_time, pool_uuid, document)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  st.bind(1, set_uuid).bind(2, resource_uuid).bind(3, host_id).bind(4, vm_id);
  st.bind(5, incarnation).bind(6, backup_type).bind(7, start_time).bind(8, end_time);
  st.bind(9, pool_uuid).bind(10, document);
  int rc = st.step();
  if (rc == SQLITE_DONE) return COMMITTED;
  if (rc == SQLITE_CONSTRAINT) {
    // Documents are stored as their compact text, objects ordered by key:
    // the same document gives the same text.
    Statement stored(db_, "SELECT document FROM backup_sets WHERE set_uuid = ?1");
    stored.bind(1, set_uuid);
    if (stored.step() == SQLITE_ROW && stored.text(0) == document) return REPEATED;
    error = "another backup set " + set_uuid + " exists";
    return DUPLICATE;
  }
  error = "database error";
  return FAILED;
}

Backupd_DB::Next_Result Backupd_DB::next_catalog(const std::string& resource_uuid,
                                                 const std::string& host_id,
                                                 const std::string& vm_id, std::size_t limit,
                                                 View_Cursor& cursor, std::string& document) {
  if (limit > 0 && cursor.rows >= limit) return END;
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_,
               "SELECT document, start_time, seq FROM backup_sets"
               " WHERE resource_uuid = ?1 AND host_id = ?2 AND vm_id = ?3"
               " AND (?4 = 0 OR start_time < ?5 OR (start_time = ?5 AND seq < ?6))"
               " ORDER BY start_time DESC, seq DESC LIMIT 1");
  st.bind(1, resource_uuid).bind(2, host_id).bind(3, vm_id);
  st.bind(4, static_cast<std::int64_t>(cursor.started)).bind(5, cursor.start_time).bind(6, cursor.seq);
  int rc = st.step();
  if (rc == SQLITE_DONE) return END;
  if (rc != SQLITE_ROW) return ERROR;
  document = st.text(0);
  cursor.started = true;
  cursor.start_time = st.int64(1);
  cursor.seq = st.int64(2);
  ++cursor.rows;
  return ROW;
}

Backupd_DB::Next_Result Backupd_DB::next_in_chain(const std::string& resource_uuid,
                                                  const std::string& host_id,
                                                  const std::string& vm_id,
                                                  const std::string& set_uuid,
                                                  View_Cursor& cursor, std::string& document) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!cursor.found_target) {
    Statement target(db_,
                     "SELECT incarnation, start_time, seq FROM backup_sets WHERE set_uuid = ?4"
                     " AND resource_uuid = ?1 AND host_id = ?2 AND vm_id = ?3");
    target.bind(1, resource_uuid).bind(2, host_id).bind(3, vm_id).bind(4, set_uuid);
    int rc = target.step();
    if (rc == SQLITE_DONE) return END;
    if (rc != SQLITE_ROW) return ERROR;
    cursor.found_target = true;
    cursor.incarnation = target.text(0);
    cursor.target_start = target.int64(1);
    cursor.target_seq = target.int64(2);
  }
  Statement st(db_,
               "SELECT document, start_time, seq FROM backup_sets"
               " WHERE resource_uuid = ?1 AND host_id = ?2 AND vm_id = ?3 AND incarnation = ?4"
               " AND (start_time < ?5 OR (start_time = ?5 AND seq <= ?6))"
               " AND (?7 = 0 OR start_time > ?8 OR (start_time = ?8 AND seq > ?9))"
               " ORDER BY start_time ASC, seq ASC LIMIT 1");
  st.bind(1, resource_uuid).bind(2, host_id).bind(3, vm_id).bind(4, cursor.incarnation);
  st.bind(5, cursor.target_start).bind(6, cursor.target_seq);
  st.bind(7, static_cast<std::int64_t>(cursor.started)).bind(8, cursor.start_time).bind(9, cursor.seq);
  int rc = st.step();
  if (rc == SQLITE_DONE) return END;
  if (rc != SQLITE_ROW) return ERROR;
  document = st.text(0);
  cursor.started = true;
  cursor.start_time = st.int64(1);
  cursor.seq = st.int64(2);
  ++cursor.rows;
  return ROW;
}


Backupd_DB::Alert_Result Backupd_DB::add_alert(const std::string& job_id, const json::Object& alert,
                                               std::int64_t& id) {
  std::string key;
  auto it = alert.find("key");
  if (it != alert.end() && it->second.is_string()) key = it->second.get<std::string>();
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_,
               "INSERT INTO job_alerts (job_id, created, alert, alert_key)"
               " VALUES (?1, ?2, ?3, NULLIF(?4, ''))");
  st.bind(1, job_id).bind(2, static_cast<std::int64_t>(std::time(nullptr))).bind(3, json::dump(alert));
  st.bind(4, key);
  int rc = st.step();
  if (rc == SQLITE_DONE) {
    id = sqlite3_last_insert_rowid(db_);
    return ALERT_ADDED;
  }
  if (rc != SQLITE_CONSTRAINT || key.empty()) return ALERT_FAILED;
  // The key was stored before: a POST tried again after its reply was lost.
  Statement stored(db_, "SELECT id FROM job_alerts WHERE job_id = ?1 AND alert_key = ?2");
  stored.bind(1, job_id).bind(2, key);
  if (stored.step() != SQLITE_ROW) return ALERT_FAILED;
  id = stored.int64(0);
  return ALERT_REPEATED;
}

bool Backupd_DB::alerts(const std::string& job_id, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement st(db_, "SELECT id, created, alert FROM job_alerts WHERE job_id = ?1 ORDER BY id");
  st.bind(1, job_id);
  rows = json::Value::array();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    json::Value row = st.json_col(2);
    if (!row.is_object()) row = json::Object();
    row["alert_id"] = st.int64(0);
    row["created"] = st.int64(1);
    rows.push_back(std::move(row));
  }
  return rc == SQLITE_DONE;
}
