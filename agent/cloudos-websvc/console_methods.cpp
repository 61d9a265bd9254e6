#include "agent/cloudos-websvc/console_methods.h"

#include <functional>
#include <string>

#include <ace/Log_Msg.h>

#include "framework/agent/agent_config.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/util/strings.h"

namespace {

using Call = std::function<json::Value(const json::Value& params)>;

// One method: its call gets the params (null when absent) and gives the
// result, or throws Console_Error for an error the caller may read.
class Console_Method : public JSON_RPC_Thread_Handler {
 public:
  Console_Method(const char* name, Call call) : name_(name), call_(std::move(call)) {}

 protected:
  int handle_object_i(const std::shared_ptr<JSON_RPC_Channel>& channel,
                      const std::shared_ptr<JSON_RPC_Object>& object) override {
    std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(object);
    if (!request) return -1;
    try {
      JSON_RPC_Response response(*request);
      response.result() = call_(request->params());
      return channel->send(response);
    } catch (const Console_Error& e) {
      return channel->send_error(request->id(), e.code(), e.what());
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, "%s failed: %s\n", name_, log_text(e.what()).c_str()));
      return channel->send_error(request->id(), JSON_RPC_INTERNAL_ERROR, "Internal error.");
    }
  }

 private:
  const char* name_;
  Call call_;
};

[[noreturn]] void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

const json::Value& object_params(const json::Value& params) {
  static const json::Value empty = json::Object();
  if (params.is_null()) return empty;
  if (!params.is_object()) refuse("params type must be object.");
  return params;
}

std::string string_param(const json::Value& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > 128) {
    refuse(std::string("'") + name + "' is expected as string.");
  }
  return it->get<std::string>();
}

// A row of the catalog as the console shows it.
json::Value set_row(const json::Value& doc) {
  json::Array disks;
  if (doc.contains("vm_disks") && doc["vm_disks"].is_array()) {
    for (const json::Value& d : doc["vm_disks"]) {
      // A disk as the platform described it: {"Detail": {"DiskName", ...}}.
      const json::Value& detail = d.is_object() && d.contains("Detail") ? d["Detail"] : d;
      if (detail.is_object() && detail.contains("DiskName") && detail["DiskName"].is_string()) {
        disks.push_back(detail["DiskName"]);
      }
    }
  }
  json::Object row{{"disks", std::move(disks)}};
  for (const char* key : {"set_uuid", "backup_type", "incarnation", "pool_uuid", "snapshot_id"}) {
    row[key] = doc.contains(key) && doc[key].is_string() ? doc[key] : json::Value("");
  }
  for (const char* key : {"start_time", "end_time", "source_size", "set_size"}) {
    row[key] = doc.contains(key) && doc[key].is_number() ? doc[key] : json::Value(0);
  }
  return row;
}

}  // namespace

Console_Methods::Console_Methods(Console_Jobs& jobs) : jobs_(jobs) {}

Console_Methods::~Console_Methods() = default;

void Console_Methods::install(Websvc_Methods& methods) {
  auto add = [&](const char* name, Call call) {
    handlers_.emplace_back(new Console_Method(name, std::move(call)));
    methods.add(name, handlers_.back().get());
  };
  add("cloudos.console.info", [this](const json::Value&) {
    return json::Value(json::Object{{"host_uuid", Agent_Config::current()->host_uuid},
                                    {"resource", jobs_.resource()},
                                    {"jobs", jobs_.enabled()}});
  });
  add("cloudos.sets.list", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    std::string host_id = string_param(params, "host_id");
    std::string vm_id = string_param(params, "vm_id");
    std::string resource;
    if (params.contains("resource_uuid")) {
      resource = string_param(params, "resource_uuid");
    } else if (jobs_.resource().is_object()) {
      resource = jobs_.resource()["id"].get<std::string>();
    } else {
      refuse("'resource_uuid' is expected as string.");
    }
    unsigned limit = DEFAULT_SET_LIMIT;
    if (params.contains("limit")) {
      const json::Value& l = params["limit"];
      if (!l.is_number_integer() || l.get<long long>() < 1 || l.get<long long>() > MAX_SET_LIMIT) {
        refuse("'limit' must be a whole number within 1.." + std::to_string(MAX_SET_LIMIT) + ".");
      }
      limit = static_cast<unsigned>(l.get<long long>());
    }
    std::shared_ptr<const Agent_Config> config = Agent_Config::current();
    RESTful_Catalog_Operator catalog(config->backupd.host, config->backupd.port, config->backupd.ssl,
                                     config->access_key.str(), 30, 0);
    json::Value rows;
    if (!catalog || !catalog.get_view("cloudos", "catalogs",
                                      json::Object{{"resource_uuid", resource},
                                                   {"host_id", host_id},
                                                   {"vm_id", vm_id},
                                                   {"limit", std::to_string(limit)}},
                                      rows)) {
      throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to read the catalog from backupd.");
    }
    json::Array out;
    for (const json::Value& doc : rows) {
      if (doc.is_object()) out.push_back(set_row(doc));
    }
    return json::Value(json::Object{{"rows", std::move(out)}});
  });
  add("cloudos.jobs.start", [this](const json::Value& params) { return jobs_.start(object_params(params)); });
  add("cloudos.jobs.list", [this](const json::Value&) { return jobs_.list(); });
  add("cloudos.jobs.status", [this](const json::Value& params) {
    return jobs_.status(string_param(object_params(params), "job_id"));
  });
  add("cloudos.jobs.cancel", [this](const json::Value& params) {
    return jobs_.cancel(string_param(object_params(params), "job_id"));
  });
}
