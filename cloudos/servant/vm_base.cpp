/*
 * Loads the Ceph client libraries and takes a VM's cluster-wide job lock. take_vm_lock picks one
 * disk by a fixed rule, opens a lock object named for the VM in that disk's pool, and reports who
 * holds it when it is busy. Every job on any host derives the same lock object from the same disk
 * list.
 */
#include "cloudos/servant/vm_base.h"

#include <algorithm>

#include "framework/ceph/ceph_client.h"
#include "framework/ceph/librados_wrapper.h"
#include "framework/ceph/librbd_wrapper.h"
#include "framework/ceph/uri_components.h"

namespace cloudos {

bool open_ceph_libraries() {
  // && short-circuits, so librbd is not opened when librados fails.
  return ceph::Librados_Wrapper::instance().open(nullptr, nullptr) &&
         ceph::Librbd_Wrapper::instance().open(nullptr, nullptr);
}

bool take_vm_lock(ceph::Cluster_Lock& lock, const std::string& vm_name, const std::string& vm_id,
                  const std::string& job, std::vector<Locked_Disk> disks) {
  // disks is passed by value so that it can be filtered and sorted here. Disks with no RBD path
  // cannot locate a pool.
  disks.erase(std::remove_if(disks.begin(), disks.end(), [](const Locked_Disk& d) { return d.path.empty(); }),
              disks.end());
  if (disks.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to lock VM %s: none of its disks names an RBD image.\n", vm_name.c_str()));
    return false;
  }
  // Sorting makes the choice independent of the caller's order. For example, paths "b/x" and "a/y"
  // always select "a/y" and pool "a".
  std::sort(disks.begin(), disks.end(), [](const Locked_Disk& a, const Locked_Disk& b) { return a.path < b.path; });
  const Locked_Disk& first = disks.front();
  ceph::URI_Components uri;
  // The parsed path must name a pool, because the lock object lives in it.
  if (!uri.parse(first.path) || uri.pool().empty()) {
    ACE_ERROR((LM_ERROR, "Failed to lock VM %s: invalid disk path '%s'.\n", vm_name.c_str(), first.path.c_str()));
    return false;
  }
  ceph::Ceph_Client client(first.client_id, first.config);
  if (!client.open_lock(uri.pool(), "cloudos_vm_lock." + vm_id, lock)) {
    ACE_ERROR((LM_ERROR, "Failed to lock VM %s: the cluster of disk '%s' cannot be reached.\n", vm_name.c_str(),
               first.path.c_str()));
    return false;
  }
  ceph::Lock_Owner holder;
  switch (lock.lock(job, VM_LOCK_TTL_SECONDS, holder)) {
    case ceph::Cluster_Lock::TAKEN:
      ACE_DEBUG((LM_INFO, "Locked VM %s for job %s.\n", vm_name.c_str(), job.c_str()));
      return true;
    case ceph::Cluster_Lock::BUSY:
      ACE_ERROR((LM_ERROR, "VM %s is being backed up or restored by job %s.\n", vm_name.c_str(), holder.job.c_str()));
      // Holder details are logged only when a process id is known.
      if (holder.pid != 0) {
        ACE_DEBUG((LM_INFO, "The job lock of VM %s is held by process %d on host %s.\n", vm_name.c_str(),
                   static_cast<int>(holder.pid), holder.host.c_str()));
      }
      return false;
    case ceph::Cluster_Lock::FAILED:
      // FAILED, and any result not listed above, falls through to the generic error below.
      break;
  }
  ACE_ERROR((LM_ERROR, "Failed to lock VM %s.\n", vm_name.c_str()));
  return false;
}

}  // namespace cloudos
