// The web service served in-process over HTTP, with the module linked in:
// one simulator (UCA and OneStor), a seeded backupd whose platform entry
// points at the simulator, and the agent configuration for both (backupd
// endpoint and key, the agent's private key, the web service's token).
#ifndef TESTS_WEBSVCS_WEBSVC_FIXTURE_H
#define TESTS_WEBSVCS_WEBSVC_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_seed.h"
#include "agent/backupd/backupd_server.h"
#include "agent/cloudos-websvc/websvc_dispatcher.h"
#include "agent/cloudos-websvc/websvc_methods.h"
#include "agent/cloudos-websvc/websvc_server.h"
#include "cloudos/job/exports.h"
#include "framework/agent/agent_config.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/rsa_encoder.h"
#include "framework/identity/rsa_key.h"
#include "identity/temp_dir.h"
#include "onestor/onestor_fixture.h"
#include "sim/core/sim_server.h"

namespace websvc_test {

// Installed in config_ by SetUp and sent as the Bearer token by post() unless the caller passes
// another.
const char* const TOKEN = "t0ken-for-the-web-service-0123456789";
const char* const ACCESS_KEY = "websvc-access-key";
// Known to the simulated OneStor for user admin and seeded into backupd's stor-1 record, so login
// through the service can succeed.
const char* const STOR_PASSWORD = "onestor-p@ss";

// A function-local static: the 2048-bit key is generated once per process and shared by the seed,
// the key file written in SetUp and sealed().
inline const RSA_Key& agent_key() {
  static RSA_Key key = RSA_Key::generate(2048);
  return key;
}

// The password as the interface sends it: sealed for the agent's key.
inline std::string sealed(const std::string& plain) { return RSA_Encoder(plain, agent_key()).data(); }

// The module's exports, as the program finds them with dlsym.
inline void* linked_export(const char* symbol) {
  // Each row pairs an exported name with the linked function, so Websvc_Methods::load can resolve
  // the handlers without dlopen.
  struct Row {
    const char* name;
    void* fn;
  } rows[] = {
      {"_make_JSON_RPC_CloudOS_OneStor_Login_Handler", reinterpret_cast<void*>(_make_JSON_RPC_CloudOS_OneStor_Login_Handler)},
      {"_make_JSON_RPC_CloudOS_UCA_Ping_Handler", reinterpret_cast<void*>(_make_JSON_RPC_CloudOS_UCA_Ping_Handler)},
      {"_make_JSON_RPC_CloudOS_List_Handler", reinterpret_cast<void*>(_make_JSON_RPC_CloudOS_List_Handler)},
      {"_make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler", reinterpret_cast<void*>(_make_JSON_RPC_CloudOS_UCA_Stor_Desc_Handler)},
      {"_make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler", reinterpret_cast<void*>(_make_JSON_RPC_CloudOS_UCA_VM_Desc_Handler)},
      {"_make_CloudOS_Instance_Handler", reinterpret_cast<void*>(_make_CloudOS_Instance_Handler)},
  };
  for (const Row& r : rows) {
    if (std::strcmp(r.name, symbol) == 0) return r.fn;
  }
  // An unknown name yields nullptr, as dlsym does for a missing symbol.
  return nullptr;
}

// Zones, clusters, two hosts with VMs, a OneStor and an NFS storage server;
// OneStor knows user admin and cluster stor-1 (version 7.1).
inline json::Value platform_state() {
  json::Value s = onestor_test::onestor_state();
  // Replaces the users list with admin and a second user flagged locked.
  s["onestor"]["users"] = json::Array{{{"username", "admin"}, {"password", STOR_PASSWORD}},
                                      {{"username", "locked"}, {"password", "pw"}, {"locked", true}}};
  // The counts here are what the tests check: two zones (the Zone view reports total 2), one
  // cluster c-1, and three VMs, two of them on h-1.
  s["uca"] = json::Value::parse(R"({
    "zones": [{"ZoneId": "z-1"}, {"ZoneId": "z-2"}],
    "clusters": [{"ClusterId": "c-1"}],
    "hosts": [{"HostId": "h-1", "HostName": "cvk-1"}, {"HostId": "h-2", "HostName": "cvk-2", "HostDesc": "spare"}],
    "storage_servers": [{"ServerId": "stor-1", "Version": "V3"}, {"ServerId": "stor-2", "ServerType": "nfs"}],
    "vms": [{"InstanceId": "vm-a", "HostId": "h-1", "DomainName": "web-a"},
            {"InstanceId": "vm-b", "HostId": "h-1", "DomainName": "db-b"},
            {"InstanceId": "vm-c", "HostId": "h-2", "DomainName": "web-c"}]})");
  return s;
}

