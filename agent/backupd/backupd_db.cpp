/*
 * Turns JSON documents from the seed and from requests into rows of the catalog database, and rows
 * back into JSON. Every public method except commit_set's validation holds mutex_ for its whole
 * exchange with the single Catalog_Engine. open has to succeed first, because the other methods
 * reach engine_ directly. Backup sets are stored as their compact JSON text next to indexed
 * columns. The two view methods hand the sets out one per call, steered by a View_Cursor that the
 * caller keeps between calls, and with_marks adds each set's state, protection, damage and verify
 * marks to it. record_verify is the only method that wraps several statements in its own
 * transaction.
 */
#include "agent/backupd/backupd_db.h"

#include <ctime>
#include <stdexcept>

#include <ace/Log_Msg.h>

#include "agent/backupd/catalog_engine.h"
#include "agent/backupd/catalog_schema.h"
#include "framework/catalog/set_marks.h"

namespace {

using Row = Catalog_Engine::Row;

// Turns a column's text into an integer. An empty text, one std::stoll cannot parse, or one out of
// range gives 0; leading digits are taken, so "12x" gives 12.
std::int64_t to_int(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Parses a stored JSON column; text that json::load rejects becomes a JSON null instead of failing
// the whole read.
json::Value to_json(const std::string& text) {
  json::Value v;
  if (!json::load(text, v)) v = nullptr;
  return v;
}

// Reads an optional member with its default; a mistyped member throws.
template <class T>
T member(const json::Object& obj, const std::string& name, T fallback) {
  if (obj.count(name)) json::extract(obj, name, fallback);
  return fallback;
}

// Starts from a value-initialized T and leaves the presence and type checks to json::extract.
template <class T>
T required(const json::Object& obj, const std::string& name) {
  T out{};
  json::extract(obj, name, out);
  return out;
}

// Like required, but an empty string is refused as well, so key columns such as uuids never hold
// ''. The domain_error text becomes the caller's error.
std::string required_text(const json::Object& obj, const std::string& name) {
  std::string s = required<std::string>(obj, name);
  if (s.empty()) throw std::domain_error("JSON member '" + name + "' is empty");
  return s;
}

// The columns a view reads after document, start_time and seq.
#define MARK_COLUMNS "state, is_protected, damaged_by, verify"

// The stored document with the catalog's own marks, when it has any, added
// as its member "catalog_state" (a commit refuses documents that carry one). The text is
// spliced, not parsed: a view hands out large documents one by one.
std::string with_marks(const Row& r) {
  // A set without marks is served exactly as it was committed.
  if (r[3] == "active" && to_int(r[4]) == 0 && r[5].empty() && r[6].empty()) return r[0];
  // Columns by position, as the views select them: 0 document, 1 start_time, 2 seq, 3 state, 4
  // is_protected, 5 damaged_by, 6 verify. An empty or unparsable verify column shows as null.
  json::Value verify = r[6].empty() ? json::Value(nullptr) : to_json(r[6]);
  json::Object marks{{"state", r[3]}, {"protected", to_int(r[4]) != 0}, {"damaged_by", r[5]},
                     {"verify", verify}};
  std::string document = r[0];
  // A stored text that does not look like an object is served unmarked. Otherwise the closing
  // brace is dropped and the marks are appended: {"a":1} becomes {"a":1,"M":{...}}, where M is
  // SET_MARKS_MEMBER. {} becomes {"M":{...}} with no comma, since only "{" is left after pop_back.
  if (document.size() < 2 || document.back() != '}') return document;
  document.pop_back();
  document += (document == "{" ? "" : ",");
  document += "\"" + std::string(SET_MARKS_MEMBER) + "\":" + json::dump(marks) + "}";
  return document;
}

}  // namespace

// 4u << 20 is 4194304 bytes, compared with the compact dump of a set before the lock is taken.
const std::size_t Backupd_DB::MAX_SET_DOCUMENT_BYTES = 4u << 20;

Backupd_DB::Backupd_DB() = default;
Backupd_DB::~Backupd_DB() = default;

// If either opening or migrate_catalog fails, engine_ is reset and false is returned.
bool Backupd_DB::open(const std::string& location) {
  std::lock_guard<std::mutex> guard(mutex_);
  engine_ = open_catalog_engine(location);
  if (!engine_ || !migrate_catalog(*engine_)) {
    engine_.reset();
    return false;
  }
  return true;
}

// begin, commit and rollback each hold mutex_ only while their own statement runs, not across the
// transaction they bracket.
bool Backupd_DB::begin() {
  std::lock_guard<std::mutex> guard(mutex_);
  return engine_->begin();
}

bool Backupd_DB::commit() {
  std::lock_guard<std::mutex> guard(mutex_);
  return engine_->script("COMMIT");
}

void Backupd_DB::rollback() {
  std::lock_guard<std::mutex> guard(mutex_);
  engine_->script("ROLLBACK");
}

// Upsert keyed by uuid: a new uuid inserts a row, and a known one overwrites every other column.
// All arguments are read before run is called, so a missing, mistyped or empty required member
// throws, is caught below, and no statement runs. uca_port is read as a 16-bit unsigned value and
// bound as a 64-bit integer. extended_attrs is stored as dumped text, {} when absent.
bool Backupd_DB::put_uca_entry(const json::Object& e, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    return engine_->run(
        "INSERT INTO cloudos_uca_entry (uuid, host_uuid, name, uca_host, uca_port,"
        " agent_channel_uuid, extended_attrs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
        " ON CONFLICT(uuid) DO UPDATE SET host_uuid = ?2, name = ?3, uca_host = ?4,"
        " uca_port = ?5, agent_channel_uuid = ?6, extended_attrs = ?7",
        {required_text(e, "uuid"), required_text(e, "host_uuid"), required<std::string>(e, "name"),
         required_text(e, "uca_host"),
         static_cast<std::int64_t>(required<std::uint16_t>(e, "uca_port")),
         member<std::string>(e, "agent_channel_uuid", ""),
         json::dump(member<json::Object>(e, "extended_attrs", json::Object()))},
        nullptr, error);
  } catch (const std::exception& ex) {
    error = ex.what();
    return false;
  }
}

