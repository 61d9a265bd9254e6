// The built backupd, started with the sample seed of docs/, serving the
// built cloudosctl's backupd commands and refusing requests without the
// access key.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/http/json_restful_client.h"
#include "framework/identity/rsa_key.h"
#include "identity/temp_dir.h"
#include "support/program_run.h"

namespace {

const char* const SAMPLE_HOST = "6b1f0a52-3c1e-4c52-9d0e-2f4a8c7d9e01";
const char* const SAMPLE_POOL = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Backupd_Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = dir_.write("agent.key", RSA_Key::generate(2048).private_pem());
    ::chmod(key.c_str(), 0600);
    write_config("agent-boot.json", 1, "lab-key");
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string seed = std::string(SOURCE_DIR) + "/docs/backupd-seed.sample.json";
      std::string config = dir_.file("agent-boot.json"), db = dir_.file("backupd.db");
      ::execl(BACKUPD_BINARY, BACKUPD_BINARY, "--config", config.c_str(), "--db", db.c_str(), "--port", "0",
              "--seed", seed.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* from = ::fdopen(out[0], "r");
    char line[256] = {0};
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, from)) << "backupd did not start";
    std::fclose(from);
    std::string text = line;
    const std::string head = "backupd listening on 127.0.0.1:";
    ASSERT_EQ(0u, text.find(head)) << text;
    port_ = std::atoi(text.c_str() + head.size());
    ASSERT_GT(port_, 0);
    write_config("agent.json", port_, "lab-key");
    write_config("agent-wrong-key.json", port_, "not-the-key");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "backupd stops cleanly on SIGTERM";
    }
  }

  void write_config(const std::string& name, int port, const std::string& key) {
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
  pid_t pid_ = -1;
  int port_ = 0;
};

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
      EXPECT_NE(std::string::npos, r.err.find("\ncloudosctl: ")) << r.err;
      EXPECT_EQ('\n', r.err.back());
    }
  }
}

TEST_F(Backupd_Program, RefusesRequestsWithoutTheKey) {
  for (const char* path : {"/d2/r/cloudos/host?uuid=6b1f0a52-3c1e-4c52-9d0e-2f4a8c7d9e01",
                           "/d2/r/pool?uuid=9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}) {
    JSON_RESTful_Client client("127.0.0.1", port_, false);
    CGI_Response response;
    json::Value reply;
    EXPECT_FALSE(client.get(HTTP_Request("GET", path), response, &reply));
    EXPECT_EQ(401, response.status()) << path;
    EXPECT_EQ("", response.body()) << path;
  }
}

}  // namespace
