/*
 * Wraps one REST client, built from the entry's host and port, into the calls a UCA server offers.
 * Listings run through do_list_api, which gathers the records of every page into {"rows",
 * "total"}; list_host and list_vm then filter and reshape those rows through make_rows. Describe
 * calls send one GET and hand the reply to the target record's << loader. Operation calls POST a
 * body keyed by the resource id, with headers from add_common_headers, judge success from fixed
 * reply fields and hand back the request id they generated. decrypt clears the plain text from its
 * reply buffers on every exit.
 */
#include "cloudos/uca/uca_restful_client.h"

#include <exception>
#include <utility>

#include <ace/Log_Msg.h>

#include "framework/log/check.h"
#include "framework/util/plain_name.h"
#include "framework/util/secrets.h"
#include "framework/util/strings.h"

namespace cloudos {

namespace {

// These are fixed routes on the UCA server. Only STOR_DESC_URI carries a placeholder, which
// desc_stor fills by plain string replacement rather than printf formatting.
const char* const PING_URI = "/uca/compute/v3.0/application/ping";
const char* const ZONE_LIST_URI = "/uca/compute/v3.0/zone/list";
const char* const CLUSTER_LIST_URI = "/uca/compute/v3.0/cluster/list";
const char* const HOST_LIST_URI = "/uca/compute/v3.0/host/list";
const char* const VM_LIST_URI = "/uca/compute/v3.0/domain/list";
const char* const SNAP_LIST_URI = "/uca/storage/v2.0/snapshot/list";
const char* const STOR_LIST_URI = "/uca/storage/v2.0/storage/server/list";
const char* const HOST_DESC_URI = "/uca/compute/v3.0/host/describe";
const char* const VM_DESC_URI = "/uca/compute/v3.0/domain/describe";
const char* const DISK_DESC_URI = "/uca/storage/v2.0/disk/describe";
const char* const SNAP_DESC_URI = "/uca/storage/v2.0/snapshot/describe";
const char* const STOR_DESC_URI = "/uca/storage/v2.0/storage/server/%s/describe";
const char* const CREATE_URI = "/uca/center/v2.0/operation/create";
const char* const RELEASE_URI = "/uca/center/v2.0/operation/release";
const char* const POWER_URI = "/uca/center/v2.0/operation/power";
const char* const DELIVERY_URI = "/uca/center/v2.0/delivery/describe";
const char* const DECRYPT_URI = "/uca/storage/v2.0/system/decrypt";

// Compared by exact, case-sensitive equality. Ping, both release calls, power and decrypt all
// require Status to equal this.
const char* const STATUS_SUCCESS = "Success";
const char* const MESSAGE_RECEIVED = "请求已接收";
const char* const MESSAGE_RECEIVED_DEL = "请求已经接收";

// Release and delete send the same request to the same route, so the
// platform answers both with one acknowledgement; either text confirms it.
bool is_release_acknowledged(const std::string& message) {
  return message == MESSAGE_RECEIVED || message == MESSAGE_RECEIVED_DEL;
}
// This Message is required only by decrypt; power requires MESSAGE_RECEIVED, while release accepts
// either received text.
const char* const MESSAGE_DONE = "操作成功";

// These are indices into a two-name pager array, picking the query names that carry the page
// number and the page size.
enum { PAGER_PARAM_CURRENT = 0, PAGER_PARAM_SIZE = 1, PAGER_PARAM_TOTAL = 2 };

// DEFAULT_PAGER serves every listing except snapshots, whose route takes its page number and size
// under the names in SNAP_PAGER_PARAM.
const std::array<const char*, 2> DEFAULT_PAGER = {"current", "size"};
const std::array<const char*, 2> SNAP_PAGER_PARAM = {"PageNumber", "PageSize"};

// The request count after which a paged listing stops.
const int MAX_LIST_REQUESTS = 99;

struct Power_Action_Row {
  const char* word;
  UCA_RESTful_Client::Power_Action action;
};

// The table ends with a null word, which stops the scan in power_action_to_str. UNKNOWN sits only
// in that sentinel row, so it never maps to a word.
const Power_Action_Row POWER_ACTIONS[] = {
    {"start", UCA_RESTful_Client::Power_Action::START},
    {"stop", UCA_RESTful_Client::Power_Action::STOP},
    {nullptr, UCA_RESTful_Client::Power_Action::UNKNOWN},
};

// The body that releases one snapshot.
json::Value release_body(const std::string& snap_id) {
  // Example: snap_id "s1" gives {"s1": {"ResourceType": "UNICLOUD::ECS::Snapshot", "Properties":
  // {}}}.
  json::Object resource{{"ResourceType", "UNICLOUD::ECS::Snapshot"}, {"Properties", json::Object{}}};
  return json::Object{{snap_id, resource}};
}

bool contains(const std::string& text, const std::string& part) {
  // An empty part always matches, because find of an empty string returns 0, so an empty query
  // keeps every record. Matching is case-sensitive.
  return text.find(part) != std::string::npos;
}

// One host row of list_host; false when `query` filters the record out.
bool host_row(const json::Object& rec, const std::string* query, json::Object& row) {
  std::string zone_id, zone_name, cluster_name, host_desc, host_id, host_name, host_type;
  json::extract(rec, "ZoneId", zone_id);
  json::extract(rec, "ZoneName", zone_name);
  json::extract(rec, "ClusterName", cluster_name);
  json::extract(rec, "HostDesc", host_desc);
  json::extract(rec, "HostId", host_id);
  json::extract(rec, "HostName", host_name);
  json::extract(rec, "HostType", host_type);
  // A null query keeps every record. Otherwise the record is kept when the query is a substring of
  // any one of id, name or description; for example, query "web" keeps HostName "web-01" whatever
  // its id is.
  if (query != nullptr && !contains(host_id, *query) && !contains(host_name, *query) &&
      !contains(host_desc, *query)) {
    return false;
  }
  // Row keys are renamed to snake_case and get a fixed type of HostSystem with has_children true,
  // whereas VM rows get has_children false.
  row = json::Object{{"zone_id", zone_id},     {"zone_name", zone_name}, {"cluster_name", cluster_name},
                     {"host_desc", host_desc}, {"host_id", host_id},     {"host_name", host_name},
                     {"host_type", host_type}, {"type", "HostSystem"},   {"has_children", true}};
  return true;
}

// One VM row of list_vm; false when `query` filters the record out.
bool vm_row(const json::Object& rec, const std::string* query, json::Object& row) {
  bool is_deleted = false;
  std::string zone_id, host_id, user_id, os_type, instance_id, domain_name, domain_desc, created_at,
      updated_at;
  int running_time = 0;
  json::extract(rec, "IsDeleted", is_deleted);
  json::extract(rec, "ZoneId", zone_id);
  json::extract(rec, "HostId", host_id);
  json::extract(rec, "UserId", user_id);
  json::extract(rec, "OsType", os_type);
  json::extract(rec, "InstanceId", instance_id);
  json::extract(rec, "DomainName", domain_name);
  json::extract(rec, "DomainDesc", domain_desc);
  json::extract(rec, "CreatedAt", created_at);
  json::extract(rec, "UpdatedAt", updated_at);
  json::extract(rec, "RunningTime", running_time);
  // Uses the same filter as host_row, but over InstanceId, DomainName and DomainDesc.
  if (query != nullptr && !contains(instance_id, *query) && !contains(domain_name, *query) &&
      !contains(domain_desc, *query)) {
    return false;
  }
  // DomainName is exposed as instance_name and DomainDesc as description; RunningTime is read into
  // an int here.
  row = json::Object{{"deleted", is_deleted},         {"zone_id", zone_id},
                     {"host_id", host_id},            {"user_id", user_id},
                     {"os_type", os_type},            {"instance_id", instance_id},
                     {"instance_name", domain_name},  {"description", domain_desc},
                     {"created_at", created_at},      {"updated_at", updated_at},
                     {"running_time", running_time},  {"type", "VirtualMachine"},
                     {"has_children", false}};
  return true;
}

using Row_Maker = bool (*)(const json::Object&, const std::string*, json::Object&);

// Rebuilds `listing` into {"rows", "total"} with one row per kept object
// record. Throws on a missing or mistyped field.
json::Value make_rows(const json::Value& listing, const std::string* query, Row_Maker make_row) {
  json::Array rows;
  for (const json::Value& rec : listing.at("rows")) {
    // Non-object records are skipped silently and do not count toward the total.
    if (!rec.is_object()) continue;
    json::Object row;
    if (make_row(rec.get_ref<const json::Object&>(), query, row)) rows.push_back(std::move(row));
  }
  json::Value result = json::Object{};
  // total is the number of rows kept after filtering and replaces the server's Total that
  // do_list_api stored. For example, 40 listed hosts with 3 matches give total 3.
  result["total"] = rows.size();
  result["rows"] = std::move(rows);
  return result;
}

// Reads "/Status" and "/Message" of an operation reply (both required).
void read_status(const json::Value& reply, std::string& status, std::string& message) {
  json::extract_ptr(reply, "/Status", status);
  json::extract_ptr(reply, "/Message", message);
}

}  // namespace

// restful_client_ reads uca_entry_ after the move, so this needs uca_entry_ to be initialised
// first. Members are initialised in declaration order, not in the order written here.
UCA_RESTful_Client::UCA_RESTful_Client(UCA_Entry uca_entry)
    : uca_entry_(std::move(uca_entry)),
      restful_client_(uca_entry_.uca_host, uca_entry_.uca_port, false, true) {}

// Each test of the client sends a ping, except when the REST client itself is false;
// short-circuiting then skips the ping.
UCA_RESTful_Client::operator bool() { return static_cast<bool>(restful_client_) && ping(); }

const char* UCA_RESTful_Client::power_action_to_str(Power_Action action) {
  // The scan runs linearly up to the null-word sentinel. An action with no row, UNKNOWN included,
  // yields nullptr, which power treats as invalid.
  for (const Power_Action_Row* row = POWER_ACTIONS; row->word != nullptr; ++row) {
    if (row->action == action) return row->word;
  }
  return nullptr;
}

bool UCA_RESTful_Client::add_common_headers(std::string& request_id, const std::string& user_id,
                                            HTTP_Headers& headers) {
  // Each call makes a new id, so every request carrying these headers has its own X-Request-Id.
  std::string uuid = uuid_string();
  if (uuid.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to generate UUID.\n"));
    return false;
  }
  // request_id is written before the user id check, so a caller sees the new id even when this
  // returns false.
  request_id = uuid;
  headers.put("X-Request-Id", request_id, true);
  // A user id that cannot travel as a header value (CR, LF, NUL) must not
  // be dropped silently: the call would run without its user.
  if (!headers.put("X-User-Id", user_id, true)) {
    ACE_ERROR((LM_ERROR, "Invalid UCA user id, it cannot be sent as a header.\n"));
    return false;
  }
  return true;
}

// The server counts as healthy only when the reply is an object whose Status is Success and whose
// Detail is the string pong; otherwise the Message is logged.
bool UCA_RESTful_Client::ping() {
  json::Value reply;
  if (!restful_client_.get(PING_URI, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to ping the UCA server.\n"));
    return false;
  }
  std::string status, message, detail;
  try {
    const json::Object& obj = json::as_object(reply);
    json::extract(obj, "Status", status);
    json::extract(obj, "Message", message);
    json::extract(obj, "Detail", detail);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "The UCA ping failed due to an invalid response: %s.\n", e.what()));
    return false;
  }
  if (status != STATUS_SUCCESS || detail != "pong") {
    ACE_ERROR((LM_ERROR, "The UCA ping failed : %s.\n", message.c_str()));
    return false;
  }
  return true;
}

