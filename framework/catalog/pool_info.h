// Backup pools as the backup daemon knows them: the pool's URL (file:///dir
// for a directory) and its options (compression and the like).
#ifndef FRAMEWORK_CATALOG_POOL_INFO_H
#define FRAMEWORK_CATALOG_POOL_INFO_H

#include <string>

#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"
#include "framework/storage/client_io_base.h"

struct Pool_Info {
  std::string uuid;
  std::string name;
  std::string url;
  json::Object options;
};

// Asks the daemon through `upstream` for the pool `pool_uuid`, trying again
// for up to `retry_seconds` while it cannot be reached. False (logged) when
// the call fails or the pool is unknown.
bool get_pool_info(JSON_RESTful_Client& upstream, const std::string& pool_uuid, Pool_Info& info,
                   int retry_seconds = 0);
// The same through the calling thread's Upstream_JSON_RESTful_Client.
bool get_pool_info(const std::string& pool_uuid, Pool_Info& info, int retry_seconds = 0);

// Sets up storage client options for the pool: the pool's "compression"
// name and "compression_level", when it names them, replace the options',
// the pool's URL is recorded as the root that connections may create
// folders below (Client_IO_Base::POOL_ROOT_OPTION), and the pool's options
// go along for its kind (Pool_Backend::POOL_OPTIONS: a Ceph cluster's
// configuration, an S3 endpoint; secrets only as the paths of key files).
// False (logged) for a compression name or level that is not valid; the
// options are then unchanged.
bool set_options_by_pool(Client_IO_Base::Options& options, const Pool_Info& info);

#endif
