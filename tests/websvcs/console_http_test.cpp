// What the console needs of the web service over HTTP: its files served
// without the token (and nothing but its files), the calls still behind
// it, the VM describe, the backup sets of a VM from backupd, and the job
// methods answering clearly when jobs are not set up.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "agent/cloudos-websvc/console_methods.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "websvcs/websvc_fixture.h"

namespace {

using websvc_test::TOKEN;

// Adds a served folder to the web-service fixture. It holds two console files, a symlink to a
// secret file outside the folder, and an empty subfolder. It also gives vm-a an owner and one 2
// GiB disk in the simulated platform, opens Console_Jobs with default Settings, and installs the
// console methods before the server starts.
class Console_HTTP_Test : public websvc_test::Websvc_Test {
 protected:
  void SetUp() override {
    Websvc_Test::SetUp();
    www_ = dir_.file("www");
    ASSERT_EQ(0, ::mkdir(www_.c_str(), 0700));
    dir_.write("www/index.html", "<!doctype html><title>console</title>");
    dir_.write("www/app.js", "console.log(1);");
    dir_.write("agent-secret.json", "{\"token\":\"x\"}");
    // The link lives inside www but points at agent-secret.json in the parent folder; the tests
    // expect it never to be served.
    ASSERT_EQ(0, ::symlink(dir_.file("agent-secret.json").c_str(), (www_ + "/linked.json").c_str()));
    ASSERT_EQ(0, ::mkdir((www_ + "/sub").c_str(), 0700));
    // vm-a belongs to user u-1 and has a disk of 2 GiB.
    json::Value state = sim_->state();
    // Only vm-a is changed; every other VM in the simulator keeps its state.
    for (json::Value& vm : state["uca"]["vms"]) {
      if (vm["InstanceId"] != "vm-a") continue;
      vm["UserId"] = "u-1";
      vm["Disks"] = json::Array{{{"DiskId", "d-1"}, {"DiskName", "web-a-sys"}, {"DiskPath", "rbd/web-a"},
                                 {"Size", 2}, {"SizeUnit", "GiB"}, {"ServerId", "stor-1"}, {"StoragePool", "rbd"}}};
    }
    std::string error;
    ASSERT_TRUE(sim_->set_state(state, &error)) << error;
    // The tests below expect default Settings to leave jobs unconfigured: info reports jobs as
    // false and jobs.start is refused.
    jobs_.reset(new Console_Jobs(Console_Jobs::Settings()));
    ASSERT_TRUE(jobs_->open());
    console_.reset(new Console_Methods(*jobs_));
    // The methods must be in methods_ before serve() so that calls made through the started server
    // find them.
    console_->install(methods_);
    Agent_Config::Websvc options = config_.websvc;
    options.www_dir = www_;
    serve(options);
  }
  void TearDown() override {
    // server_ can be null when SetUp failed before serve(), hence the check; the server is stopped
    // before the base fixture tears down what it serves from.
    if (server_) server_->stop();
    Websvc_Test::TearDown();
  }

  // Sends a GET to the fixture's port. It sends an Authorization header only when a token is
  // given, so a call without a token checks the refusal path.
  httplib::Result get(const std::string& path, const char* token = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);  // a bound for the test, far past any answer
    httplib::Headers headers;
    if (token != nullptr) headers.emplace("Authorization", std::string("Bearer ") + token);
    return client.Get(path, headers);
  }

  // Commits a set of VM `vm_id` on host h-1 of resource "res-1".
  void commit_set(const std::string& uuid, const std::string& vm_id, std::int64_t start, const std::string& type) {
    // The disk's DiskName is built from the VM id, so the set list shows it as "vm-a-sys".
    json::Value disk = {{"Detail", {{"DiskId", "d-1"}, {"DiskName", vm_id + "-sys"}}}};
    // A FULL set is its own incarnation; any other type points at s-1. end_time is start plus 5,
    // source_size is 1 MiB and set_size is 4096.
    json::Value doc = {{"set_uuid", uuid}, {"resource_uuid", "res-1"}, {"host_id", "h-1"}, {"vm_id", vm_id},
                       {"backup_type", type}, {"incarnation", type == "FULL" ? uuid : "s-1"},
                       {"start_time", start}, {"end_time", start + 5}, {"vm_config", json::Object()},
                       {"vm_disks", json::Array{disk}}, {"source_size", 1 << 20}, {"set_size", 4096},
                       {"snapshot_id", "snap"}, {"pieces", json::Array()}, {"storages", json::Array()},
                       {"pool_uuid", "pool-1"}, {"uri", "/x"}};
    // Commits straight to backupd's catalog with the access key, without going through the web
    // service, so the list call reads data it did not write itself.
    RESTful_Catalog_Operator catalog("127.0.0.1", backupd_->port(), false, websvc_test::ACCESS_KEY);
    ASSERT_TRUE(catalog.commit(doc));
  }

