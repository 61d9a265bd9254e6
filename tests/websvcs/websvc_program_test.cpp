// The built cloudos-websvc, loading the built module with dlopen from an
// agent configuration file, against the in-process simulator and backupd;
// the built cloudosctl's websvc command as its client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "onestor/self_signed.h"
#include "websvcs/websvc_fixture.h"

namespace {

using websvc_test::TOKEN;

// Sent by post() directly, with or without the token, to check the program's HTTP answer.
const char* const ZONES_BODY = R"({"jsonrpc":"2.0","id":1,"method":"cloudos.uca.list","params":{"uuid":"entry-1","view":"Zone"}})";

// A file that cannot be opened reads as "".
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  // Stays -1 when the command did not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

class Websvc_Program : public websvc_test::Websvc_Test {
 protected:
  // The child program is stopped before the base class stops the backupd and simulator it talks
  // to.
  void TearDown() override {
    stop();
    Websvc_Test::TearDown();
  }

  // Writes the agent configuration `name` with this websvc section.
  std::string write_config(const std::string& name, const json::Value& websvc,
                           const json::Value& tls = json::Value()) {
    // Mirrors the fixture's config_ (same key file, root_dir and backupd port), so the program
    // reaches the in-process backupd.
    json::Value c = {{"host_uuid", "host-1"}, {"agent_uuid", "agent-1"}, {"access_key", websvc_test::ACCESS_KEY},
                     {"private_key_file", config_.private_key_file}, {"root_dir", dir_.path()},
                     {"backupd", {{"host", "127.0.0.1"}, {"port", backupd_->port()}}}};
    if (!websvc.is_null()) c["websvc"] = websvc;
    if (!tls.is_null()) c["tls"] = tls;
    std::string path = dir_.write(name, json::dump(c));
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // Starts the program; its first stdout line, or "" when it ended first
  // (its exit status in exit_status_).
  std::string start(const std::string& config) {
    // The child's stdout goes into this pipe, which carries the listening line; its stderr goes to
    // websvc.err, which the tests read for messages.
    int out[2];
    if (::pipe(out) != 0) return "";
    std::string err = dir_.file("websvc.err");
    pid_ = ::fork();
    // In the child, a failed execl falls through to _exit(127).
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      FILE* e = std::fopen(err.c_str(), "w");
      if (e != nullptr) ::dup2(::fileno(e), 2);
      ::execl(WEBSVC_BINARY, WEBSVC_BINARY, "--config", config.c_str(), "--module", MODULE_FILE,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end just above, so fgets sees end of file when the child exits
    // without printing a line.
    FILE* from = ::fdopen(out[0], "r");
    char line[256] = {0};
    // Reads at most 255 characters of the first line, newline included.
    bool got = std::fgets(line, sizeof line, from) != nullptr;
    std::fclose(from);
    // No line means the child has ended: it is reaped and its status kept in exit_status_, and
    // pid_ is reset so stop() does nothing.
    if (!got) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return "";
    }
    return line;
  }

  // SIGTERM; the exit status.
  int stop() {
    // Returns -1 when no child is running; otherwise sends SIGTERM, waits, and reports the exit
    // code, or -1 if the child was killed by a signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Outcome cloudosctl(const std::string& config, const std::string& args) {
    // Runs through the shell, so args is pasted in verbatim and its quotes are shell quoting;
    // stdout and stderr land in files that are read back.
    std::string cmd = std::string(CLOUDOSCTL_BINARY) + " websvc --config " + config + " " + args + " >" +
                      dir_.file("out") + " 2>" + dir_.file("err");
    Outcome r;
    int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = read_file(dir_.file("out"));
    r.err = read_file(dir_.file("err"));
    return r;
  }

  pid_t pid_ = -1;
  int exit_status_ = -1;
};

TEST_F(Websvc_Program, ServesTheModuleBehindItsToken) {
  // A port known to be free, so the expected listening line can be written before the program
  // binds it.
  int port = closed_port();
  std::string config = write_config("agent.json", {{"port", port}, {"token", TOKEN}});
  std::string line = start(config);
  ASSERT_EQ("cloudos-websvc listening on http://127.0.0.1:" + std::to_string(port) + "\n", line)
      << read_file(dir_.file("websvc.err"));
  // Points the fixture's post() at the program instead of the in-process server.
  port_ = port;

  // The simulator has two zones, hence total 2.
  Outcome zones = cloudosctl(config, R"('cloudos.uca.list' '{"uuid":"entry-1","view":"Zone"}')");
  ASSERT_EQ(0, zones.status) << zones.err;
  EXPECT_EQ(2, json::Value::parse(zones.out)["total"]);
  Outcome instances = cloudosctl(config, "cloudos.instances");
  ASSERT_EQ(0, instances.status) << instances.err;
  EXPECT_EQ("CloudOS_Proxy", json::Value::parse(instances.out)[0]["name"]);

  // A lowercase view is refused with -32602, and an error reply makes cloudosctl exit 1; params
  // that are not JSON make it exit 2.
  Outcome refused = cloudosctl(config, R"(cloudos.uca.list '{"uuid":"entry-1","view":"zone"}')");
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("cloudosctl: -32602 Unknown selelct type.\n", refused.err);
  Outcome unknown = cloudosctl(config, "cloudos.nothing");
  EXPECT_EQ(1, unknown.status);
  EXPECT_EQ("cloudosctl: -32601 Method not found: cloudos.nothing\n", unknown.err);
  Outcome bad_params = cloudosctl(config, "cloudos.uca.list 'not json'");
  EXPECT_EQ(2, bad_params.status) << bad_params.err;

  // Same port, wrong token: the service answers 401 and cloudosctl reports it.
  std::string wrong = write_config("wrong.json", {{"port", port}, {"token", "not-the-token"}});
  Outcome wrong_token = cloudosctl(wrong, "cloudos.instances");
  EXPECT_EQ(1, wrong_token.status);
  EXPECT_NE(std::string::npos, wrong_token.err.find("cloudosctl: the web service refused the token (HTTP 401)\n"))
      << wrong_token.err;
  // No Authorization header at all is refused with 401 too.
  httplib::Result res = post(ZONES_BODY, nullptr);
  ASSERT_TRUE(res);
  EXPECT_EQ(401, res->status);

  EXPECT_EQ(0, stop()) << "SIGTERM ends it cleanly";
}

TEST_F(Websvc_Program, RefusesToStartWithoutAToken) {
  // A configuration that does not load exits 5, as in every program; one
  // that loads without a token is refused by the service (1).
  struct Row {
    const char* name;
    json::Value websvc;
    int exit_status;
    const char* error;
  } rows[] = {
      {"no websvc section", json::Value(), 1,
       "The web service needs a token: set websvc.token in the agent configuration."},
      {"no token", {{"port", 0}}, 1, "The web service needs a token: set websvc.token in the agent configuration."},
      {"an empty token", {{"port", 0}, {"token", ""}}, 5,
       "Failed to load agent configuration: JSON member 'websvc/token' is empty"},
      {"a certificate without key", {{"port", 0}, {"token", TOKEN}, {"tls_cert_file", "cert.pem"}}, 5,
       "Failed to load agent configuration: JSON members 'websvc/tls_cert_file' and 'websvc/tls_key_file' go together"},
      {"too many threads", {{"port", 0}, {"token", TOKEN}, {"threads", 1000}}, 5,
       "Failed to load agent configuration: JSON member 'websvc/threads' must be within 1..64"},
  };
  for (const Row& row : rows) {
    std::string config = write_config("agent.json", row.websvc);
    // start() returns "" because the program exits before printing, and it leaves the status in
    // exit_status_.
    EXPECT_EQ("", start(config)) << row.name;
    EXPECT_EQ(row.exit_status, exit_status_) << row.name;
    EXPECT_NE(std::string::npos, read_file(dir_.file("websvc.err")).find(row.error))
        << row.name << ": " << read_file(dir_.file("websvc.err"));
  }
}

// A long stream of console job starts: the service keeps the configured
// history only, so its folders, its threads and its resident memory stay
// flat however many jobs are started. The jobs are /bin/true, which checks
// and runs as a job that succeeds at once.
TEST_F(Websvc_Program, AStreamOfJobStartsKeepsTheServiceFlat) {
  int port = closed_port();
  std::string jobs_dir = dir_.file("jobs");
  std::string template_file = dir_.write("template.json", R"({"name": "t", "type": "BACKUP", "host": "host-1",
      "source": {"id": "res-1", "name": "web"}, "target": {"id": "pool-1"}})");
  json::Value websvc = {{"port", port}, {"token", TOKEN},
                        {"jobs", {{"template", template_file}, {"dir", jobs_dir}, {"program", "/bin/true"},
                                  {"max_running", 4}, {"keep", 20}}}};
  ASSERT_EQ("cloudos-websvc listening on http://127.0.0.1:" + std::to_string(port) + "\n",
            start(write_config("agent.json", websvc)))
      << read_file(dir_.file("websvc.err"));
  port_ = port;
  // Finds the line that begins with field in /proc/<pid>/status and parses what follows; for
  // "VmRSS:   12345 kB", stoll skips the spaces and stops at " kB", giving 12345. Returns -1 if
  // the field is absent.
  auto status_of = [this](const char* field) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, std::strlen(field), field) == 0) return std::stoll(line.substr(std::strlen(field)));
    }
    return -1ll;
  };
  auto folders = [&jobs_dir] {
    std::size_t n = 0;
    // Only subdirectories of jobs_dir are counted.
    for (const auto& e : std::filesystem::directory_iterator(jobs_dir)) n += e.is_directory();
    return n;
  };
  const json::Value start_call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "cloudos.jobs.start"},
                                  {"params", {{"type", "backup_full"}, {"vms", json::Array{{{"vm_id", "vm-a"}, {"user_id", "u-1"}}}}}}};
  long long rss_after_warm_up = 0;
  int started = 0;
  // Up to 4000 attempts to reach 400 successful starts; a refused start must carry code -32000 and
  // is retried after 5 ms.
  for (int i = 0; started < 400 && i < 4000; ++i) {
    httplib::Result res = post(json::dump(start_call));
    ASSERT_TRUE(res) << i;
    json::Value reply = json::Value::parse(res->body);
    if (reply.contains("error")) {
      // Four running already: the next start waits for one to end.
      ASSERT_EQ(-32000, reply["error"]["code"]) << res->body;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The baseline is taken at the 100th start, so the check below measures growth over the last
    // 300.
    if (++started == 100) rss_after_warm_up = status_of("VmRSS:");
  }
  ASSERT_EQ(400, started);
  // keep is 20, so both the job folders and the listed jobs must stay at or below 20.
  EXPECT_LE(folders(), 20u);
  json::Value list = json::Value::parse(post(R"({"jsonrpc":"2.0","id":2,"method":"cloudos.jobs.list"})")->body);
  EXPECT_LE(list["result"]["jobs"].size(), 20u);
  EXPECT_LT(status_of("Threads:"), 40) << "the threads of ended jobs are joined";
  const long long rss = status_of("VmRSS:");
  // 8 * 1024 kB is 8192 kB of allowed growth.
  EXPECT_LT(rss - rss_after_warm_up, 8 * 1024) << "kB of resident memory grown over 300 starts";
  // Informational output only; nothing asserts on it.
  std::printf("websvc: resident %lld kB after 100 starts, %lld kB after 400\n", rss_after_warm_up, rss);
  EXPECT_EQ(0, stop());
}

