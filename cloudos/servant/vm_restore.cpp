// VM_Restore: the target VM, the catalog chain and the restore plan.
#include "cloudos/servant/vm_restore.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <ace/Log_Msg.h>

#include "framework/catalog/backup_set.h"
#include "framework/catalog/pool_info.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/catalog/set_marks.h"
#include "framework/log/check.h"

namespace cloudos {

// Key extractor for the by_layer index of Layered_Restore_Tasks. A null task yields -1, which
// sorts before every real layer, since prepare_disks numbers layers from 0.
int Restore_Task::get_task_layer(const std::shared_ptr<Restore_Task>& task) {
  CHECK_NOT_NULL_RETURN(task, -1);
  return task->layer;
}

// Key extractor for the unique by_layer_disk index: the pair (layer, source disk id). A null task
// yields (-1, ""). The key comes from source_disk, so prepare_disks fills source_disk before it
// inserts the task.
Restore_Task::Layered_Source_Disk Restore_Task::get_task_layer_source_disk_id(
    const std::shared_ptr<Restore_Task>& task) {
  CHECK_NOT_NULL_RETURN(task, Layered_Source_Disk(-1, std::string()));
  return Layered_Source_Disk(task->layer, task->source_disk.disk_id);
}

namespace {

// A whole number from the environment within [low, high], else `fallback`.
int env_number(const char* name, int fallback, int low, int high) {
  // An unset or empty variable keeps the fallback.
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  // A value that does not fit in a long saturates and then fails the bounds check. The bounds are
  // tested on the long before it is narrowed to int.
  long value = std::strtol(text, &end, 10);
  // Any trailing text rejects the whole value. Example: "30" gives 30, "30s" stops at 's' so *end
  // is not '\0', and "-5" with low 0 is out of range; both of the last two return the fallback.
  if (*end != '\0' || value < low || value > high) return fallback;
  return static_cast<int>(value);
}

}  // namespace

// Each variable is read once, here. The header's defaults (15 s and 3000 ms) are passed as the
// fallback, so an unset or invalid variable leaves them unchanged.
VM_Restore::VM_Restore(Restore_Params params) : VM_Base<Restore_Params>(std::move(params)) {
  // The tests and the benchmark shorten the waits of the servant they run.
  power_poll_seconds_ = env_number("CLOUDOS_RESTORE_POWER_POLL_SECONDS", power_poll_seconds_, 0, 3600);
  // The limits cap overrides at an hour of polling interval and ten minutes of pause.
  piece_pause_ms_ = env_number("CLOUDOS_RESTORE_PIECE_PAUSE_MS", piece_pause_ms_, 0, 600000);
}

VM_Restore::~VM_Restore() = default;

// Fills target_host_ and target_vm_, checks the VM state, and only then opens the progress memory.
// A failure at any step returns false before any later step runs.
bool VM_Restore::init_i() {
  start_time_ = std::time(nullptr);
  ACE_DEBUG((LM_INFO, "Target vm %s, target user %s\n", params_.target_vm_id_.c_str(),
             params_.target_user_id_.c_str()));
  // The order matters because the calls short-circuit. check_vm_state reads target_vm_, so it can
  // only run after desc_vm has filled it.
  if (!client_.desc_host(params_.target_host_id_, target_host_) ||
      !client_.desc_vm(params_.target_vm_id_, params_.target_user_id_, target_vm_) ||
      !check_vm_state()) {
    return false;
  }
  // A nonzero return from open is treated as failure. The segment is named by the job definition
  // id and the target VM id.
  if (progress_.open(params_.def_id_.c_str(), params_.target_vm_id_.c_str(), false, true, 0750) != 0) {
    ACE_ERROR((LM_ERROR,
               "Failed to start progress reporter: unable to open share memory '%s' for VM '%s'.\n",
               params_.def_id_.c_str(), params_.target_vm_id_.c_str()));
    return false;
  }
  // Guards the two writes through progress_ below.
  CHECK_TRUE_RETURN(progress_.is_open(), false);
  progress_->state = STATE_RUNNING;
  progress_->start_time = static_cast<std::int64_t>(std::time(nullptr));
  return true;
}

// Accepts a VM that is running, powered off or stopped, and only when its work state is AVAILABLE.
// A running VM is allowed because the restore stops it itself. Any other domain or work state is
// logged with its text form and refused.
bool VM_Restore::check_vm_state() const {
  const VM& vm = target_vm_;
  if (vm.domain_state != VM::Domain_State::RUNNING && vm.domain_state != VM::Domain_State::POWEROFF &&
      vm.domain_state != VM::Domain_State::STOP) {
    ACE_ERROR((LM_ERROR,
               "Failed to restore VM %s id %s: the VM domain state(%s) is not running or stopped.\n",
               vm.domain_name.c_str(), vm.instance_id.c_str(), vm.domain_state_str.c_str()));
    return false;
  }
  if (vm.work_state != VM::Work_State::AVAILABLE) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s id %s: the VM work state(%s) is not available.\n",
               vm.domain_name.c_str(), vm.instance_id.c_str(), vm.work_state_str.c_str()));
    return false;
  }
  return true;
}