// Follows the pages of a listing: each request asks for the page after the
// one the server last reported, with the page size it last reported, until
// the last page or the request limit.
bool UCA_RESTful_Client::do_list_api(const char* uri, json::Value& result, const Query_Params* params,
                                     const HTTP_Headers* headers, const Pager* pager) {
  if (uri == nullptr || *uri == '\0') {
    CHECK_FAILURE_LOG("uri is NULL or \"\"");
    return false;
  }
  // Without a pager, the listing uses the names current and size. The first request asks for page
  // 1 with size 20, and later requests use whatever size the server reported.
  const Pager& names = pager != nullptr ? *pager : DEFAULT_PAGER;
  std::uint64_t cur_page = 1, size = 20, pages = 0, total = 0;
  int req_cnt = 0;
  // Rows accumulate in result across pages. If a page fails, the rows of earlier pages stay in
  // result and total is left unset.
  result = json::Object{{"rows", json::Array{}}};
  json::Array& rows = result["rows"].get_ref<json::Array&>();
  // The caller's parameters are copied and appended again to every page request, ahead of the
  // pager parameters.
  Query_Params query = params != nullptr ? *params : Query_Params();

  do {
    HTTP_Request request("GET", uri, false);
    for (const auto& kv : query) request.append_query(kv.first, kv.second);
    request.append_query(names[PAGER_PARAM_CURRENT], cur_page);
    request.append_query(names[PAGER_PARAM_SIZE], size);
    // Each page is a new HTTP_Request, so the shared headers have to be merged in again every
    // time.
    if (headers != nullptr) request.headers().merge(*headers, true);

    CGI_Response response;
    json::Value reply;
    if (!restful_client_.get(request, response, &reply)) {
      ACE_ERROR((LM_ERROR,
                 "Failed to list instnace in UCA server: response message(%s), response status(%d).\n",
                 log_json(reply).c_str(), response.status()));
      return false;
    }
    json::Array records;
    try {
      json::extract_ptr(reply, "/Detail/Size", size);
      json::extract_ptr(reply, "/Detail/Pages", pages);
      // The next page number comes from the server's Current, not from a local counter. With Pages
      // 3, a reply saying Current 1 leads to a request for page 2, and Current 3 makes cur_page 4,
      // which ends the loop.
      json::extract_ptr(reply, "/Detail/Current", cur_page);
      json::extract_ptr(reply, "/Detail/Total", total);
      json::extract_ptr(reply, "/Detail/Records", records);
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "Failed to list instance in UCA server: the response %s is invalid: %s\n",
                 log_json(reply).c_str(), e.what()));
      return false;
    }
    for (json::Value& rec : records) rows.push_back(std::move(rec));
    ++cur_page;
    ++req_cnt;
  } while (cur_page <= pages && req_cnt < MAX_LIST_REQUESTS);

  // This warns whenever 99 requests were made, including when page 99 was the last one. The rows
  // gathered so far are still returned as success.
  if (req_cnt >= MAX_LIST_REQUESTS) {
    ACE_ERROR((LM_WARNING, "The request of api %s exceeded the maximum iterate limit.\n", uri));
  }
  // total is the server's Total from the last reply, which can exceed the number of rows gathered
  // when the request limit cut the listing short.
  result["total"] = total;
  return true;
}

