// The client of backupd that verify, retention and the chain reader use:
// the views of a VM's sets and of one chain, the VMs of a source, pools,
// and what these operations record (a verify's outcome, the "deleting" and
// protected marks, the removal of a row, a source's retention policy).
// Routes in docs/backupd.md. One thread at a time.
#ifndef AGENT_STORED_SET_CATALOG_H
#define AGENT_STORED_SET_CATALOG_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/stored/set_row.h"
#include "framework/catalog/pool_info.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/http/json_restful_client.h"
#include "framework/storage/client_io_base.h"

namespace stored {

struct VM_Ref {
  std::string resource_uuid;
  std::string host_id;
  std::string vm_id;
};

class Set_Catalog {
 public:
  // Retries a call for up to this long while backupd cannot be reached.
  static const int RETRY_SECONDS = 30;

  // The backupd at host:port with `access_key`.
  Set_Catalog(const std::string& host, int port, bool ssl, const std::string& access_key);
  // The one of the installed agent configuration (node key on backupd).
  static std::unique_ptr<Set_Catalog> from_agent_config();

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // Every set of the VM, newest first (rows that cannot be read fail it).
  bool vm_sets(const VM_Ref& vm, std::vector<Set_Row>& rows);
  // The VMs with sets of a source.
  bool vms(const std::string& resource_uuid, std::vector<VM_Ref>& out);
  // The pool's URL and the connection options for it (the pool's own
  // options included); cached.
  bool pool(const std::string& pool_uuid, std::string& url, Client_IO_Base::Options& options);

  bool record_verify(const json::Object& result);
  bool mark_deleting(const std::string& set_uuid);
  bool mark_protected(const std::string& set_uuid, bool on);
  // Removes the row of a set marked deleting; a row gone already is fine.
  bool remove_row(const std::string& set_uuid);
  // The source's retention policy; `found` false when it has none.
  bool policy(const std::string& resource_uuid, json::Object& policy, bool& found);
  bool put_policy(const std::string& resource_uuid, const json::Object& policy);

 private:
  bool call_i(const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& query, const json::Value* body,
              json::Value& reply, const std::string& what);
  bool fail_i(const std::string& text);

  std::string host_;
  int port_;
  bool ssl_;
  std::string key_;
  bool ready_ = false;
  JSON_RESTful_Client client_;
  std::map<std::string, Pool_Info> pools_;
  std::string error_;
};

}  // namespace stored

#endif
