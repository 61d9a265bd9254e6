/*
 * Tests the REST client against an in-process simulator that records each request it receives, can
 * be told to fail a path, and keeps a session table in its state. Constructing the client logs in
 * at once, and its bool value says whether that login succeeded. Later calls send the session
 * cookie that the login returned. Each test checks the requests the simulator saw and the error
 * lines captured by Log_Capture. Together they cover refused logins, malformed replies, cluster
 * ids that would leave their path segment, logging in again through reset(), and HTTPS governed by
 * the installed Agent_Config.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloudos/onestor/onestor_restful_client.h"
#include "framework/agent/agent_config.h"
#include "framework/http/json_restful_client.h"
#include "onestor/onestor_fixture.h"
#include "support/log_capture.h"

namespace {

using cloudos::Cluster_Config;
using cloudos::Login_Result;
using cloudos::OneStor_RESTful_Client;
using onestor_test::Sim;

// header() gives a pointer that is null when the header is absent; absence maps to an empty
// string, which is what the checks below compare against.
std::string cookie_of(const sim::Sim_Request& r) {
  const std::string* c = r.header("Cookie");
  return c ? *c : std::string();
}

TEST(OneStor_Client, LoginThenVersionAndConfiguration) {
  Sim sim;
  ASSERT_GT(sim.port, 0);
  OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), false, "admin",
                                secure_string("s3cret"));
  ASSERT_TRUE(static_cast<bool>(client));
  std::string version;
  ASSERT_TRUE(client.cluster_version("stor-1", version));
  EXPECT_EQ("7.1", version);
  Cluster_Config config;
  ASSERT_TRUE(client.cluster_config("stor-1", config));
  EXPECT_EQ(onestor_test::ceph_conf(), config.conf);
  EXPECT_EQ(onestor_test::keyring(), config.keyring.str());

  std::vector<sim::Sim_Request> sent = sim.server->requests();
  // One login from the constructor, then one request per call, so the session is reused and not
  // renewed between the two calls.
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("/api/v1/auth/login", sent[0].path);
  EXPECT_EQ(json::Value::parse(R"({"username":"admin","password":"s3cret"})"),
            json::Value::parse(sent[0].body));
  EXPECT_EQ("", cookie_of(sent[0]));
  EXPECT_EQ("/api/v3/onestor/stor-1/plat/version", sent[1].path);
  EXPECT_EQ("/api/v3/onestor/stor-1/plat/clusterconfig", sent[2].path);
  // find() returning 0 means the cookie value starts with the session name, e.g.
  // onestor_session=<id>.
  EXPECT_EQ(0u, cookie_of(sent[1]).find("onestor_session="));
  EXPECT_EQ(cookie_of(sent[1]), cookie_of(sent[2]));
}

TEST(OneStor_Client, RejectedLoginsReachTheCallerEitherWay) {
  Sim sim;
  struct Row {
    const char* name;
    std::string user, password;
    int fault_status;  // 0: no fault
    std::string fault_body;
    // call_ok is whether login() itself returns true: a refusal sent with a 2xx status returns
    // true with message and errorcode filled in, while the client's bool stays false.
    bool call_ok;
    std::string message, errorcode;
    std::string log_line;  // "" when nothing is logged
  };
  // For a reply that is not JSON, the client supplies a generic message and UNKNOWN_ERROR, and the
  // log gives only the body's size: "bad gateway" is 11 bytes.
  const std::vector<Row> rows = {
      {"2xx refusal", "locked", "pw", 0, "", true, "The user is locked.", "USER_LOCKED", ""},
      {"wrong password", "admin", "nope", 0, "", false, "The user name or password is wrong.",
       "USER_OR_PASSWORD_ERROR",
       "Failed to login into OneStor server: response ({\"data\":null,\"errorcode\":\"USER_OR_PASSWORD_ERROR\","
       "\"message\":\"The user name or password is wrong.\"}), response status (401).\n"},
      {"error status, not JSON", "admin", "s3cret", 502, "bad gateway", false,
       "Failed to login into OneStor server.", "UNKNOWN_ERROR",
       "Failed to login into OneStor server: response (not JSON, 11 bytes), response status (502).\n"},
  };
  for (const Row& row : rows) {
    if (row.fault_status != 0) sim.fault("/api/v1/auth/login", row.fault_status, row.fault_body, 2);
    Log_Capture log;
    OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), false, row.user,
                                  secure_string(row.password));
    EXPECT_FALSE(static_cast<bool>(client)) << row.name;
    Login_Result result;
    EXPECT_EQ(row.call_ok, client.login(result)) << row.name;
    EXPECT_EQ(row.message, result.message) << row.name;
    EXPECT_EQ(row.errorcode, result.errorcode) << row.name;
    if (!row.log_line.empty()) {
      EXPECT_TRUE(log.has(LM_ERROR, row.log_line)) << row.name << log.dump();
    }
    // Faults are cleared after each row so the next row's logins get the simulator's normal
    // handling.
    sim.server->clear_faults();

    // Without a session nothing more is sent.
    size_t before = sim.server->requests().size();
    Cluster_Config config;
    std::string version;
    EXPECT_FALSE(client.cluster_config("stor-1", config));
    EXPECT_FALSE(client.cluster_version("stor-1", version));
    // One failed check is counted per call, two in all, and the unchanged request count shows
    // neither call reached the server.
    EXPECT_EQ(2u, log.check_failures("logged_in_ is false")) << row.name;
    EXPECT_EQ(before, sim.server->requests().size()) << row.name;
  }
}

TEST(OneStor_Client, BadRepliesOfVersionAndConfiguration) {
  Sim sim;
  OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), false, "admin",
                                secure_string("s3cret"));
  ASSERT_TRUE(static_cast<bool>(client));
  const std::string version_path = "/api/v3/onestor/stor-1/plat/version";
  const std::string config_path = "/api/v3/onestor/stor-1/plat/clusterconfig";
  struct Row {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::string log_line;
  };
  // A wrong-type error names the type found, integer for 7. A refused reply is logged as compact
  // JSON with keyring and password values masked. A long body is cut at 512 characters and
  // followed by "...": the 12 characters of {"message":" leave room for 500 of the 600 x's.
  const std::vector<Row> rows = {
      {"version without data/version", version_path, 200, R"({"data":{}})",
       "Failed to get cluster version: JSON Pointer path '/data/version' not exist in JSON!\n"},
      {"version of the wrong type", version_path, 200, R"({"data":{"version":7}})",
       "Failed to get cluster version: JSON Pointer path '/data/version' has a value of the wrong type (integer) or out of range\n"},
      {"version refused", version_path, 503, R"({"message":"busy"})",
       "Failed to get cluster version: response ({\"message\":\"busy\"}), response status (503).\n"},
      {"config without keyring", config_path, 200, R"({"data":{"conf":"[global]"}})",
       "Failed to load Cluster_Config from JSON: JSON Pointer path '/data/keyring' not exist in JSON!\n"},
      {"config refused", config_path, 500, "down",
       "Failed to get cluster config: response (not JSON, 4 bytes), response status (500).\n"},
      // Never the raw body: keys masked, compact, cut short.
      {"config refused with a keyring", config_path, 500,
       "{\n  \"data\": {\"conf\": \"[global]\", \"keyring\": \"[client.admin]\\n\\tkey = AQBb\"},\n"
       "  \"message\": \"down\", \"password\": 7}",
       "Failed to get cluster config: response ({\"data\":{\"conf\":\"[global]\",\"keyring\":\"******\"},"
       "\"message\":\"down\",\"password\":\"******\"}), response status (500).\n"},
      {"version refused at length", version_path, 503,
       "{\"message\":\"" + std::string(600, 'x') + "\"}",
       "Failed to get cluster version: response ({\"message\":\"" + std::string(512 - 12, 'x') +
           "...), response status (503).\n"},
  };
  for (const Row& row : rows) {
    sim.fault(row.path, row.status, row.body);
    Log_Capture log;
    bool ok;
    Cluster_Config config;
    if (row.path == version_path) {
      std::string version = "untouched";
      ok = client.cluster_version("stor-1", version);
    } else {
      ok = client.cluster_config("stor-1", config);
    }
    EXPECT_FALSE(ok) << row.name;
    EXPECT_TRUE(log.has(LM_ERROR, row.log_line)) << row.name << ": " << log.dump();
    // conf is filled before the keyring is read, so a failed call can leave config partly set.
    if (std::string(row.name) == "config without keyring") {
      EXPECT_EQ("[global]", config.conf) << "conf is read before the keyring";
    }
  }
  // An unknown cluster is the server's 404.
  Log_Capture log;
  std::string version;
  // stor-9 is not in the simulator's state, and the client logs the server's 404 reply together
  // with its body.
  EXPECT_FALSE(client.cluster_version("stor-9", version));
  EXPECT_TRUE(log.has(LM_ERROR,
                      "Failed to get cluster version: response ({\"data\":null,\"errorcode\":\"CLUSTER_NOT_FOUND\","
                      "\"message\":\"No such cluster.\"}), response status (404).\n"))
      << log.dump();
}

// A cluster id is one path segment, as the UCA ids are: one that is not a
// plain name is refused before anything is sent.
TEST(OneStor_Client, ClusterIdStaysInItsSegment) {
  Sim sim;
  OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), false, "admin",
                                secure_string("s3cret"));
  ASSERT_TRUE(static_cast<bool>(client));
  // ".", ".." and ids with a slash toward ".." are refused with no request sent; "..." and an id
  // holding a space, ? and # are sent as they are.
  struct Row {
    std::string id;
    bool sent;
  } rows[] = {
      {"..", false}, {".", false}, {"../stor-1", false}, {"stor-1/..", false},
      {"stor 1?x=1#y", true}, {"...", true},
  };
  for (const Row& row : rows) {
    for (bool version_call : {true, false}) {
      // Clearing before each call leaves only that call's request, not the login sent by the
      // constructor.
      sim.server->clear_requests();
      Log_Capture log;
      std::string version;
      Cluster_Config config;
      // Every call fails: refused ids never reach the server, and the ids that are sent name no
      // known cluster.
      EXPECT_FALSE(version_call ? client.cluster_version(row.id, version)
                                : client.cluster_config(row.id, config))
          << row.id;
      std::vector<sim::Sim_Request> sent = sim.server->requests();
      if (!row.sent) {
        EXPECT_TRUE(sent.empty()) << row.id;
        EXPECT_TRUE(log.has(LM_ERROR, "Refused OneStor cluster id '" + row.id + "': not a plain name.\n"))
            << log.dump();
        continue;
      }
      ASSERT_EQ(1u, sent.size()) << row.id;
      // The path equals the prefix plus the whole id and the query is empty, so ? and # arrived
      // inside the segment instead of starting a query or fragment.
      EXPECT_EQ("/api/v3/onestor/" + row.id + (version_call ? "/plat/version" : "/plat/clusterconfig"),
                sent[0].path);
      EXPECT_EQ("", sent[0].query) << row.id;
    }
  }
}

TEST(OneStor_Client, ASecondResetDropsTheOldSessionCookie) {
  Sim sim;
  OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), false, "admin",
                                secure_string("s3cret"));
  std::string version;
  ASSERT_TRUE(client.cluster_version("stor-1", version));
  ASSERT_TRUE(client.reset("127.0.0.1", static_cast<u_short>(sim.port), false, "ops",
                           secure_string("ops-pass")));
  ASSERT_TRUE(client.cluster_version("stor-1", version));
  // A failed login leaves no usable session behind either.
  EXPECT_FALSE(client.reset("127.0.0.1", static_cast<u_short>(sim.port), false, "ops",
                            secure_string("wrong")));

  std::vector<sim::Sim_Request> sent = sim.server->requests();
  // Five requests in order: login as admin, version, login as ops, version, and the login of the
  // failed second reset.
  ASSERT_EQ(5u, sent.size());
  const std::string first = cookie_of(sent[1]);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ("/api/v1/auth/login", sent[2].path);
  EXPECT_EQ("", cookie_of(sent[2])) << "the second login starts without the old cookie";
  const std::string second = cookie_of(sent[3]);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // The failed reset's login is also sent without a cookie, so neither earlier session carries
  // over.
  EXPECT_EQ("", cookie_of(sent[4]));
  json::Value sessions = sim.server->state()["onestor"]["sessions"];
  // The simulator's session table is keyed by the cookie value after '=', and the second session
  // belongs to ops.
  EXPECT_EQ("ops", sessions[second.substr(second.find('=') + 1)]);
}

TEST(OneStor_Sim, VersionAndConfigurationNeedTheSessionCookie) {
  Sim sim;
  // A bare JSON client that never logged in gets 401 with NOT_LOGGED_IN on both paths, and an
  // invented session cookie gets 401 as well.
  JSON_RESTful_Client raw("127.0.0.1", sim.port, false);
  for (const char* path : {"/api/v3/onestor/stor-1/plat/version", "/api/v3/onestor/stor-1/plat/clusterconfig"}) {
    CGI_Response response;
    json::Value reply;
    EXPECT_FALSE(raw.get(HTTP_Request("GET", path), response, &reply));
    EXPECT_EQ(401, response.status()) << path;
    EXPECT_EQ("NOT_LOGGED_IN", reply["errorcode"]) << path;
    HTTP_Request forged("GET", path);
    forged.headers().put("Cookie", "onestor_session=forged");
    EXPECT_FALSE(raw.get(forged, response, &reply));
    EXPECT_EQ(401, response.status()) << path;
  }
}

TEST(OneStor_Client, HttpsFollowsTheAgentTlsSettings) {
  Sim sim(onestor_test::onestor_state(), true);
  ASSERT_GT(sim.port, 0);
  // The installed configuration is saved here and installed again at the end, so the rows'
  // settings don't stay in place for other tests.
  auto saved = Agent_Config::current();
  {
    Log_Capture log;
    OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), true, "admin",
                                  secure_string("s3cret"));
    EXPECT_FALSE(static_cast<bool>(client)) << "a self-signed peer is refused by default";
    // No request is recorded: the connection is refused before any request is sent.
    EXPECT_TRUE(sim.server->requests().empty());
  }
  struct Row {
    const char* name;
    bool allow;
    bool ca;
  };
  for (const Row& row : {Row{"explicit opt-out", true, false}, Row{"CA file", false, true}}) {
    // Each row starts again from the saved configuration, so the opt-out and the CA file are
    // tested apart and never together.
    Agent_Config c = *saved;
    if (row.allow) c.tls_allow_unverified.insert("127.0.0.1:" + std::to_string(sim.port));
    if (row.ca) c.tls_ca_file = sim.dir.file("sim.crt");
    Agent_Config::install(c);
    OneStor_RESTful_Client client("127.0.0.1", static_cast<u_short>(sim.port), true, "admin",
                                  secure_string("s3cret"));
    EXPECT_TRUE(static_cast<bool>(client)) << row.name;
    std::string version;
    EXPECT_TRUE(client.cluster_version("stor-1", version)) << row.name;
  }
  Agent_Config::install(*saved);
}

}  // namespace