bool UCA_RESTful_Client::list_zone(json::Value& result) {
  // Zones and clusters are returned as gathered, with records unchanged and the server's total.
  return do_list_api(ZONE_LIST_URI, result, nullptr, nullptr, nullptr);
}

bool UCA_RESTful_Client::list_cluster(json::Value& result) {
  return do_list_api(CLUSTER_LIST_URI, result, nullptr, nullptr, nullptr);
}

bool UCA_RESTful_Client::list_host(json::Value& result, const std::string* query) {
  json::Value listing;
  if (!do_list_api(HOST_LIST_URI, listing, nullptr, nullptr, nullptr)) return false;
  try {
    // result is assigned only after make_rows succeeds, so a failure leaves the caller's value
    // untouched.
    result = make_rows(listing, query, host_row);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to list host: %s\n", e.what()));
    return false;
  }
  return true;
}

bool UCA_RESTful_Client::list_vm(const std::string& host_id, json::Value& result,
                                 const std::string* query) {
  CHECK_NOT_EMPTY_RETURN(host_id, false);
  // The host filter is sent as the hostId query parameter on every page.
  Query_Params params{{"hostId", host_id}};
  json::Value listing;
  if (!do_list_api(VM_LIST_URI, listing, &params, nullptr, nullptr)) return false;
  try {
    result = make_rows(listing, query, vm_row);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to list VM: %s\n", e.what()));
    return false;
  }
  return true;
}