// Upsert keyed by the pair (server_id, host_uuid). Only server_id, host_uuid and server_type are
// required and non-empty; every other member falls back to "" or 0. password_rsa is stored as
// given, with no encryption here.
bool Backupd_DB::put_storage(const json::Object& s, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    return engine_->run(
        "INSERT INTO cloudos_storage (server_id, host_uuid, entry_uuid, server_name,"
        " server_type, manage_ip, manage_port, manage_protocol, username, password_rsa,"
        " version, extended_attrs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT(server_id, host_uuid) DO UPDATE SET entry_uuid = ?3,"
        " server_name = ?4, server_type = ?5, manage_ip = ?6, manage_port = ?7,"
        " manage_protocol = ?8, username = ?9, password_rsa = ?10, version = ?11,"
        " extended_attrs = ?12",
        {required_text(s, "server_id"), required_text(s, "host_uuid"),
         member<std::string>(s, "entry_uuid", ""), member<std::string>(s, "server_name", ""),
         required_text(s, "server_type"), member<std::string>(s, "manage_ip", ""),
         static_cast<std::int64_t>(member<std::uint16_t>(s, "manage_port", 0)),
         member<std::string>(s, "manage_protocol", ""), member<std::string>(s, "username", ""),
         member<std::string>(s, "password_rsa", ""), member<std::string>(s, "version", ""),
         json::dump(member<json::Object>(s, "extended_attrs", json::Object()))},
        nullptr, error);
  } catch (const std::exception& ex) {
    error = ex.what();
    return false;
  }
}

// Upsert keyed by uuid; uuid and url must be non-empty, name defaults to "" and options to {}.
bool Backupd_DB::put_pool(const json::Object& p, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    return engine_->run(
        "INSERT INTO pools (uuid, name, url, options) VALUES (?1, ?2, ?3, ?4)"
        " ON CONFLICT(uuid) DO UPDATE SET name = ?2, url = ?3, options = ?4",
        {required_text(p, "uuid"), member<std::string>(p, "name", ""), required_text(p, "url"),
         json::dump(member<json::Object>(p, "options", json::Object()))},
        nullptr, error);
  } catch (const std::exception& ex) {
    error = ex.what();
    return false;
  }
}

