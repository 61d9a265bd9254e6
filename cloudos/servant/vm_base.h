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
#include <vector>

#include <ace/Log_Msg.h>

#include "cloudos/job/storage_cache.h"
#include "cloudos/servant/alerter.h"
#include "cloudos/servant/utils.h"
#include "cloudos/uca/uca_restful_client.h"
#include "cloudos/vm_progress_info.h"
#include "framework/ceph/cluster_lock.h"
#include "framework/agent/access_key_header.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/http/json_restful_client.h"
#include "framework/job/job_state.h"
#include "framework/json/json.h"
#include "framework/records/job_activity.h"
#include "framework/servant/termination.h"

namespace cloudos {

// The Ceph client name and options of one storage server.
struct Ceph_Stor_Config {
  std::string client_id;
  json::Object config;
};

// Loads the Ceph client libraries (librados, then librbd) once per
// process. False (logged) when either cannot be loaded.
bool open_ceph_libraries();

// One disk of a VM as the job lock sees it: its RBD path ("pool/image")
// and the Ceph client that reaches it.
struct Locked_Disk {
  std::string path;
  std::string client_id;
  json::Object config;
};

// Seconds a VM's job lock outlives its last renewal (a dead holder of
// another host holds it that long).
const int VM_LOCK_TTL_SECONDS = 60;

// Takes `lock`, the job lock of VM `vm_id` for job `job`: an object named
// for the VM in the pool of the VM's first disk (by path), so every job of
// the VM, on any host, takes the same one. False (logged) when another job
// holds it ("VM %s is being backed up or restored by job %s") or the
// cluster cannot be asked.
bool take_vm_lock(ceph::Cluster_Lock& lock, const std::string& vm_name, const std::string& vm_id,
                  const std::string& job, std::vector<Locked_Disk> disks);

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

  // True when the job is being canceled, or the VM's job lock was lost;
  // false while the activity record is not open.
  bool is_canceled() const {
    if (vm_lock_.lost() || termination_requested()) return true;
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
  // Held from before the first snapshot or write to the end of the run.
  ceph::Cluster_Lock vm_lock_;
};

}  // namespace cloudos

#endif