bool UCA_RESTful_Client::list_snap(const std::string& disk_id, const std::string& user_id,
                                   json::Value& result) {
  CHECK_NOT_EMPTY_RETURN(disk_id, false);
  CHECK_NOT_EMPTY_RETURN(user_id, false);
  HTTP_Headers headers;
  std::string request_id;
  // The headers, including one X-Request-Id, are built once and merged into every page request;
  // that request id is not handed back to the caller.
  if (!add_common_headers(request_id, user_id, headers)) return false;
  Query_Params params{{"DiskId", disk_id}};
  return do_list_api(SNAP_LIST_URI, result, &params, &headers, &SNAP_PAGER_PARAM);
}

bool UCA_RESTful_Client::list_stor(json::Value& result) {
  // Makes a single unpaged GET. total is the number of object entries found in Detail, and entries
  // that are not objects are skipped.
  HTTP_Request request("GET", STOR_LIST_URI, false);
  json::Value reply;
  if (!restful_client_.get(request, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to list storage server: response message(%s).\n",
               log_json(reply).c_str()));
    return false;
  }
  json::Array rows;
  try {
    json::Array servers;
    json::extract_ptr(reply, "/Detail", servers);
    for (const json::Value& v : servers) {
      if (!v.is_object()) continue;
      const json::Object& s = v.get_ref<const json::Object&>();
      std::string server_id, server_name, server_type, manage_ip, manage_protocol, username,
          created_at, updated_at, version;
      int manage_port = 0;
      json::extract(s, "ServerId", server_id);
      json::extract(s, "ServerName", server_name);
      json::extract(s, "ServerType", server_type);
      json::extract(s, "ManageIp", manage_ip);
      json::extract(s, "ManagePort", manage_port);
      json::extract(s, "ManageProtocol", manage_protocol);
      json::extract(s, "Username", username);
      json::extract(s, "CreatedAt", created_at);
      json::extract(s, "UpdatedAt", updated_at);
      json::extract(s, "Version", version, false);
      rows.push_back(json::Object{{"server_id", server_id},
                                  {"server_name", server_name},
                                  {"server_type", server_type},
                                  {"username", username},
                                  {"manage_ip", manage_ip},
                                  {"manage_port", manage_port},
                                  {"manage_protocol", manage_protocol},
                                  {"version", version},
                                  {"created_at", created_at},
                                  {"updated_at", updated_at}});
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to list Stor Server: %s\n", e.what()));
    return false;
  }
  // This point is reached only when every server entry was read, so a failure leaves result
  // unchanged.
  result = json::Object{};
  result["total"] = rows.size();
  result["rows"] = std::move(rows);
  return true;
}

