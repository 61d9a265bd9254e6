// The built backupd, started with the sample seed of docs/, serving the
// built cloudosctl's backupd commands and refusing requests without the
// access key.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/http/json_restful_client.h"
#include "framework/identity/rsa_key.h"
#include "backupd/test_catalog.h"
#include "identity/temp_dir.h"
#include "support/program_run.h"

namespace {

// Written as host_uuid into every config this test makes, and used in raw request paths.
const char* const SAMPLE_HOST = "6b1f0a52-3c1e-4c52-9d0e-2f4a8c7d9e01";
// Queried through the control program and written as pool_uuid into every big_set document.
const char* const SAMPLE_POOL = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

struct Outcome {
  // Stays -1 unless run_program reports an exit code.
  int status = -1;
  std::string out;
  std::string err;
};

class Backupd_Program : public ::testing::Test {
 protected:
  // The boot config names port 1 because backupd's real port is only known once it prints it.
  // agent.json and the wrong-key config are written after start() with that printed port. Both
  // configs name the same key file.
  void SetUp() override {
    std::string key = dir_.write("agent.key", RSA_Key::generate(2048).private_pem());
    ::chmod(key.c_str(), 0600);
    write_config("agent-boot.json", 1, "lab-key");
    location_ = test_catalog::fresh(dir_);
    ASSERT_NE("", location_);
    // A fatal failure here ends the test; TearDown still runs and stops any child already forked.
    ASSERT_TRUE(start(true, pid_, port_));
    write_config("agent.json", port_, "lab-key");
    write_config("agent-wrong-key.json", port_, "not-the-key");
  }

  void TearDown() override {
    // pid_ is positive only after a successful fork. SIGTERM followed by waitpid reaps the child,
    // and the daemon must exit with status 0.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "backupd stops cleanly on SIGTERM";
    }
  }

