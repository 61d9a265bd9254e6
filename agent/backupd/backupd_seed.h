// Loads a seed file (docs/backupd-seed.sample.json) into the database:
// platform entries, storage servers and pools, all or nothing. A storage's
// plain "password" is encrypted for `agent_key` before it is stored; a
// "password_rsa" (already encrypted, base64) is stored as it is.
#ifndef AGENT_BACKUPD_BACKUPD_SEED_H
#define AGENT_BACKUPD_BACKUPD_SEED_H

#include <string>

#include "agent/backupd/backupd_db.h"
#include "framework/identity/rsa_key.h"
#include "framework/json/json.h"

bool load_backupd_seed(Backupd_DB& db, const json::Value& seed, const RSA_Key& agent_key);
bool load_backupd_seed_file(Backupd_DB& db, const std::string& path, const RSA_Key& agent_key);

#endif