// Sends no user or request id headers; the call succeeds exactly when Host's loader accepts the
// reply.
bool UCA_RESTful_Client::desc_host(const std::string& host_id, Host& host) {
  CHECK_NOT_EMPTY_RETURN(host_id, false);
  HTTP_Request request("GET", HOST_DESC_URI, false);
  request.append_query("id", host_id);
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.get(request, response, &reply)) {
    ACE_ERROR((LM_ERROR,
               "Failed to get the information of host %s: response message(%s), response status(%d).\n",
               host_id.c_str(), log_json(reply).c_str(), response.status()));
    return false;
  }
  return host << reply;
}

bool UCA_RESTful_Client::desc_vm(const std::string& inst_id, const std::string& user_id, VM& vm) {
  CHECK_NOT_EMPTY_RETURN(inst_id, false);
  CHECK_NOT_EMPTY_RETURN(user_id, false);
  HTTP_Request request("GET", VM_DESC_URI, false);
  // Unlike the disk and snapshot descriptions, the user id travels here as the userId query
  // parameter, not as the X-User-Id header.
  request.append_query("instanceId", inst_id);
  request.append_query("userId", user_id);
  json::Value reply;
  if (!restful_client_.get(request, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get the information of VM %s\n", inst_id.c_str()));
    return false;
  }
  return vm << reply;
}

bool UCA_RESTful_Client::desc_disk(const std::string& disk_id, const std::string& user_id, Disk& disk) {
  CHECK_NOT_EMPTY_RETURN(disk_id, false);
  CHECK_NOT_EMPTY_RETURN(user_id, false);
  HTTP_Request request("GET", DISK_DESC_URI, false);
  request.append_query("DiskId", disk_id);
  std::string request_id;
  // Both the request id and the user id go into headers; the generated request_id is not returned.
  if (!add_common_headers(request_id, user_id, request.headers())) return false;
  json::Value reply;
  if (!restful_client_.get(request, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get the description of Disk %s.\n", disk_id.c_str()));
    return false;
  }
  return disk << reply;
}

bool UCA_RESTful_Client::desc_snap(const std::string& user_id, const std::string& snap_id,
                                   Snapshot& snap) {
  // user_id reaches add_common_headers without an emptiness check here.
  CHECK_NOT_EMPTY_RETURN(snap_id, false);
  HTTP_Request request("GET", SNAP_DESC_URI, false);
  request.append_query("SnapshotId", snap_id);
  std::string request_id;
  if (!add_common_headers(request_id, user_id, request.headers())) return false;
  json::Value reply;
  if (!restful_client_.get(request, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get the description of Snapshot %s.\n", snap_id.c_str()));
    return false;
  }
  return snap << reply;
}

bool UCA_RESTful_Client::desc_stor(const std::string& stor_id, Stor_Server& stor) {
  CHECK_NOT_EMPTY_RETURN(stor_id, false);
  // The id is one path segment: it can neither leave it nor add a query.
  std::string segment;
  if (!url_path_segment(stor_id, segment)) {
    ACE_ERROR((LM_ERROR, "Refused stor server id '%s': not a plain name.\n", stor_id.c_str()));
    return false;
  }
  std::string uri = STOR_DESC_URI;
  // STOR_DESC_URI holds exactly one %s, so find always locates it; id abc gives
  // /uca/storage/v2.0/storage/server/abc/describe.
  uri.replace(uri.find("%s"), 2, segment);
  HTTP_Request request("GET", uri, false);
  json::Value reply;
  if (!restful_client_.get(request, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get the description of stor server %s.\n", stor_id.c_str()));
    return false;
  }
  return stor << reply;
}

bool UCA_RESTful_Client::do_create_api(std::string& request_id, const std::string& user_id,
                                       const char* uri, const char* type, const json::Value& req_body) {
  HTTP_Request request("POST", uri, false);
  // request_id is an out value, filled here with the id sent as X-Request-Id.
  if (!add_common_headers(request_id, user_id, request.headers())) return false;
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.post(request, &req_body, response, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to create %s: response message (%s), response status (%d).\n", type,
               log_json(reply).c_str(), response.status()));
    return false;
  }
  std::string task_id, state;
  try {
    json::Object detail;
    json::extract(json::as_object(reply), "Detail", detail);
    json::extract(detail, "TaskId", task_id);
    json::extract(detail, "State", state);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Invalid response of create %s request %s, %s: %s.\n", type,
               request_id.c_str(), log_json(reply).c_str(), e.what()));
    return false;
  }
  // Success needs Detail.State to be received and Detail.TaskId to equal the X-Request-Id just
  // sent. A mismatch returns false without a log line.
  return state == "received" && task_id == request_id;
}

