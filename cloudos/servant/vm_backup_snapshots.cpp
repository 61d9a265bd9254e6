// VM_Backup: the full-or-incremental decision, the base set, the snapshots
// of one run and what stays on the cluster afterwards.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <set>

#include <ace/Log_Msg.h>

#include "cloudos/servant/utils.h"
#include "cloudos/servant/vm_backup.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/catalog/set_marks.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_image.h"
#include "framework/ceph/ceph_snapshot.h"
#include "framework/log/check.h"
#include "framework/util/exit_actions.h"
#include "models/task/thread_task_scheduler.h"

namespace cloudos {

namespace {

// Every snapshot name this worker creates starts with one of these two prefixes. The clean-up only
// ever removes names that carry them, and the two prefixes differ from their first character, so
// starts_with tells them apart.
const char FULL_SNAP_PREFIX[] = "quorvel3";
const char INC_SNAP_PREFIX[] = "inc-quorvel3";

// Compares only the first strlen(prefix) characters. A text shorter than the prefix compares
// unequal, so the result is false, and an empty prefix matches any text. The prefix must not be
// null.
bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// The order matters: the catalog lookup runs before extract_base_set so its result can be reused,
// and the progress record is opened last. An empty user or instance id fails the run before any
// catalog call is made.
bool VM_Backup::init_i() {
  CHECK_NOT_EMPTY_RETURN(params_.user_id_, false);
  CHECK_NOT_EMPTY_RETURN(params_.instance_id_, false);
  // One lookup of the newest set serves both the base of an incremental
  // run and the snapshot the newest set kept.
  has_newest_ = newest_set_i(newest_);
  // This is set even when the lookup found nothing. That way extract_base_set trusts has_newest_
  // and does not query the catalog a second time.
  newest_looked_up_ = true;
  // The fallback clears all three base fields. After that, generate_snap_id,
  // clear_disk_leftovers_i and clear_rsrcs see no base snapshot to protect or drop.
  if (is_incremental_backup() && !extract_base_set()) {
    alerter_.no_base_full_backup_set_exist(params_.instance_name_, params_.instance_id_);
    ACE_DEBUG((LM_WARNING, "Failed to extract a base backup set, rollback to full backup.\n"));
    backup_type_ = JOB_DEF_SUBTYPE_FULL;
    last_snap_id_.clear();
    last_incarnation_id_.clear();
    last_set_uuid_.clear();
  }
  // The snapshot kept by the newest set stays until this run's set is
  // committed: a run that fails or is canceled leaves the next incremental
  // run its base.
  if (has_newest_) {
    try {
      // snapshot_id is optional here, and any exception thrown while extracting it leaves
      // prev_snap_id_ empty.
      json::extract(newest_, "snapshot_id", prev_snap_id_, false);
    } catch (const std::exception&) {
      prev_snap_id_.clear();
    }
    // Only an incremental-prefixed name is protected. A kept name that starts with the full prefix
    // empties prev_snap_id_, so clear_disk_leftovers_i will remove it as one of its own.
    if (!starts_with(prev_snap_id_, INC_SNAP_PREFIX)) prev_snap_id_.clear();
  }
  // The progress record is shared memory keyed by the job definition and the VM, created if absent
  // with mode 0750. If it cannot be opened, the run fails.
  if (progress_.open(params_.def_id_.c_str(), params_.instance_id_.c_str(), false, true, 0750) != 0) {
    ACE_ERROR((LM_ERROR,
               "Failed to start progress reporter: unable to open shared memory '%s' for VM '%s'.\n",
               params_.def_id_.c_str(), params_.instance_id_.c_str()));
    return false;
  }
  CHECK_TRUE_RETURN(progress_.is_open(), false);
  // These fields are written only after the record has been checked as open.
  progress_->state = STATE_RUNNING;
  progress_->start_time = static_cast<std::int64_t>(std::time(nullptr));
  return true;
}

// Asks the backup daemon's catalog view for at most one row of this resource, host and VM. row is
// written only on success. A failed call, a non-array reply, an empty array or a non-object first
// element all return false.
bool VM_Backup::newest_set_i(json::Object& row) const {
  RESTful_Catalog_Operator catalog(params_.backupd_host_, params_.backupd_port_,
                                   params_.backupd_ssl_, params_.access_key_, -1,
                                   params_.retry_seconds_);
  // The base is the newest set: the view need not send any other.
  json::Object query{{"resource_uuid", params_.resource_uuid_},
                     {"host_id", params_.domain_id_},
                     {"vm_id", params_.instance_id_},
                     {"limit", "1"}};
  json::Value rows;
  if (!catalog.get_view("cloudos", "catalogs", query, rows) || !rows.is_array() || rows.empty() ||
      !rows.at(0).is_object()) {
    return false;
  }
  row = rows.at(0).get<json::Object>();
  return true;
}

bool VM_Backup::extract_base_set() {
  json::Object row;
  // If init_i already looked up the newest set, its cached result and row are used; otherwise the
  // catalog is asked now.
  bool found = newest_looked_up_ ? has_newest_ : newest_set_i(row);
  if (found && newest_looked_up_) row = newest_;
  if (!found) {
    ACE_ERROR((LM_ERROR, "Can't create incrementally backup job: No such a base full backup exist.\n"));
    return false;
  }
  std::string snapshot, incarnation, pool_uuid, target_pool, set_uuid;
  try {
    // snapshot_id and incarnation are required, so their absence throws and returns false. The
    // three optional fields are left empty instead.
    json::extract(row, "snapshot_id", snapshot);
    json::extract(row, "incarnation", incarnation);
    json::extract(row, "pool_uuid", pool_uuid, false);
    json::extract(row, "set_uuid", set_uuid, false);
    json::extract(params_.catalog_, "pool_uuid", target_pool, false);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to extract base backup set: %s\n", e.what()));
    return false;
  }
  // A set that verify found damaged, or that retention is removing, is no
  // base: the run falls back to full.
  std::string unusable = Set_Marks::of(json::Value(row)).unusable_because(set_uuid);
  if (!unusable.empty()) {
    ACE_DEBUG((LM_WARNING, "The newest backup set is not taken as the base of an incremental backup: %s.\n",
               unusable.c_str()));
    return false;
  }
  // Both pools must be known and equal. For example, a base in pool A with an empty target pool is
  // refused, just as a base in pool A with a target in pool B is.
  if (pool_uuid.empty() || target_pool.empty() || pool_uuid != target_pool) {
    ACE_ERROR((LM_ERROR,
               "Can't do incrementally backup: incrementally backup must be in the same storage pool.\n"));
    return false;
  }
  // The base fields are written only after every check passes; on failure they keep their earlier
  // values.
  last_snap_id_ = snapshot;
  last_incarnation_id_ = incarnation;
  last_set_uuid_ = set_uuid;
  return true;
}

bool VM_Backup::last_snap_exists() const {
  // With no tasks, for_each_task_i returns true. Otherwise every disk must hold the base, because
  // base_missing_i returns false for any disk that lacks it, which makes the whole result false.
  if (last_snap_id_.empty()) return false;
  return for_each_task_i("@base-snap", [this](Task& task) {
    // The clean-up has just listed the disk's snapshots: no second look.
    if (task.listed) return task.snap_names.count(last_snap_id_) != 0 || base_missing_i(task);
    ceph::Ceph_Image* image = disk_image_i(task);
    bool exists = false;
    // A disk whose image cannot be opened, or whose existence query fails, is treated the same as
    // one without the snapshot.
    if (image == nullptr || !image->is_snapshot_exist(last_snap_id_, exists) || !exists) {
      return base_missing_i(task);
    }
    return true;
  });
}

// Always returns false, so that a caller can return its result directly.
bool VM_Backup::base_missing_i(const Task& task) const {
  ACE_DEBUG((LM_WARNING, "The last incremental snapshot %s of disk '%s' id '%s' doesn't exist.\n",
             last_snap_id_.c_str(), task.disk.disk_name.c_str(), task.disk.disk_id.c_str()));
  return false;
}

// With one task, work runs on the caller's thread. With several, one worker is started per task,
// and work then runs concurrently on different tasks. The result is true only if every enqueue,
// the activation, the wait and every work call succeed.
bool VM_Backup::for_each_task_i(const char* what, const std::function<bool(Task&)>& work) const {
  if (tasks_.empty()) return true;
  if (tasks_.size() == 1) return work(*tasks_.front());
  // Each disk is its own owner: the scheduler hands an owner one task per
  // pass, so a shared owner would take the disks one after the other.
  Thread_Task_Scheduler<Task> scheduler(static_cast<int>(tasks_.size()));
  for (const Task_var& task : tasks_) {
    std::string name = std::string(what) + " " + params_.instance_name_ + "-" + task->disk.disk_name;
    // An enqueue failure returns false before the scheduler has been activated.
    if (!scheduler.enqueue_task(task, task->disk.disk_id.c_str(), 0, name.c_str())) return false;
  }
  // This is atomic because workers clear it from several threads.
  std::atomic<bool> all{true};
  bool ran = scheduler.activate(static_cast<int>(tasks_.size()), [&](const Task_var& task) {
    CHECK_NOT_NULL_RETURN(task, Task_Base::CODE_FAILED);
    if (work(*task)) return Task_Base::CODE_SUCCESS;
    all = false;
    return Task_Base::CODE_FAILED;
  });
  // wait runs even when activation failed, so that already started workers are joined before
  // returning.
  ran = scheduler.wait() && ran;
  return ran && all;
}

void VM_Backup::clear_residential_rsrcs() {
  ACE_DEBUG((LM_INFO, "Clearing residential resources.\n"));
  // Per-disk failures are ignored here; they show up as names kept in snap_names.
  for_each_task_i("@clear-snaps", [this](Task& task) {
    clear_disk_leftovers_i(task);
    return true;
  });
}

// Example: a disk holds a full-prefixed name, the base (last_snap_id_) and a foreign name. The
// first is removed; the other two go into snap_names. listed becomes true only after a complete
// pass, so an open or list failure leaves it false and last_snap_exists asks the image again.
void VM_Backup::clear_disk_leftovers_i(Task& task) {
  const Disk& disk = task.disk;
  task.snap_names.clear();
  task.listed = false;
  ceph::Ceph_Image* opened = disk_image_i(task);
  std::vector<std::string> names;
  if (opened == nullptr || !opened->list_snapshot(names)) return;
  ceph::Ceph_Image& image = *opened;
  for (const std::string& name : names) {
    bool ours = starts_with(name, FULL_SNAP_PREFIX) ||
                (starts_with(name, INC_SNAP_PREFIX) && name != last_snap_id_ && name != prev_snap_id_);
    if (!ours) {
      ACE_DEBUG((LM_INFO, "Skip to remove snapshot %s of disk '%s' id '%s'.\n", name.c_str(),
                 disk.disk_name.c_str(), disk.disk_id.c_str()));
      task.snap_names.insert(name);
      continue;
    }
    if (!image.remove_snapshot(name, 3)) {
      alerter_.failed_delete_snapshot(disk.disk_name, name);
      ACE_DEBUG((LM_WARNING, "Failed to remove snapshot %s of disk '%s' id '%s'.\n", name.c_str(),
                 disk.disk_name.c_str(), disk.disk_id.c_str()));
      // A snapshot that could not be removed stays taken, so generate_snap_id will not reuse its
      // name.
      task.snap_names.insert(name);
    } else {
      alerter_.success_delete_snapshot(disk.disk_name, name);
      ACE_DEBUG((LM_INFO, "Deleted snapshot %s of disk '%s' id '%s'.\n", name.c_str(),
                 disk.disk_name.c_str(), disk.disk_id.c_str()));
    }
  }
  task.listed = true;
}

std::string VM_Backup::generate_snap_id() const {
  // This reads the requested type in params_, not backup_type_. A requested incremental that fell
  // back to full therefore still gets an incremental-prefixed name and is kept afterwards as the
  // next base.
  const char* format = params_.backup_type_ == JOB_DEF_SUBTYPE_FULL && !params_.reserve_snapshot_
                           ? "quorvel3-%s-%lu"
                           : "inc-quorvel3-%s-%lu";
  // The taken set covers the base, the kept previous snapshot and every name left on any disk.
  std::set<std::string> taken{last_snap_id_, prev_snap_id_};
  for (const Task_var& task : tasks_) taken.insert(task->snap_names.begin(), task->snap_names.end());
  return unique_snap_id(format, truncate_id(vm_.domain_id), start_time_, taken);
}

std::string VM_Backup::unique_snap_id(const char* format, const std::string& id, std::time_t start,
                                      const std::set<std::string>& taken) {
  // The name carries the start second. A run may start in the second its
  // predecessor kept a snapshot in (or left one it could not remove): the
  // next free second is taken instead, so a name never repeats on a disk.
  char name[256];
  // Example: start is 1000 and the name for second 1000 is already taken, so the name for second
  // 1001 is returned. The loop ends because the taken set is finite.
  for (unsigned long second = static_cast<unsigned long>(start);; ++second) {
    std::snprintf(name, sizeof name, format, id.c_str(), second);
    if (taken.count(name) == 0) return name;
  }
}

bool VM_Backup::create_disk_snapshots(bool group) {
  if (group) {
    ACE_ERROR((LM_ERROR, "Not support create snapshots by consistently group.\n"));
    return false;
  }
  // If any disk lacks the base, the whole run becomes full and the base fields are cleared.
  if (is_incremental_backup() && !last_snap_exists()) {
    alerter_.no_base_full_backup_set_exist(params_.instance_name_, params_.instance_id_);
    ACE_DEBUG((LM_WARNING, "The last snapshot doesn't exist, rollback to full backup.\n"));
    backup_type_ = JOB_DEF_SUBTYPE_FULL;
    last_snap_id_.clear();
    last_incarnation_id_.clear();
    last_set_uuid_.clear();
  }
  Thread_Task_Scheduler<Task> scheduler(static_cast<int>(tasks_.size()));
  // The name is generated after the fallback because generate_snap_id reads last_snap_id_, which
  // the fallback may have cleared.
  snap_id_ = generate_snap_id();
  // Cancellation lets the scheduler stop handing out tasks.
  scheduler.register_stop_callback([this] { return is_canceled(); });
  for (const Task_var& task : tasks_) {
    std::string name = "@create-snap " + params_.instance_name_ + "-" + task->disk.disk_name;
    // One owner per disk, so that every disk's snapshot is taken at once.
    if (!scheduler.enqueue_task(task, task->disk.disk_id.c_str(), 0, name.c_str())) return false;
  }
  ACE_DEBUG((LM_INFO, "Assign %B workers to create snapshots.\n", tasks_.size()));
  bool ok = scheduler.activate(static_cast<int>(tasks_.size()), [this](const Task_var& task_var) {
    CHECK_NOT_NULL_RETURN(task_var, Task_Base::CODE_FAILED);
    return create_snapshot_i(*task_var) ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  });
  ok = scheduler.wait() && ok;
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to schedule to create snapshot.\n"));
    return false;
  }
  // Success requires every disk's snap_created flag, not only a successful scheduler run.
  return is_snaps_created();
}

bool VM_Backup::create_snapshot_i(Task& task) {
  task.start_taking_snap = std::time(nullptr);
  bool ok = false;
  const Disk& disk = task.disk;
  // An unknown disk path fails this disk without touching any image.
  std::string path = get_disk_path(disk.disk_id, disk.disk_name);
  if (path.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to create snapshot for disk '%s' id '%s', unknown disk path.\n",
               disk.disk_name.c_str(), disk.disk_id.c_str()));
  } else {
    ceph::Ceph_Image* image = disk_image_i(task);
    // The new snapshot is opened at once: its size and changed blocks are
    // read from this handle.
    auto snapshot = std::make_shared<ceph::Ceph_Snapshot>();
    ok = image != nullptr && image->new_snapshot(snap_id_);
    if (ok) {
      task.snap_created = true;
      ceph::Ceph_Client client(task.ceph_client_id, task.ceph_config);
      // Failing to open the new snapshot does not fail this disk. task.snapshot stays empty, and
      // read_disk_size_i opens the snapshot again by URI.
      if (client.open_snapshot(get_snap_uri(task), *snapshot, true)) task.snapshot = snapshot;
    }
    if (!ok) {
      alerter_.failed_create_snapshot(disk.disk_name, snap_id_);
      ACE_ERROR((LM_ERROR,
                 "Failed to create snapshot %s for disk '%s' id '%s': unable to finish rbd request.\n",
                 snap_id_.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    } else {
      ACE_DEBUG((LM_INFO, "Successfully create snapshot %s for disk %s.\n", snap_id_.c_str(),
                 disk.disk_name.c_str()));
      alerter_.success_create_snapshot(disk.disk_name, snap_id_);
    }
  }
  task.end_taking_snap = std::time(nullptr);
  // This overwrites the earlier true, so the flag matches the final outcome.
  task.snap_created = ok;
  if (ok) {
    ACE_DEBUG((LM_INFO, "Snapshot %s taking time: %d seconds.\n", snap_id_.c_str(),
               static_cast<int>(task.end_taking_snap - task.start_taking_snap)));
  }
  return ok;
}

bool VM_Backup::read_disk_sizes() {
  // Returns true only if every disk's size could be read.
  return for_each_task_i("@disk-size", [this](Task& task) { return read_disk_size_i(task); });
}

// The size always comes from the snapshot. A different size from UCA only logs and alerts.
// Example: UCA describes 10737418240 bytes and the image holds 21474836480; task.size becomes
// 21474836480 and the function returns true.
bool VM_Backup::read_disk_size_i(Task& task) {
  const Disk& disk = task.disk;
  if (!task.snapshot) {
    std::string uri = get_snap_uri(task);
    ceph::Ceph_Client client(task.ceph_client_id, task.ceph_config);
    auto snapshot = std::make_shared<ceph::Ceph_Snapshot>();
    if (uri.empty() || !client.open_snapshot(uri, *snapshot, true)) {
      ACE_ERROR((LM_ERROR, "Failed to read the size of disk '%s' id '%s' from its snapshot %s.\n",
                 disk.disk_name.c_str(), disk.disk_id.c_str(), snap_id_.c_str()));
      return false;
    }
    task.snapshot = snapshot;
  }
  task.size = task.snapshot->size();
  std::uint64_t described = disk.size_in_bytes();
  if (described != task.size) {
    std::string uca = std::to_string(disk.size) + " " + disk.size_unit;
    ACE_DEBUG((LM_WARNING,
               "UCA describes disk '%s' id '%s' of VM '%s' as %s (%Q bytes), its image holds %Q bytes: "
               "backing up the image's %Q bytes.\n",
               disk.disk_name.c_str(), disk.disk_id.c_str(), vm_.domain_name.c_str(), uca.c_str(),
               static_cast<ACE_UINT64>(described), static_cast<ACE_UINT64>(task.size),
               static_cast<ACE_UINT64>(task.size)));
    alerter_.disk_size_mismatch(disk.disk_name, vm_.domain_name, uca, task.size);
  }
  return true;
}

// Returns true when there are no tasks.
bool VM_Backup::is_snaps_created() const {
  for (const Task_var& task : tasks_) {
    if (!task->snap_created) return false;
  }
  return true;
}

void VM_Backup::clear_rsrcs() {
  ACE_DEBUG((LM_INFO, "Clearing resources.\n"));
  // Handles are released on every return path, after the snapshots have been removed or kept.
  Exit_Action release([this] { release_handles_i(); });
  // A run counts as successful once its set is in the catalog: only then
  // may its snapshot replace the base of the next incremental run.
  bool succeeded = remain_chunks() == 0 && committed_;
  if (!succeeded) {
    // On failure, only this run's snapshot is removed, and only on disks where it was created. The
    // base stays in place for the next run.
    remove_own_snapshots_i();
    return;
  }
  // The base this run replaces: the incremental run's, or the snapshot the
  // newest set kept, left in place until now.
  std::string old = is_incremental_backup() ? last_snap_id_ : prev_snap_id_;
  if (!old.empty() && old != snap_id_) {
    ACE_DEBUG((LM_INFO, "Delete old snapshots '%s' and keeping snapshot '%s' for next incrementally backup.\n",
               old.c_str(), snap_id_.c_str()));
    for_each_task_i("@drop-base", [this, &old](Task& task) {
      // if_exists is true so that a disk without the old base is skipped quietly.
      remove_disk_snapshot_i(task, old, true);
      return true;
    });
  }
  // Only a requested full run without reserve_snapshot_ drops its own snapshot. Every other
  // successful run keeps it as the next base.
  if (is_full_backup() &&
      !(params_.backup_type_ == JOB_DEF_SUBTYPE_INCREMENTAL || params_.reserve_snapshot_)) {
    remove_own_snapshots_i();
    return;
  }
  ACE_DEBUG((LM_INFO, "Keeping the full backup '%s' for later incrementally backup.\n", snap_id_.c_str()));
}

// The open image is cached in the task and reopened if it was closed. On an unknown path or an
// open failure the result is null, and nothing is cached.
ceph::Ceph_Image* VM_Backup::disk_image_i(Task& task) const {
  if (task.image && task.image->is_open()) return task.image.get();
  std::string path = get_disk_path(task.disk.disk_id, task.disk.disk_name);
  if (path.empty()) return nullptr;
  ceph::Ceph_Client client(task.ceph_client_id, task.ceph_config);
  auto image = std::make_shared<ceph::Ceph_Image>();
  if (!client.open_image(path, *image, false)) return nullptr;
  task.image = image;
  return task.image.get();
}

void VM_Backup::release_handles_i() {
  // The snapshot and its readers are released before the image they were read from.
  for_each_task_i("@close", [](Task& task) {
    task.snapshot.reset();
    task.readers.clear();
    task.image.reset();
    return true;
  });
}

void VM_Backup::remove_own_snapshots_i() {
  for_each_task_i("@drop-snap", [this](Task& task) {
    // Disks whose snapshot was never created are skipped.
    if (task.snap_created) remove_disk_snapshot_i(task, snap_id_, false);
    return true;
  });
}

void VM_Backup::remove_disk_snapshot_i(Task& task, const std::string& name, bool if_exists) {
  const Disk& disk = task.disk;
  ceph::Ceph_Image* image = disk_image_i(task);
  bool exists = true;
  // The removal is skipped only when the existence query succeeds and reports the snapshot absent.
  // A null image or a failed query still goes on to the removal attempt and its failure log.
  if (image != nullptr && if_exists && image->is_snapshot_exist(name, exists) && !exists) {
    return;  // a disk added since the base was taken never had it
  }
  ACE_DEBUG((LM_INFO, "Removing snapshot %s of disk '%s' id '%s'.\n", name.c_str(),
             disk.disk_name.c_str(), disk.disk_id.c_str()));
  if (name == snap_id_) {  // its handles go before it
    task.snapshot.reset();
    task.readers.clear();
  }
  // Any failure, including a missing image, logs and alerts without retrying.
  if (image == nullptr || !image->remove_snapshot(name, 0)) {
    alerter_.failed_delete_snapshot(disk.disk_name, name);
    ACE_ERROR((LM_ERROR, "Failed to remove snapshot %s of disk '%s' id '%s'.\n", name.c_str(),
               disk.disk_name.c_str(), disk.disk_id.c_str()));
    return;
  }
  alerter_.success_delete_snapshot(disk.disk_name, name);
}

// Returns the first VM disk with this id and a non-empty path. Otherwise it logs and returns an
// empty string, which callers take as failure.
std::string VM_Backup::get_disk_path(const std::string& disk_id, const std::string& disk_name) const {
  for (const VM_Disk& entry : vm_.disks) {
    if (entry.disk_id == disk_id && !entry.disk_path.empty()) return entry.disk_path;
  }
  ACE_ERROR((LM_ERROR, "Failed to find the disk path of disk '%s' id '%s'.\n", disk_name.c_str(),
             disk_id.c_str()));
  return std::string();
}

std::string VM_Backup::get_snap_uri(const Task& task) const {
  std::string path = get_disk_path(task.disk.disk_id, task.disk.disk_name);
  if (path.empty()) return std::string();
  return "ceph://" + path + "@" + snap_id_;
}

}  // namespace cloudos
