/*
 * Loads a seed JSON document into the catalog inside one transaction. Its uca_entries, storages
 * and pools arrays go, item by item, through the matching Backupd_DB upsert, and the first bad
 * item rolls everything back. Plain storage passwords are encrypted for the agent key before they
 * reach the database.
 */
#include "agent/backupd/backupd_seed.h"

#include <fstream>
#include <sstream>

#include <ace/Log_Msg.h>

#include "framework/identity/rsa_encoder.h"
#include "framework/util/secure_string.h"

namespace {

using Put = bool (Backupd_DB::*)(const json::Object&, std::string&);

// A missing section counts as empty. Each item is copied so that its plain password can be swapped
// for password_rsa, which only a non-null key turns on. A failure logs the section and item index,
// such as storages[2], and stops the load.
bool put_all_i(Backupd_DB& db, const json::Object& seed, const char* section, Put put,
               const RSA_Key* key) {
  auto it = seed.find(section);
  if (it == seed.end()) return true;
  if (!it->second.is_array()) {
    ACE_ERROR((LM_ERROR, "Failed to load seed: '%s' must be an array.\n", section));
    return false;
  }
  size_t index = 0;
  for (const json::Value& item : it->second) {
    std::string error;
    if (!item.is_object()) {
      error = "not an object";
    } else {
      json::Object row = item.get_ref<const json::Object&>();
      auto plain = row.find("password");
      if (key != nullptr && plain != row.end()) {
        if (!plain->second.is_string()) {
          error = "JSON member 'password' is not a string";
        } else {
          secure_string text = plain->second.get<std::string>();
          // The copy's password is overwritten with NUL bytes of the same length before it is
          // erased, leaving the plain text only in the secure_string.
          plain->second = std::string(text.size(), '\0');
          row.erase(plain);
          RSA_Encoder sealed(text.str(), *key);
          if (!sealed.valid()) error = "the password cannot be encrypted for the agent key";
          else row["password_rsa"] = sealed.data();
        }
      }
      if (error.empty()) (db.*put)(row, error);
    }
    if (!error.empty()) {
      ACE_ERROR((LM_ERROR, "Failed to load seed: %s[%B]: %s\n", section, index, error.c_str()));
      return false;
    }
    ++index;
  }
  return true;
}

}  // namespace

bool load_backupd_seed(Backupd_DB& db, const json::Value& seed, const RSA_Key& agent_key) {
  if (!seed.is_object()) {
    ACE_ERROR((LM_ERROR, "Failed to load seed: not a JSON object.\n"));
    return false;
  }
  const json::Object& obj = seed.get_ref<const json::Object&>();
  if (!db.begin()) return false;
  bool ok = false;
  try {
    // && stops at the first failing section, and only storages get the key. An exception from any
    // put is logged and leaves ok false, so the transaction is rolled back.
    ok = put_all_i(db, obj, "uca_entries", &Backupd_DB::put_uca_entry, nullptr) &&
         put_all_i(db, obj, "storages", &Backupd_DB::put_storage, &agent_key) &&
         put_all_i(db, obj, "pools", &Backupd_DB::put_pool, nullptr);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load seed: %s\n", e.what()));
  }
  if (!ok) {
    db.rollback();
    return false;
  }
  return db.commit();
}

bool load_backupd_seed_file(Backupd_DB& db, const std::string& path, const RSA_Key& agent_key) {
  // The seed is outside input: nothing it holds may throw past here.
  try {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
      ACE_ERROR((LM_ERROR, "Failed to open seed file %s: %m\n", path.c_str()));
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    json::Value seed;
    std::string why;
    if (!json::load(text.str(), seed, why)) {
      ACE_ERROR((LM_ERROR, "Failed to load seed file %s: not JSON (%s).\n", path.c_str(),
                 why.c_str()));
      return false;
    }
    return load_backupd_seed(db, seed, agent_key);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load seed file %s: %s\n", path.c_str(), e.what()));
    return false;
  }
}