bool UCA_RESTful_Client::create_snapshot(std::string& request_id,
                                         const Create_Snapshot_Req& snapshot_req) {
  json::Value body;
  // snapshot_req's >> marshals it into the body, and its user_id also supplies the X-User-Id
  // header.
  if (!(snapshot_req >> body)) {
    ACE_ERROR((LM_ERROR, "Failed to marshall create snapshot request to JSON.\n"));
    return false;
  }
  return do_create_api(request_id, snapshot_req.user_id, CREATE_URI, "snapshot", body);
}

bool UCA_RESTful_Client::remove_snap(std::string& request_id, const std::string& snap_id,
                                     const std::string& user_id) {
  // Neither id is checked for emptiness here, unlike in del_snap.
  HTTP_Request request("POST", RELEASE_URI, false);
  if (!add_common_headers(request_id, user_id, request.headers())) return false;
  json::Value body = release_body(snap_id);
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.post(request, &body, response, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to remove snapshot %s.\n", snap_id.c_str()));
    return false;
  }
  std::string status, message;
  try {
    read_status(reply, status, message);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to remove snapshot %s, the response is %s: %s\n", snap_id.c_str(),
               log_json(reply).c_str(), e.what()));
    return false;
  }
  // Either acknowledgement text is accepted; any other Status or Message is logged together with
  // the whole reply.
  if (status != STATUS_SUCCESS || !is_release_acknowledged(message)) {
    ACE_ERROR((LM_ERROR, "Failed to remove snapshot %s, invalid response %s\n", snap_id.c_str(),
               log_json(reply).c_str()));
    return false;
  }
  return true;
}