// ?1 is matched against both host_uuid and uuid, so an agent host's uuid lists its entries and an
// entry's own uuid lists that entry. The engine's error text is dropped: the caller sees only
// false, and rows is then left untouched.
bool Backupd_DB::uca_entries(const std::string& host_uuid, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  if (!engine_->run("SELECT id, uuid, name, uca_host, uca_port, agent_channel_uuid, extended_attrs"
                    " FROM cloudos_uca_entry WHERE host_uuid = ?1 OR uuid = ?1 ORDER BY id",
                    {host_uuid}, &found, error)) {
    return false;
  }
  rows = json::Value::array();
  for (const Row& r : found) {
    rows.push_back(json::Object{{"id", to_int(r[0])},
                                {"uuid", r[1]},
                                {"name", r[2]},
                                {"uca_host", r[3]},
                                {"uca_port", to_int(r[4])},
                                {"agent_channel_uuid", r[5]},
                                {"extended_attrs", to_json(r[6])}});
  }
  return true;
}

// ?2 = '' makes an empty server_id select every storage of the host. The password column is
// returned as "password" only when with_password is set and the column is not empty; it holds the
// stored password_rsa text.
bool Backupd_DB::storages(const std::string& server_id, const std::string& host_uuid,
                          bool with_password, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  if (!engine_->run("SELECT server_id, host_uuid, entry_uuid, server_name, server_type, manage_ip,"
                    " manage_port, manage_protocol, username, password_rsa, version, extended_attrs"
                    " FROM cloudos_storage WHERE (host_uuid = ?1 OR entry_uuid = ?1)"
                    " AND (?2 = '' OR server_id = ?2) ORDER BY id",
                    {host_uuid, server_id}, &found, error)) {
    return false;
  }
  rows = json::Value::array();
  for (const Row& r : found) {
    json::Object row{{"server_id", r[0]},
                     {"host_uuid", r[1]},
                     {"entry_uuid", r[2]},
                     {"server_name", r[3]},
                     {"server_type", r[4]},
                     {"manage_ip", r[5]},
                     {"manage_port", to_int(r[6])},
                     {"manage_protocol", r[7]},
                     {"username", r[8]},
                     {"version", r[10]},
                     {"extended_attrs", to_json(r[11])}};
    if (with_password && !r[9].empty()) row["password"] = r[9];
    rows.push_back(std::move(row));
  }
  return true;
}

// Exact match on uuid: an unknown uuid gives an empty array, not false.
bool Backupd_DB::pools(const std::string& uuid, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  if (!engine_->run("SELECT uuid, name, url, options FROM pools WHERE uuid = ?1", {uuid}, &found,
                    error)) {
    return false;
  }
  rows = json::Value::array();
  for (const Row& r : found) {
    rows.push_back(
        json::Object{{"uuid", r[0]}, {"name", r[1]}, {"url", r[2]}, {"options", to_json(r[3])}});
  }
  return true;
}

