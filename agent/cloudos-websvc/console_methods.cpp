/*
 * Registers the console's own JSON-RPC methods with the service's method table. install() wraps
 * each lambda in a Console_Method, keeps it in handlers_ and hands `methods` only a raw pointer,
 * so the handlers live as long as this object. Each lambda checks its params with the shared
 * console_method helpers, then calls Console_Jobs, the catalog, the overview builder or
 * Console_Schedules. A refusal throws Console_Error, which Console_Method sends back as a JSON-RPC
 * error. The schedules methods are added only when set_schedules() was called before install().
 */
#include "agent/cloudos-websvc/console_methods.h"

#include <functional>
#include <string>

#include <ace/Log_Msg.h>

#include "agent/cloudos-websvc/console_catalog.h"
#include "agent/cloudos-websvc/console_method.h"
#include "agent/cloudos-websvc/console_overview.h"
#include "agent/cloudos-websvc/websvc_dispatcher.h"
#include "framework/agent/agent_config.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/util/strings.h"


using namespace console_method;

Console_Methods::Console_Methods(Console_Jobs& jobs) : jobs_(jobs) {}

Console_Methods::~Console_Methods() = default;

void Console_Methods::install(Websvc_Methods& methods) {
  auto add = [&](const char* name, Call call) {
    handlers_.emplace_back(new Console_Method(name, std::move(call)));
    methods.add(name, handlers_.back().get());
  };
  add("cloudos.console.info", [this](const json::Value&) {
    // Without a known caller, the info reports the built-in admin account and the ADMIN role.
    const Websvc_Accounts::Caller* caller = Websvc_Dispatcher::current_caller();
    return json::Value(json::Object{
        {"host_uuid", Agent_Config::current()->host_uuid},
        {"resource", jobs_.resource()},
        {"jobs", jobs_.enabled()},
        {"user", caller != nullptr ? caller->user : Websvc_Accounts::BUILTIN_ADMIN},
        {"role", Websvc_Accounts::role_name(caller != nullptr ? caller->role : Websvc_Accounts::ADMIN)}});
  });
  add("cloudos.sets.list", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    std::string host_id = string_param(params, "host_id");
    std::string vm_id = string_param(params, "vm_id");
    // A given resource_uuid wins; otherwise the template's source id is used; with no jobs
    // configured, the request is refused as if the member were missing.
    std::string resource;
    if (params.contains("resource_uuid")) {
      resource = string_param(params, "resource_uuid");
    } else if (jobs_.resource().is_object()) {
      resource = jobs_.resource()["id"].get<std::string>();
    } else {
      refuse("'resource_uuid' is expected as string.");
    }
    // A present limit must be an integer in 1..MAX_SET_LIMIT (1000); when it is absent,
    // DEFAULT_SET_LIMIT (100) rows are asked for.
    unsigned limit = DEFAULT_SET_LIMIT;
    if (params.contains("limit")) {
      const json::Value& l = params["limit"];
      if (!l.is_number_integer() || l.get<long long>() < 1 || l.get<long long>() > MAX_SET_LIMIT) {
        refuse("'limit' must be a whole number within 1.." + std::to_string(MAX_SET_LIMIT) + ".");
      }
      limit = static_cast<unsigned>(l.get<long long>());
    }
    json::Array rows = console_catalog::vm_sets(resource, host_id, vm_id, limit);
    json::Value totals = console_catalog::totals(rows);
    return json::Value(json::Object{{"rows", std::move(rows)}, {"totals", std::move(totals)}});
  });
  add("cloudos.overview", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    // Without the template's resource there is nothing to key the overview to, so this is reported
    // as an internal error, not as bad params.
    if (!jobs_.resource().is_object()) {
      throw Console_Error(JSON_RPC_INTERNAL_ERROR, "The overview needs the console's jobs (websvc.jobs.template).");
    }
    return console_overview::build(jobs_, jobs_.resource()["id"].get<std::string>(), params);
  });
  // Checked once at install time: schedules set afterwards add no methods.
  if (schedules_ != nullptr) {
    add("cloudos.schedules.list", [this](const json::Value&) { return schedules_->list(); });
    add("cloudos.schedules.set", [this](const json::Value& raw) {
      const json::Value& params = object_params(raw);
      if (!params.contains("schedule")) refuse("'schedule' is expected as object.");
      return schedules_->set(params["schedule"]);
    });
    add("cloudos.schedules.remove", [this](const json::Value& raw) {
      return schedules_->remove(string_param(object_params(raw), "name"));
    });
    add("cloudos.schedules.run", [this](const json::Value& raw) {
      const Websvc_Accounts::Caller* caller = Websvc_Dispatcher::current_caller();
      // An empty user is passed when no caller is known; run_now then names only the schedule in
      // the job's `by` text.
      return schedules_->run_now(string_param(object_params(raw), "name"),
                                 caller != nullptr ? caller->user : std::string());
    });
  }
  add("cloudos.pool.info", [this](const json::Value&) {
    std::string pool = jobs_.pool_uuid();
    // No pool in the template gives a null result rather than an error.
    if (pool.empty()) return json::Value();
    return console_catalog::pool(pool);
  });
  add("cloudos.jobs.start", [this](const json::Value& params) {
    const Websvc_Accounts::Caller* caller = Websvc_Dispatcher::current_caller();
    // object_params turns null params into an empty object and refuses any other non-object before
    // start() reads them.
    return jobs_.start(object_params(params), caller != nullptr ? caller->user : std::string());
  });
  // Params go through unchecked here: list() itself takes null as the newest LISTED_JOBS.
  add("cloudos.jobs.list", [this](const json::Value& params) { return jobs_.list(params); });
  add("cloudos.jobs.log", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    std::uint64_t offset = 0;
    // Defaults: read from the start of the log, up to MAX_LOG_PART (1 MiB) bytes.
    std::size_t max_bytes = Console_Jobs::MAX_LOG_PART;
    if (params.contains("offset")) {
      const json::Value& o = params["offset"];
      // Read as signed first, so a negative offset is refused before the value is taken as
      // unsigned.
      if (!o.is_number_integer() || o.get<long long>() < 0) refuse("'offset' must be a whole number from 0.");
      offset = o.get<std::uint64_t>();
    }
    if (params.contains("max_bytes")) {
      const json::Value& m = params["max_bytes"];
      if (!m.is_number_integer() || m.get<long long>() < 1 ||
          m.get<long long>() > static_cast<long long>(Console_Jobs::MAX_LOG_PART)) {
        refuse("'max_bytes' must be a whole number within 1.." + std::to_string(Console_Jobs::MAX_LOG_PART) + ".");
      }
      max_bytes = m.get<std::size_t>();
    }
    // job_id is checked after offset and max_bytes, so a bad offset or size is reported even when
    // the id is also missing.
    return jobs_.log(string_param(params, "job_id"), offset, max_bytes);
  });
  add("cloudos.jobs.status", [this](const json::Value& params) {
    return jobs_.status(string_param(object_params(params), "job_id"));
  });
  add("cloudos.jobs.cancel", [this](const json::Value& params) {
    return jobs_.cancel(string_param(object_params(params), "job_id"));
  });
}
