// The UCA routes: one handler per API call, each answering the platform's
// envelope {"Status","Message","Detail"}.
#include "framework/util/strings.h"
#include "sim/core/paging.h"
#include "sim/uca/uca_sim.h"

namespace sim {

namespace {

// Message texts of the envelope: MSG_OK is the default message of ok(), MSG_ACCEPTED answers
// accepted operations, and MSG_DECRYPT_FAILED answers a password that cannot be matched.
const char* const MSG_OK = "\xe6\x93\x8d\xe4\xbd\x9c\xe6\x88\x90\xe5\x8a\x9f";            // 操作成功
const char* const MSG_ACCEPTED = "\xe8\xaf\xb7\xe6\xb1\x82\xe5\xb7\xb2\xe6\x8e\xa5\xe6\x94\xb6";  // 请求已接收
const char* const MSG_DECRYPT_FAILED = "\xe8\xa7\xa3\xe5\xaf\x86\xe5\xa4\xb1\xe8\xb4\xa5";  // 解密失败
// These are the ResourceType values an operation body must carry. Snapshot bodies are used for
// create and release, and instance bodies for power.
const char* const SNAPSHOT_TYPE = "UNICLOUD::ECS::Snapshot";
const char* const INSTANCE_TYPE = "UNICLOUD::ECS::Instance";

// Wraps a detail in the success envelope, always with HTTP 200. Status is "Success" and Message
// defaults to MSG_OK.
Sim_Reply ok(json::Value detail, const std::string& message = MSG_OK) {
  return Sim_Reply::json_reply(
      200, {{"Status", "Success"}, {"Message", message}, {"Detail", std::move(detail)}});
}

// Error envelope with the given HTTP status and a null Detail. Every 4xx answer of the routes goes
// through here, while decrypt builds its own failure with status 200.
Sim_Reply failed(int status, const std::string& message) {
  return Sim_Reply::json_reply(
      status, {{"Status", "Failed"}, {"Message", message}, {"Detail", nullptr}});
}

// The UCA state lives under "uca" of the shared state document, and routes change it in place
// through this reference.
json::Value& section_of(json::Value& state) { return state["uca"]; }

// The value of a required query parameter, or null after filling `reply`.
const std::string* required_param(const Sim_Call& call, const char* name, Sim_Reply& reply) {
  const std::string* v = call.param(name);
  // An empty value counts as missing, so a query with id= and no value gets the same 400 as one
  // with no id at all.
  if (v == nullptr || v->empty()) reply = failed(400, std::string("Missing parameter ") + name);
  return v != nullptr && !v->empty() ? v : nullptr;
}

// The operations' headers "X-Request-Id" and "X-User-Id" must both be there.
bool common_headers(const Sim_Call& call, Sim_Reply& reply) {
  // Headers are checked in order, so a call missing both is told only about X-Request-Id. Routes
  // that pass this check later dereference both headers without a null test.
  for (const char* name : {"X-Request-Id", "X-User-Id"}) {
    const std::string* v = call.header(name);
    if (v == nullptr || v->empty()) {
      reply = failed(400, std::string("Missing header ") + name);
      return false;
    }
  }
  return true;
}

// A resource belongs to the user named by the request.
bool owned(const std::string& owner, const std::string& user, Sim_Reply& reply) {
  // Compares the stored owner with the caller as plain strings. On a mismatch the reply is a 403
  // naming the caller.
  if (owner == user) return true;
  reply = failed(403, "The resource does not belong to user " + user);
  return false;
}

// Pages a ready list of records. `current` and `size` are the query parameter names for page
// number and page size, which differ between the compute and storage APIs. page_of fills either
// the detail or the error text, and an error becomes a 400.
Sim_Reply paged(const Sim_Call& call, const json::Array& records, const json::Value& section,
                const char* current, const char* size) {
  // After loading, max_page_size is always present and stored as unsigned, so reading it with
  // get<std::uint64_t> works.
  Page_Rule rule{current, size, 20, section["settings"]["max_page_size"].get<std::uint64_t>()};
  json::Value detail;
  std::string error;
  if (!page_of(call, records, rule, detail, error)) return failed(400, error);
  return ok(detail);
}

// The body of an operation: {"<key>": {"ResourceType": type, "Properties": {...}}}.
bool operation_body(const Sim_Call& call, const char* type, std::string& key,
                    json::Value& properties, Sim_Reply& reply) {
  json::Value body;
  // Malformed JSON, a non-object body, and an object with zero or several members all get the same
  // 400.
  if (!json::load(call.request.body, body) || !body.is_object() || body.size() != 1) {
    reply = failed(400, "The body must be an object with one resource");
    return false;
  }
  // The single member's name is the target id: the instance id for power and create, and the
  // snapshot id for release. For example, {"vm-1": {"ResourceType": "UNICLOUD::ECS::Instance",
  // "Properties": {"Action": "start"}}} yields key vm-1.
  key = body.begin().key();
  const json::Value& resource = body.begin().value();
  // ResourceType must equal the expected type exactly. A missing Properties, or one that is not an
  // object, is refused as well.
  if (!resource.is_object() || !resource.contains("ResourceType") ||
      resource["ResourceType"] != type || !resource.contains("Properties") ||
      !resource["Properties"].is_object()) {
    reply = failed(400, std::string("The resource must have ResourceType ") + type +
                            " and an object Properties");
    return false;
  }
  // Properties is copied into the caller's value, so the route checks it after the parsed body is
  // gone.
  properties = resource["Properties"];
  return true;
}

// Finishes a delivery record and applies its effect on the state. It is called from start_delivery
// when no polls are required, and from describe_delivery once the poll count is reached.
void complete(json::Value& section, json::Value& delivery) {
  const std::string action = delivery["Action"];
  const std::string resource = delivery["MasterResourceId"];
  // An action the settings make fail ends with its message and no effect.
  const json::Value& failing = section["settings"]["failed_actions"];
  // failed_actions maps an action name to the message to report. load_settings makes it an object
  // of non-empty strings, so any match yields a string message.
  auto message = failing.find(action);
  if (message != failing.end()) {
    // Only start and stop undo anything on failure: the VM's WorkState returns to available while
    // DomainState stays as it was. Snapshots keep the status their route set.
    if (action == "start" || action == "stop") {
      json::Value* vm = uca::find(section, "vms", "InstanceId", resource);
      if (vm != nullptr) (*vm)["WorkState"] = "available";
    }
    delivery["WorkExecState"] = "failed";
    delivery["ErrMsg"] = *message;
    delivery["FinishedAt"] = uca::now_text();
    return;
  }
  // start sets DomainState to running and stop sets it to poweroff. A VM or snapshot that no
  // longer exists is skipped without error.
  if (action == "start" || action == "stop") {
    json::Value* vm = uca::find(section, "vms", "InstanceId", resource);
    if (vm != nullptr) {
      (*vm)["DomainState"] = action == "start" ? "running" : "poweroff";
      (*vm)["WorkState"] = "available";
      (*vm)["UpdatedAt"] = uca::now_text();
    }
  } else if (action == "create_snapshot") {
    // create_snapshot adds the snapshot only after start_delivery returns. So when
    // processing_polls is 0 this lookup finds nothing, and the route sets the status itself.
    json::Value* snap = uca::find(section, "snapshots", "SnapshotId", resource);
    if (snap != nullptr) (*snap)["Status"] = "available";
  } else if (action == "release_snapshot") {
    // Release removes the first snapshot with this id. The break follows erase because the
    // iterator is no longer valid after it.
    json::Value& snaps = section["snapshots"];
    for (auto it = snaps.begin(); it != snaps.end(); ++it) {
      if ((*it)["SnapshotId"] == resource) {
        snaps.erase(it);
        break;
      }
    }
  }
  // Success and failure both stamp FinishedAt, but only success reaches this point with
  // WorkExecState completed.
  delivery["WorkExecState"] = "completed";
  delivery["FinishedAt"] = uca::now_text();
}

// Records an accepted operation under its request id; false (409) when the
// id was used before.
bool start_delivery(json::Value& section, const Sim_Call& call, const std::string& action,
                    const std::string& resource, const std::string& key, const char* type,
                    const std::string& zone, Sim_Reply& reply) {
  // The header is dereferenced without a check because every caller runs common_headers first.
  // Request ids are the keys of the deliveries object, so a reused id is refused with 409 before
  // this function changes anything.
  const std::string request_id = *call.header("X-Request-Id");
  json::Value& deliveries = section["deliveries"];
  if (deliveries.contains(request_id)) {
    reply = failed(409, "Duplicate request id " + request_id);
    return false;
  }
  // Polls counts describe calls made so far. Required is copied from processing_polls now, so
  // changing the settings later does not affect this record.
  json::Value d = {{"Action", action},
                   {"MasterResourceId", resource},
                   {"DeviceId", resource},
                   {"InstanceId", key},
                   {"ResourceType", type},
                   {"ZoneId", zone},
                   {"Operator", *call.header("X-User-Id")},
                   {"StartedAt", uca::now_text()},
                   {"Polls", 0},
                   {"Required", section["settings"]["processing_polls"]},
                   {"WorkExecState", "processing"},
                   {"ErrMsg", ""}};
  // With processing_polls at 0, the operation is completed before the record is stored, and the
  // first describe already reports completed.
  if (d["Required"].get<std::uint64_t>() == 0) complete(section, d);
  deliveries[request_id] = d;
  return true;
}

// Builds the wire shape from a stored record: the Workflow fields plus one Resources entry naming
// the body's key and resource type. Polls, Required and FinishedAt stay internal.
Sim_Reply delivery_reply(const json::Value& d) {
  json::Value workflow = {{"MasterResourceId", d["MasterResourceId"]},
                          {"ZoneId", d["ZoneId"]},
                          {"DeviceId", d["DeviceId"]},
                          {"Operator", d["Operator"]},
                          {"WorkExecState", d["WorkExecState"]},
                          {"ErrMsg", d["ErrMsg"]},
                          {"StartedAt", d["StartedAt"]},
                          {"Action", d["Action"]}};
  json::Value resources = json::Array{{{"InstanceId", d["InstanceId"]}, {"ResourceType", d["ResourceType"]}}};
  return ok({{"Workflow", workflow}, {"Resources", resources}});
}

// Answers with Detail "pong" and does not touch the state.
Sim_Reply ping(const Sim_Call&, json::Value&) { return ok("pong"); }

Sim_Reply list_zones(const Sim_Call& call, json::Value& state) {
  json::Value& s = section_of(state);
  // Zones and clusters are paged as stored; loading guarantees that both are arrays.
  return paged(call, s["zones"].get_ref<const json::Array&>(), s, "current", "size");
}

Sim_Reply list_clusters(const Sim_Call& call, json::Value& state) {
  json::Value& s = section_of(state);
  return paged(call, s["clusters"].get_ref<const json::Array&>(), s, "current", "size");
}

Sim_Reply list_hosts(const Sim_Call& call, json::Value& state) {
  json::Value& s = section_of(state);
  json::Array records;
  // Hosts go out in their list shape, which leaves out HostIp and HostNetworkType.
  for (const json::Value& h : s["hosts"]) records.push_back(uca::host_record(h));
  return paged(call, records, s, "current", "size");
}

Sim_Reply list_vms(const Sim_Call& call, json::Value& state) {
  json::Value& s = section_of(state);
  // hostId is an optional exact-match filter; without it every VM is listed.
  const std::string* host_id = call.param("hostId");
  json::Array records;
  for (const json::Value& vm : s["vms"]) {
    if (host_id == nullptr || vm["HostId"] == *host_id) records.push_back(uca::vm_list_record(vm));
  }
  return paged(call, records, s, "current", "size");
}

Sim_Reply list_snapshots(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  // Among the list routes, only the snapshot list requires the two headers.
  if (!common_headers(call, reply)) return reply;
  json::Value& s = section_of(state);
  const std::string* disk_id = call.param("DiskId");
  json::Array records;
  for (const json::Value& snap : s["snapshots"]) {
    if (disk_id == nullptr || snap["SourceDiskId"] == *disk_id) records.push_back(uca::snapshot_record(snap));
  }
  // This API names its paging parameters PageNumber and PageSize.
  return paged(call, records, s, "PageNumber", "PageSize");
}

// This list is not paged: every storage server is returned, with a "self" port replaced by the
// port this simulator serves on.
Sim_Reply list_storage(const Sim_Call& call, json::Value& state) {
  json::Value list = json::Array();
  for (const json::Value& server : section_of(state)["storage_servers"])
    list.push_back(uca::stor_list_record(server, call.server_port));
  return ok(list);
}

Sim_Reply describe_host(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  // The host is found through the id query parameter, and an unknown id gives 404.
  const std::string* id = required_param(call, "id", reply);
  if (id == nullptr) return reply;
  const json::Value* host = uca::find(section_of(state), "hosts", "HostId", *id);
  if (host == nullptr) return failed(404, "Host " + *id + " not found");
  return ok({{"Host", uca::host_record(*host)}});
}

Sim_Reply describe_vm(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  // describe_vm takes the caller from the userId query parameter instead of a header. A VM of
  // another user gives 403, after the 404 check.
  const std::string* id = required_param(call, "instanceId", reply);
  if (id == nullptr) return reply;
  const std::string* user = required_param(call, "userId", reply);
  if (user == nullptr) return reply;
  json::Value& s = section_of(state);
  const json::Value* vm = uca::find(s, "vms", "InstanceId", *id);
  if (vm == nullptr) return failed(404, "Instance " + *id + " not found");
  if (!owned((*vm)["UserId"], *user, reply)) return reply;
  return ok(uca::vm_describe_detail(s, *vm));
}

Sim_Reply describe_disk(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  if (!common_headers(call, reply)) return reply;
  const std::string* id = required_param(call, "DiskId", reply);
  if (id == nullptr) return reply;
  // Disks are stored inside their VMs, so find_disk searches every VM. Ownership is checked
  // against the X-User-Id header.
  const json::Value* disk = uca::find_disk(section_of(state), *id);
  if (disk == nullptr) return failed(404, "Disk " + *id + " not found");
  if (!owned((*disk)["UserId"], *call.header("X-User-Id"), reply)) return reply;
  return ok(uca::disk_describe_detail(*disk));
}

Sim_Reply describe_snapshot(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  if (!common_headers(call, reply)) return reply;
  const std::string* id = required_param(call, "SnapshotId", reply);
  if (id == nullptr) return reply;
  const json::Value* snap = uca::find(section_of(state), "snapshots", "SnapshotId", *id);
  if (snap == nullptr) return failed(404, "Snapshot " + *id + " not found");
  // Snapshots are returned whole, including Storage and Locals.
  return ok(uca::snapshot_record(*snap));
}

Sim_Reply describe_storage(const Sim_Call& call, json::Value& state) {
  // Capture 1 is the server id matched by ([^/]+) in the route pattern.
  const std::string& id = call.captures.at(1);
  const json::Value* server = uca::find(section_of(state), "storage_servers", "ServerId", id);
  if (server == nullptr) return failed(404, "Storage server " + id + " not found");
  return ok(uca::stor_describe_detail(*server, call.server_port));
}

Sim_Reply create_snapshot(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  std::string key;
  json::Value props;
  if (!common_headers(call, reply) || !operation_body(call, SNAPSHOT_TYPE, key, props, reply))
    return reply;
  // All four properties must be strings, Description included; an empty string passes.
  for (const char* name : {"DiskId", "InstanceName", "Description", "Location"}) {
    if (!props.contains(name) || !props[name].is_string())
      return failed(400, std::string("Properties.") + name + " must be a string");
  }
  // Location must be the string storage; any other value gets a 400.
  if (props["Location"] != "storage") return failed(400, "Properties.Location must be storage");
  json::Value& s = section_of(state);
  json::Value* vm = nullptr;
  // find_disk also sets vm to the disk's VM, so vm is non-null whenever disk is.
  const json::Value* disk = uca::find_disk(s, props["DiskId"], &vm);
  if (disk == nullptr) return failed(404, "Disk " + props["DiskId"].get<std::string>() + " not found");
  // The body's key must be the instance the disk is attached to, and ownership is then checked on
  // that VM.
  if ((*vm)["InstanceId"] != key) return failed(400, "Disk is not attached to instance " + key);
  if (!owned((*vm)["UserId"], *call.header("X-User-Id"), reply)) return reply;

  // The id is snap- followed by the first 8 characters of a fresh uuid_string.
  const std::string snap_id = "snap-" + uuid_string().substr(0, 8);
  // The snapshot starts as creating and takes its sizes and names from the disk. It points at
  // itself as RealSnapshotId on the disk's server.
  json::Value snap = {{"SnapshotId", snap_id},
                      {"SnapshotName", props["InstanceName"]},
                      {"Status", "creating"},
                      {"SourceDiskId", (*disk)["DiskId"]},
                      {"SourceDiskName", (*disk)["DiskName"]},
                      {"SourceDiskInstanceCode", (*disk)["DiskCode"]},
                      {"SourceDiskSize", (*disk)["Size"].get<std::int64_t>()},
                      {"Size", (*disk)["Size"].get<std::int64_t>()},
                      {"Description", props["Description"]},
                      {"UserId", (*vm)["UserId"]},
                      {"ZoneId", (*vm)["ZoneId"]},
                      {"RegionId", "region-1"},
                      {"CreatedAt", uca::now_text()},
                      {"Locals", json::Array()},
                      {"Storage", {{"ServerId", (*disk)["ServerId"]}, {"RealSnapshotId", snap_id}}}};
  // The delivery is recorded before the snapshot is added, so a duplicate request id (409) leaves
  // no snapshot behind.
  if (!start_delivery(s, call, "create_snapshot", snap_id, key, SNAPSHOT_TYPE,
                      (*vm)["ZoneId"], reply))
    return reply;
  // The array gets its own copy of snap, so the status change below reaches the stored copy
  // through a new lookup.
  s["snapshots"].push_back(snap);
  const std::string& request_id = *call.header("X-Request-Id");
  // When processing_polls is 0 the delivery has already completed, but complete could not see the
  // snapshot yet, so the route marks it available itself.
  if (s["deliveries"][request_id]["WorkExecState"] == "completed") {
    uca::find(s, "snapshots", "SnapshotId", snap_id)->at("Status") = "available";
  }
  // TaskId is the request id, which describe_delivery takes as its id parameter.
  return ok({{"TaskId", request_id}, {"State", "received"}}, MSG_ACCEPTED);
}

Sim_Reply release_snapshot(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  std::string key;
  json::Value props;
  if (!common_headers(call, reply) || !operation_body(call, SNAPSHOT_TYPE, key, props, reply))
    return reply;
  // Release takes an empty Properties object; the body's key is the snapshot id.
  if (!props.empty()) return failed(400, "Properties must be empty");
  json::Value& s = section_of(state);
  json::Value* snap = uca::find(s, "snapshots", "SnapshotId", key);
  if (snap == nullptr) return failed(404, "Snapshot " + key + " not found");
  if (!owned((*snap)["UserId"], *call.header("X-User-Id"), reply)) return reply;
  (*snap)["Status"] = "deleting";
  // The status was set to deleting before start_delivery. If the request id turns out to be a
  // duplicate, the snapshot is looked up again and set to available.
  const std::string zone = (*snap)["ZoneId"];
  if (!start_delivery(s, call, "release_snapshot", key, key, SNAPSHOT_TYPE, zone, reply)) {
    if (json::Value* again = uca::find(s, "snapshots", "SnapshotId", key)) (*again)["Status"] = "available";
    return reply;
  }
  json::Value detail = {{"TaskId", *call.header("X-Request-Id")}, {"State", "received"}};
  // The success message is the configurable release_message instead of MSG_ACCEPTED.
  return ok(detail, s["settings"]["release_message"]);
}

Sim_Reply power(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  std::string key;
  json::Value props;
  if (!common_headers(call, reply) || !operation_body(call, INSTANCE_TYPE, key, props, reply))
    return reply;
  // Action must be start or stop. It becomes the delivery's action and so decides what complete
  // does.
  if (!props.contains("Action") || (props["Action"] != "start" && props["Action"] != "stop"))
    return failed(400, "Properties.Action must be start or stop");
  json::Value& s = section_of(state);
  json::Value* vm = uca::find(s, "vms", "InstanceId", key);
  if (vm == nullptr) return failed(404, "Instance " + key + " not found");
  if (!owned((*vm)["UserId"], *call.header("X-User-Id"), reply)) return reply;
  // The old WorkState is kept so that a 409 on the request id can restore it. On success the VM
  // stays processing until its delivery completes.
  const std::string previous = (*vm)["WorkState"];
  (*vm)["WorkState"] = "processing";
  if (!start_delivery(s, call, props["Action"], key, key, INSTANCE_TYPE, (*vm)["ZoneId"], reply)) {
    (*uca::find(s, "vms", "InstanceId", key))["WorkState"] = previous;
    return reply;
  }
  return ok({{"TaskId", *call.header("X-Request-Id")}, {"State", "received"}}, MSG_ACCEPTED);
}

Sim_Reply describe_delivery(const Sim_Call& call, json::Value& state) {
  Sim_Reply reply;
  // id is the request id that the operation routes returned as TaskId.
  const std::string* id = required_param(call, "id", reply);
  if (id == nullptr) return reply;
  json::Value& s = section_of(state);
  json::Value& deliveries = s["deliveries"];
  if (!deliveries.contains(*id)) return failed(404, "Delivery " + *id + " not found");
  json::Value& d = deliveries[*id];
  // Each describe of a processing delivery counts one poll, and the call after Polls reaches
  // Required completes it. With Required 2, the first call sets Polls to 1 and the second to 2,
  // both reporting processing; the third completes. Finished records are returned unchanged.
  if (d["WorkExecState"] == "processing") {
    if (d["Polls"].get<std::uint64_t>() < d["Required"].get<std::uint64_t>()) {
      d["Polls"] = d["Polls"].get<std::uint64_t>() + 1;
    } else {
      complete(s, d);
    }
  }
  return delivery_reply(d);
}

Sim_Reply decrypt(const Sim_Call& call, json::Value& state) {
  // A missing Password gets a 400, but an empty one does not.
  const std::string* cipher = call.param("Password");
  if (cipher == nullptr) return failed(400, "Missing parameter Password");
  const json::Value& passwords = section_of(state)["passwords"];
  // The passwords map from the state is consulted first, so it decides the answer for any cipher
  // text it lists.
  auto it = passwords.find(*cipher);
  if (it != passwords.end()) return ok(*it);
  if (cipher->empty()) return ok("");
  // An unknown cipher text gets HTTP 200 with Status Failed and an empty string as Detail, not the
  // null that failed() uses.
  return Sim_Reply::json_reply(
      200, {{"Status", "Failed"}, {"Message", MSG_DECRYPT_FAILED}, {"Detail", ""}});
}

}  // namespace

// Paths are matched as patterns, and the group in the storage describe path feeds call.captures.
// Operations are POSTs under center; every other call is a GET.
void UCA_Sim::register_routes(Sim_Server& server) {
  server.route("GET", "/uca/compute/v3.0/application/ping", ping);
  server.route("GET", "/uca/compute/v3.0/zone/list", list_zones);
  server.route("GET", "/uca/compute/v3.0/cluster/list", list_clusters);
  server.route("GET", "/uca/compute/v3.0/host/list", list_hosts);
  server.route("GET", "/uca/compute/v3.0/domain/list", list_vms);
  server.route("GET", "/uca/storage/v2.0/snapshot/list", list_snapshots);
  server.route("GET", "/uca/storage/v2.0/storage/server/list", list_storage);
  server.route("GET", "/uca/compute/v3.0/host/describe", describe_host);
  server.route("GET", "/uca/compute/v3.0/domain/describe", describe_vm);
  server.route("GET", "/uca/storage/v2.0/disk/describe", describe_disk);
  server.route("GET", "/uca/storage/v2.0/snapshot/describe", describe_snapshot);
  server.route("GET", "/uca/storage/v2.0/storage/server/([^/]+)/describe", describe_storage);
  server.route("POST", "/uca/center/v2.0/operation/create", create_snapshot);
  server.route("POST", "/uca/center/v2.0/operation/release", release_snapshot);
  server.route("POST", "/uca/center/v2.0/operation/power", power);
  server.route("GET", "/uca/center/v2.0/delivery/describe", describe_delivery);
  server.route("GET", "/uca/storage/v2.0/system/decrypt", decrypt);
}

}  // namespace sim