TEST_F(Websvc_Program, HttpsForCloudosctlThatTrustsTheCertificate) {
  std::string cert, key;
  // The self-signed certificate serves as the server certificate and, through tls.ca_file below,
  // as what cloudosctl trusts.
  ASSERT_TRUE(onestor_test::make_self_signed(dir_, cert, key));
  int port = closed_port();
  json::Value websvc = {{"port", port}, {"token", TOKEN}, {"tls_cert_file", cert}, {"tls_key_file", key}};
  std::string config = write_config("agent.json", websvc, {{"ca_file", cert}});
  // With a certificate and key configured, the listening line reports https.
  ASSERT_EQ("cloudos-websvc listening on https://127.0.0.1:" + std::to_string(port) + "\n", start(config))
      << read_file(dir_.file("websvc.err"));
  Outcome zones = cloudosctl(config, R"(cloudos.uca.list '{"uuid":"host-1","view":"Cluster"}')");
  ASSERT_EQ(0, zones.status) << zones.err;
  EXPECT_EQ("c-1", json::Value::parse(zones.out)["rows"][0]["ClusterId"]);

  // A client that does not trust the certificate gets nothing.
  std::string untrusting = write_config("untrusting.json", websvc);
  Outcome refused = cloudosctl(untrusting, "cloudos.instances");
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ(0, stop());
}

}  // namespace