// Validation runs before the lock is taken. Several members are checked only for presence and
// type, and their values are discarded; the values that are kept fill the indexed columns. The
// marks member is refused because the views add it themselves.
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
    // Each piece must be an object with a string path and an unsigned size; object is optional,
    // but it must be a string when present.
    for (const json::Value& piece : required<json::Array>(obj, "pieces")) {
      const json::Object& p = json::as_object(piece);
      required<std::string>(p, "path");
      required<std::uint64_t>(p, "size");
      if (p.count("object")) required<std::string>(p, "object");
    }
    required<json::Array>(obj, "storages");
    pool_uuid = required_text(obj, "pool_uuid");
    required<std::string>(obj, "uri");
    if (obj.count(SET_MARKS_MEMBER)) {
      throw std::domain_error(std::string("JSON member '") + SET_MARKS_MEMBER +
                              "' is the catalog's own");
    }
  } catch (const std::exception& ex) {
    error = ex.what();
    return INVALID;
  }
  // The limit applies to the compact dump, the same text that is stored and later compared when a
  // commit is retried.
  const std::string document = json::dump(set);
  if (document.size() > MAX_SET_DOCUMENT_BYTES) {
    error = "the backup set document is larger than " + std::to_string(MAX_SET_DOCUMENT_BYTES) +
            " bytes";
    return TOO_LARGE;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // One statement: the set is in the catalog whole or not at all. When
  // another request (of this or another process) holds the uuid, the
  // insert waits for it to end and then does nothing.
  std::vector<Row> added;
  std::string why;
  if (!engine_->run("INSERT INTO backup_sets (set_uuid, resource_uuid, host_id, vm_id, incarnation,"
                    " backup_type, start_time, end_time, pool_uuid, document)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                    " ON CONFLICT (set_uuid) DO NOTHING RETURNING seq",
                    {set_uuid, resource_uuid, host_id, vm_id, incarnation, backup_type, start_time,
                     end_time, pool_uuid, document},
                    &added, why)) {
    error = "the catalog database failed to record the set: " + why;
    return FAILED;
  }
  // RETURNING seq yields a row only when the insert happened; an empty result means the uuid was
  // already taken.
  if (!added.empty()) return COMMITTED;
  // Documents are stored as their compact text, objects ordered by key:
  // the same document gives the same text.
  std::vector<Row> stored;
  if (!engine_->run("SELECT document FROM backup_sets WHERE set_uuid = ?1", {set_uuid}, &stored,
                    why)) {
    error = "the catalog database failed to read the stored set: " + why;
    return FAILED;
  }
  // A retry sends the same set, whose dump then equals the stored text byte for byte and is
  // REPEATED. Any difference, or a row already gone when it is read, is reported as DUPLICATE.
  if (!stored.empty() && stored[0][0] == document) return REPEATED;
  error = "another backup set " + set_uuid + " exists";
  return DUPLICATE;
}

Backupd_DB::Next_Result Backupd_DB::next_catalog(const std::string& resource_uuid,
                                                 const std::string& host_id,
                                                 const std::string& vm_id, std::size_t limit,
                                                 View_Cursor& cursor, std::string& document) {
  // Checked before the lock: with limit 3, a cursor that has handed out 3 rows ends the view
  // without a query.
  if (limit > 0 && cursor.rows >= limit) return END;
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  // Keyset paging: rows are ordered by (start_time, seq) descending, and each call takes the first
  // row strictly below the cursor's pair. ?4 is 0 on the first call, so the newest row is taken.
  // With the cursor at (100, 7), the next row has start_time below 100, or start_time 100 and seq
  // below 7. Because seq breaks ties, equal start times are neither skipped nor repeated.
  if (!engine_->run("SELECT document, start_time, seq, " MARK_COLUMNS " FROM backup_sets"
                    " WHERE resource_uuid = ?1 AND host_id = ?2 AND vm_id = ?3"
                    " AND (?4 = 0 OR start_time < ?5 OR (start_time = ?5 AND seq < ?6))"
                    " ORDER BY start_time DESC, seq DESC LIMIT 1",
                    {resource_uuid, host_id, vm_id, static_cast<std::int64_t>(cursor.started),
                     cursor.start_time, cursor.seq},
                    &found, error)) {
    return ERROR;
  }
  if (found.empty()) return END;
  document = with_marks(found[0]);
  // The cursor moves to the row just handed out; the same cursor must be passed back for the next
  // call.
  cursor.started = true;
  cursor.start_time = to_int(found[0][1]);
  cursor.seq = to_int(found[0][2]);
  ++cursor.rows;
  return ROW;
}

