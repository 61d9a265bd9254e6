/*
 * Shared steps of the CloudOS executors: connecting to UCA, building client I/O options, polling
 * progress while the servant scheduler runs, starting servants and reading each servant's answer
 * about one VM. init_uca fills uca_ and hands its raw pointer to storage_cache_, so the cache
 * borrows a client that uca_ keeps owning. read_vm_result is the part called from the scheduler's
 * threads; its shared writes go only to the atomic size counters and the alerter, and storing the
 * history record it builds is left to its caller.
 */
#include "cloudos/job/executor.h"

#include <chrono>
#include <new>

#include <ace/Log_Msg.h>

#include "cloudos/job/progress_reporter.h"
#include "cloudos/servant/utils_servant.h"
#include "cloudos/websvcs_agent/catalog_lookups.h"
#include "framework/agent/access_key_header.h"
#include "framework/identity/host_manager.h"
#include "framework/log/check.h"
#include "framework/servant/servant_task_scheduler.h"

namespace cloudos {

bool Executor::init_uca(bool alert_ping) {
  // Without the host's UCA entry there is nothing to connect to, so the step fails before any
  // client exists.
  if (!load_uca_entry(def_.host(), uca_entry_)) {
    ACE_ERROR((LM_ERROR, "Failed to get UCA login info.\n"));
    return false;
  }
  uca_.reset(new (std::nothrow) UCA_RESTful_Client(uca_entry_));
  CHECK_NOT_NULL_RETURN(uca_, false);
  storage_cache_.client(uca_.get());
  // A failed ping does not stop the step: it goes on, and its result then rests on the agent
  // lookup alone.
  if (!uca_->ping()) {
    if (alert_ping) alerter_.failed_to_request_api("ping");
    ACE_DEBUG((LM_WARNING, "UCA server ping timeout.\n"));
  }
  return get_real_agent_id(def_, real_agent_id_);
}

void Executor::set_options_by_definition(Client_IO_Base::Options& options, int channels) const {
  options.max_seconds_retry = def_.max_seconds_retry();
  options.resumption_buffer_size = def_.resumption_buffer_size();
  options.rate_controls = def_.max_rate_limits();
  // One channel keeps the job's limits as they are. With n channels each limit is divided by n and
  // rounded up, so together they may pass the limit by less than n bytes/s but never fall below
  // it: 1000 bytes/s over 3 channels gives (1000 + 2) / 3 = 334 each. A limit of 0 stays 0.
  if (channels >= 2) {
    const std::uint64_t n = static_cast<std::uint64_t>(channels);
    for (Client_IO_Base::Rate_Control& rc : options.rate_controls) {
      rc.max_bytes_per_second = (rc.max_bytes_per_second + n - 1) / n;
    }
  }
}

void Executor::set_options_by_host(Client_IO_Base::Options& options) {
  Host_Manager& host = Host_Manager::instance();
  // A process on the backup daemon's node authenticates with the node's key; any other process
  // uses the host's own key.
  std::string key = host.on_backupd() ? host.node_access_key() : host.access_key();
  const char* name = http_header_name(HTTP_HEAD_X_ACCESS_KEY);
  // When the header name cannot be resolved, no key header is added and the options keep what they
  // had.
  if (name != nullptr) options.extra[name] = key;
}

void Executor::set_access_mode(Client_IO_Base::Options& options) {
  options.d2t_access_mode = 2;  // D2T_Access_RPC
}

void Executor::report_progress(Servant_Task_Scheduler& scheduler, Progress_Reporter& reporter) const {
  // Waits in short slices so that the end of the last servant ends the
  // job at once, not at the next report (a slice costs one wake-up).
  const auto every = std::chrono::seconds(5);
  // next starts at now, so the first report goes out on the first pass, before any wait.
  auto next = std::chrono::steady_clock::now();
  while (scheduler.is_running() && !is_canceled()) {
    if (std::chrono::steady_clock::now() >= next) {
      reporter.report(false);
      next = std::chrono::steady_clock::now() + every;
    }
    // A 20 ms relative timeout (the 0 argument makes wait treat it as relative). A signal on the
    // job's state event ends the slice early, so the loop condition is checked again at once.
    ACE_Time_Value slice(0, 20 * 1000);
    job_.state_event().wait(&slice, 0);
  }
}

Servant_Task_Scheduler::Startup_Callback Executor::servant_startup(const char* name_member) const {
  // The log callback and the member name are copied into the closure because it runs later, at
  // servant start-up, when the caller's name_member buffer may no longer exist.
  auto log = job_.log_msg_callback();
  std::string member = name_member;
  return [log, member](Servant& servant, const json::Value& params) {
    auto version = params.find("lib_version");
    if (!params.is_object() || version == params.end() || !version->is_string()) {
      ACE_ERROR((LM_ERROR, "Failed to create servant: missing parameter 'lib_version'.\n"));
      return false;
    }
    std::string name = "CloudOS";
    auto named = params.find(member);
    // A missing or non-string name member leaves the default name and raises no error.
    if (named != params.end() && named->is_string()) name = named->get<std::string>();
    return init_servant(servant, name, log, version->get<std::string>());
  };
}

bool Executor::read_vm_result(const std::shared_ptr<JSON_RPC_Object>& reply, const char* what,
                              const char* succeeded_member, VM_Result& out, json::Value& history) {
  // A VM that failed is recorded too: its outcome and the first error that
  // caused it, as the servant reported it.
  auto failed = [&](const json::Value& vm_id, const json::Value& vm_name, const std::string& error) {
    history = json::Object{{"vm_id", vm_id}, {"vm_name", vm_name}, {succeeded_member, false},
                           {"outcome", "failed"}, {"error", error}};
    return false;
  };
  // Cleared first so that no path returns with a record left over from an earlier call.
  history = json::Value();
  std::shared_ptr<JSON_RPC_Response> response = JSON_RPC_Response::from(reply);
  if (!response) {
    std::shared_ptr<JSON_RPC_Error> error = JSON_RPC_Error::from(reply);
    if (error) {
      ACE_ERROR((LM_ERROR, "JSON-RPC request returned errno %d: %s\n", error->code(), error->message().c_str()));
    }
    ACE_ERROR((LM_EMERGENCY, "Unexpected error in %N:%l, obj is not JSON-RPC response!\n"));
    // The task's request id is the VM's id.
    json::Value id = reply && reply->id().is_string() ? reply->id() : json::Value();
    return failed(id, id, error ? error->message() : std::string("the servant's answer is not a response"));
  }
  const json::Value& result = response->result();
  if (!result.is_object()) {
    CHECK_FAILURE_LOG("result is not object!");
    json::Value id = response->id().is_string() ? response->id() : json::Value();
    return failed(id, id, "the servant's result is not an object");
  }
  auto alerts = result.find("alerts");
  if (alerts != result.end() && alerts->is_array()) alerter_.append(alerts->get_ref<const json::Array&>());
  // A missing or non-integer code counts as CODE_FAILED. Only that value takes the failure path;
  // every other code is read as a result.
  int code = Task_Base::CODE_FAILED;
  auto code_it = result.find("code");
  if (code_it != result.end() && code_it->is_number_integer()) code = code_it->get<int>();
  if (code == Task_Base::CODE_FAILED) {
    ACE_ERROR((LM_ERROR, "Failed to %s CloudOS VM: the result is %s.\n", what, json::dump(result).c_str()));
    auto member = [&](const char* name) {
      auto it = result.find(name);
      return it != result.end() && it->is_string() ? *it : json::Value();
    };
    json::Value error = member("error");
    failed(member("vm_id"), member("vm_name"),
           error.is_string() ? error.get<std::string>() : std::string("the servant logged no error"));
    // The failure record also carries the host fields when the servant sent them as strings, and
    // null otherwise.
    for (const char* name : {"host_id", "host_name"}) history[name] = member(name);
    return false;
  }
  // A member of the wrong type throws here. The VM is then recorded as failed with a null id and
  // name, and nothing is added to the totals.
  try {
    const json::Object& obj = json::as_object(result);
    json::extract(obj, "storage_size", out.storage_size);
    json::extract(obj, "source_size", out.source_size);
    json::extract(obj, "set_size", out.set_size);
    json::extract(obj, "host_id", out.host_id);
    json::extract(obj, "host_name", out.host_name);
    json::extract(obj, "vm_id", out.vm_id);
    json::extract(obj, "vm_name", out.vm_name);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Unrecognized CloudOS VM backup response: %s.\n", e.what()));
    return failed(json::Value(), json::Value(), std::string("unrecognized result: ") + e.what());
  }
  // The totals grow only after every field was read, so a half-read answer never counts. The
  // additions are atomic because answers arrive on several scheduler threads.
  storage_size_ += out.storage_size;
  source_size_ += out.source_size;
  set_size_ += out.set_size;
  history = json::Object{{"set_size", out.set_size},   {"storage_size", out.storage_size},
                         {"source_size", out.source_size}, {"host_id", out.host_id},
                         {"host_name", out.host_name}, {"vm_id", out.vm_id},
                         {"vm_name", out.vm_name},     {succeeded_member, true},
                         {"outcome", "succeeded"}};
  // The type a backup took: an incremental without a base runs as a full.
  auto type = result.find("backup_type");
  if (type != result.end() && type->is_string()) history["backup_type"] = *type;
  return true;
}

}  // namespace cloudos
