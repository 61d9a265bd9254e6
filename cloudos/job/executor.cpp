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
  if (!load_uca_entry(def_.host(), uca_entry_)) {
    ACE_ERROR((LM_ERROR, "Failed to get UCA login info.\n"));
    return false;
  }
  uca_.reset(new (std::nothrow) UCA_RESTful_Client(uca_entry_));
  CHECK_NOT_NULL_RETURN(uca_, false);
  storage_cache_.client(uca_.get());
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
  if (channels >= 2) {
    const std::uint64_t n = static_cast<std::uint64_t>(channels);
    for (Client_IO_Base::Rate_Control& rc : options.rate_controls) {
      rc.max_bytes_per_second = (rc.max_bytes_per_second + n - 1) / n;
    }
  }
}

void Executor::set_options_by_host(Client_IO_Base::Options& options) {
  Host_Manager& host = Host_Manager::instance();
  std::string key = host.on_backupd() ? host.node_access_key() : host.access_key();
  const char* name = http_header_name(HTTP_HEAD_X_ACCESS_KEY);
  if (name != nullptr) options.extra[name] = key;
}

void Executor::set_access_mode(Client_IO_Base::Options& options) {
  options.d2t_access_mode = 2;  // D2T_Access_RPC
}

void Executor::report_progress(Servant_Task_Scheduler& scheduler, Progress_Reporter& reporter) const {
  // Waits in short slices so that the end of the last servant ends the
  // job at once, not at the next report.
  const auto every = std::chrono::seconds(5);
  auto next = std::chrono::steady_clock::now();
  while (scheduler.is_running() && !is_canceled()) {
    if (std::chrono::steady_clock::now() >= next) {
      reporter.report(false);
      next = std::chrono::steady_clock::now() + every;
    }
    ACE_Time_Value slice(0, 200 * 1000);
    job_.state_event().wait(&slice, 0);
  }
}

}  // namespace cloudos
