// Storage-server descriptions by server id, fetched from UCA once per id
// and kept for the cache's life (never evicted or refreshed), so that the
// storage server of many disks is described once. A failed description is
// not cached: the next get() asks again. No lock: one thread of use.
#ifndef CLOUDOS_JOB_STORAGE_CACHE_H
#define CLOUDOS_JOB_STORAGE_CACHE_H

#include <string>
#include <unordered_map>

#include "cloudos/uca/dto/stor_server.h"
#include "cloudos/uca/uca_restful_client.h"

namespace cloudos {

class Storage_Cache {
 public:
  // The UCA client that describes servers; not owned, must outlive its use.
  void client(UCA_RESTful_Client* client) { client_ = client; }

  // The description of `server_id`; null when the id is empty, no client
  // is set (both check failures) or UCA cannot describe it. The pointer
  // stays valid as long as the cache.
  Stor_Server* get(const std::string& server_id);

 private:
  UCA_RESTful_Client* client_ = nullptr;
  std::unordered_map<std::string, Stor_Server> cache_;
};

}  // namespace cloudos

#endif