bool UCA_RESTful_Client::del_snap(const std::string& user_id, const std::string& snap_id,
                                  std::string& request_id) {
  CHECK_NOT_EMPTY_RETURN(user_id, false);
  CHECK_NOT_EMPTY_RETURN(snap_id, false);
  // Sends the same request as remove_snap, but reads Status and Message as top-level object
  // members and returns false without logging when they do not match.
  HTTP_Request request("POST", RELEASE_URI, false);
  if (!add_common_headers(request_id, user_id, request.headers())) return false;
  json::Value body = release_body(snap_id);
  json::Value reply;
  if (!restful_client_.post(request, &body, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to delete snapshot %s.\n", snap_id.c_str()));
    return false;
  }
  std::string status, message;
  try {
    const json::Object& obj = json::as_object(reply);
    json::extract(obj, "Status", status);
    json::extract(obj, "Message", message);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to delete snapshot: %s\n", e.what()));
    return false;
  }
  return status == STATUS_SUCCESS && is_release_acknowledged(message);
}

bool UCA_RESTful_Client::power(std::string& request_id, const std::string& inst_id,
                               const std::string& user_id, Power_Action action) {
  CHECK_NOT_EMPTY_RETURN(inst_id, false);
  CHECK_NOT_EMPTY_RETURN(user_id, false);
  // The action word is looked up before the headers are made, so an invalid action leaves
  // request_id untouched.
  const char* word = power_action_to_str(action);
  if (word == nullptr) {
    ACE_ERROR((LM_ERROR, "Invalid power action %d.\n", static_cast<int>(action)));
    return false;
  }
  HTTP_Request request("POST", POWER_URI, false);
  if (!add_common_headers(request_id, user_id, request.headers())) return false;
  json::Object resource{{"ResourceType", "UNICLOUD::ECS::Instance"},
                        {"Properties", json::Object{{"Action", word}}}};
  // Example: START for instance i1 gives {"i1": {"ResourceType": "UNICLOUD::ECS::Instance",
  // "Properties": {"Action": "start"}}}.
  json::Value body = json::Object{{inst_id, resource}};
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.post(request, &body, response, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to turn VM's power state to %s, VM=%s.\n", word, inst_id.c_str()));
    return false;
  }
  std::string status, message;
  try {
    read_status(reply, status, message);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to power %s VM %s, the response is %s: %s\n", word, inst_id.c_str(),
               log_json(reply).c_str(), e.what()));
    return false;
  }
  // Power accepts only MESSAGE_RECEIVED, not the second acknowledgement text that release also
  // accepts.
  if (status != STATUS_SUCCESS || message != MESSAGE_RECEIVED) {
    ACE_ERROR((LM_ERROR, "Failed to power VM %s, invalid response %s\n", inst_id.c_str(),
               log_json(reply).c_str()));
    return false;
  }
  return true;
}