class Websvc_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    sim_.reset(new sim::Sim_Server(platform_state()));
    // start() returns the bound port; a value of 0 or less means failure, and error() says why.
    sim_port_ = sim_->start();
    ASSERT_GT(sim_port_, 0) << sim_->error();
    // entry-1 (host-1) points at the simulator; entry-dead (host-2) points at closed_port(), where
    // connections are refused; stor-1 hangs off entry-1 with its management port on the simulator.
    json::Value seed = {
        {"uca_entries", {{{"host_uuid", "host-1"}, {"uuid", "entry-1"}, {"name", "lab"}, {"uca_host", "127.0.0.1"},
                          {"uca_port", sim_port_}, {"agent_channel_uuid", "chan-1"}},
                         {{"host_uuid", "host-2"}, {"uuid", "entry-dead"}, {"name", "gone"},
                          {"uca_host", "127.0.0.1"}, {"uca_port", closed_port()}}}},
        {"storages", {{{"host_uuid", "host-1"}, {"entry_uuid", "entry-1"}, {"server_id", "stor-1"},
                       {"server_type", "onestor"}, {"manage_ip", "127.0.0.1"}, {"manage_port", sim_port_},
                       {"manage_protocol", "http"}, {"username", "admin"}, {"password", STOR_PASSWORD}}}}};
    // The database must be open before the seed is loaded into it; the seed also takes the agent
    // key.
    ASSERT_TRUE(db_.open(dir_.file("backupd.db")) && load_backupd_seed(db_, seed, agent_key()));
    // backupd accepts the same ACCESS_KEY that config_ carries below.
    backupd_.reset(new Backupd_Server(db_, {secure_string(ACCESS_KEY)}));
    // bind(0) lets the kernel choose the port, which is read back through port() for
    // config_.backupd.port.
    ASSERT_TRUE(backupd_->bind(0) && backupd_->start());

    std::string key_file = dir_.write("agent.pem", agent_key().private_pem());
    ::chmod(key_file.c_str(), 0600);
    // The previously installed configuration is kept so TearDown can reinstall it and no test's
    // config_ outlives that test.
    saved_ = Agent_Config::current();
    config_.host_uuid = "host-1";
    config_.agent_uuid = "agent-1";
    config_.access_key = std::string(ACCESS_KEY);
    config_.private_key_file = key_file;
    config_.backupd.host = "127.0.0.1";
    config_.backupd.port = static_cast<std::uint16_t>(backupd_->port());
    config_.root_dir = dir_.path();
    // Port 0 lets the web service take any free port; serve() stores the real one in port_ for
    // post().
    config_.websvc.port = 0;
    config_.websvc.token = std::string(TOKEN);
    Agent_Config::install(config_);

    // Order matters: the dispatcher is built over the loaded methods_, and serve() needs
    // dispatcher_.
    ASSERT_TRUE(methods_.load(linked_export));
    dispatcher_.reset(new Websvc_Dispatcher(methods_));
    serve(config_.websvc);
  }

  void TearDown() override {
    // Runs in roughly the reverse order of SetUp, so the web service stops before the backupd and
    // simulator it calls.
    if (server_) server_->stop();
    if (saved_) Agent_Config::install(*saved_);
    Upstream_JSON_RESTful_Client::release();
    if (backupd_) backupd_->stop();
    if (sim_) sim_->stop();
  }

  // (Re)starts the web service with `options`.
  void serve(const Agent_Config::Websvc& options) {
    // A running server is stopped before its replacement is built with the new options.
    if (server_) server_->stop();
    server_.reset(new Websvc_Server(*dispatcher_, options));
    ASSERT_TRUE(server_->bind() && server_->start());
    port_ = server_->port();
  }

  // A port on which nothing listens (taken from the kernel, then freed).
  static int closed_port() {
    // Binding to port 0 on loopback makes the kernel pick a free port, and getsockname reads it
    // back; the socket is then closed, leaving the port free. If bind or getsockname fails, the
    // result is 0.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  // POSTs `body` to /rpc, with the token unless `token` says otherwise.
  httplib::Result post(const std::string& body, const char* token = TOKEN) {
    httplib::Client client("127.0.0.1", port_);
    // A 120-second read timeout, for calls that take a while.
    client.set_read_timeout(120, 0);
    httplib::Headers headers;
    // With a nullptr token, no Authorization header is sent at all.
    if (token != nullptr) headers.emplace("Authorization", std::string("Bearer ") + token);
    return client.Post("/rpc", headers, body, "application/json");
  }

  // One call of `method` with `params`: the whole reply object.
  json::Value call(const std::string& method, const json::Value& params, int id = 7) {
    // The id defaults to 7, and params is left out of the request when it is null.
    json::Value request = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
    if (!params.is_null()) request["params"] = params;
    httplib::Result res = post(json::dump(request));
    // With no HTTP answer, the failure is recorded and a null Value is returned; a status other
    // than 200 or an unparseable body is also recorded, but the reply is still returned.
    if (!res) {
      ADD_FAILURE() << "no HTTP answer to " << method;
      return json::Value();
    }
    EXPECT_EQ(200, res->status) << res->body;
    json::Value reply;
    EXPECT_TRUE(json::load(res->body, reply)) << res->body;
    return reply;
  }

  // The UCA entry of the simulator, as the interface sends it.
  json::Object uca_entry(int port = -1) const {
    // A negative port (the default) means the simulator's port; any other value lets a test point
    // the entry elsewhere, such as at a closed port.
    return json::Object{{"uca_host", "127.0.0.1"}, {"uca_port", port < 0 ? sim_port_ : port}, {"name", "lab"},
                        {"agent_channel_uuid", "chan-1"}, {"extended_attrs", json::Object()}};
  }

  // Requests the simulator received whose path starts with `prefix`.
  size_t sim_requests(const std::string& prefix) const {
    size_t n = 0;
    // compare(0, size, prefix) == 0 tests for a leading match: prefix "/a" counts "/a" and "/a/b"
    // but not "/b/a".
    for (const sim::Sim_Request& r : sim_->requests()) n += r.path.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  // Members are destroyed in reverse order, so dir_ goes last and outlives the database and
  // servers using its files, and backupd_ is destroyed before db_.
  Temp_Dir dir_;
  std::unique_ptr<sim::Sim_Server> sim_;
  int sim_port_ = 0;
  Backupd_DB db_;
  std::unique_ptr<Backupd_Server> backupd_;
  Agent_Config config_;
  std::shared_ptr<const Agent_Config> saved_;
  Websvc_Methods methods_;
  std::unique_ptr<Websvc_Dispatcher> dispatcher_;
  std::unique_ptr<Websvc_Server> server_;
  int port_ = 0;
};

}  // namespace websvc_test

#endif
