// The four management handlers and the instance announcement, called over
// HTTP through the web service against the simulated platform and an
// in-process backupd.
#include <gtest/gtest.h>

#include "framework/http/json_restful_client.h"
#include "websvcs/websvc_fixture.h"

namespace {

using websvc_test::Websvc_Test;
using websvc_test::sealed;

// Exact message every handler returns when params is not a JSON object; the first test compares
// each of its sixteen replies against it.
const char* const INVALID_OBJECT = "Invalid params: params type must be object.";

// Expects `reply` to be the error (code, message) with `id` and null data.
void expect_error(const json::Value& reply, int code, const std::string& message, const std::string& row,
                  const json::Value& id = 7) {
  // ASSERT_TRUE inside a helper returns from the helper only, so the calling loop goes on to its
  // next row. The default id of 7 is the same id the list test checks on successful replies.
  ASSERT_TRUE(reply.contains("error")) << row << ": " << json::dump(reply);
  EXPECT_EQ(code, reply["error"]["code"]) << row;
  EXPECT_EQ(message, reply["error"]["message"]) << row;
  EXPECT_TRUE(reply["error"]["data"].is_null()) << row;
  EXPECT_EQ(id, reply["id"]) << row;
  // A JSON-RPC reply carries either result or error, so an error reply must not also hold a
  // result.
  EXPECT_FALSE(reply.contains("result")) << row;
}

// Collects `member` from each element of result["rows"], in order; for example
// {"rows":[{"ZoneId":"z-1"},{"ZoneId":"z-2"}]} with "ZoneId" gives {"z-1","z-2"}.
std::vector<std::string> ids(const json::Value& result, const char* member) {
  std::vector<std::string> out;
  for (const json::Value& row : result["rows"]) out.push_back(row[member].get<std::string>());
  return out;
}

TEST_F(Websvc_Test, EveryHandlerWantsObjectParams) {
  const char* methods[] = {"cloudos.onestor.login", "cloudos.uca.ping", "cloudos.uca.list", "cloudos.uca.storage"};
  // An array that holds a valid entry, a string, null and a number: four non-object shapes, tried
  // against four methods for sixteen calls in all.
  const json::Value params[] = {json::Array{uca_entry()}, json::Value("Zone"), json::Value(), json::Value(3)};
  for (const char* method : methods) {
    for (const json::Value& p : params) {
      std::string row = std::string(method) + " " + json::dump(p);
      expect_error(call(method, p), JSON_RPC_INVALID_PARAMS, INVALID_OBJECT, row);
    }
  }
  // Validation must refuse every one of those calls before any request goes to the simulated
  // platform.
  EXPECT_EQ(0u, sim_requests("/")) << "nothing reaches the platform";
}

// Each row names the member that carries a row's id, the ids expected in order and the expected
// total. The entry's uuid and the agent host's uuid list the same zones. A string query narrows
// hosts by description and VMs by name, and a non-string query is ignored.
TEST_F(Websvc_Test, ListBrowsesTheRegisteredPlatform) {
  struct Row {
    const char* name;
    json::Value params;
    const char* member;  // the id member of the rows
    std::vector<std::string> rows;
    int total;
  } rows[] = {
      {"zones by the entry's uuid", {{"uuid", "entry-1"}, {"view", "Zone"}}, "ZoneId", {"z-1", "z-2"}, 2},
      {"zones by the agent host's uuid", {{"uuid", "host-1"}, {"view", "Zone"}}, "ZoneId", {"z-1", "z-2"}, 2},
      {"clusters", {{"uuid", "entry-1"}, {"view", "Cluster"}}, "ClusterId", {"c-1"}, 1},
      {"hosts", {{"uuid", "entry-1"}, {"view", "HostSystem"}}, "host_id", {"h-1", "h-2"}, 2},
      {"hosts by description", {{"uuid", "entry-1"}, {"view", "HostSystem"}, {"query", "spare"}}, "host_id", {"h-2"}, 1},
      {"a query of another type is no query",
       {{"uuid", "entry-1"}, {"view", "HostSystem"}, {"query", 5}}, "host_id", {"h-1", "h-2"}, 2},
      {"VMs of a host", {{"uuid", "entry-1"}, {"view", "VirtualMachine"}, {"host_id", "h-1"}}, "instance_id",
       {"vm-a", "vm-b"}, 2},
      {"VMs by name", {{"uuid", "entry-1"}, {"view", "VirtualMachine"}, {"host_id", "h-1"}, {"query", "db"}},
       "instance_id", {"vm-b"}, 1},
      {"storage servers", {{"uuid", "entry-1"}, {"view", "StorageServer"}}, "server_id", {"stor-1", "stor-2"}, 2},
  };
  for (const Row& row : rows) {
    json::Value reply = call("cloudos.uca.list", row.params);
    ASSERT_TRUE(reply.contains("result")) << row.name << ": " << json::dump(reply);
    EXPECT_EQ(7, reply["id"]) << row.name;
    // Vector equality also checks the order in which the handler returns the rows.
    EXPECT_EQ(row.rows, ids(reply["result"], row.member)) << row.name;
    // The total is the count after filtering: "spare" gives 1, not the 2 hosts of the platform.
    EXPECT_EQ(row.total, reply["result"]["total"]) << row.name;
  }
  // Host rows are marked as having children, since their VMs are listed below them.
  json::Value hosts = call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", "HostSystem"}})["result"];
  EXPECT_EQ("HostSystem", hosts["rows"][0]["type"]);
  EXPECT_EQ(true, hosts["rows"][0]["has_children"]);
  EXPECT_EQ("cvk-1", hosts["rows"][0]["host_name"]);
  // VM rows are leaves (has_children false); host h-2's first VM is web-c.
  json::Value vms = call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", "VirtualMachine"}, {"host_id", "h-2"}})["result"];
  EXPECT_EQ("web-c", vms["rows"][0]["instance_name"]);
  EXPECT_EQ(false, vms["rows"][0]["has_children"]);
}

// Only the exact string "true" in `version` adds storage_version to the storage rows. The JSON
// boolean true and any other string leave the rows without extended_attrs and cause no OneStor
// request.
TEST_F(Websvc_Test, StorageVersionsOnlyForTheStringTrue) {
  struct Row {
    const char* name;
    json::Value version;  // null: not sent
    bool versions;
  } rows[] = {{"no version member", json::Value(), false},
              {"the string true", "true", true},
              {"a JSON boolean", true, false},
              {"another string", "yes", false}};
  for (const Row& row : rows) {
    // Clearing the request log for each row keeps the login counts from adding up across rows.
    sim_->clear_requests();
    json::Value params = {{"uuid", "entry-1"}, {"view", "StorageServer"}};
    // A null in the table means the member is left out of params, not sent as null.
    if (!row.version.is_null()) params["version"] = row.version;
    json::Value result = call("cloudos.uca.list", params)["result"];
    ASSERT_EQ(2u, result["rows"].size()) << row.name;
    if (row.versions) {
      EXPECT_EQ("7.1", result["rows"][0]["extended_attrs"]["storage_version"]) << row.name;
      EXPECT_FALSE(result["rows"][1].contains("extended_attrs")) << row.name << ": NFS has no version";
      // The two rows cost a single login; the NFS server has no version to fetch.
      EXPECT_EQ(1u, sim_requests("/api/v1/auth/login")) << row.name;
    } else {
      EXPECT_FALSE(result["rows"][0].contains("extended_attrs")) << row.name;
      EXPECT_EQ(0u, sim_requests("/api/")) << row.name << ": OneStor is not asked";
    }
  }
}

// The rows follow the order of the checks: uuid, then view, then loading the entry, then the
// client, then the view name and host_id. The last three rows show exactly one /uca/ request, so
// the client is loaded before the view name is matched (case-sensitively) and before host_id is
// checked.
TEST_F(Websvc_Test, ListErrors) {
  struct Row {
    const char* name;
    json::Value params;
    int code;
    const char* message;
    int uca_requests;  // -1: not counted
  } rows[] = {
      {"no uuid", {{"view", "Zone"}}, JSON_RPC_INVALID_PARAMS, "Invalid params: 'uuid' is expected as string in params.", 0},
      {"a numeric uuid", {{"uuid", 1}, {"view", "Zone"}}, JSON_RPC_INVALID_PARAMS,
       "Invalid params: 'uuid' is expected as string in params.", 0},
      {"no view", {{"uuid", "entry-1"}}, JSON_RPC_INVALID_PARAMS,
       "Invalid params: 'view' is expected as string in params.", 0},
      {"an unknown platform", {{"uuid", "nobody"}, {"view", "Zone"}}, JSON_RPC_INTERNAL_ERROR,
       "Failed to load uca entry.", 0},
      {"a platform that does not answer", {{"uuid", "entry-dead"}, {"view", "Zone"}}, JSON_RPC_INTERNAL_ERROR,
       "Failed to load uca client.", 0},
      {"a view in lower case", {{"uuid", "entry-1"}, {"view", "zone"}}, JSON_RPC_INVALID_PARAMS,
       "Unknown selelct type.", 1},
      {"VMs without host_id", {{"uuid", "entry-1"}, {"view", "VirtualMachine"}}, JSON_RPC_INVALID_PARAMS,
       "Invalid params: 'host_id' is expected as string in params.", 1},
      {"VMs with a numeric host_id", {{"uuid", "entry-1"}, {"view", "VirtualMachine"}, {"host_id", 1}},
       JSON_RPC_INVALID_PARAMS, "Invalid params: 'host_id' is expected as string in params.", 1},
  };
  for (const Row& row : rows) {
    sim_->clear_requests();
    expect_error(call("cloudos.uca.list", row.params), row.code, row.message, row.name);
    if (row.uca_requests >= 0) {
      EXPECT_EQ(static_cast<size_t>(row.uca_requests), sim_requests("/uca/")) << row.name;
    }
  }

  // Listings the platform fails.
  struct Failing {
    const char* path;
    const char* view;
    const char* message;
  } failing[] = {
      {"/uca/compute/v3.0/zone/list", "Zone", "Failed to list zone."},
      {"/uca/compute/v3.0/cluster/list", "Cluster", "Failed to list cluster."},
      {"/uca/compute/v3.0/host/list", "HostSystem", "Failed to list host system."},
      {"/uca/compute/v3.0/domain/list", "VirtualMachine", "Failed to list VM."},
      {"/uca/storage/v2.0/storage/server/list", "StorageServer", "Failed to list storage server."},
  };
  // Each row injects a 500 at one listing path and expects that view's own message. host_id is
  // sent in every call so the VirtualMachine row passes its host_id check and reaches the listing.
  for (const Failing& row : failing) {
    sim::Sim_Fault fault;
    fault.path = row.path;
    fault.status = 500;
    // The fault body takes the platform's reply shape (Status, Message, Detail) with a failing
    // Status.
    fault.body = R"({"Status":"Failed","Message":"down","Detail":null})";
    sim_->inject_fault(fault);
    expect_error(call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", row.view}, {"host_id", "h-1"}}),
                 JSON_RPC_INTERNAL_ERROR, row.message, row.path);
  }
}

// A reachable but refusing platform and one where nothing listens both answer a false result
// rather than an error. Only entries that fail to parse, with name missing or the port given as
// text, return INVALID_PARAMS.
TEST_F(Websvc_Test, PingAnswersTrueOrFalse) {
  json::Object no_name = uca_entry();
  no_name.erase("name");
  json::Object port_text = uca_entry();
  port_text["uca_port"] = "80";
  struct Row {
    const char* name;
    json::Value params;
    bool fault;
    json::Value result;  // null: the error below
  } rows[] = {
      {"the simulator", uca_entry(), false, true},
      {"nothing listening", uca_entry(closed_port()), false, false},
      {"a failing ping", uca_entry(), true, false},
      {"an entry without name", no_name, false, json::Value()},
      {"a port as text", port_text, false, json::Value()},
  };
  for (const Row& row : rows) {
    // The fault is injected only for the row that needs the ping to fail with a 503.
    if (row.fault) {
      sim::Sim_Fault fault;
      fault.path = "/uca/compute/v3.0/application/ping";
      fault.status = 503;
      fault.body = R"({"Status":"Failed","Message":"busy","Detail":null})";
      sim_->inject_fault(fault);
    }
    json::Value reply = call("cloudos.uca.ping", row.params);
    // A null result in the table stands for the entry-parsing error, not for a null reply.
    if (row.result.is_null()) {
      expect_error(reply, JSON_RPC_INVALID_PARAMS, "Failed to load uca entry from json.", row.name);
    } else {
      EXPECT_EQ(row.result, reply["result"]) << row.name << ": " << json::dump(reply);
    }
  }
}

// On success the handler returns the platform's reply envelope (Status and Detail.Server). Every
// failure here is INVALID_PARAMS, including a server the platform does not know.
TEST_F(Websvc_Test, StorageDescription) {
  json::Object described = uca_entry();
  described["storage_uuid"] = "stor-1";
  json::Value reply = call("cloudos.uca.storage", described);
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  EXPECT_EQ("Success", reply["result"]["Status"]);
  EXPECT_EQ("stor-1", reply["result"]["Detail"]["Server"]["ServerId"]);

  // Copied from `described`, so storage_uuid is present and only the missing name makes loading
  // fail.
  json::Object no_name = described;
  no_name.erase("name");
  json::Object numeric = uca_entry();
  numeric["storage_uuid"] = 1;
  json::Object unknown = uca_entry();
  unknown["storage_uuid"] = "stor-9";
  const char* const STORAGE_UUID = "Invalid params: 'storage_uuid' is expected as string in params.";
  struct Row {
    const char* name;
    json::Value params;
    const char* message;
  } rows[] = {
      {"no storage_uuid", uca_entry(), STORAGE_UUID},
      {"no storage_uuid and no entry", json::Object(), STORAGE_UUID},
      {"a numeric storage_uuid", numeric, STORAGE_UUID},
      {"an entry that does not load", no_name, "Failed to load uca entry from json."},
      {"an unknown server", unknown, "Failed to describe storage server."},
  };
  for (const Row& row : rows) {
    // The empty-object row gets the storage_uuid message rather than an entry error, so
    // storage_uuid is checked before the entry is loaded.
    expect_error(call("cloudos.uca.storage", row.params), JSON_RPC_INVALID_PARAMS, row.message, row.name);
  }
}

// Login outcomes, refusals included, come back as a result holding the server's message and code;
// an accepted login gives two empty strings. An unreachable server still yields a result, with
// UNKNOWN_ERROR.
TEST_F(Websvc_Test, OneStorLoginAnswersWhatTheServerSaid) {
  // Passwords go through sealed(), the form the handler decrypts; the next test shows clear text
  // being refused.
  auto login = [this](const std::string& user, const std::string& password, int port) {
    return json::Object{{"host", "127.0.0.1"}, {"ssl", false}, {"port", port}, {"username", user},
                        {"password", password}};
  };
  struct Row {
    const char* name;
    json::Value params;
    const char* message;
    const char* code;
  } rows[] = {
      {"accepted", login("admin", sealed(websvc_test::STOR_PASSWORD), sim_port_), "", ""},
      {"a wrong password", login("admin", sealed("nope"), sim_port_), "The user name or password is wrong.",
       "USER_OR_PASSWORD_ERROR"},
      {"a locked user", login("locked", sealed("pw"), sim_port_), "The user is locked.", "USER_LOCKED"},
      {"nothing listening", login("admin", sealed("x"), closed_port()), "Failed to login into OneStor server.",
       "UNKNOWN_ERROR"},
  };
  for (const Row& row : rows) {
    json::Value reply = call("cloudos.onestor.login", row.params);
    ASSERT_TRUE(reply.contains("result")) << row.name << ": " << json::dump(reply);
    EXPECT_EQ(json::Value({{"message", row.message}, {"code", row.code}}), reply["result"]) << row.name;
  }
}

// Members are checked in the order host, ssl, port, username, password. Type errors name the JSON
// type received, and port 70000 is refused even though it is an integer. The password must decrypt
// with the handler's key: clear text, a password sealed for another key and an empty sealed
// password all fail. No row reaches OneStor.
TEST_F(Websvc_Test, OneStorLoginParamsAndPasswords) {
  // Static, so the 2048-bit key is generated only once per process even if the test is repeated.
  static RSA_Key other = RSA_Key::generate(2048);
  json::Object good{{"host", "127.0.0.1"}, {"ssl", false}, {"port", sim_port_}, {"username", "admin"},
                    {"password", sealed(websvc_test::STOR_PASSWORD)}};
  // A null value removes `member` from the copy; any other value replaces it.
  auto with = [&good](const char* member, const json::Value& value) {
    json::Object p = good;
    if (value.is_null()) {
      p.erase(member);
    } else {
      p[member] = value;
    }
    return p;
  };
  // With both host and ssl missing, the error names host, because host is checked first.
  json::Object no_host_no_ssl = with("host", json::Value());
  no_host_no_ssl.erase("ssl");
  struct Row {
    const char* name;
    json::Value params;
    const char* message;
  } rows[] = {
      {"no host and no ssl: host first", no_host_no_ssl, "JSON member 'host' not exist in JSON!"},
      {"no ssl", with("ssl", json::Value()), "JSON member 'ssl' not exist in JSON!"},
      {"ssl as text", with("ssl", "false"), "JSON member 'ssl' has a value of the wrong type (string) or out of range"},
      {"port as text", with("port", "80"), "JSON member 'port' has a value of the wrong type (string) or out of range"},
      {"port too large", with("port", 70000), "JSON member 'port' has a value of the wrong type (integer) or out of range"},
      {"no username", with("username", json::Value()), "JSON member 'username' not exist in JSON!"},
      {"no password", with("password", json::Value()), "JSON member 'password' not exist in JSON!"},
      {"a password in clear", with("password", websvc_test::STOR_PASSWORD), "Failed to decrypt password."},
      {"a password sealed for another key",
       with("password", RSA_Encoder(websvc_test::STOR_PASSWORD, other).data()), "Failed to decrypt password."},
      {"an empty password", with("password", sealed("")), "Failed to decrypt password."},
  };
  for (const Row& row : rows) {
    sim_->clear_requests();
    expect_error(call("cloudos.onestor.login", row.params), JSON_RPC_INVALID_PARAMS, row.message, row.name);
    // Every refusal comes from local checks, so the request log stays empty.
    EXPECT_EQ(0u, sim_requests("/")) << row.name << ": OneStor is not asked";
  }
}

// A password the backup daemon stores for a storage server goes to that
// server's registered address only (127.0.0.1, the simulator's port,
// http): replayed to any other, nothing is sent at all.
TEST_F(Websvc_Test, AStoredPasswordGoesOnlyToItsStorageServer) {
  // Fetches the daemon's storage rows with with_password=true, so the first row carries the
  // password exactly as the daemon stores it.
  json::Value rows;
  {
    // The daemon client lives only inside this block, long enough to make the one fetch.
    JSON_RESTful_Client daemon("127.0.0.1", backupd_->port(), false);
    daemon.set_header("X-Access-Key", websvc_test::ACCESS_KEY);
    ASSERT_TRUE(daemon.get("/d2/r/cloudos/storage?host_uuid=host-1&with_password=true", &rows));
  }
  const std::string stored = rows["rows"][0]["password"];
  // A listener of the caller's own: it must see no connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // A zeroed address leaves port 0, so bind picks a free loopback port, which getsockname then
  // reads back as own_port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 4));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const int own_port = ntohs(addr.sin_port);
  auto login = [&](const std::string& host, int port, bool ssl, const std::string& password) {
    return json::Object{{"host", host}, {"ssl", ssl}, {"port", port}, {"username", "admin"}, {"password", password}};
  };
  const char* const REFUSED = "A stored password is only sent to the address registered for its storage server.";
  struct Row {
    const char* name;
    json::Value params;
    const char* error;  // null: answered with the login's result
  } rows_[] = {
      {"the registered address", login("127.0.0.1", sim_port_, false, stored), nullptr},
      {"another port", login("127.0.0.1", own_port, false, stored), REFUSED},
      {"another host", login("127.0.0.2", sim_port_, false, stored), REFUSED},
      {"TLS where it has none", login("127.0.0.1", sim_port_, true, stored), REFUSED},
      {"a password just typed in, to a server of the caller's choice", login("127.0.0.1", closed_port(), false,
                                                                              sealed(websvc_test::STOR_PASSWORD)),
       nullptr},
  };
  // Rows with a null error only need a result; refused rows must send nothing at all.
  for (const Row& row : rows_) {
    sim_->clear_requests();
    json::Value reply = call("cloudos.onestor.login", row.params);
    if (row.error == nullptr) {
      EXPECT_TRUE(reply.contains("result")) << row.name << ": " << json::dump(reply);
      continue;
    }
    expect_error(reply, JSON_RPC_INVALID_PARAMS, row.error, row.name);
    EXPECT_EQ(0u, sim_requests("/")) << row.name << ": nothing sent";
  }
  // The stored password sent to its registered address is accepted by the simulator: empty message
  // and code.
  EXPECT_EQ(json::Value({{"message", ""}, {"code", ""}}), call("cloudos.onestor.login", rows_[0].params)["result"]);
  int accepted = 0;
  // The listener is non-blocking, so accept returns -1 once no connection is pending; this counts
  // every connection that was ever made to it.
  for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++accepted) ::close(fd);
  EXPECT_EQ(0, accepted) << "the stored password never reached the caller's listener";
  ::close(listener);

  // Without the daemon the stored passwords are not known: nothing is sent.
  backupd_->stop();
  sim_->clear_requests();
  // Checking against stored passwords needs the daemon, so with it stopped the handler fails with
  // INTERNAL_ERROR before sending anything.
  expect_error(call("cloudos.onestor.login", login("127.0.0.1", sim_port_, false, stored)), JSON_RPC_INTERNAL_ERROR,
               "Failed to check the password against the stored ones.", "no daemon");
  EXPECT_EQ(0u, sim_requests("/"));
}

// Null params and an empty object both return the single proxy instance, and a repeated probe
// still lists only one.
TEST_F(Websvc_Test, InstancesAnnounceTheProxy) {
  json::Value reply = call("cloudos.instances", json::Value());
  json::Value expected = json::Array{{{"type", "cloudos"}, {"name", "CloudOS_Proxy"}, {"uuid", ""},
                                      {"options", {{"is_proxy", true}}}, {"state", "enabled"}}};
  EXPECT_EQ(expected, reply["result"]) << json::dump(reply);
  EXPECT_EQ(expected, call("cloudos.instances", json::Object())["result"]) << "a second probe, still one";
}

}  // namespace
