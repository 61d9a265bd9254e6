// The client of one CloudOS platform's UCA management API. One object wraps
// one HTTP connection to the UCA server of a `UCA_Entry` and offers one
// operation per UCA call: health check, paged listings, descriptions of
// single resources, asynchronous operations (snapshot create and release,
// power) and the delivery result that tells their outcome, and password
// decryption.
//
// Every operation checks its arguments before anything is sent, returns
// true on success, logs its own failures and throws nothing; out-parameters
// may be partly filled after a failure. No lock: one thread at a time uses a
// client, parallel users hold their own.
#ifndef CLOUDOS_UCA_UCA_RESTFUL_CLIENT_H
#define CLOUDOS_UCA_UCA_RESTFUL_CLIENT_H

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "cloudos/uca/dto/create_snapshot_req.h"
#include "cloudos/uca/dto/deliver_result.h"
#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/host.h"
#include "cloudos/uca/dto/snapshot.h"
#include "cloudos/uca/dto/stor_server.h"
#include "cloudos/uca/dto/vm.h"
#include "cloudos/uca_entry.h"
#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"
#include "framework/util/secure_string.h"

namespace cloudos {

class UCA_RESTful_Client {
 public:
  enum class Power_Action : std::int32_t { START = 0, STOP = 1, UNKNOWN = 2 };
  using Query_Params = std::map<std::string, std::string>;

  // Binds the transport to uca_entry.uca_host:uca_port (no TLS). Sends
  // nothing.
  explicit UCA_RESTful_Client(UCA_Entry uca_entry);

  // True when the transport is usable and the server answers the ping.
  explicit operator bool();

  const UCA_Entry& uca_entry() const { return uca_entry_; }

  // Health check: "Status" "Success" with "Detail" "pong".
  bool ping();

  // Paged listings. `result` becomes {"rows": [...], "total": n}: the UCA
  // records as received for zones, clusters and snapshots; reshaped rows
  // for hosts, VMs and storage servers. A `query` keeps the hosts (VMs)
  // whose id, name or description contains it.
  bool list_zone(json::Value& result);
  bool list_cluster(json::Value& result);
  bool list_host(json::Value& result, const std::string* query = nullptr);
  bool list_vm(const std::string& host_id, json::Value& result, const std::string* query = nullptr);
  bool list_snap(const std::string& disk_id, const std::string& user_id, json::Value& result);
  bool list_stor(json::Value& result);

  // Descriptions of one resource, loaded into its record. Load into fresh
  // records: loaders do not clear them first.
  bool desc_host(const std::string& host_id, Host& host);
  bool desc_vm(const std::string& inst_id, const std::string& user_id, VM& vm);
  bool desc_disk(const std::string& disk_id, const std::string& user_id, Disk& disk);
  bool desc_snap(const std::string& user_id, const std::string& snap_id, Snapshot& snap);
  bool desc_stor(const std::string& stor_id, Stor_Server& stor);

  // Asynchronous operations. `request_id` receives the X-Request-Id sent;
  // the caller polls query_deliver_result() with it for the outcome.
  bool create_snapshot(std::string& request_id, const Create_Snapshot_Req& snapshot_req);
  bool remove_snap(std::string& request_id, const std::string& snap_id, const std::string& user_id);
  bool del_snap(const std::string& user_id, const std::string& snap_id, std::string& request_id);
  bool power(std::string& request_id, const std::string& inst_id, const std::string& user_id,
             Power_Action action);
  bool query_deliver_result(const std::string& request_id, Deliver_Result& result);

  // The platform's decryption of a stored password; `plain_pwd` is set only
  // on success.
  bool decrypt(const secure_string& encrypted_passwd, secure_string& plain_pwd);

  // "start" or "stop"; null for UNKNOWN and any other value.
  static const char* power_action_to_str(Power_Action action);

 private:
  // Query-parameter names of the page number and the page size.
  using Pager = std::array<const char*, 2>;

  bool do_list_api(const char* uri, json::Value& result, const Query_Params* params,
                   const HTTP_Headers* headers, const Pager* pager);
  bool do_create_api(std::string& request_id, const std::string& user_id, const char* uri,
                     const char* type, const json::Value& req_body);
  bool add_common_headers(std::string& request_id, const std::string& user_id, HTTP_Headers& headers);

  UCA_Entry uca_entry_;
  JSON_RESTful_Client restful_client_;
};

}  // namespace cloudos

#endif