bool UCA_RESTful_Client::query_deliver_result(const std::string& request_id, Deliver_Result& result) {
  CHECK_NOT_EMPTY_RETURN(request_id, false);
  HTTP_Request request("GET", DELIVERY_URI, false);
  // Only the id query parameter is sent, with no user or request headers, and the reply is judged
  // entirely by Deliver_Result's loader.
  request.append_query("id", request_id);
  CGI_Response response;
  json::Value reply;
  if (!restful_client_.get(request, response, &reply)) {
    ACE_ERROR((LM_ERROR, "Failed to get deliver result: response message (%s), response status (%d).\n",
               log_json(reply).c_str(), response.status()));
    return false;
  }
  return result << reply;
}

bool UCA_RESTful_Client::decrypt(const secure_string& encrypted_passwd, secure_string& plain_pwd) {
  HTTP_Request request("GET", DECRYPT_URI, false);
  // The encrypted password travels as a query parameter of a GET.
  request.append_query("Password", encrypted_passwd.str());
  CGI_Response response;
  json::Value reply;
  bool sent = restful_client_.get(request, response, &reply);
  // The reply holds the plain text: wipe every copy of it before leaving.
  struct Wipe {
    CGI_Response& response;
    json::Value& reply;
    // This runs on every way out of decrypt, returns and exceptions alike, because it is a local
    // object's destructor. It is declared after the get, so it covers the filled response and
    // reply.
    ~Wipe() {
      std::string& body = response.body_buffer();
      // The body is overwritten in place and only when non-empty, since an empty string has no
      // characters to overwrite.
      if (!body.empty()) secure_details::wipe(&body[0], body.size());
      wipe_member(reply, "Detail");
    }
  } wipe{response, reply};

  if (!sent) {
    // Detail is cleared before log_json prints the reply, so a failed request does not put the
    // plain text into the log.
    wipe_member(reply, "Detail");
    ACE_ERROR((LM_ERROR, "Failed to decrypt password: response message (%s), response status (%d).\n",
               log_json(reply).c_str(), response.status()));
    return false;
  }
  std::string status, message;
  secure_string detail;
  try {
    json::extract_ptr(reply, "/Status", status);
    json::extract_ptr(reply, "/Message", message);
    json::extract_ptr(reply, "/Detail", detail);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt password: error in extract JSON %s\n", e.what()));
    return false;
  }
  if (status != STATUS_SUCCESS || message != MESSAGE_DONE) {
    ACE_ERROR((LM_ERROR, "Failed to decrypt password: invalid response status %s, message %s.\n",
               status.c_str(), message.c_str()));
    return false;
  }
  // plain_pwd is assigned only after all checks pass, so on any failure it keeps its previous
  // value.
  plain_pwd = detail;
  return true;
}

}  // namespace cloudos