  std::string www_;
  std::unique_ptr<Console_Jobs> jobs_;
  std::unique_ptr<Console_Methods> console_;
};

TEST_F(Console_HTTP_Test, TheConsoleFilesArePublicAndNothingElseIs) {
  httplib::Result index = get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(200, index->status);
  EXPECT_EQ("<!doctype html><title>console</title>", index->body);
  EXPECT_EQ("text/html; charset=utf-8", index->get_header_value("Content-Type"));
  // A find result of 0 means the policy header begins with default-src 'self'.
  EXPECT_EQ(0u, index->get_header_value("Content-Security-Policy").find("default-src 'self'"));
  EXPECT_EQ("nosniff", index->get_header_value("X-Content-Type-Options"));

  httplib::Result js = get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(200, js->status);
  EXPECT_EQ("text/javascript; charset=utf-8", js->get_header_value("Content-Type"));

  // A FIFO is no file to serve, and opening it must not wait for a writer.
  ASSERT_EQ(0, ::mkfifo((www_ + "/fifo.js").c_str(), 0600));
  // Each path is sent with the token, so the 404 comes from the file rules and not from auth. The
  // list covers a missing file, a symlink, a folder, traversal both plain and percent-encoded, a
  // dotfile, a path under a subfolder and a FIFO.
  const char* absent[] = {"/missing.js", "/linked.json", "/sub", "/..%2Fagent-secret.json",
                          "/../agent-secret.json", "/.hidden", "/sub/x", "/%2e%2e", "/fifo.js"};
  for (const char* path : absent) {
    httplib::Result r = get(path, TOKEN);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(404, r->status) << path;
    // No reply body may contain "token", so the secret file's content is never echoed.
    EXPECT_EQ(std::string::npos, r->body.find("token")) << path;
  }
  // The calls stay behind the token, whatever the method.
  httplib::Result rpc = get("/rpc");
  ASSERT_TRUE(rpc);
  EXPECT_EQ(401, rpc->status);
  // The POST is sent with a null token, so it carries no Authorization header and gets 401 like
  // the GET.
  httplib::Result posted = post(R"({"jsonrpc":"2.0","id":1,"method":"cloudos.console.info"})", nullptr);
  ASSERT_TRUE(posted);
  EXPECT_EQ(401, posted->status);
}

