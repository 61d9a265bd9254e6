// The base of the per-VM workers of a servant (VM_Backup, VM_Restore): the
// worker's own parameters and the connections every worker needs: the UCA
// client, the backup daemon's client, the job's shared activity record
// (cancellation), the VM's shared progress record, the storage-server cache
// and a per-storage cache of Ceph client configurations.
//
// A worker lives for one cloudos.execute request, on the handler's thread.
// is_canceled() and the progress counters may be used from the worker's
// threads; get_stor_ceph_conf may too (one lock guards the whole derivation,
// so two first lookups of one storage derive it once).
#ifndef CLOUDOS_SERVANT_VM_BASE_H
#define CLOUDOS_SERVANT_VM_BASE_H

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <ace/Log_Msg.h>

#include "cloudos/job/storage_cache.h"
#include "cloudos/servant/alerter.h"
#include "cloudos/servant/utils.h"
#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/vm_progress_info.h"
#include "framework/agent/access_key_header.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/http/json_restful_client.h"
#include "framework/job/job_state.h"
#include "framework/json/json.h"
#include "framework/records/job_activity.h"

namespace cloudos {

// The Ceph client name and options of one storage server.
struct Ceph_Stor_Config {
  std::string client_id;
  json::Object config;
};

// Loads the Ceph client libraries (librados, then librbd) once per
// process. False (logged) when either cannot be loaded.
bool open_ceph_libraries();

template <class P>
class VM_Base {
 public:
  explicit VM_Base(P params)
      : params_(std::move(params)),
        client_(params_.uca_entry_),
        upstream_(params_.backupd_host_, params_.backupd_port_, params_.backupd_ssl_, true) {
    Upstream_JSON_RESTful_Client::setup(upstream_, params_.backupd_host_, params_.backupd_port_,
                                        params_.backupd_ssl_, params_.access_key_);
    storage_cache_.client(&client_);
  }
  VM_Base(const VM_Base&) = delete;
  VM_Base& operator=(const VM_Base&) = delete;
  virtual ~VM_Base() = default;

  // Opens the job's activity record, pings UCA, then init_i().
  bool init() {
    if (job_act_.open(params_.def_id_.c_str(), false, true, 0750) != 0) {
      ACE_ERROR((LM_ERROR, "Failed to open job activity %s.\n", params_.def_id_.c_str()));
      return false;
    }
    if (!client_.ping()) {
      ACE_ERROR((LM_ERROR,
                 "Failed to initialize restore routine: UCA server doesn't response to ping.\n"));
      return false;
    }
    return init_i();
  }

  // True when the job is being canceled; false while the activity record
  // is not open.
  bool is_canceled() const {
    return job_act_.is_open() && job_act_->state.load() == JOB_STATE_CANCELING;
  }

  static bool open_ceph_libs() { return open_ceph_libraries(); }

  // The worker's parameters as the run has adjusted them.
  const P& params() const { return params_; }

  // The Ceph client name and options of storage server `stor_id`, derived
  // once per run. A failed derivation is not kept: the next call tries again.
  bool get_stor_ceph_conf(const std::string& stor_id, std::string& client_id,
                          json::Object& config) {
    std::lock_guard<std::mutex> lock(ceph_map_mutex_);
    auto it = ceph_map_.find(stor_id);
    if (it != ceph_map_.end()) {
      client_id = it->second.client_id;
      config = it->second.config;
      return true;
    }
    Ceph_Param param{stor_id, params_.host_uuid_, params_.agent_uuid_, client_, upstream_,
                     storage_cache_};
    if (!load_ceph_config(param, client_id, config)) return false;
    ceph_map_[stor_id] = Ceph_Stor_Config{client_id, config};
    return true;
  }

 protected:
  virtual bool init_i() = 0;

  // Adds to the progress record's counters; several workers add at once.
  void add_processed_bytes(std::uint64_t bytes) {
    if (progress_.is_open()) __atomic_fetch_add(&progress_->processed_bytes, bytes, __ATOMIC_RELAXED);
  }
  void add_processed_disk() {
    if (progress_.is_open()) {
      __atomic_fetch_add(&progress_->processed_virtual_disk_count, 1, __ATOMIC_RELAXED);
    }
  }

  int threads_ = 0;
  std::time_t start_time_ = 0;
  P params_;
  Alerter alerter_;
  UCA_RESTful_Client client_;
  JSON_RESTful_Client upstream_;
  Job_Activity_Handle job_act_;
  VM_Progress_Handle progress_;
  Storage_Cache storage_cache_;
  std::map<std::string, Ceph_Stor_Config> ceph_map_;
  std::mutex ceph_map_mutex_;
};

}  // namespace cloudos

#endif
