/*
 * Talks to backupd's catalog: it reads a VM's set rows and the list of a source's VMs, resolves
 * pools, marks and removes set rows, and reads and stores retention policies. Most calls go
 * through call_i on the one client_ set up at construction; vm_sets opens a catalog operator of
 * its own for each call. Pool details are cached by uuid for the object's lifetime. Every method
 * returns false with error() set when it fails.
 */
#include "agent/stored/set_catalog.h"

#include "framework/agent/agent_config.h"
#include "framework/upstream/upstream_json_restful_client.h"

namespace stored {

Set_Catalog::Set_Catalog(const std::string& host, int port, bool ssl, const std::string& access_key)
    : host_(host), port_(port), ssl_(ssl), key_(access_key), client_(true) {
  // A failed setup leaves ready_ false and error_ set.
  ready_ = Upstream_JSON_RESTful_Client::setup(client_, host, port, ssl, access_key);
  if (!ready_) error_ = "cannot set up the backupd client";
}

std::unique_ptr<Set_Catalog> Set_Catalog::from_agent_config() {
  auto agent = Agent_Config::current();
  if (!agent) return nullptr;
  // The node access key is used when the agent runs on backupd itself.
  const secure_string& key = agent->on_backupd ? agent->node_access_key : agent->access_key;
  return std::unique_ptr<Set_Catalog>(
      new Set_Catalog(agent->backupd.host, agent->backupd.port, agent->backupd.ssl, key.str()));
}

bool Set_Catalog::fail_i(const std::string& text) {
  error_ = text;
  return false;
}

bool Set_Catalog::call_i(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const json::Value* body, json::Value& reply, const std::string& what) {
  HTTP_Request request(method, path);
  for (const auto& q : query) request.append_query(q.first, q.second);
  CGI_Response response;
  // On a refused call the reply may hold an object with a string "message", which is added to the
  // error after the status.
  if (!Upstream_JSON_RESTful_Client::call(client_, request, body, response, reply, RETRY_SECONDS)) {
    std::string message;
    if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) {
      message = reply["message"].get<std::string>();
    }
    return fail_i("backupd refused to " + what + " (status " + std::to_string(response.status()) + ")" +
                  (message.empty() ? "" : ": " + message));
  }
  return true;
}

bool Set_Catalog::vm_sets(const VM_Ref& vm, std::vector<Set_Row>& rows) {
  RESTful_Catalog_Operator catalog(host_, port_, ssl_, key_, 60, RETRY_SECONDS);
  json::Value docs;
  if (!catalog || !catalog.get_view("cloudos", "catalogs",
                                    json::Object{{"resource_uuid", vm.resource_uuid},
                                                 {"host_id", vm.host_id},
                                                 {"vm_id", vm.vm_id},
                                                 {"limit", "0"}},
                                    docs)) {
    return fail_i("cannot read the sets of VM " + vm.vm_id + " from backupd");
  }
  // rows is cleared only after the view has been read. One unreadable document fails the whole
  // call and leaves rows partly filled.
  rows.clear();
  for (const json::Value& doc : docs) {
    Set_Row row;
    std::string why;
    if (!Set_Row::from_document(doc, row, why)) {
      return fail_i("a set of VM " + vm.vm_id + " cannot be read: " + why);
    }
    rows.push_back(std::move(row));
  }
  return true;
}

bool Set_Catalog::vms(const std::string& resource_uuid, std::vector<VM_Ref>& out) {
  json::Value reply;
  if (!call_i("GET", "/d2/r/catalog/cloudos/vms", {{"resource_uuid", resource_uuid}}, nullptr, reply,
              "list the VMs of source " + resource_uuid)) {
    return false;
  }
  out.clear();
  // at() and get() throw on a missing member or a wrong type; the catch turns that into an error,
  // and `out` may then hold some VMs.
  try {
    for (const json::Value& r : reply.at("rows")) {
      out.push_back(VM_Ref{resource_uuid, r.at("host_id").get<std::string>(), r.at("vm_id").get<std::string>()});
    }
  } catch (const std::exception& e) {
    return fail_i(std::string("backupd's list of VMs cannot be read: ") + e.what());
  }
  return true;
}

bool Set_Catalog::pool(const std::string& pool_uuid, std::string& url, Client_IO_Base::Options& options) {
  auto it = pools_.find(pool_uuid);
  // Only pools fetched successfully are cached, so a failed fetch is tried again on the next call.
  if (it == pools_.end()) {
    Pool_Info info;
    if (!get_pool_info(client_, pool_uuid, info, RETRY_SECONDS)) {
      return fail_i("cannot fetch pool " + pool_uuid + " from backupd");
    }
    it = pools_.emplace(pool_uuid, info).first;
  }
  url = it->second.url;
  // Rebuilt from default options on every call, so nothing from an earlier pool carries over.
  options = Client_IO_Base::Options();
  if (!set_options_by_pool(options, it->second)) return fail_i("pool " + pool_uuid + " has options that are not valid");
  return true;
}

bool Set_Catalog::record_verify(const json::Object& result) {
  json::Value body = result, reply;
  return call_i("POST", "/d2/r/catalog/cloudos/verify", {}, &body, reply, "record the verify");
}

bool Set_Catalog::mark_deleting(const std::string& set_uuid) {
  json::Value body = json::Object{{"set_uuid", set_uuid}, {"state", "deleting"}}, reply;
  return call_i("POST", "/d2/r/catalog/cloudos/mark", {}, &body, reply, "mark set " + set_uuid + " deleting");
}

bool Set_Catalog::mark_protected(const std::string& set_uuid, bool on) {
  json::Value body = json::Object{{"set_uuid", set_uuid}, {"protected", on}}, reply;
  return call_i("POST", "/d2/r/catalog/cloudos/mark", {}, &body, reply,
                std::string(on ? "protect" : "unprotect") + " set " + set_uuid);
}

bool Set_Catalog::remove_row(const std::string& set_uuid) {
  json::Value reply;
  return call_i("DELETE", "/d2/r/catalog/cloudos", {{"set_uuid", set_uuid}}, nullptr, reply,
                "remove set " + set_uuid);
}

bool Set_Catalog::policy(const std::string& resource_uuid, json::Object& policy, bool& found) {
  json::Value reply;
  if (!call_i("GET", "/d2/r/catalog/cloudos/policy", {{"resource_uuid", resource_uuid}}, nullptr, reply,
              "read the retention policy of source " + resource_uuid)) {
    return false;
  }
  // A reply with no rows, or whose first row has no object "policy", still returns true, with
  // found false; rows after the first are ignored.
  found = false;
  if (reply.is_object() && reply.contains("rows") && reply["rows"].is_array() && !reply["rows"].empty()) {
    const json::Value& row = reply["rows"][0];
    if (row.is_object() && row.contains("policy") && row["policy"].is_object()) {
      policy = row["policy"].get<json::Object>();
      found = true;
    }
  }
  return true;
}

bool Set_Catalog::put_policy(const std::string& resource_uuid, const json::Object& policy) {
  // The policy object is sent as the body as it stands.
  json::Value body = policy, reply;
  return call_i("PUT", "/d2/r/catalog/cloudos/policy", {{"resource_uuid", resource_uuid}}, &body, reply,
                "store the retention policy of source " + resource_uuid);
}

}  // namespace stored