// Runs info, the VM describe, the set list and the job methods against one fixture. Console_Jobs
// has default Settings, so jobs is false, resource is null and jobs.start is refused.
TEST_F(Console_HTTP_Test, InfoVMAndBackupSets) {
  json::Value info = call("cloudos.console.info", json::Value());
  ASSERT_TRUE(info.contains("result")) << info;
  EXPECT_EQ("host-1", info["result"]["host_uuid"]);
  EXPECT_EQ(false, info["result"]["jobs"]);
  EXPECT_TRUE(info["result"]["resource"].is_null());

  // Disks as the platform describes them, with sizes in bytes.
  json::Value vm = call("cloudos.uca.vm", {{"uuid", "entry-1"}, {"vm_id", "vm-a"}, {"user_id", "u-1"}});
  ASSERT_TRUE(vm.contains("result")) << vm;
  EXPECT_EQ("web-a", vm["result"]["name"]);
  EXPECT_EQ("h-1", vm["result"]["host_id"]);
  ASSERT_EQ(1u, vm["result"]["disks"].size()) << vm;
  EXPECT_EQ("web-a-sys", vm["result"]["disks"][0]["name"]);
  EXPECT_EQ("rbd/web-a", vm["result"]["disks"][0]["path"]);
  // The platform gives Size 2 with SizeUnit GiB; the reply gives 2 << 30 = 2147483648 bytes.
  EXPECT_EQ(2ull << 30, vm["result"]["disks"][0]["size"]);
  // A missing user_id is a params error (-32602). An unknown entry uuid and an unknown VM are
  // internal errors (-32603), each with its own message.
  struct Case {
    json::Value params;
    int code;
    const char* message;
  } vm_cases[] = {
      {{{"uuid", "entry-1"}, {"vm_id", "vm-a"}}, -32602, "Invalid params: 'user_id' is expected as string in params."},
      {{{"uuid", "nobody"}, {"vm_id", "vm-a"}, {"user_id", "u"}}, -32603, "Failed to load uca entry."},
      {{{"uuid", "entry-1"}, {"vm_id", "vm-none"}, {"user_id", "u"}}, -32603, "Failed to describe VM."},
  };
  for (const Case& c : vm_cases) {
    json::Value r = call("cloudos.uca.vm", c.params);
    ASSERT_TRUE(r.contains("error")) << c.params << " -> " << r;
    EXPECT_EQ(c.code, r["error"]["code"]) << c.params;
    EXPECT_EQ(c.message, r["error"]["message"]) << c.params;
  }

  // Two sets of vm-a and one of vm-b; the list filters by host, VM and resource, so vm-b's s-3 is
  // left out.
  commit_set("s-1", "vm-a", 1000, "FULL");
  commit_set("s-2", "vm-a", 2000, "INCREMENTAL");
  commit_set("s-3", "vm-b", 3000, "FULL");
  json::Value sets = call("cloudos.sets.list", {{"host_id", "h-1"}, {"vm_id", "vm-a"}, {"resource_uuid", "res-1"}});
  ASSERT_TRUE(sets.contains("result")) << sets;
  const json::Value& rows = sets["result"]["rows"];
  ASSERT_EQ(2u, rows.size()) << rows;
  // The rows come newest first: s-2, started at 2000, comes before s-1, started at 1000.
  EXPECT_EQ("s-2", rows[0]["set_uuid"]);
  EXPECT_EQ("INCREMENTAL", rows[0]["backup_type"]);
  EXPECT_EQ("s-1", rows[0]["incarnation"]);
  EXPECT_EQ(2000, rows[0]["start_time"]);
  EXPECT_EQ(1 << 20, rows[0]["source_size"]);
  EXPECT_EQ(4096, rows[0]["set_size"]);
  // disks lists the DiskName of each vm_disks Detail.
  EXPECT_EQ(json::Array{"vm-a-sys"}, rows[0]["disks"]);
  EXPECT_EQ("s-1", rows[1]["set_uuid"]);
  // With limit 1, only one of the two matching sets is returned.
  json::Value one = call("cloudos.sets.list", {{"host_id", "h-1"}, {"vm_id", "vm-a"}, {"resource_uuid", "res-1"}, {"limit", 1}});
  ASSERT_EQ(1u, one["result"]["rows"].size()) << one;

  // Each refusal is matched by a part of its message, so the prefix the method adds may change
  // without breaking the test. A limit of 0 falls outside 1..1000, and an array given as params is
  // refused for its type.
  struct Refusal {
    const char* method;
    json::Value params;
    int code;
    const char* part;
  } refusals[] = {
      {"cloudos.sets.list", {{"host_id", "h-1"}, {"vm_id", "vm-a"}}, -32602, "'resource_uuid' is expected as string"},
      {"cloudos.sets.list", {{"host_id", "h-1"}, {"vm_id", "vm-a"}, {"resource_uuid", "r"}, {"limit", 0}}, -32602,
       "'limit' must be a whole number within 1..1000"},
      {"cloudos.sets.list", json::Array{"h-1"}, -32602, "params type must be object"},
      {"cloudos.jobs.start", {{"type", "backup_full"}}, -32603, "Jobs are not set up for the console"},
      {"cloudos.jobs.status", {{"job_id", "console-x"}}, -32602, "unknown job 'console-x'"},
      {"cloudos.jobs.cancel", json::Object(), -32602, "'job_id' is expected as string"},
  };
  for (const Refusal& r : refusals) {
    json::Value reply = call(r.method, r.params);
    ASSERT_TRUE(reply.contains("error")) << r.method << " " << r.params << " -> " << reply;
    EXPECT_EQ(r.code, reply["error"]["code"]) << r.method;
    EXPECT_NE(std::string::npos, reply["error"]["message"].get<std::string>().find(r.part)) << reply;
  }
  // Listing works even when jobs are not set up, and gives an empty array.
  json::Value list = call("cloudos.jobs.list", json::Value());
  EXPECT_EQ(json::Array(), list["result"]["jobs"]);
}

}  // namespace