// Loads the chain of sets for the source VM from the catalog's "cloudos"/"restore" view, filtered
// by resource, source host, source VM and selected set. A failed query, a non-array reply or an
// empty one is refused, and the raw reply is dumped into the log.
bool VM_Restore::get_catalogs() {
  RESTful_Catalog_Operator catalog(params_.backupd_host_, params_.backupd_port_, params_.backupd_ssl_,
                                   params_.access_key_, -1, params_.retry_seconds_);
  json::Object query{{"resource_uuid", params_.resource_uuid_},
                     {"host_id", params_.source_host_id_},
                     {"vm_id", params_.source_vm_id_},
                     {"set_uuid", params_.catalog_uuid_}};
  json::Value rows;
  if (!catalog.get_view("cloudos", "restore", query, rows) || !rows.is_array() || rows.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to retrieve catalogs for CloudOS VM '%s', ID=%s HOST=%s, CAT=%s, RSP=%s.\n",
               params_.source_vm_name_.c_str(), params_.source_vm_id_.c_str(),
               params_.source_host_name_.c_str(), params_.catalog_uuid_.c_str(), json::dump(rows).c_str()));
    return false;
  }
  // A set of the chain that verify found damaged, or that retention is
  // removing, would restore wrong data or none: refused before any disk is
  // touched. The chosen set (the chain's last) is named first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The loop stops at the first unusable row. A row whose set_uuid is missing or not a string is
    // judged with an empty uuid. The log names the job's selected set, not the failing row's set.
    const json::Value& row = *it;
    std::string set_uuid = row.is_object() && row.contains("set_uuid") && row["set_uuid"].is_string()
                               ? row["set_uuid"].get<std::string>()
                               : std::string();
    std::string unusable = Set_Marks::of(row).unusable_because(set_uuid);
    if (!unusable.empty()) {
      ACE_ERROR((LM_ERROR, "Refused to restore VM '%s' from set %s: %s.\n", params_.source_vm_name_.c_str(),
                 params_.catalog_uuid_.c_str(), unusable.c_str()));
      return false;
    }
  }
  // The rows move into cats_ only after every row has passed, so a refused chain leaves cats_ as
  // it was.
  cats_ = std::move(rows.get_ref<json::Array&>());
  ACE_DEBUG((LM_INFO, "Successfully retrieve catalogs for VM %s, SIZE=%B\n", params_.source_vm_name_.c_str(),
             static_cast<ACE_UINT64>(cats_.size())));
  return true;
}

// Adds the /Detail/DiskId of each entry in the catalog's vm_disks to restore_disks_. The set is
// not cleared first, and duplicates collapse. Any extraction that throws fails the call, so a
// format error can leave restore_disks_ partly filled.
bool VM_Restore::load_restore_disks(const json::Value& cat) {
  json::Array disks;
  try {
    json::extract(json::as_object(cat), "vm_disks", disks);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to extract catalog: %s\n", e.what()));
    return false;
  }
  for (const json::Value& disk : disks) {
    std::string id;
    try {
      json::extract_ptr(disk, "/Detail/DiskId", id);
    } catch (const std::exception&) {
      ACE_ERROR((LM_ERROR, "Unknown catalog set format.\n"));
      return false;
    }
    restore_disks_.insert(id);
  }
  return true;
}

// A pool uuid given by the job overrides the one the selector picks from the set's storages. An
// empty result is refused later by get_pool.
std::string VM_Restore::get_pool_uuid(const json::Array& storages) const {
  if (!params_.pool_uuid_.empty()) return params_.pool_uuid_;
  return Backup_Set_Storage_Selector(storages, Backup_Set_Storage_Selector::M_SOURCE).pool_uuid();
}

// Pools are cached by uuid. The returned pointer is kept in pieces; it stays valid as pools_
// grows, because std::map nodes do not move. A failed lookup is not cached, so the next call tries
// again.
bool VM_Restore::get_pool(const std::string& pool_uuid, const std::string& path, const Storage_Pool*& pool) {
  auto it = pools_.find(pool_uuid);
  if (it != pools_.end()) {
    pool = &it->second;
    return true;
  }
  Pool_Info info;
  if (pool_uuid.empty() || !get_pool_info(upstream_, pool_uuid, info, params_.retry_seconds_)) {
    ACE_ERROR((LM_ERROR, "Failed to get details of storage pool %s.\n", pool_uuid.c_str()));
    return false;
  }
  Storage_Pool entry;
  entry.client_io_opts = params_.client_io_opts_;
  // Works on a copy of the job's client options, adjusted for this pool.
  if (!set_options_by_pool(entry.client_io_opts, info)) {
    ACE_ERROR((LM_ERROR, "Failed to get details of storage pool %s.\n", pool_uuid.c_str()));
    return false;
  }
  // The set's folder is below the pool's URL ("uri" is relative to it).
  std::string below = path;
  while (!below.empty() && below.front() == '/') below.erase(0, 1);
  std::string base = info.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Example: url "X/" and path "/a/b" give "X/a/b". An empty path gives "X".
  entry.url = below.empty() ? base : base + "/" + below;
  pool = &(pools_[pool_uuid] = std::move(entry));
  return true;
}

