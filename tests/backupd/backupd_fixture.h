// A backupd on a fresh catalog (test_catalog.h: SQLite or PostgreSQL),
// served in-process on a free 127.0.0.1 port, seeded with one platform entry, two storage servers and
// one pool; storage passwords are encrypted for a key made for the test.
#ifndef TESTS_BACKUPD_BACKUPD_FIXTURE_H
#define TESTS_BACKUPD_BACKUPD_FIXTURE_H

#include <memory>
#include <string>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_seed.h"
#include "agent/backupd/backupd_server.h"
#include "framework/identity/rsa_key.h"
#include "backupd/test_catalog.h"
#include "identity/temp_dir.h"

// Each instance opens its own catalog under its own temporary directory. If opening, seeding,
// binding or starting fails, ok stays false and the constructor returns early, so tests check ok
// before using port().
struct Backupd_Fixture {
  static constexpr const char* ACCESS_KEY = "test-access-key";
  static constexpr const char* NODE_KEY = "test-node-key";
  static constexpr const char* HOST = "host-1";
  static constexpr const char* AGENT = "agent-1";
  // Same text as stor-1's password in seed(), so tests can search replies and the database file
  // for it.
  static constexpr const char* STOR_PASSWORD = "onestor-p@ss";

  // One key pair per test process: generating RSA keys is slow.
  static const RSA_Key& agent_key() {
    // A function-local static is built once, on the first call, and is then shared by every
    // fixture and test in the process.
    static RSA_Key key = RSA_Key::generate(2048);
    return key;
  }

  // Returns a new value on each call, so callers may edit their copy. entry-2 belongs to host-2,
  // so host-1 lookups see one entry; stor-2 carries no credentials.
  static json::Value seed() {
    json::Value s = json::Value::parse(R"({
      "uca_entries": [
        {"host_uuid": "host-1", "uuid": "entry-1", "name": "lab", "uca_host": "127.0.0.1",
         "uca_port": 8443, "agent_channel_uuid": "chan-1", "extended_attrs": {"zone": "z1"}},
        {"host_uuid": "host-2", "uuid": "entry-2", "name": "other", "uca_host": "10.0.0.9",
         "uca_port": 443, "agent_channel_uuid": "chan-2", "extended_attrs": {}}
      ],
      "storages": [
        {"host_uuid": "host-1", "entry_uuid": "entry-1", "server_id": "stor-1",
         "server_name": "onestor-a", "server_type": "onestor", "manage_ip": "127.0.0.1",
         "manage_port": 9443, "manage_protocol": "https", "username": "admin",
         "password": "onestor-p@ss", "version": "7.1",
         "extended_attrs": {"manage_ip": "127.0.0.1", "manage_port": 9443, "manage_protocol": "https"}},
        {"host_uuid": "host-1", "entry_uuid": "entry-1", "server_id": "stor-2",
         "server_name": "nfs-b", "server_type": "nfs", "version": ""}
      ],
      "pools": [
        {"uuid": "pool-1", "name": "lab pool", "url": "file:///srv/pool",
         "options": {"compression": "zstd"}}
      ]
    })");
    return s;
  }

  Backupd_Fixture() {
    location = test_catalog::fresh(dir);
    // && short-circuits, so the seed is not loaded when the catalog does not open.
    ok = db.open(location) && load_backupd_seed(db, seed(), agent_key());
    if (!ok) return;
    server.reset(new Backupd_Server(db, {secure_string(ACCESS_KEY), secure_string(NODE_KEY)}));
    ok = server->bind(0) && server->start();
  }
  ~Backupd_Fixture() {
    if (server) server->stop();
  }
  int port() const { return server ? server->port() : 0; }

  // Declared first, so it is destroyed last, after the server and the database.
  Temp_Dir dir;
  std::string location;
  Backupd_DB db;
  std::unique_ptr<Backupd_Server> server;
  bool ok = false;
};

#endif
