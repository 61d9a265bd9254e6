/*
 * Looks the id up in the map and asks UCA only on a miss, storing a description only when UCA
 * returns one.
 */
#include "cloudos/job/storage_cache.h"

#include "framework/log/check.h"

namespace cloudos {

Stor_Server* Storage_Cache::get(const std::string& server_id) {
  if (server_id.empty()) {
    CHECK_FAILURE_LOG("uuid is empty");
    return nullptr;
  }
  CHECK_NOT_NULL_RETURN(client_, nullptr);
  auto it = cache_.find(server_id);
  if (it != cache_.end()) return &it->second;
  Stor_Server described;
  if (!client_->desc_stor(server_id, described)) return nullptr;
  // The returned pointer stays valid after later inserts, because unordered_map elements keep
  // their address when the map rehashes.
  return &cache_.emplace(server_id, std::move(described)).first->second;
}

}  // namespace cloudos