// Disks are cached by id and described with the given user. Restore_Task::target_disk points into
// disks_, which relies on std::map nodes staying put. A failed description is not cached.
bool VM_Restore::get_disk(const std::string& disk_id, const std::string& user_id, const Disk*& disk) {
  auto it = disks_.find(disk_id);
  if (it != disks_.end()) {
    disk = &it->second;
    return true;
  }
  Disk described;
  if (!client_.desc_disk(disk_id, user_id, described)) {
    ACE_ERROR((LM_ERROR, "Failed to get details of disk %s.\n", disk_id.c_str()));
    return false;
  }
  disk = &(disks_[disk_id] = std::move(described));
  return true;
}

// Linear search over the target VM's attached disks, comparing ids exactly.
bool VM_Restore::is_disk_attached(const std::string& disk_id) const {
  for (const VM_Disk& d : target_vm_.disks) {
    if (d.disk_id == disk_id) return true;
  }
  return false;
}

// Builds the plan from cats_ in order: each object row becomes the next layer. Within a row,
// pieces are grouped into one task per (layer, disk), pointing at the row's pool. layers_,
// set_size_ and source_size_ add to their current values, so the plan is meant to be built by a
// single call.
bool VM_Restore::prepare_disks() {
  if (cats_.empty()) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM '%s' id '%s': no catalog found.\n",
               target_vm_.domain_name.c_str(), target_vm_.instance_id.c_str()));
    return false;
  }
  // The disk set comes from the selected (last) set. Disks that only earlier sets hold are skipped
  // below as deleted.
  if (!load_restore_disks(cats_.back())) return false;
  try {
    for (const json::Value& row_value : cats_) {
      // A non-object row is skipped before ++layers_, so it takes no layer number.
      if (!row_value.is_object()) continue;
      const json::Object& row = row_value.get_ref<const json::Object&>();
      json::Array storages, pieces, vm_disks;
      json::Object vm_config, disk_sizes;
      std::string uri, set_uuid;
      std::uint64_t source_size = 0;
      // Only set_uuid and disk_sizes are passed false. Any extract that throws lands in the catch
      // below and fails the whole plan.
      json::extract(row, "set_uuid", set_uuid, false);
      json::extract(row, "disk_sizes", disk_sizes, false);
      json::extract(row, "storages", storages);
      json::extract(row, "uri", uri);
      json::extract(row, "pieces", pieces);
      json::extract(row, "vm_config", vm_config);
      json::extract(row, "vm_disks", vm_disks);
      json::extract(row, "source_size", source_size);

      // Maps each disk id of this row to its catalog entry, which later fills a new task's
      // source_disk. Entries without an id are left out.
      std::map<std::string, const json::Value*> row_disks;
      for (const json::Value& d : vm_disks) {
        std::string id;
        if (!d.is_object()) continue;
        json::extract_ptr(d, "/Detail/DiskId", id, false);
        if (!id.empty()) row_disks[id] = &d;
      }
      const Storage_Pool* pool = nullptr;
      if (!get_pool(get_pool_uuid(storages), uri, pool)) return false;
      // Each row overwrites source_vm_, so after the loop it holds the selected set's
      // configuration.
      if (!(source_vm_ << json::Value(vm_config))) {
        ACE_ERROR((LM_ERROR, "Failed to restore: unknown vm configuration.\n"));
        return false;
      }
      // Example: pieces for disks A, B, A in one row get indexes A:0, B:0 and A:1.
      std::map<std::string, int> indexes;  // pieces of each disk in this row
      for (const json::Value& piece_value : pieces) {
        if (!piece_value.is_object()) continue;
        const json::Object& p = piece_value.get_ref<const json::Object&>();
        std::string disk_id;
        json::extract(p, "object", disk_id, false);
        if (disk_id.empty() || restore_disks_.count(disk_id) == 0) {
          ACE_DEBUG((LM_INFO, "Skip restore the deleted disk %s.\n", disk_id.empty() ? "nullptr" : disk_id.c_str()));
          continue;
        }
        auto piece = std::make_shared<Restore_Disk_Piece>();
        piece->pool = pool;
        piece->disk_id = disk_id;
        piece->set_uuid = set_uuid;
        auto recorded = disk_sizes.find(disk_id);
        // A recorded size that is not an unsigned number throws here and fails the plan through
        // the catch.
        if (recorded != disk_sizes.end()) piece->disk_size = recorded->second.get<std::uint64_t>();
        json::extract(p, "size", piece->size);
        json::extract(p, "path", piece->remote_path);

        Restore_Task_var task;
        // Reuses the task already made for this disk in this layer, so a disk's pieces gather in
        // one task per set.
        auto found = tasks_.find(layers_, disk_id);
        if (found != tasks_.layer_disk_end()) {
          task = *found;
        } else {
          task = std::make_shared<Restore_Task>();
          task->layer = layers_;
          auto in_row = row_disks.find(disk_id);
          const Disk* target = nullptr;
          // The target disk is looked up by the source disk id. It must appear in this row, be
          // describable for the target VM's user, be attached to the target VM, and its row entry
          // must parse into source_disk.
          if (in_row == row_disks.end() || !get_disk(disk_id, target_vm_.user_id, target) ||
              !is_disk_attached(target->disk_id) || !(task->source_disk << *in_row->second)) {
            ACE_ERROR((LM_ERROR, "Failed to restore deleted disk %s.\n", disk_id.c_str()));
            return false;
          }
          task->target_disk = target;
          // insert fails when the (layer, source disk id) key is already present.
          if (!tasks_.insert(task).second) {
            ACE_ERROR((LM_ERROR, "Failed to insert task for disk %s.\n", disk_id.c_str()));
            return false;
          }
        }
        // The target disk's server must be known to storage_cache_, or the plan is refused.
        CHECK_NOT_NULL_RETURN(storage_cache_.get(task->target_disk->server_id), false);
        set_size_ += piece->size;
        piece->index = indexes[disk_id]++;
        // A raw pointer to the task, which tasks_ owns through shared_ptr, so it is valid for as
        // long as the plan exists.
        piece->task = task.get();
        task->pieces.push_back(piece);
      }
      source_size_ += source_size;
      // Comparing addresses picks out the last row even if an earlier row holds equal values.
      if (&row_value == &cats_.back()) {
        for (const auto& entry : disk_sizes) recorded_sizes_[entry.first] = entry.second.get<std::uint64_t>();
      }
      ++layers_;
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to extract catalog: %s\n", e.what()));
    return false;
  }
  // Every disk of the selected set is written or zeroed, also one that has
  // no piece in any layer: it must exist and be attached.
  for (const std::string& disk_id : restore_disks_) {
    const Disk* target = nullptr;
    if (!get_disk(disk_id, target_vm_.user_id, target) || !is_disk_attached(target->disk_id)) {
      ACE_ERROR((LM_ERROR, "Failed to restore deleted disk %s.\n", disk_id.c_str()));
      return false;
    }
    CHECK_NOT_NULL_RETURN(storage_cache_.get(target->server_id), false);
  }
  log_plan_i();
  return true;
}

