// A bounded random-input run over request bodies: mutated and generated
// calls of every method go through the dispatcher, which must answer each
// with well-formed JSON-RPC (or nothing, for notifications) and never
// crash. The platform is the in-process simulator; a body that would send
// a handler anywhere but the simulator's loopback port is skipped, so the
// run never leaves this machine. Console job starts, hostile members
// included, go to a stand-in job program whose check keeps each definition
// it is shown and refuses it: every kept definition holds plain ids only,
// and no start leaves a folder behind.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "agent/cloudos-websvc/console_jobs.h"
#include "agent/cloudos-websvc/console_methods.h"
#include "framework/json/json.h"
#include "websvcs/websvc_fixture.h"

namespace {

using websvc_test::Websvc_Test;
using websvc_test::sealed;

const char* const METHODS[] = {"cloudos.onestor.login", "cloudos.uca.ping", "cloudos.uca.list",
                               "cloudos.uca.storage", "cloudos.instances", "cloudos.jobs.start",
                               "cloudos.none"};

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

class Fuzz : public Websvc_Test {
 protected:
  void SetUp() override {
    Websvc_Test::SetUp();
    ASSERT_EQ(0, ::mkdir(dir_.file("shown").c_str(), 0700));
    Console_Jobs::Settings settings;
    settings.template_file = dir_.write("template.json", R"({"name": "t", "type": "BACKUP", "host": "host-1",
        "source": {"id": "res-1", "name": "web"}, "target": {"id": "pool-1"}})");
    settings.dir = dir_.file("jobs");
    settings.config_path = dir_.file("agent.json");
    settings.program = dir_.write("cloudos-job.sh", "#!/bin/sh\ncp \"$4\" " + dir_.file("shown") +
                                                        "/$$.json\necho \"cloudos-job: $4: refused\" >&2\nexit 2\n");
    ::chmod(settings.program.c_str(), 0700);
    jobs_.reset(new Console_Jobs(settings));
    ASSERT_TRUE(jobs_->open());
    console_.reset(new Console_Methods(*jobs_));
    console_->install(methods_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    console_.reset();
    jobs_.reset();
    Websvc_Test::TearDown();
  }

  // A random value of any type; strings from a small vocabulary (no host
  // names but loopback addresses).
  json::Value any_value(std::mt19937& rng, int depth = 0) {
    std::vector<json::Value> atoms = {nullptr, true, false, 0, -1, 65536, sim_port_, 1.5, "", "127.0.0.1",
                                      "entry-1", "host-1", "Zone", "zone", "HostSystem", "VirtualMachine",
                                      "StorageServer", "h-1", "stor-1", "true", "admin", std::string(300, 'a'),
                                      "\xff\xfe", "%00", "../..", "backup_full", "restore", "vm-a", "u-1",
                                      "$(touch M)", "vm-1; touch M", "../vm-1", "/etc/passwd", "..", "a\nb"};
    int pick = static_cast<int>(rng() % (atoms.size() + 2));
    if (pick < static_cast<int>(atoms.size()) || depth > 3) return atoms[pick % atoms.size()];
    if (pick == static_cast<int>(atoms.size())) {
      json::Value a = json::Value::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(any_value(rng, depth + 1));
      return a;
    }
    json::Value o = json::Value::object();
    for (unsigned i = rng() % 4; i > 0; --i) o["k" + std::to_string(rng() % 5)] = any_value(rng, depth + 1);
    return o;
  }

  // Params that mostly look like what the handlers read.
  json::Value params(std::mt19937& rng) {
    static const char* const NAMES[] = {"host", "ssl", "port", "username", "password", "uca_host", "uca_port",
                                        "name", "agent_channel_uuid", "extended_attrs", "storage_uuid", "uuid",
                                        "view", "query", "host_id", "version", "id", "type", "vms", "restore",
                                        "options", "vm_id", "user_id", "set_uuid"};
    if (rng() % 8 == 0) return any_value(rng);
    json::Value p = json::Value::object();
    for (const char* name : NAMES) {
      if (rng() % 3 == 0) continue;
      p[name] = any_value(rng);
    }
    if (rng() % 4 == 0) p["password"] = sealed_password_;
    return p;
  }