Backupd_DB::Next_Result Backupd_DB::next_in_chain(const std::string& resource_uuid,
                                                  const std::string& host_id,
                                                  const std::string& vm_id,
                                                  const std::string& set_uuid,
                                                  View_Cursor& cursor, std::string& document) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  // Only the first call looks up the target set, and only within the given resource, host and VM,
  // so a set of another VM gives END as if it were unknown. The result is kept in the cursor, so
  // later calls skip this query.
  if (!cursor.found_target) {
    if (!engine_->run("SELECT incarnation, start_time, seq FROM backup_sets WHERE set_uuid = ?4"
                      " AND resource_uuid = ?1 AND host_id = ?2 AND vm_id = ?3",
                      {resource_uuid, host_id, vm_id, set_uuid}, &found, error)) {
      return ERROR;
    }
    if (found.empty()) return END;
    cursor.found_target = true;
    cursor.incarnation = found[0][0];
    cursor.target_start = to_int(found[0][1]);
    cursor.target_seq = to_int(found[0][2]);
  }
  // Takes rows of the target's incarnation whose (start_time, seq) is at or before the target's,
  // oldest first; each call takes the first one strictly after the cursor. Example: with the
  // target at (30, 3) and the cursor at (10, 1), the next row lies after (10, 1) and at or before
  // (30, 3). END follows once the target itself has been handed out.
  if (!engine_->run("SELECT document, start_time, seq, " MARK_COLUMNS " FROM backup_sets"
                    " WHERE resource_uuid = ?1 AND host_id = ?2 AND vm_id = ?3 AND incarnation = ?4"
                    " AND (start_time < ?5 OR (start_time = ?5 AND seq <= ?6))"
                    " AND (?7 = 0 OR start_time > ?8 OR (start_time = ?8 AND seq > ?9))"
                    " ORDER BY start_time ASC, seq ASC LIMIT 1",
                    {resource_uuid, host_id, vm_id, cursor.incarnation, cursor.target_start,
                     cursor.target_seq, static_cast<std::int64_t>(cursor.started),
                     cursor.start_time, cursor.seq},
                    &found, error)) {
    return ERROR;
  }
  if (found.empty()) return END;
  document = with_marks(found[0]);
  cursor.started = true;
  cursor.start_time = to_int(found[0][1]);
  cursor.seq = to_int(found[0][2]);
  ++cursor.rows;
  return ROW;
}

// Only a string member "key" is used. A missing or non-string key and an empty string all bind '',
// which NULLIF stores as NULL. created is std::time in seconds.
Backupd_DB::Alert_Result Backupd_DB::add_alert(const std::string& job_id, const json::Object& alert,
                                               std::int64_t& id) {
  std::string key;
  auto it = alert.find("key");
  if (it != alert.end() && it->second.is_string()) key = it->second.get<std::string>();
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  // Without a key the alert is always added (NULL keys never collide).
  if (!engine_->run("INSERT INTO job_alerts (job_id, created, alert, alert_key)"
                    " VALUES (?1, ?2, ?3, NULLIF(?4, ''))"
                    " ON CONFLICT (job_id, alert_key) DO NOTHING RETURNING id",
                    {job_id, static_cast<std::int64_t>(std::time(nullptr)), json::dump(alert), key},
                    &found, error)) {
    return ALERT_FAILED;
  }
  // An id back means a new row. No row means the unique (job_id, alert_key) already held this key,
  // so the existing id is looked up. If that lookup fails or finds nothing, the result is
  // ALERT_FAILED.
  if (!found.empty()) {
    id = to_int(found[0][0]);
    return ALERT_ADDED;
  }
  // The key was stored before: a POST tried again after its reply was lost.
  if (!engine_->run("SELECT id FROM job_alerts WHERE job_id = ?1 AND alert_key = ?2", {job_id, key},
                    &found, error) ||
      found.empty()) {
    return ALERT_FAILED;
  }
  id = to_int(found[0][0]);
  return ALERT_REPEATED;
}

bool Backupd_DB::alerts(const std::string& job_id, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  if (!engine_->run("SELECT id, created, alert FROM job_alerts WHERE job_id = ?1 ORDER BY id",
                    {job_id}, &found, error)) {
    return false;
  }
  rows = json::Value::array();
  for (const Row& r : found) {
    // A stored alert that is not an object is replaced by {}. alert_id and created are then
    // written over any members of the same name.
    json::Value row = to_json(r[2]);
    if (!row.is_object()) row = json::Object();
    row["alert_id"] = to_int(r[0]);
    row["created"] = to_int(r[1]);
    rows.push_back(std::move(row));
  }
  return true;
}

