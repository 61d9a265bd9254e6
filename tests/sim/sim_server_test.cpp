/*
 * Covers the simulator's test controls and its lifecycle. It checks faults that replace a route's
 * answer by path, method and count, response delays, the request log and its cap, and the admin
 * routes under /_sim. It also checks state validation at start and over PUT, the loopback-only
 * rule, and the standalone program run as a child process. Most tests use the fixture; the ones
 * that need Options, a captured startup error or a separate process build their own Sim_Server or
 * fork the program.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim_fixture.h"
#include "support/log_capture.h"

namespace {

const char* const PING = "/uca/compute/v3.0/application/ping";
const char* const ZONES = "/uca/compute/v3.0/zone/list";

// The smallest state these tests need: one entity of each kind, plus vm-1 owned by u1 with a
// single disk.
json::Value small_platform() {
  return {{"uca",
           {{"zones", {{{"ZoneId", "z1"}}}},
            {"clusters", {{{"ClusterId", "c1"}}}},
            {"hosts", {{{"HostId", "h1"}}}},
            {"storage_servers", {{{"ServerId", "s1"}}}},
            {"vms", {{{"InstanceId", "vm-1"}, {"UserId", "u1"}, {"Disks", {{{"DiskId", "d1"}}}}}}}}}};
}

class Server : public Sim_Fixture {};

// The ping fault with a count of 2 answers the first two pings and then leaves the route's normal
// answer. The text fault has a count of -1, which no request uses up, and it matches only POSTs.
// Its non-JSON body makes the client's reply null, while a GET of the zone list stays untouched.
TEST_F(Server, FaultsReplaceTheAnswerOfTheirRouteForTheirCount) {
  start(small_platform());
  sim::Sim_Fault f;
  f.path = PING;
  f.status = 503;
  f.body = R"({"Status":"Failed","Message":"busy"})";
  f.times = 2;
  sim_->inject_fault(f);
  sim::Sim_Fault text;
  text.method = "POST";  // only POSTs to the zone list
  text.path = ZONES;
  text.status = 200;
  text.body = "<html>maintenance</html>";
  text.times = -1;
  sim_->inject_fault(text);

  struct Row {
    const char* method;
    const char* path;
    int status;
    json::Value reply;  // null: not JSON
  } rows[] = {
      {"GET", PING, 503, {{"Message", "busy"}, {"Status", "Failed"}}},
      {"GET", PING, 503, {{"Message", "busy"}, {"Status", "Failed"}}},
      {"GET", PING, 200, {{"Detail", "pong"}, {"Message", "操作成功"}, {"Status", "Success"}}},
      {"POST", ZONES, 200, nullptr},
      {"POST", ZONES, 200, nullptr},
  };
  for (const Row& r : rows) {
    int status = 0;
    json::Value reply = call(r.method, r.path, &status);
    EXPECT_EQ(r.status, status) << r.method << " " << r.path;
    EXPECT_EQ(r.reply, reply) << r.method << " " << r.path;
  }
  int status = 0;
  EXPECT_EQ(1u, get(ZONES, &status)["Detail"]["Total"].get<std::uint64_t>());
  // Faults whose count is used up leave faults(), and the unlimited one stays with its count still
  // at -1.
  ASSERT_EQ(1u, sim_->faults().size());
  EXPECT_EQ(-1, sim_->faults()[0].times);
  sim_->clear_faults();
  call("POST", ZONES, &status);
  // Once the faults are cleared, a POST to the zone list reaches the platform's routing, which has
  // no such call.
  EXPECT_EQ(404, status);  // the platform has no such call
}

// The 1500 ms delay outlasts the client's 200 ms timeout. No response arrives, so the status keeps
// the 0 the client stores for a failed call, and the client logs exactly one line holding the
// transport's timeout text.
TEST_F(Server, ADelayedRouteOutlastsAShortClientTimeout) {
  start(small_platform());
  sim::Sim_Fault f;
  f.path = PING;
  f.delay_ms = 1500;
  sim_->inject_fault(f);
  client_.set_timeouts(0, 200);
  Log_Capture log;
  int status = -1;
  get(PING, &status);
  EXPECT_EQ(0, status);
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_NE(std::string::npos, log.lines()[0].text.find("Timeout was reached")) << log.dump();
  // The delayed request still reached the route, and the fault is spent.
  client_.set_timeouts(0, 0);
  EXPECT_EQ("pong", get(PING, &status)["Detail"]);
}

// Each log entry keeps the method, the path, and the query as it was sent, with the space encoded
// as %20. It also keeps the decoded parameters in sent order, the headers (looked up without
// regard to case), the response status, the JSON body and an increasing seq. A CGI-only variable
// such as REMOTE_ADDR is not among the headers.
TEST_F(Server, TheLogHoldsWhatWasSentInOrder) {
  start(small_platform());
  HTTP_Request req("POST", "/uca/center/v2.0/operation/power", false);
  req.append_query("b", "2 3");
  req.append_query("a", "1");
  req.headers().put("X-Request-Id", "rid-1");
  req.headers().put("X-User-Id", "u1");
  json::Value body = {{"vm-1", {{"ResourceType", "UNICLOUD::ECS::Instance"}, {"Properties", {{"Action", "stop"}}}}}};
  json::Value reply;
  ASSERT_TRUE(client_.post(req, &body, &reply)) << reply;
  int status = 0;
  get("/uca/compute/v3.0/nothing?x=1", &status);
  EXPECT_EQ(404, status);

  std::vector<sim::Sim_Request> log = sim_->requests();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("POST", log[0].method);
  EXPECT_EQ("/uca/center/v2.0/operation/power", log[0].path);
  EXPECT_EQ("b=2%203&a=1", log[0].query);
  EXPECT_EQ((sim::Pairs{{"b", "2 3"}, {"a", "1"}}), log[0].params);
  ASSERT_NE(nullptr, log[0].header("x-request-id"));
  EXPECT_EQ("rid-1", *log[0].header("x-request-id"));
  EXPECT_EQ("application/json", *log[0].header("Content-Type"));
  EXPECT_EQ(nullptr, log[0].header("REMOTE_ADDR"));
  EXPECT_EQ(200, log[0].status);
  EXPECT_EQ(body, log[0].to_json()["json"]);
  EXPECT_EQ(404, log[1].status);
  EXPECT_LT(log[0].seq, log[1].seq);

  // The same over the admin routes, which are not logged themselves.
  json::Value listed;
  ASSERT_TRUE(client_.get("/_sim/requests", &listed));
  ASSERT_EQ(2u, listed["requests"].size());
  EXPECT_EQ(json::Value::array({"b", "2 3"}), listed["requests"][0]["params"][0]);
  EXPECT_EQ("rid-1", listed["requests"][0]["headers"]["X-Request-Id"]);
  // DELETE on the admin log route empties the log that requests() returns.
  ASSERT_TRUE(client_.send(HTTP_Request("DELETE", "/_sim/requests", false), nullptr, nullptr, &listed));
  EXPECT_TRUE(sim_->requests().empty());
}

// A simulator serving a site for days keeps the newest requests only.
TEST(Sim_Log, KeepsTheNewestRequestsOnly) {
  sim::Sim_Server sim(small_platform());
  sim::Sim_Server::Options options;
  options.max_logged_requests = 3;
  int port = sim.start(options);
  ASSERT_GT(port, 0) << sim.error();
  JSON_RESTful_Client client(true);
  ASSERT_TRUE(client.reset("127.0.0.1", port, false));
  for (int i = 0; i < 5; ++i) {
    json::Value reply;
    ASSERT_TRUE(client.get(std::string(PING) + "?n=" + std::to_string(i), &reply)) << reply;
  }
  std::vector<sim::Sim_Request> log = sim.requests();
  ASSERT_EQ(3u, log.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ("n=" + std::to_string(i + 2), log[i].query);
    EXPECT_EQ(200, log[i].status) << "the status reaches a kept request";
  }
  sim.stop();
}

TEST_F(Server, AdminRoutesInjectFaultsAndReplaceTheState) {
  start(small_platform());
  json::Value reply;
  json::Value fault = {{"path", PING}, {"status", 500}, {"body", {{"Status", "Failed"}}}, {"times", 1}};
  ASSERT_TRUE(client_.post(HTTP_Request("POST", "/_sim/faults", false), &fault, &reply)) << reply;
  int status = 0;
  EXPECT_EQ(json::Value({{"Status", "Failed"}}), get(PING, &status));
  EXPECT_EQ(500, status);

  // Each of these faults is refused with 400 and makes post() return false: one has no path, one
  // has a count of 0, one has a status of 99, and one is not an object.
  for (const json::Value& bad : {json::Value({{"status", 500}}), json::Value({{"path", PING}, {"times", 0}}),
                                 json::Value({{"path", PING}, {"status", 99}}), json::Value("x")}) {
    CGI_Response response;
    EXPECT_FALSE(client_.post(HTTP_Request("POST", "/_sim/faults", false), &bad, response, &reply)) << bad;
    EXPECT_EQ(400, response.status()) << bad;
  }

  json::Value state;
  ASSERT_TRUE(client_.get("/_sim/state", &state));
  // Reading the state, adding a zone and putting it back changes what the zone list reports. A
  // state that fails validation is refused with its error text, and the zone list still reports
  // the state put before it.
  state["uca"]["zones"].push_back({{"ZoneId", "z2"}});
  ASSERT_TRUE(client_.send(HTTP_Request("PUT", "/_sim/state", false), &state, nullptr, &reply)) << reply;
  EXPECT_EQ(2u, get(ZONES)["Detail"]["Total"].get<std::uint64_t>());
  state["uca"]["vms"][0]["HostId"] = "h9";
  CGI_Response response;
  EXPECT_FALSE(client_.send(HTTP_Request("PUT", "/_sim/state", false), &state, &response, &reply));
  EXPECT_EQ(400, response.status());
  EXPECT_EQ("uca: vm: HostId 'h9' names no host", reply["error"]);
  EXPECT_EQ(2u, get(ZONES)["Detail"]["Total"].get<std::uint64_t>());
}

TEST(Sim_State, InvalidStatesDoNotStart) {
  struct Row {
    const char* what;
    json::Value uca;
    const char* error;
  } rows[] = {
      {"not an object", json::Value::array(), "uca: uca: must be an object"},
      {"zone without id", {{"zones", {{{"ZoneName", "x"}}}}}, "uca: zone: ZoneId is required"},
      {"duplicate host", {{"zones", {{{"ZoneId", "z"}}}}, {"clusters", {{{"ClusterId", "c"}}}},
                          {"hosts", {{{"HostId", "h"}}, {{"HostId", "h"}}}}},
       "uca: host h is not unique"},
      {"cluster of no zone", {{"clusters", {{{"ClusterId", "c"}, {"ZoneId", "z9"}}}}},
       "uca: cluster: ZoneId 'z9' names no zone"},
      {"disk size", {{"zones", {{{"ZoneId", "z"}}}}, {"clusters", {{{"ClusterId", "c"}}}},
                     {"hosts", {{{"HostId", "h"}}}}, {"storage_servers", {{{"ServerId", "s"}}}},
                     {"vms", {{{"InstanceId", "v"}, {"Disks", {{{"DiskId", "d"}, {"Size", -1}}}}}}}},
       "uca: vm v disk: Size must be an unsigned integer"},
      {"port", {{"storage_servers", {{{"ServerId", "s"}, {"ManagePort", "80"}}}}},
       "uca: storage server: ManagePort must be 0..65535 or \"self\""},
      {"snapshot of no disk", {{"snapshots", {{{"SnapshotId", "x"}, {"SourceDiskId", "d"}}}}},
       "uca: snapshot: SourceDiskId 'd' names no disk"},
      {"password", {{"passwords", {{"a", 1}}}}, "uca: passwords: a must map to a string"},
  };
  // Each row gets its own Log_Capture, so the error check sees only that row's log line. start()
  // returns -1, error() gives the message, and the message is logged at LM_ERROR with a prefix and
  // a trailing newline.
  for (const Row& r : rows) {
    Log_Capture log;
    sim::Sim_Server server(json::Value{{"uca", r.uca}});
    EXPECT_EQ(-1, server.start()) << r.what;
    EXPECT_EQ(r.error, server.error()) << r.what;
    EXPECT_TRUE(log.has(LM_ERROR, std::string("Invalid simulator state: ") + r.error + "\n")) << log.dump();
  }
}

TEST(Sim_State, ListensOnLoopbackOnly) {
  Log_Capture log;
  sim::Sim_Server server(json::Value(nullptr));
  sim::Sim_Server::Options options;
  options.host = "0.0.0.0";
  EXPECT_EQ(-1, server.start(options));
  EXPECT_TRUE(log.has(LM_ERROR, "the simulator listens on loopback addresses only, not 0.0.0.0\n"))
      << log.dump();
}

// The program serves the sample state and stops cleanly on SIGTERM.
TEST(Sim_Program, ServesTheSampleStateUntilTerminated) {
  // The child's stdout goes into the pipe, and the parent reads the port from the first line the
  // program prints. If exec fails, the child exits with 127 and never prints a port, so the fgets
  // check fails.
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(CLOUDOS_SIM_BIN, CLOUDOS_SIM_BIN, "--state",
          CLOUDOS_SOURCE_DIR "/docs/sim-state.sample.json", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[64] = {0};
  ASSERT_NE(nullptr, fgets(line, sizeof line, in));
  int port = std::atoi(line);
  ASSERT_GT(port, 0) << line;
  {
    JSON_RESTful_Client client("127.0.0.1", port, false, true);
    json::Value reply;
    ASSERT_TRUE(client.get(PING, &reply));
    EXPECT_EQ("pong", reply["Detail"]);
    ASSERT_TRUE(client.get("/uca/compute/v3.0/domain/list?hostId=host-2&current=1&size=20", &reply));
    EXPECT_EQ(1u, reply["Detail"]["Total"].get<std::uint64_t>());
    ASSERT_TRUE(client.get("/uca/storage/v2.0/storage/server/list", &reply));
    // The sample state's ManagePort of "self" is reported as the port the simulator listens on.
    EXPECT_EQ(port, reply["Detail"][0]["ManagePort"].get<int>());  // "self"
  }
  kill(pid, SIGTERM);
  int status = 0;
  // A clean stop means the process exits normally with status 0, rather than being killed by the
  // signal.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  fclose(in);
}

}  // namespace
