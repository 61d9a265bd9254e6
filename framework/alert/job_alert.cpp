#include "framework/alert/job_alert.h"

#include <algorithm>

#include <ace/Log_Msg.h>

#include "framework/agent/agent_config.h"
#include "framework/alert/error_id.h"
#include "framework/catalog/upstream_json_restful_client.h"
#include "framework/http/http_request.h"

namespace {

// How long a daemon that does not answer is tried again for one alert.
const int MAX_DELIVERY_SECONDS = 60;

bool deliver(const Job& job, const json::Object& alert) {
  const std::string& job_id = job.definition().id();
  if (job_id.empty()) return true;  // a job without a definition keeps its alerts only
  auto config = Agent_Config::current();
  if (config->backupd.host.empty() || config->backupd.port == 0) {
    ACE_DEBUG((LM_DEBUG, "No backupd configured: alert of job %s kept on the job only.\n",
               job_id.c_str()));
    return true;
  }
  HTTP_Request request("POST", "/d2/r/job/alerts");
  request.append_query("job_id", job_id);
  json::Value body = alert;
  CGI_Response response;
  json::Value reply;
  int retry = std::min(job.definition().max_seconds_retry(), MAX_DELIVERY_SECONDS);
  if (!Upstream_JSON_RESTful_Client::call(Upstream_JSON_RESTful_Client::instance(), request, &body,
                                          response, reply, retry)) {
    ACE_ERROR((LM_ERROR, "Failed to deliver alert of job %s to backupd, HTTP status %d.\n",
               job_id.c_str(), response.status()));
    return false;
  }
  return true;
}

}  // namespace

bool write_job_alert(Job& job, std::uint64_t level, std::uint64_t code, std::uint64_t flags,
                     const json::Array& params, int count) {
  std::uint64_t id = 0;
  if (!Error_ID::compose(level, code, flags, id)) {
    ACE_ERROR((LM_ERROR, "Invalid alert identifier: level %Q, code %Q, flags %Q.\n",
               static_cast<ACE_UINT64>(level), static_cast<ACE_UINT64>(code),
               static_cast<ACE_UINT64>(flags)));
    return false;
  }
  for (const json::Value& p : params) {
    if (!p.is_string()) {
      ACE_ERROR((LM_ERROR, "Invalid alert parameter: %s is not a string.\n", JSON_Dump(p).c_str()));
      return false;
    }
  }
  json::Object alert{{"id", id},
                     {"level", level},
                     {"code", code},
                     {"flags", flags},
                     {"params", params},
                     {"count", count < 1 ? 1 : count},
                     {"time", static_cast<std::int64_t>(std::time(nullptr))}};
  job.record_alert(alert);
  return deliver(job, alert);
}