  // Starts backupd on the test's catalog (seeded with the sample when
  // `seed`) and reads the port it prints.
  bool start(bool seed, pid_t& pid, int& port) {
    // The child's stdout goes into this pipe, and the parent reads only its first line.
    int out[2];
    if (::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    // Child branch. _exit(127) is reached only when execl fails; unlike exit, _exit runs no atexit
    // handlers and flushes no inherited stdio buffers.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string seed_file = std::string(SOURCE_DIR) + "/docs/backupd-seed.sample.json";
      std::string config = dir_.file("agent-boot.json");
      // A restart passes seed false, so backupd reuses the catalog as it was left.
      if (seed) {
        ::execl(BACKUPD_BINARY, BACKUPD_BINARY, "--config", config.c_str(), "--db", location_.c_str(),
                "--port", "0", "--seed", seed_file.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(BACKUPD_BINARY, BACKUPD_BINARY, "--config", config.c_str(), "--db", location_.c_str(),
                "--port", "0", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* from = ::fdopen(out[0], "r");
    char line[256] = {0};
    // fgets blocks until the first line arrives or the pipe reaches EOF. EOF means the child died
    // before printing, and got is then false.
    bool got = std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    const std::string head = "backupd listening on 127.0.0.1:";
    if (!got || std::string(line).find(head) != 0) {
      ADD_FAILURE() << "backupd did not start: " << line;
      return false;
    }
    port = std::atoi(line + head.size());
    return port > 0;
  }

  void write_config(const std::string& name, int port, const std::string& key) {
    // The config names the agent key file by a relative path, "agent.key", and carries the access
    // key that the control program sends.
    json::Value c = {{"host_uuid", SAMPLE_HOST}, {"agent_uuid", "agent-1"}, {"access_key", key},
                     {"private_key_file", "agent.key"},
                     {"backupd", {{"host", "127.0.0.1"}, {"port", port}}}};
    std::string path = dir_.write(name, json::dump(c));
    ::chmod(path.c_str(), 0600);
  }

  Outcome cloudosctl(const std::string& config, const std::vector<std::string>& args) {
    Program_Run run;
    run.program = CLOUDOSCTL_BINARY;
    run.args = {"backupd", "--config", dir_.file(config)};
    run.args.insert(run.args.end(), args.begin(), args.end());
    Program_Result result = run_program(run);
    Outcome r;
    r.status = result.exit_code();
    r.out = result.out;
    r.err = result.err;
    return r;
  }

  Temp_Dir dir_;
  std::string location_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Reads the host, storage and pool of the sample seed through the control program. The storage
// listing must report the password as decryptable without ever printing it.
TEST_F(Backupd_Program, ServesTheSampleSeedToCloudosctl) {
  Outcome host = cloudosctl("agent.json", {"host"});
  ASSERT_EQ(0, host.status) << host.err;
  json::Value v = json::Value::parse(host.out);
  ASSERT_EQ(1u, v["rows"].size());
  EXPECT_EQ("lab platform", v["rows"][0]["name"]);
  EXPECT_EQ(8443, v["rows"][0]["uca_port"]);

  Outcome storage = cloudosctl("agent.json", {"storage", "--check-password"});
  ASSERT_EQ(0, storage.status) << storage.err;
  v = json::Value::parse(storage.out);
  ASSERT_EQ(1u, v["rows"].size());
  EXPECT_EQ("stor-1", v["rows"][0]["server_id"]);
  EXPECT_EQ(true, v["rows"][0]["password_decryptable"]);
  EXPECT_FALSE(v["rows"][0].contains("password"));
  EXPECT_EQ(std::string::npos, storage.out.find("onestor-secret")) << "the plain password is never printed";

  Outcome pool = cloudosctl("agent.json", {"pool", "--uuid", SAMPLE_POOL});
  ASSERT_EQ(0, pool.status) << pool.err;
  EXPECT_EQ("file:///var/tmp/cloudos-lab/pool", json::Value::parse(pool.out)["url"]);
}

// Exit 1 is expected for failures reported by the server: an unknown pool, or a wrong key. Exit 2
// is expected for bad usage: pool without --uuid, or an unknown command. stdout stays empty in
// every case.
TEST_F(Backupd_Program, FailuresExitOneWithOneLine) {
  struct Row {
    const char* config;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Row> rows = {
      {"agent.json", {"pool", "--uuid", "no-such-pool"}, 1},
      {"agent-wrong-key.json", {"host"}, 1},
      {"agent-wrong-key.json", {"storage"}, 1},
      {"agent.json", {"pool"}, 2},
      {"agent.json", {"frobnicate"}, 2},
  };
  for (const Row& row : rows) {
    Outcome r = cloudosctl(row.config, row.args);
    EXPECT_EQ(row.status, r.status) << row.args[0] << ": " << r.err;
    EXPECT_EQ("", r.out) << row.args[0];
    if (row.status == 1) {
      // For status 1, stderr must hold a line starting "cloudosctl: " after at least one earlier
      // line, and must end with a newline.
      EXPECT_NE(std::string::npos, r.err.find("\ncloudosctl: ")) << r.err;
      EXPECT_EQ('\n', r.err.back());
    }
  }
}

TEST_F(Backupd_Program, RefusesRequestsWithoutTheKey) {
  for (const char* path : {"/d2/r/cloudos/host?uuid=6b1f0a52-3c1e-4c52-9d0e-2f4a8c7d9e01",
                           "/d2/r/pool?uuid=9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}) {
    // No X-Access-Key header is set, so get must fail with a 401 and an empty body.
    JSON_RESTful_Client client("127.0.0.1", port_, false);
    CGI_Response response;
    json::Value reply;
    EXPECT_FALSE(client.get(HTTP_Request("GET", path), response, &reply));
    EXPECT_EQ(401, response.status()) << path;
    EXPECT_EQ("", response.body()) << path;
  }
}

// A set document big enough that commits take a while: many pieces.
json::Value big_set(const std::string& vm, int n) {
  // 400 pieces make each document large enough that commits take a while. Every field comes from
  // vm and n, so big_set(vm, n) rebuilt later must equal the stored row. For example,
  // big_set("vm-2", 5) has set_uuid "vm-2-set-5", start_time 1005 and end_time 2005.
  json::Array pieces;
  for (int i = 0; i < 400; ++i) {
    pieces.push_back(json::Object{{"path", "/h/" + vm + "/d1_" + std::to_string(i)}, {"size", 65536}});
  }
  const std::string uuid = vm + "-set-" + std::to_string(n);
  return json::Object{{"set_uuid", uuid}, {"resource_uuid", "res-1"}, {"host_id", "chost-1"},
                      {"vm_id", vm}, {"backup_type", "FULL"}, {"incarnation", uuid},
                      {"start_time", 1000 + n}, {"end_time", 2000 + n}, {"vm_config", json::Object()},
                      {"vm_disks", json::Array()}, {"source_size", 1}, {"set_size", 1},
                      {"snapshot_id", "snap"}, {"pieces", pieces}, {"storages", json::Array()},
                      {"pool_uuid", SAMPLE_POOL}, {"uri", vm}};
}

// Returns only the HTTP status: 201 for a new set, 200 for a repeat of the same document.
int post_set(int port, const json::Value& set) {
  JSON_RESTful_Client client("127.0.0.1", port, false);
  client.set_header("X-Access-Key", "lab-key");
  HTTP_Request request("POST", "/d2/r/catalog/cloudos");
  CGI_Response response;
  json::Value reply;
  client.send(request, &set, &response, &reply);
  return response.status();
}

// backupd killed (SIGKILL) while clients commit: a backupd started again
// on the catalog finds every set whole or not at all, every set whose
// commit was answered is there, and each set can be committed again.
TEST_F(Backupd_Program, ADaemonKilledDuringCommitsLeavesNoPartialSet) {
  // Four clients, each committing up to 40 sets of its own VM.
  const int CLIENTS = 4, SETS = 40;
  std::atomic<int> answered{0}, finished{0};
  std::vector<std::vector<int>> statuses(CLIENTS);
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < SETS; ++n) {
        int status = post_set(port_, big_set("vm-" + std::to_string(c), n));
        statuses[c].push_back(status);
        // A client stops at its first non-201, for example once the daemon is killed.
        // statuses[c][n] therefore always belongs to set n.
        if (status != 201) break;
        ++answered;
      }
      ++finished;
    });
  }
  while (answered < CLIENTS * 2 && finished < CLIENTS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // statuses is written only by the client threads, so it is read only after they are joined.
  for (std::thread& t : clients) t.join();

  // Restarted without --seed on the same catalog.
  ASSERT_TRUE(start(false, pid_, port_));
  JSON_RESTful_Client client("127.0.0.1", port_, false);
  client.set_header("X-Access-Key", "lab-key");
  int recorded = 0;
  for (int c = 0; c < CLIENTS; ++c) {
    const std::string vm = "vm-" + std::to_string(c);
    json::Value reply;
    ASSERT_TRUE(client.get("/d2/r/catalog/cloudos/catalogs?resource_uuid=res-1&host_id=chost-1&vm_id=" + vm,
                           &reply));
    std::set<std::string> present;
    for (const json::Value& row : reply["rows"]) {
      const std::string uuid = row["set_uuid"].get<std::string>();
      // Takes n from after the last '-': "vm-3-set-17" gives 17.
      const int n = std::atoi(uuid.substr(uuid.rfind('-') + 1).c_str());
      EXPECT_EQ(big_set(vm, n), row) << uuid << " is whole";
      present.insert(uuid);
    }
    for (int n = 0; n < SETS; ++n) {
      const std::string uuid = vm + "-set-" + std::to_string(n);
      // A set counts as answered only if its status was recorded and was 201.
      const bool was_answered = n < static_cast<int>(statuses[c].size()) && statuses[c][n] == 201;
      if (was_answered) {
        EXPECT_EQ(1u, present.count(uuid)) << uuid << " was answered 201";
      }
      // Each set is posted again. A present set must be reported as a repeat (200), and an absent
      // one must be accepted as new (201), so no partial leftover may block it.
      EXPECT_EQ(present.count(uuid) ? 200 : 201, post_set(port_, big_set(vm, n))) << uuid;
    }
    recorded += static_cast<int>(present.size());
  }
  // Every answered commit is present, and at least 8 were answered before the kill.
  EXPECT_GE(recorded, CLIENTS * 2);
}

// Every call sends the same key, "run-1-1", so a second post of this alert is a repeat.
int post_alert(int port, json::Value& reply) {
  JSON_RESTful_Client client("127.0.0.1", port, false);
  client.set_header("X-Access-Key", "lab-key");
  HTTP_Request request("POST", "/d2/r/job/alerts?job_id=job-1");
  const json::Value alert = {{"level", 3}, {"code", 7}, {"params", json::Array()}, {"key", "run-1-1"}};
  CGI_Response response;
  client.send(request, &alert, &response, &reply);
  return response.status();
}

// A second backupd, seeded again, over the same catalog: the two answer
// as one daemon. Each set and each alert key, sent to both at once, is
// recorded once; both see the one seed.
TEST_F(Backupd_Program, TwoDaemonsOverOneCatalogAnswerAsOne) {
  pid_t second = -1;
  int second_port = 0;
  // The second daemon loads the sample seed again over the catalog that the first one already
  // uses.
  ASSERT_TRUE(start(true, second, second_port));
  const int ports[2] = {port_, second_port};
  for (int n = 0; n < 10; ++n) {
    int status[2] = {0, 0};
    std::thread a([&] { status[0] = post_set(ports[0], big_set("vm-9", n)); });
    std::thread b([&] { status[1] = post_set(ports[1], big_set("vm-9", n)); });
    a.join();
    b.join();
    // 201 + 200 = 401 means one new set and one repeat. Two 201s would sum to 402, and two 200s to
    // 400.
    EXPECT_EQ(401, status[0] + status[1]) << "one 201 and one 200 for set " << n;
  }
  json::Value replies[2];
  int status[2] = {0, 0};
  std::thread a([&] { status[0] = post_alert(ports[0], replies[0]); });
  std::thread b([&] { status[1] = post_alert(ports[1], replies[1]); });
  a.join();
  b.join();
  EXPECT_EQ(401, status[0] + status[1]);
  // The repeat answers with the alert_id of the stored alert.
  EXPECT_EQ(replies[0]["alert_id"], replies[1]["alert_id"]);
  for (int port : ports) {
    JSON_RESTful_Client client("127.0.0.1", port, false);
    client.set_header("X-Access-Key", "lab-key");
    json::Value reply;
    ASSERT_TRUE(client.get("/d2/r/catalog/cloudos/catalogs?resource_uuid=res-1&host_id=chost-1&vm_id=vm-9", &reply));
    EXPECT_EQ(10u, reply["rows"].size()) << port;
    ASSERT_TRUE(client.get(std::string("/d2/r/cloudos/host?uuid=") + SAMPLE_HOST, &reply));
    // The seed was loaded twice, yet host lookups return one row.
    EXPECT_EQ(1u, reply["rows"].size()) << port;
    ASSERT_TRUE(client.get("/d2/r/job/alerts?job_id=job-1", &reply));
    EXPECT_EQ(1u, reply["rows"].size()) << port;
  }
  ::kill(second, SIGTERM);
  int exit_status = 0;
  ::waitpid(second, &exit_status, 0);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
}

}  // namespace
