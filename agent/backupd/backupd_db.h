// The backup daemon's catalog: platform entries per agent host
// ("cloudos_uca_entry"), storage servers (passwords only in encrypted
// form), backup pools, committed backup sets and job alerts, on SQLite or
// PostgreSQL (catalog_engine.h).
//
// Every statement binds its values; none is assembled from input. One
// connection, used under the object's mutex, so any thread may call.
// What must hold across backupd processes sharing one catalog (one set
// per uuid, one alert per key) is held by the database's unique
// constraints, never by that mutex.
#ifndef AGENT_BACKUPD_BACKUPD_DB_H
#define AGENT_BACKUPD_BACKUPD_DB_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/json/json.h"

class Catalog_Engine;

class Backupd_DB {
 public:
  // Outcome of a commit: COMMITTED; REPEATED when the same set was
  // committed before with the very same document (a retry after a lost
  // reply); or why not (the text is in `error`): DUPLICATE when another
  // document holds the set uuid, TOO_LARGE past MAX_SET_DOCUMENT_BYTES.
  enum Commit_Result { COMMITTED, REPEATED, INVALID, DUPLICATE, TOO_LARGE, FAILED };

  // Largest stored set document (its compact JSON text).
  static const std::size_t MAX_SET_DOCUMENT_BYTES;

  // Where a view stands between two rows: views hand out one stored
  // document per call, so a reply never holds more than one in memory.
  struct View_Cursor {
    bool started = false;
    std::int64_t start_time = 0;
    std::int64_t seq = 0;
    std::size_t rows = 0;
    // The restore chain's last set, found by the first call.
    bool found_target = false;
    std::string incarnation;
    std::int64_t target_start = 0;
    std::int64_t target_seq = 0;
  };
  enum Next_Result { ROW, END, ERROR };

  Backupd_DB();
  ~Backupd_DB();
  Backupd_DB(const Backupd_DB&) = delete;
  Backupd_DB& operator=(const Backupd_DB&) = delete;

  // Opens the catalog at `location` ("sqlite:PATH", a bare PATH, or
  // "postgresql://...") and brings its schema to this program's version;
  // a SQLite file is created when missing. Refuses a newer schema.
  bool open(const std::string& location);

  // Transactions for multi-row writes (the seed): all or nothing.
  bool begin();
  bool commit();
  void rollback();

  // Inserts or replaces by key: entry uuid; (server_id, host_uuid); pool uuid.
  // Each takes the seed's object form (docs/backupd-seed.sample.json); the
  // storage's password is its "password_rsa" member, already encrypted.
  bool put_uca_entry(const json::Object& entry, std::string& error);
  bool put_storage(const json::Object& storage, std::string& error);
  bool put_pool(const json::Object& pool, std::string& error);

  // Rows (objects) into `rows`, which becomes a JSON array.
  // The platform entries of an agent host, or the entry whose own uuid is
  // given as the host.
  bool uca_entries(const std::string& host_uuid, json::Value& rows);
  // All storages of a host (or of a platform entry whose uuid is given as
  // the host), or the one with `server_id` when it is not empty.
  bool storages(const std::string& server_id, const std::string& host_uuid, bool with_password,
                json::Value& rows);
  bool pools(const std::string& uuid, json::Value& rows);

  // Records one backup set document (docs/backupd.md).
  Commit_Result commit_set(const json::Value& set, std::string& error);
  // Sets of one (resource, host, VM), newest first: the next document
  // after `cursor` into `document` (its stored JSON text), at most `limit`
  // of them (0: no limit).
  Next_Result next_catalog(const std::string& resource_uuid, const std::string& host_id,
                           const std::string& vm_id, std::size_t limit, View_Cursor& cursor,
                           std::string& document);
  // The chain of one set: every set of its incarnation up to and including
  // it, oldest first; nothing when the set is unknown.
  Next_Result next_in_chain(const std::string& resource_uuid, const std::string& host_id,
                            const std::string& vm_id, const std::string& set_uuid,
                            View_Cursor& cursor, std::string& document);

  // What verify and retention record on sets (docs/backupd.md, "Verify and
  // retention"). Outcomes: MARK_DONE; MARK_UNKNOWN when the set is not in the catalog;
  // MARK_REFUSED (why in `error`) when the change is not allowed; MARK_BAD_INPUT;
  // MARK_FAILED.
  enum Mark_Result { MARK_DONE, MARK_UNKNOWN, MARK_REFUSED, MARK_BAD_INPUT, MARK_FAILED };
  // Records a verify of one set (its chain was checked): the outcome on the
  // set, the damaged mark on every set named in "damaged_sets" and on each
  // set that depends on it, and, for a whole (not sampled) verify that found
  // nothing wrong, the end of marks caused by the sets of the chain.
  Mark_Result record_verify(const json::Value& result, std::string& error);
  // "deleting" (a set on its way out: no restore and no backup takes it), or
  // protected on or off. A protected set cannot be marked deleting.
  Mark_Result mark_deleting(const std::string& set_uuid, std::string& error);
  Mark_Result mark_protected(const std::string& set_uuid, bool on, std::string& error);
  // Removes the row of a set marked deleting (its objects are gone);
  // MARK_UNKNOWN when there is none (removed before), MARK_REFUSED when it is not
  // marked deleting.
  Mark_Result remove_set(const std::string& set_uuid, std::string& error);
  // The VMs that have sets of a source: host_id, vm_id and their count.
  bool vms_of(const std::string& resource_uuid, json::Value& rows);
  // The retention policy of a source (an object; none: no row).
  bool policy(const std::string& resource_uuid, json::Value& rows);
  bool put_policy(const std::string& resource_uuid, const json::Object& policy, std::string& error);

  // Stores an alert of a job. An alert with a string member "key" is
  // stored once per (job, key): adding it again gives ALERT_REPEATED and
  // the id it was stored under.
  enum Alert_Result { ALERT_ADDED, ALERT_REPEATED, ALERT_FAILED };
  Alert_Result add_alert(const std::string& job_id, const json::Object& alert, std::int64_t& id);
  bool alerts(const std::string& job_id, json::Value& rows);

 private:
  std::mutex mutex_;
  std::unique_ptr<Catalog_Engine> engine_;
};

#endif