  // A valid call of a random method with one member of its params
  // replaced, removed or added.
  json::Value template_call(std::mt19937& rng) {
    json::Object entry{{"uca_host", "127.0.0.1"}, {"uca_port", sim_port_}, {"name", "lab"},
                       {"agent_channel_uuid", "c"}, {"extended_attrs", json::Object()}};
    json::Object storage = entry;
    storage["storage_uuid"] = "stor-1";
    static const char* const VIEWS[] = {"Zone", "Cluster", "HostSystem", "VirtualMachine", "StorageServer"};
    json::Value vm = json::Object{{"vm_id", "vm-a"}, {"user_id", "u-1"}, {"vm_name", "web-a"}};
    const json::Value templates[] = {
        json::Object{{"host", "127.0.0.1"}, {"ssl", false}, {"port", sim_port_}, {"username", "admin"},
                     {"password", sealed_password_}},
        entry,
        json::Object{{"uuid", rng() % 2 ? "entry-1" : "host-1"}, {"view", VIEWS[rng() % 5]}, {"host_id", "h-1"},
                     {"version", "true"}, {"query", "1"}},
        storage,
        json::Object{{"type", "backup_full"}, {"vms", json::Array{vm}}},
        json::Object{{"type", "restore"},
                     {"restore", {{"set_uuid", "s-1"}, {"vm_id", "vm-a"}, {"host_id", "h-1"}, {"user_id", "u-1"},
                                  {"disks", json::Array{"disk-1"}}}}}};
    const char* const methods[] = {"cloudos.onestor.login", "cloudos.uca.ping", "cloudos.uca.list",
                                   "cloudos.uca.storage", "cloudos.jobs.start", "cloudos.jobs.start"};
    unsigned m = rng() % 6;
    json::Value params = templates[m];
    // A job start's VM or restore entry is as likely to be hit as its top.
    if (m >= 4 && rng() % 2) {
      json::Value& inner = m == 4 ? params["vms"][0] : params["restore"];
      auto at = inner.begin();
      std::advance(at, rng() % inner.size());
      switch (rng() % 3) {
        case 0: *at = any_value(rng); break;
        case 1: inner.erase(at); break;
        default: inner["k" + std::to_string(rng() % 3)] = any_value(rng); break;
      }
      return json::Object{{"jsonrpc", "2.0"}, {"id", static_cast<int>(rng() % 100)}, {"method", methods[m]},
                          {"params", params}};
    }
    auto it = params.begin();
    std::advance(it, rng() % params.size());
    switch (rng() % 3) {
      case 0: *it = any_value(rng); break;
      case 1: params.erase(it); break;
      default: params["k" + std::to_string(rng() % 3)] = any_value(rng); break;
    }
    return json::Object{{"jsonrpc", "2.0"}, {"id", static_cast<int>(rng() % 100)}, {"method", methods[m]},
                        {"params", params}};
  }

  json::Value call(std::mt19937& rng) {
    if (rng() % 3 == 0) return template_call(rng);
    json::Value c = json::Value::object();
    if (rng() % 10) c["jsonrpc"] = "2.0";
    if (rng() % 10) c["method"] = METHODS[rng() % (sizeof METHODS / sizeof METHODS[0])];
    if (rng() % 6) c["id"] = rng() % 2 ? json::Value(static_cast<int>(rng() % 100)) : any_value(rng);
    if (rng() % 8) c["params"] = params(rng);
    return c;
  }

  std::string body(std::mt19937& rng) {
    json::Value v;
    if (rng() % 5 == 0) {
      v = json::Value::array();
      for (unsigned i = rng() % 5; i > 0; --i) v.push_back(call(rng));
    } else {
      v = call(rng);
    }
    std::string text = json::dump(v);
    switch (rng() % 8) {
      case 0: {  // flip a few bytes
        for (unsigned i = 1 + rng() % 3; i > 0 && !text.empty(); --i) text[rng() % text.size()] = static_cast<char>(rng());
        break;
      }
      case 1:  // cut it short
        text.resize(rng() % (text.size() + 1));
        break;
      case 2: {  // nest it, deeper than allowed or not, balanced or not
        size_t open = rng() % 80;
        text = std::string(open, '[') + text + std::string(rng() % 2 ? open : rng() % 80, ']');
        break;
      }
      default:
        break;
    }
    return text;
  }