// Parsing and checks come first, outside the lock and the transaction. damaged_sets and chain,
// when present, must be arrays of strings; time must be an integer, though its value is not used
// here.
Backupd_DB::Mark_Result Backupd_DB::record_verify(const json::Value& result, std::string& error) {
  std::string set_uuid, outcome, mode;
  std::vector<std::string> damaged, chain;
  try {
    const json::Object& obj = json::as_object(result);
    set_uuid = required_text(obj, "set_uuid");
    outcome = required_text(obj, "outcome");
    mode = required_text(obj, "mode");
    required<std::int64_t>(obj, "time");
    for (const json::Value& v : member<json::Array>(obj, "damaged_sets", json::Array())) {
      damaged.push_back(v.get<std::string>());
    }
    for (const json::Value& v : member<json::Array>(obj, "chain", json::Array())) {
      chain.push_back(v.get<std::string>());
    }
  } catch (const std::exception& ex) {
    error = ex.what();
    return MARK_BAD_INPUT;
  }
  if (outcome != "ok" && outcome != "damaged") {
    error = "outcome must be \"ok\" or \"damaged\"";
    return MARK_BAD_INPUT;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (!engine_->begin()) return MARK_FAILED;
  // fail rolls the transaction back and passes its result on, so a failed step leaves no partial
  // marks.
  auto fail = [&](Mark_Result r) {
    engine_->script("ROLLBACK");
    return r;
  };
  std::vector<Row> found;
  // The whole result document is stored in verify, where with_marks shows it later. No row back
  // means the set uuid is unknown, and nothing is committed.
  if (!engine_->run("UPDATE backup_sets SET verify = ?2 WHERE set_uuid = ?1 RETURNING seq",
                    {set_uuid, json::dump(result)}, &found, error)) {
    return fail(MARK_FAILED);
  }
  if (found.empty()) {
    error = "no set " + set_uuid + " in the catalog";
    return fail(MARK_UNKNOWN);
  }
  // A set marked damaged marks every later set of its VM's chain (they build
  // on it); a set that holds a mark already keeps the first one.
  for (const std::string& d : damaged) {
    // For each damaged uuid d, a row is marked when its damaged_by is still '' and d is a set of
    // the same resource, host, VM and incarnation at or before it by (start_time, seq), d itself
    // included. Example: with A (10, 1), B (20, 2) and C (30, 3), d = B marks B and C with B's
    // uuid and leaves A alone. If C already carried A's uuid, it keeps A's. An unknown d matches
    // nothing.
    if (!engine_->run("UPDATE backup_sets SET damaged_by = ?1 WHERE damaged_by = ''"
                      " AND EXISTS (SELECT 1 FROM backup_sets AS d WHERE d.set_uuid = ?1"
                      " AND d.resource_uuid = backup_sets.resource_uuid"
                      " AND d.host_id = backup_sets.host_id AND d.vm_id = backup_sets.vm_id"
                      " AND d.incarnation = backup_sets.incarnation"
                      " AND (d.start_time < backup_sets.start_time"
                      " OR (d.start_time = backup_sets.start_time AND d.seq <= backup_sets.seq)))",
                      {d}, nullptr, error)) {
      return fail(MARK_FAILED);
    }
  }
  // Only a verify that read every record can clear a mark.
  if (outcome == "ok" && mode == "full") {
    for (const std::string& c : chain) {
      // Clears every mark, on any set, whose cause is one of the chain's uuids. It runs after the
      // damaged marks are set.
      if (!engine_->run("UPDATE backup_sets SET damaged_by = '' WHERE damaged_by = ?1", {c}, nullptr,
                        error)) {
        return fail(MARK_FAILED);
      }
    }
  }
  // A failed COMMIT also goes through fail, which issues ROLLBACK and returns MARK_FAILED.
  return engine_->script("COMMIT") ? MARK_DONE : fail(MARK_FAILED);
}

Backupd_DB::Mark_Result Backupd_DB::mark_deleting(const std::string& set_uuid, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  // A set already marked deleting is updated again and gives MARK_DONE, so repeating the call
  // gives the same result. When no row changes, a second read tells an unknown set (MARK_UNKNOWN)
  // from a protected one (MARK_REFUSED).
  if (!engine_->run("UPDATE backup_sets SET state = 'deleting' WHERE set_uuid = ?1 AND is_protected = 0"
                    " RETURNING seq",
                    {set_uuid}, &found, error)) {
    return MARK_FAILED;
  }
  if (!found.empty()) return MARK_DONE;
  if (!engine_->run("SELECT is_protected FROM backup_sets WHERE set_uuid = ?1", {set_uuid}, &found, error)) {
    return MARK_FAILED;
  }
  if (found.empty()) {
    error = "no set " + set_uuid + " in the catalog";
    return MARK_UNKNOWN;
  }
  error = "set " + set_uuid + " is protected";
  return MARK_REFUSED;
}

Backupd_DB::Mark_Result Backupd_DB::mark_protected(const std::string& set_uuid, bool on, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  // Turning protection on needs state 'active'; turning it off is allowed in any state. So a
  // refusal can only come from switching it on for a set in another state, reported as being
  // deleted.
  if (!engine_->run("UPDATE backup_sets SET is_protected = ?2 WHERE set_uuid = ?1"
                    " AND (?2 = 0 OR state = 'active') RETURNING seq",
                    {set_uuid, static_cast<std::int64_t>(on)}, &found, error)) {
    return MARK_FAILED;
  }
  if (!found.empty()) return MARK_DONE;
  if (!engine_->run("SELECT state FROM backup_sets WHERE set_uuid = ?1", {set_uuid}, &found, error)) {
    return MARK_FAILED;
  }
  if (found.empty()) {
    error = "no set " + set_uuid + " in the catalog";
    return MARK_UNKNOWN;
  }
  error = "set " + set_uuid + " is being deleted";
  return MARK_REFUSED;
}

Backupd_DB::Mark_Result Backupd_DB::remove_set(const std::string& set_uuid, std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  // Only a row in state 'deleting' is removed. A second call for the same uuid finds no row and
  // gives MARK_UNKNOWN; a row in any other state gives MARK_REFUSED.
  if (!engine_->run("DELETE FROM backup_sets WHERE set_uuid = ?1 AND state = 'deleting' RETURNING seq",
                    {set_uuid}, &found, error)) {
    return MARK_FAILED;
  }
  if (!found.empty()) return MARK_DONE;
  if (!engine_->run("SELECT state FROM backup_sets WHERE set_uuid = ?1", {set_uuid}, &found, error)) {
    return MARK_FAILED;
  }
  if (found.empty()) {
    error = "no set " + set_uuid + " in the catalog";
    return MARK_UNKNOWN;
  }
  error = "set " + set_uuid + " is not marked deleting";
  return MARK_REFUSED;
}

bool Backupd_DB::vms_of(const std::string& resource_uuid, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  // One row per (host_id, vm_id) with its set count, ordered by host and then VM; an unknown
  // source gives an empty array.
  if (!engine_->run("SELECT host_id, vm_id, COUNT(*) FROM backup_sets WHERE resource_uuid = ?1"
                    " GROUP BY host_id, vm_id ORDER BY host_id, vm_id",
                    {resource_uuid}, &found, error)) {
    return false;
  }
  rows = json::Value::array();
  for (const Row& r : found) {
    rows.push_back(json::Object{{"host_id", r[0]}, {"vm_id", r[1]}, {"sets", to_int(r[2])}});
  }
  return true;
}

bool Backupd_DB::policy(const std::string& resource_uuid, json::Value& rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Row> found;
  std::string error;
  // rows gets one element, or none when the source has no policy. Stored text that does not parse
  // shows as a null policy.
  if (!engine_->run("SELECT policy FROM retention_policies WHERE resource_uuid = ?1", {resource_uuid},
                    &found, error)) {
    return false;
  }
  rows = json::Value::array();
  for (const Row& r : found) {
    rows.push_back(json::Object{{"resource_uuid", resource_uuid}, {"policy", to_json(r[0])}});
  }
  return true;
}

bool Backupd_DB::put_policy(const std::string& resource_uuid, const json::Object& policy,
                            std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Upsert by resource_uuid: a second call replaces the stored policy text.
  return engine_->run("INSERT INTO retention_policies (resource_uuid, policy) VALUES (?1, ?2)"
                      " ON CONFLICT (resource_uuid) DO UPDATE SET policy = ?2",
                      {resource_uuid, json::dump(policy)}, nullptr, error);
}
