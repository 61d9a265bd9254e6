// cloudos-job with the real module on the lab, as the job and fault tests
// run it: one job process on a definition, its JSON events and log lines.
#ifndef TESTS_BACKUP_JOB_FIXTURE_H
#define TESTS_BACKUP_JOB_FIXTURE_H

#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/servant/child_process.h"

inline json::Value read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::Value::parse(text.str());
}

class Backup_Job_Test : public Backup_Test {
 protected:
  struct Outcome {
    int exit_code = -1;
    std::vector<json::Value> events;
    std::vector<std::string> err;
    std::vector<json::Value> of(const std::string& event) const {
      std::vector<json::Value> found;
      for (const json::Value& e : events) {
        if (e.value("event", "") == event) found.push_back(e);
      }
      return found;
    }
  };

  // Runs cloudos-job --json on `definition`; `on_event` sees each event as
  // it comes, with the job's pid.
  Outcome job(const std::string& definition,
              const std::function<void(const json::Value&, pid_t)>& on_event = nullptr) {
    Child_Process child;
    Child_Process::Options options;
    options.program = lab_->cloudos_job;
    options.args = {"--config", lab_->agent_config, "--json", definition};
    EXPECT_TRUE(child.spawn(options));
    Outcome o;
    child.communicate(
        "",
        [&](const std::string& line) {
          json::Value event = json::Value::parse(line, nullptr, false);
          if (event.is_discarded()) return;
          o.events.push_back(event);
          if (on_event) on_event(event, child.pid());
        },
        [&](const std::string& line) { o.err.push_back(line); });
    int status = child.status();
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  json::Array alerts(const std::string& job_id) {
    JSON_RESTful_Client client;
    EXPECT_TRUE(Upstream_JSON_RESTful_Client::setup(client, lab_->backupd_host, lab_->backupd_port,
                                                    false, lab_->access_key));
    HTTP_Request request("GET", "/d2/r/job/alerts", false);
    request.append_query("job_id", job_id);
    json::Value reply;
    EXPECT_TRUE(client.get(request, &reply));
    return reply.is_object() && reply.contains("rows") ? reply["rows"].get<json::Array>() : json::Array();
  }

  // A copy of the lab's definition `name` with `changes` merged in.
  std::string definition(const std::string& name, const json::Value& changes) {
    json::Value def = read_json(lab_->desc["jobs"][name].get<std::string>());
    def.merge_patch(changes);
    std::string path = lab_->dir + "/jobs/test-" + def["id"].get<std::string>() + ".json";
    std::ofstream(path) << def.dump(2);
    return path;
  }
};

#endif