  // True when every address a handler could reach in `text` is the
  // simulator's loopback port.
  bool stays_local(const std::string& text) {
    json::Value v;
    if (json::nested_deeper_than(text, static_cast<int>(Websvc_Dispatcher::MAX_DEPTH)) || !json::load(text, v)) return true;
    return local_i(v);
  }

  bool local_i(const json::Value& v) {
    if (v.is_array()) {
      for (const json::Value& e : v) {
        if (!local_i(e)) return false;
      }
      return true;
    }
    if (!v.is_object()) return true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if ((k == "host" || k == "uca_host") && it->is_string() &&
          !std::regex_match(it->get<std::string>(), std::regex("127\\.0\\.0\\.1"))) {
        return false;
      }
      if ((k == "port" || k == "uca_port") && it->is_number() && *it != sim_port_) return false;
      if (!local_i(*it)) return false;
    }
    return true;
  }

  std::string sealed_password_ = sealed(websvc_test::STOR_PASSWORD);
  std::unique_ptr<Console_Jobs> jobs_;
  std::unique_ptr<Console_Methods> console_;
};

TEST_F(Fuzz, RandomBodiesGetWellFormedAnswers) {
  // The handlers' failure lines would flood the test's output.
  const u_long log_mask = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
  ACE_LOG_MSG->priority_mask(LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  const unsigned seed = 20251213;
  std::mt19937 rng(seed);
  unsigned ran = 0, skipped = 0;
  std::map<std::string, unsigned> answers;  // by result or error code, for the summary
  for (unsigned i = 0; i < 3000; ++i) {
    std::string text = body(rng);
    if (!stays_local(text)) {
      ++skipped;
      continue;
    }
    ++ran;
    std::string reply;
    if (!dispatcher_->dispatch(text, reply)) continue;  // notifications only
    json::Value answer;
    ASSERT_TRUE(json::load(reply, answer)) << "seed " << seed << " case " << i << ": " << reply;
    const json::Value* one = &answer;
    if (answer.is_array()) {
      ASSERT_FALSE(answer.empty()) << text;
      one = &answer[0];
    }
    ASSERT_TRUE(one->is_object()) << text;
    EXPECT_EQ("2.0", (*one)["jsonrpc"]) << text;
    EXPECT_TRUE(one->contains("result") != one->contains("error")) << text << " -> " << reply;
    ++answers[one->contains("result") ? "result" : json::dump((*one)["error"]["code"])];
  }
  ACE_LOG_MSG->priority_mask(log_mask, ACE_Log_Msg::PROCESS);
  std::string summary;
  for (const auto& kv : answers) summary += " " + kv.first + ":" + std::to_string(kv.second);
  std::printf("fuzz: seed %u, %u bodies run, %u skipped; first answers%s\n", seed, ran, skipped, summary.c_str());
  EXPECT_GT(ran, 2000u);
  // Every definition a check was shown holds plain ids only, and every
  // refused start took its folder with it.
  const std::regex plain("[A-Za-z0-9._:-]{1,128}");
  std::vector<std::string> shown = files_in(dir_.file("shown"));
  for (const std::string& name : shown) {
    std::ifstream in(dir_.file("shown/" + name));
    json::Value def;
    ASSERT_TRUE(json::load(std::string(std::istreambuf_iterator<char>(in), {}), def)) << name;
    for (const json::Value& e : def["source"]["entries"]) {
      for (const char* key : {"instance_id", "user_id", "source_vm_id", "source_host_id", "source_user_id",
                              "catalog_uuid"}) {
        if (!e.contains(key)) continue;
        std::string id = e[key];
        EXPECT_TRUE(std::regex_match(id, plain) && id != "." && id != "..") << name << ": " << e.dump();
      }
      for (const json::Value& disk : e.value("disks", json::Array())) {
        EXPECT_TRUE(disk.is_string() && std::regex_match(disk.get<std::string>(), plain) && disk != "." &&
                    disk != "..")
            << name << ": " << e.dump();
      }
    }
  }
  EXPECT_TRUE(files_in(dir_.file("jobs")).empty());
  std::printf("fuzz: %zu job definitions shown to the check\n", shown.size());
  // The service still answers.
  EXPECT_EQ(2, Websvc_Test::call("cloudos.uca.list", {{"uuid", "entry-1"}, {"view", "Zone"}})["result"]["total"]);
}

}  // namespace