// Logs the plan. Pieces are flushed every five, at the end of each disk, and at the end of each
// layer. Example: a disk with seven pieces gives one message holding the layer header, the disk
// and five chunks, and a second holding two chunks. The layer header only appears in that layer's
// first message.
void VM_Restore::log_plan_i() const {
  std::ostringstream head;
  head << "Successfully prepare disks for restore VM '" << target_vm_.instance_id << "'\n  host: "
       << target_host_.host_id << "\n  disk counts: " << restore_disks_.size() << "\n  chunks: \n";
  ACE_DEBUG((LM_INFO, "%s", head.str().c_str()));
  for (int layer = 0; layer < layers_; ++layer) {
    std::string text = "    layer " + std::to_string(layer) + ":";
    int count = 0;
    auto range = tasks_.get_layer_range(layer);
    for (auto it = range.first; it != range.second; ++it) {
      const Restore_Task& task = **it;
      text += "\n  " + task.target_disk->disk_id + ":";
      for (const Restore_Disk_Piece_var& piece : task.pieces) {
        text += "\n    chunk: " + std::to_string(piece->index) + "\n      length=" + std::to_string(piece->size) +
                "  path=" + piece->remote_path;
        if (++count == 5) {
          ACE_DEBUG((LM_INFO, "%s\n", text.c_str()));
          text.clear();
          count = 0;
        }
      }
      if (count > 0) {
        ACE_DEBUG((LM_INFO, "%s\n", text.c_str()));
        text.clear();
        count = 0;
      }
    }
    // Flushes a disk whose piece list is empty, whose name alone is still pending.
    if (!text.empty()) ACE_DEBUG((LM_INFO, "%s\n", text.c_str()));
  }
}

}  // namespace cloudos
