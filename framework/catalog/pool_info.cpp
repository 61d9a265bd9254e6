/*
 * Fetches a storage pool's description from the backup daemon and applies it to storage client
 * options. get_pool_info reads the first row of the reply into a Pool_Info. set_options_by_pool
 * then copies the pool's compression, its root URL and its kind-specific options into an Options
 * object.
 */
#include "framework/catalog/pool_info.h"

#include <ace/Log_Msg.h>

#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/storage/compression.h"
#include "framework/storage/pool_backend.h"

bool get_pool_info(JSON_RESTful_Client& upstream, const std::string& pool_uuid, Pool_Info& info,
                   int retry_seconds) {
  HTTP_Request request("GET", "/d2/r/pool");
  request.append_query("uuid", pool_uuid);
  CGI_Response response;
  json::Value reply;
  if (!Upstream_JSON_RESTful_Client::call(upstream, request, nullptr, response, reply,
                                          retry_seconds)) {
    ACE_ERROR((LM_ERROR, "Failed to fetch storage pool %s: status %d, %s\n", pool_uuid.c_str(),
               response.status(), JSON_Dump(reply).c_str()));
    return false;
  }
  try {
    json::Value row;
    // A reply without a usable first row is handled by the catch below.
    json::extract_ptr(reply, "/rows/0", row);
    const json::Object& obj = json::as_object(row);
    Pool_Info out;
    // uuid and url are read as required; name and options pass false.
    json::extract(obj, "uuid", out.uuid);
    json::extract(obj, "url", out.url);
    json::extract(obj, "name", out.name, false);
    json::extract(obj, "options", out.options, false);
    // Filling a local copy and moving it in last leaves `info` unchanged whenever an extraction
    // throws.
    info = std::move(out);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to fetch storage pool %s: %s\n", pool_uuid.c_str(), e.what()));
    return false;
  }
}

bool get_pool_info(const std::string& pool_uuid, Pool_Info& info, int retry_seconds) {
  return get_pool_info(Upstream_JSON_RESTful_Client::instance(), pool_uuid, info, retry_seconds);
}

bool set_options_by_pool(Client_IO_Base::Options& options, const Pool_Info& info) {
  // Starting from the current values keeps any setting the pool does not name.
  int method = options.compression_method;
  int level = options.compression_level;
  try {
    std::string name;
    if (info.options.count("compression")) json::extract(info.options, "compression", name);
    // An empty name keeps the current method; an unknown one fails before anything changes.
    if (!name.empty() && !compression_name_to_value(name, method)) {
      ACE_ERROR((LM_ERROR, "Storage pool %s names an unknown compression '%s'.\n",
                 info.uuid.c_str(), name.c_str()));
      return false;
    }
    if (info.options.count("compression_level")) {
      // A value that cannot be read lands in the catch below.
      json::extract(info.options, "compression_level", level);
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Storage pool %s has bad options: %s\n", info.uuid.c_str(), e.what()));
    return false;
  }
  // The options are written only after every check has passed, so they stay unchanged on failure.
  options.compression_method = method;
  options.compression_level = level;
  options.extra[Client_IO_Base::POOL_ROOT_OPTION] = info.url;
  // What the pool's kind needs to reach it (cluster, endpoint, key files).
  options.extra[Pool_Backend::POOL_OPTIONS] = info.options;
  return true;
}
