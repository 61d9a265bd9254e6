// VM_Restore: power control, rollback snapshots, the layer-by-layer writes
// and the result.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <thread>

#include <ace/Log_Msg.h>

#include "cloudos/servant/utils.h"
#include "cloudos/servant/vm_restore.h"
#include "cloudos/uca/dto/deliver_result.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_image.h"
#include "framework/ceph/cluster_lock.h"
#include "framework/ceph/extent_list.h"
#include "framework/ceph/image_write_queue.h"
#include "framework/ceph/uri_components.h"
#include "framework/log/check.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_reader.h"
#include "framework/util/exit_actions.h"
#include "models/task/thread_task_scheduler.h"

namespace cloudos {

namespace {

const int LAYER_ENQUEUE_LIMIT = 1024;
const int POWER_POLLS = 10;
const int ROLLBACK_LOG_SECONDS = 60;
const int IMAGE_WRITE_FLAGS = 64;
// Bytes of writes a piece keeps in flight while it decodes what follows:
// one buffer of the reader's (write_buffer_size) goes while the next is
// decoded.
const std::uint64_t MIN_WRITES_IN_FLIGHT = 8 << 20;
// Seconds a restore waits for the image lock of an interrupted one.
const int INTERRUPTED_LOCK_SECONDS = 60;
// Zeroes are written in steps this large, so that a cancel is seen soon.
const std::uint64_t ZERO_STEP = 1ULL << 30;
// The full layer looks for zeros in steps this large, and leaves a run of
// at least ZERO_RUN zeros to the zeroing after it (a release of whole
// objects instead of writes).
const std::uint64_t ZERO_CHECK = 64 << 10;
const std::uint64_t ZERO_RUN = 1 << 20;

// A rollback snapshot's owner and state are kept in the image's metadata
// under this key prefix and the snapshot's name: "taken|<owner>" while its
// restore may still need it, "kept|<owner>" once it must never be adopted.
const char ROLLBACK_KEY_PREFIX[] = "cloudos.rollback.";
const char ROLLBACK_TAKEN[] = "taken";
const char ROLLBACK_KEPT[] = "kept";
// The attribute of the VM's lock object that says a restore stopped the VM.
const char WAS_RUNNING_ATTR[] = "cloudos.was_running";

std::string rollback_key(const std::string& snapshot) { return ROLLBACK_KEY_PREFIX + snapshot; }

// "pool/image@snap" of an image URI and a snapshot name.
std::string snap_spec(const std::string& image_uri, const std::string& snapshot) {
  const std::string scheme = "ceph://";
  std::string image = image_uri.compare(0, scheme.size(), scheme) == 0 ? image_uri.substr(scheme.size()) : image_uri;
  return image + "@" + snapshot;
}

}  // namespace

bool VM_Restore::restore(json::Value& result) {
  bool ok = false;
  result = json::Object{{"code", Task_Base::CODE_FAILED}};
  Exit_Actions exits;
  exits.arm([&] { fill_result_i(result, ok); });

  if (!init() || !open_ceph_libs() || !get_catalogs() || !prepare_disks()) return false;
  // One job at a time per VM; then everything that can be checked is,
  // before the VM is stopped or a disk touched.
  if (!lock_vm_i()) return false;
  exits.arm([this] { vm_lock_.unlock(); });
  if (!check_chain() || !check_objects() || !find_interrupted_restore()) return false;
  if (!remember_power_state_i()) return false;
  progress_->total_bytes = set_size_.load();
  progress_->virtual_disk_count = static_cast<std::int32_t>(tasks_.get_layer_disk_count(layers_ - 1));

  // Exit actions run newest first: the disks are rolled back (or their
  // snapshots cleared) before the VM is started again, so that it never
  // runs on half-restored disks.
  exits.arm([this] { settle_power_i(); });
  if (target_vm_.domain_state == VM::Domain_State::RUNNING) {
    if (!power_vm(UCA_RESTful_Client::Power_Action::STOP)) return false;
    stopped_ = true;
  }
  if (!recover_interrupted_restore()) {
    keep_off_ = "its disks hold the writes of an interrupted restore that could not be rolled back";
    return false;
  }
  if (!take_rollback_snaps()) {
    // Nothing was written: leave the disks as they were.
    remove_taken_snaps_i();
    return false;
  }
  Exit_Actions::Handle rollback_or_clear = exits.arm([&] {
    if (ok) {
      clear_rollback_snaps();
    } else if (!rollback()) {
      keep_off_ = "the rollback of its disks failed";
      for (const Rollback_Task_var& rt : rollback_tasks_) {
        if (rt->success) continue;
        kept_snaps_.push_back(snap_spec(get_img_uri(*rt->disk), rollback_snap_id_));
        alerter_.rollback_snapshot_kept(rt->disk->disk_name, rollback_snap_id_,
                                        "the rollback of the disk failed; the next restore of the VM rolls the "
                                        "disk back to it first");
      }
    }
  });

  for (int layer = 0; layer < layers_; ++layer) {
    // What the full layer did not write is zeroed before the next layer.
    if (layer == 1 && !zero_unwritten_ranges()) return false;
    ACE_DEBUG((LM_INFO, "Start restore layer %d of VM %s.\n", layer, target_vm_.instance_id.c_str()));
    if (is_canceled()) {
      ACE_DEBUG((LM_INFO, "User canceled the restore job.\n"));
      return false;
    }
    Thread_Task_Scheduler<Restore_Disk_Piece> scheduler(LAYER_ENQUEUE_LIMIT);
    if (!scheduler.enable_owner_limit(static_cast<unsigned>(std::max(1, params_.parallel_disks_per_vm_))) ||
        !scheduler.register_stop_callback([this] { return is_canceled(); })) {
      return false;
    }
    threads_ = 0;
    int enqueued = 0;
    auto range = tasks_.get_layer_range(layer);
    for (auto it = range.first; it != range.second; ++it) {
      Restore_Task& task = **it;
      task.piece_cnt = static_cast<int>(task.pieces.size());
      threads_ += static_cast<int>(task.pieces.size());
      for (const Restore_Disk_Piece_var& piece : task.pieces) {
        std::string name = "@restore-disk " + task.source_disk.disk_name + "-" + std::to_string(piece->index);
        if (++enqueued > LAYER_ENQUEUE_LIMIT ||
            !scheduler.enqueue_task(piece, task.target_disk->disk_name.c_str(), 0, name.c_str())) {
          ACE_ERROR((LM_ERROR, "Failed to enqueue task for chunk %d of disk %s id %s.\n", piece->index,
                     task.target_disk->disk_name.c_str(), task.target_disk->disk_id.c_str()));
          return false;
        }
      }
    }
    threads_ = std::min(params_.parallel_workers_per_disk_, threads_);
    if (threads_ <= 0) {
      ACE_DEBUG((LM_INFO, "Skip restore layer %d of VM %s: there are no data needed to restore.\n", layer,
                 target_vm_.instance_id.c_str()));
      continue;
    }
    ACE_DEBUG((LM_INFO, "Assigned %d threads for restore.\n", threads_));
    for (auto& entry : pools_) {
      Client_IO_Base::Options& opts = entry.second.client_io_opts;
      opts.rate_controls = params_.client_io_opts_.rate_controls;
      if (threads_ >= 2) {
        const std::uint64_t n = static_cast<std::uint64_t>(threads_);
        for (Client_IO_Base::Rate_Control& rc : opts.rate_controls) {
          rc.max_bytes_per_second = (rc.max_bytes_per_second + n - 1) / n;
        }
      }
    }
    const bool last_layer = layer == layers_ - 1;
    bool ran = scheduler.activate(threads_, [this, last_layer](const Restore_Disk_Piece_var& piece) {
      CHECK_NOT_NULL_RETURN(piece, Task_Base::CODE_FAILED);
      CHECK_NOT_NULL_RETURN(piece->task, Task_Base::CODE_FAILED);
      return restore_disk_piece(*piece->task, *piece, last_layer) ? Task_Base::CODE_SUCCESS
                                                                   : Task_Base::CODE_FAILED;
    });
    ran = scheduler.wait() && ran;
    if (!ran) return false;
  }
  if (layers_ == 1 && !zero_unwritten_ranges()) return false;
  std::uint64_t unfinished = unfinished_pieces();
  if (unfinished != 0) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: we has not restored chunk pieces %Q.\n",
               target_vm_.instance_id.c_str(), static_cast<ACE_UINT64>(unfinished)));
    return false;
  }
  progress_->processed_bytes = progress_->total_bytes;
  progress_->state = STATE_COMPLETED;
  progress_->end_time = static_cast<std::int64_t>(std::time(nullptr));
  if (was_running_ && stopped_) {
    if (power_vm(UCA_RESTful_Client::Power_Action::START)) {
      started_ = true;
    } else {
      ACE_DEBUG((LM_INFO, "Failed to start VM %s, keep the rollback snapshot %s.\n",
                 target_vm_.instance_id.c_str(), rollback_snap_id_.c_str()));
      exits.disarm(rollback_or_clear);
      keep_rollback_snaps_i("the VM could not be started after the restore");
      left_off_ = "it could not be started after the restore; its rollback snapshots are kept";
    }
  }
  ACE_DEBUG((LM_INFO, "Successfully restore VM %s.\n", target_vm_.instance_id.c_str()));
  ok = true;
  return true;
}

void VM_Restore::fill_result_i(json::Value& result, bool ok) {
  result = json::Object{
      {"storage_size", storage_size_.load()},
      {"source_size", source_size_.load()},
      {"set_size", set_size_.load()},
      {"host_id", target_host_.host_id},
      {"host_name", target_host_.host_name},
      {"vm_name", target_vm_.domain_name},
      {"vm_id", target_vm_.instance_id},
      {"alerts", alerter_.dump()},
      {"kept_snapshots", kept_snaps_},
      {"vm_left_powered_off", left_off_},
      {"code", ok ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED},
  };
}

std::uint64_t VM_Restore::unfinished_pieces() const {
  std::uint64_t n = 0;
  for (const Restore_Task_var& task : tasks_) n += static_cast<std::uint64_t>(std::max(0, task->piece_cnt.load()));
  return n;
}

bool VM_Restore::restore_disk_piece(Restore_Task& task, const Restore_Disk_Piece& piece, bool last_layer) {
  CHECK_NOT_NULL_RETURN(task.target_disk, false);
  CHECK_NOT_NULL_RETURN(piece.pool, false);
  const Disk& disk = *task.target_disk;
  ACE_DEBUG((LM_INFO, "Start restore the chunk piece %d of disk %s.\n", piece.index, disk.disk_id.c_str()));
  auto piece_done = [&] {
    if (--task.piece_cnt == 0 && last_layer) add_processed_disk();
  };
  if (piece.size == 0) {
    piece_done();
    return true;
  }
  ceph::Ceph_Image img;
  if (!open_image(disk.server_id, disk, img)) {
    ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
    return false;
  }
  Client_IO_Ex io;
  if (!io.connect(piece.pool->url, piece.pool->client_io_opts)) {
    ACE_ERROR((LM_ERROR, "Failed to connect to storage pool: %s\n", io.error().c_str()));
    return false;
  }
  if (!io.open(piece.remote_path, Client_IO::MODE_READ, 0, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to open file '%s' for reading: %s\n", piece.remote_path.c_str(),
               io.error().c_str()));
    return false;
  }
  storage_size_ += io.storage_size();
  Image_Block_Reader reader(io);
  const std::uint64_t buffer_size = static_cast<std::uint64_t>(
      std::max(params_.write_buffer_size_, static_cast<int>(options::CLOUDOS_DESC_BLOCK_SIZE)));
  ceph::Image_Write_Queue writes(img, std::max(buffer_size, MIN_WRITES_IN_FLIGHT), IMAGE_WRITE_FLAGS);
  bool read = reader.read_blocks_align(buffer_size, [&](const char* data, std::uint64_t length, std::uint64_t offset) {
    return write_image(data, length, offset, writes, task);
  });
  // Every write started is waited for, whatever happened to the reading.
  if (!writes.wait_all()) {
    ACE_ERROR((LM_ERROR, "Failed to write data to disk %s.\n", disk.disk_id.c_str()));
    return false;
  }
  if (!read) {
    if (is_canceled()) {
      ACE_DEBUG((LM_INFO, "User canceled the restore job.\n"));
    } else {
      ACE_ERROR((LM_ERROR, "Failed to read data from pool %s: %s\n", piece.pool->url.c_str(),
                 reader.error().c_str()));
    }
    return false;
  }
  // Written data is on the cluster before the piece counts as done.
  if (!img.flush()) {
    ACE_ERROR((LM_ERROR, "Failed to write data to disk %s: the writes could not be flushed.\n",
               disk.disk_id.c_str()));
    return false;
  }
  piece_done();
  ACE_DEBUG((LM_INFO, "Successfully restore the chunk piece '%d' of disk %s id '%s'.\n", piece.index,
             disk.disk_name.c_str(), disk.disk_id.c_str()));
  if (piece_pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece_pause_ms_));
  return true;
}

bool VM_Restore::write_image(const void* data, std::uint64_t len, std::uint64_t offset,
                             ceph::Image_Write_Queue& writes, const Restore_Task& task) const {
  if (is_canceled()) {
    ACE_DEBUG((LM_WARNING, "The restore job is canceled.\n"));
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  if (task.layer != 0) {
    if (!write_range_i(bytes, len, offset, writes, task)) return false;
  } else {
    // The full layer leaves out runs of zeros of ZERO_RUN and more: they
    // count as unwritten, and zero_unwritten_ranges releases them instead
    // of writing them. Later layers write what they hold, zeros too.
    std::uint64_t done = 0;  // what comes before is written or left out
    std::uint64_t at = 0;
    while (at < len) {
      std::uint64_t zeros = zero_run_i(bytes + at, len - at);
      if (zeros >= ZERO_RUN) {
        if (at > done && !write_range_i(bytes + done, at - done, offset + done, writes, task)) return false;
        at += zeros;
        done = at;
        continue;
      }
      at = std::min(len, at + zeros + ZERO_CHECK);  // the zeros found and the step after them
    }
    if (done < len && !write_range_i(bytes + done, len - done, offset + done, writes, task)) return false;
  }
  const_cast<VM_Restore*>(this)->add_processed_bytes(len);
  memory_after_copy(len);
  return true;
}

std::uint64_t VM_Restore::zero_run_i(const char* data, std::uint64_t len) {
  std::uint64_t n = 0;
  while (n < len) {
    std::uint64_t step = std::min<std::uint64_t>(ZERO_CHECK, len - n);
    const char* p = data + n;
    if (p[0] != 0 || std::memcmp(p, p + 1, static_cast<std::size_t>(step - 1)) != 0) break;
    n += step;
  }
  return n;
}

bool VM_Restore::write_range_i(const char* data, std::uint64_t len, std::uint64_t offset,
                               ceph::Image_Write_Queue& writes, const Restore_Task& task) const {
  if (!writes.write(offset, static_cast<size_t>(len), data)) {
    ACE_ERROR((LM_ERROR, "Failed to write data to disk %s, range (%Q %Q].\n", task.target_disk->disk_id.c_str(),
               static_cast<ACE_UINT64>(offset), static_cast<ACE_UINT64>(offset + len)));
    return false;
  }
  if (task.layer == 0) {
    // Recorded when started: a write that fails later fails the piece, and
    // with it the restore, before the record is used.
    VM_Restore& self = const_cast<VM_Restore&>(*this);
    std::lock_guard<std::mutex> lock(self.written_mutex_);
    std::vector<Block>& written = self.written_[task.source_disk.disk_id];
    if (!written.empty() && written.back().offset + written.back().length == offset) {
      written.back().length += len;  // a piece writes its ranges in ascending order
    } else {
      written.emplace_back(offset, len);
    }
  }
  return true;
}

std::string VM_Restore::get_img_uri(const Disk& disk) const {
  for (const VM_Disk& d : target_vm_.disks) {
    if (d.disk_id == disk.disk_id && !d.disk_path.empty()) return "ceph://" + d.disk_path;
  }
  // Without a disk path the image cannot be named: the storage pool of the
  // disk alone does not say which image is the disk's.
  if (disk.storage_pool.empty()) {
    CHECK_FAILURE_LOG("disk.storage_pool is empty");
    return std::string();
  }
  ACE_ERROR((LM_ERROR, "Failed to find the image of disk '%s' id '%s': the VM names no disk path.\n",
             disk.disk_name.c_str(), disk.disk_id.c_str()));
  return std::string();
}

bool VM_Restore::open_image(const std::string& server_id, const Disk& disk, ceph::Ceph_Image& img) {
  std::string client_id;
  json::Object config;
  if (!get_stor_ceph_conf(server_id, client_id, config)) {
    ACE_ERROR((LM_ERROR, "Can't get the storage server %s's configuration.\n", server_id.c_str()));
    return false;
  }
  ceph::URI_Components uri(get_img_uri(disk));
  if (uri.type() != ceph::URI_Components::IMAGE) {
    ACE_ERROR((LM_ERROR, "Failed to parse the ceph uri %s.\n", uri.to_uri().c_str()));
    return false;
  }
  ceph::Ceph_Client ceph_client(client_id, config, false);
  if (!ceph_client.open_image(uri.to_uri(), img, false)) {
    ACE_ERROR((LM_ERROR, "Failed to open image %s.\n", uri.image_name().c_str()));
    return false;
  }
  return true;
}

bool VM_Restore::power_vm(UCA_RESTful_Client::Power_Action action) {
  const bool stop = action == UCA_RESTful_Client::Power_Action::STOP;
  const char* word = stop ? "stop" : "start";
  const std::string& id = target_vm_.instance_id;
  std::string request_id;
  if (!client_.power(request_id, id, params_.target_user_id_, action)) {
    ACE_ERROR((LM_ERROR, stop ? "Failed to stop VM %s\n" : "Failed to start VM %s\n", id.c_str()));
    return false;
  }
  // The first polls come soon and the interval doubles up to the system's
  // (power_poll_seconds_): a VM that stops in two seconds is not waited on
  // for a whole interval. The wait in all is as long as POWER_POLLS polls
  // at the system's interval, and at least POWER_POLLS polls are made.
  const int patience = POWER_POLLS * power_poll_seconds_;
  int waited = 0;
  int interval = std::min(1, power_poll_seconds_);
  for (int poll = 0; poll < POWER_POLLS || waited < patience; ++poll) {
    Deliver_Result dr;
    if (!client_.query_deliver_result(request_id, dr)) {
      ACE_ERROR((LM_ERROR, "Failed to query the deliver result for %s VM request %s, VM=%s.\n", word,
                 request_id.c_str(), id.c_str()));
      return false;
    }
    if (!dr.err_msg.empty()) {
      ACE_ERROR((LM_ERROR, "Failed to %s vm %s, error %s\n", word, id.c_str(), dr.err_msg.c_str()));
      return false;
    }
    if (dr.work_exec_state == "completed") {
      ACE_DEBUG((LM_INFO, "Successfully %s VM %s.\n", word, id.c_str()));
      return true;
    }
    ACE_DEBUG((LM_INFO, "Waiting for VM %s to %s, current state %s.\n", id.c_str(), word,
               dr.work_exec_state.c_str()));
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    waited += interval;
    interval = std::min(std::max(1, interval * 2), power_poll_seconds_);
  }
  ACE_ERROR((LM_ERROR, "Failed to %s VM %s after waiting %d seconds.\n", word, id.c_str(), waited));
  return false;
}

std::string VM_Restore::generate_rollback_snap_id() const {
  return "rollback-quorvel3-" + truncate_id(target_vm_.domain_id) + "-" +
         std::to_string(static_cast<unsigned long>(start_time_));
}

bool VM_Restore::take_rollback_snaps() {
  rollback_snap_id_ = generate_rollback_snap_id();
  const int disks = static_cast<int>(restore_disks_.size());
  Thread_Task_Scheduler<Rollback_Task> scheduler(std::max(1, disks));
  // Every disk the restore writes or zeroes: the disks of the selected set.
  for (const std::string& disk_id : restore_disks_) {
    auto found = disks_.find(disk_id);
    CHECK_TRUE_RETURN(found != disks_.end(), false);
    const Disk& disk = found->second;
    auto rt = std::make_shared<Rollback_Task>();
    rt->disk = &disk;
    if (!get_stor_ceph_conf(disk.server_id, rt->client_id, rt->ceph_config)) {
      ACE_ERROR((LM_ERROR, "Can't get the storage server %s's configuration.\n", disk.server_id.c_str()));
      return false;
    }
    std::string name = "@rollback-snap " + disk.disk_name + " id " + disk.disk_id;
    // One owner per disk: the scheduler hands each owner one task per pass,
    // so tasks of one shared owner would run one after the other.
    if (!scheduler.enqueue_task(rt, disk.disk_id.c_str(), 0, name.c_str())) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue task for disk '%s' id '%s'.\n", disk.disk_name.c_str(),
                 disk.disk_id.c_str()));
      return false;
    }
    rollback_tasks_.push_back(rt);
  }
  bool ok = disks == 0 || scheduler.activate(disks, [this](const Rollback_Task_var& rt) {
    CHECK_NOT_NULL_RETURN(rt, Task_Base::CODE_FAILED);
    return take_rollback_snap_i(*rt) ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  });
  ok = scheduler.wait() && ok;
  for (const Rollback_Task_var& rt : rollback_tasks_) ok = ok && rt->success;
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to take rollback snapshots for VM %s.\n", target_vm_.instance_id.c_str()));
    return false;
  }
  return true;
}

bool VM_Restore::take_rollback_snap_i(Rollback_Task& rt) {
  CHECK_NOT_EMPTY_RETURN(rollback_snap_id_, false);
  if (rt.disk == nullptr) {
    CHECK_FAILURE_LOG("task.disk is NULL");
    return false;
  }
  const Disk& disk = *rt.disk;
  ceph::Ceph_Image img;
  if (!open_image(disk.server_id, disk, img)) {
    ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s' id %s.\n", disk.disk_name.c_str(),
               disk.disk_id.c_str()));
    return false;
  }
  // The owner is recorded before the snapshot exists, so no rollback
  // snapshot of ours is ever without one.
  const std::string key = rollback_key(rollback_snap_id_);
  if (!img.set_metadata(key, std::string(ROLLBACK_TAKEN) + "|" + ceph::Lock_Owner::self(params_.def_id_).text())) {
    ACE_ERROR((LM_ERROR, "Failed to record the owner of rollback snapshot '%s' of disk '%s' id '%s'.\n",
               rollback_snap_id_.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    return false;
  }
  std::time_t begin = std::time(nullptr);
  if (!img.new_snapshot(rollback_snap_id_)) {
    ACE_ERROR((LM_ERROR, "Failed to create snapshot '%s' of image '%s' of disk '%s' id '%s'.\n",
               rollback_snap_id_.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    img.remove_metadata(key);
    return false;
  }
  ACE_DEBUG((LM_INFO, "Successfully create snapshot '%s' of image '%s' of disk '%s' id '%s' cost %d seconds.\n",
             rollback_snap_id_.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(),
             static_cast<int>(std::time(nullptr) - begin)));
  rt.success = true;
  return true;
}

bool VM_Restore::drop_rollback_snap_i(const Disk& disk, const std::string& name) {
  ceph::Ceph_Image img;
  const std::string key = rollback_key(name);
  if (!open_image(disk.server_id, disk, img) ||
      !img.set_metadata(key, std::string(ROLLBACK_KEPT) + "|" + ceph::Lock_Owner::self(params_.def_id_).text()) ||
      !img.remove_snapshot(name, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to remove rollback snapshot '%s' of image '%s' of disk '%s' id '%s'.\n",
               name.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    std::lock_guard<std::mutex> lock(kept_mutex_);
    kept_snaps_.push_back(snap_spec(get_img_uri(disk), name));
    alerter_.rollback_snapshot_kept(disk.disk_name, name,
                                    "it could not be removed; the disk does not need it: remove it by hand");
    return false;
  }
  img.remove_metadata(key);
  return true;
}

void VM_Restore::keep_rollback_snaps_i(const std::string& why) {
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    if (!rt->success || rt->disk == nullptr) continue;
    const Disk& disk = *rt->disk;
    ceph::Ceph_Image img;
    if (!open_image(disk.server_id, disk, img) ||
        !img.set_metadata(rollback_key(rollback_snap_id_),
                          std::string(ROLLBACK_KEPT) + "|" + ceph::Lock_Owner::self(params_.def_id_).text())) {
      ACE_ERROR((LM_ERROR, "Failed to mark rollback snapshot '%s' of disk '%s' id '%s' as kept.\n",
                 rollback_snap_id_.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    }
    kept_snaps_.push_back(snap_spec(get_img_uri(disk), rollback_snap_id_));
    alerter_.rollback_snapshot_kept(disk.disk_name, rollback_snap_id_, why);
    ACE_DEBUG((LM_WARNING, "Kept rollback snapshot '%s' of disk '%s' id '%s': %s.\n", rollback_snap_id_.c_str(),
               disk.disk_name.c_str(), disk.disk_id.c_str(), why.c_str()));
  }
}

void VM_Restore::remove_taken_snaps_i() {
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    if (!rt->success || rt->disk == nullptr) continue;
    drop_rollback_snap_i(*rt->disk, rollback_snap_id_);
  }
}

bool VM_Restore::lock_vm_i() {
  std::vector<Locked_Disk> locked;
  for (const std::string& disk_id : restore_disks_) {
    const Disk& disk = disks_.at(disk_id);
    Locked_Disk entry;
    ceph::URI_Components uri(get_img_uri(disk));
    if (uri.type() == ceph::URI_Components::IMAGE) entry.path = uri.pool() + "/" + uri.image();
    if (!get_stor_ceph_conf(disk.server_id, entry.client_id, entry.config)) {
      ACE_ERROR((LM_ERROR, "Can't get the storage server %s's configuration.\n", disk.server_id.c_str()));
      return false;
    }
    locked.push_back(entry);
  }
  return take_vm_lock(vm_lock_, target_vm_.domain_name, target_vm_.instance_id, params_.def_id_, locked);
}

bool VM_Restore::remember_power_state_i() {
  const bool running = target_vm_.domain_state == VM::Domain_State::RUNNING;
  std::string job;
  bool interrupted = false;
  if (!vm_lock_.get_attr(WAS_RUNNING_ATTR, job, interrupted)) return false;
  was_running_ = running || interrupted;
  if (interrupted && !running) {
    // A restore that was killed after it stopped the VM: start it at the end.
    stopped_ = true;
    ACE_DEBUG((LM_WARNING, "VM %s ran before restore job %s was interrupted: it is started again at the end.\n",
               target_vm_.domain_name.c_str(), job.c_str()));
  }
  if (running && !interrupted && !vm_lock_.set_attr(WAS_RUNNING_ATTR, params_.def_id_)) {
    ACE_ERROR((LM_ERROR, "Failed to record the power state of VM %s.\n", target_vm_.domain_name.c_str()));
    return false;
  }
  return true;
}

void VM_Restore::settle_power_i() {
  if (was_running_ && stopped_ && !started_ && left_off_.empty()) {
    if (!keep_off_.empty()) {
      left_off_ = keep_off_;
    } else if (power_vm(UCA_RESTful_Client::Power_Action::START)) {
      started_ = true;
    } else {
      left_off_ = "it could not be started again after the failed restore";
    }
  }
  if (!left_off_.empty()) {
    ACE_ERROR((LM_ERROR, "VM %s was left powered off: %s.\n", target_vm_.domain_name.c_str(), left_off_.c_str()));
    alerter_.vm_left_powered_off(target_vm_.domain_name, left_off_);
  }
  // Settled: started, never stopped, or reported. A run killed before this
  // leaves the record for the next restore of the VM.
  if (vm_lock_.held()) vm_lock_.remove_attr(WAS_RUNNING_ATTR);
}

bool VM_Restore::find_interrupted_restore() {
  const std::string prefix = "rollback-quorvel3-" + truncate_id(target_vm_.domain_id) + "-";
  interrupted_.clear();
  // The disks this restore writes, then the set's others still attached.
  std::vector<std::string> scanned(restore_disks_.begin(), restore_disks_.end());
  for (const std::string& disk_id : untouched_disks_) {
    if (is_disk_attached(disk_id)) scanned.push_back(disk_id);
  }
  // Each disk's rollback snapshots and their records are read on a thread
  // of their own (opening and closing an image waits librbd's settle time);
  // what they mean is decided below, disk by disk.
  struct Found {
    std::string image_name;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> snaps;  // name, (recorded, record)
  };
  std::map<std::string, Found> found;
  std::map<std::string, const Disk*> described;
  for (const std::string& disk_id : scanned) {
    if (!get_disk(disk_id, target_vm_.user_id, described[disk_id])) return false;
    found[disk_id];
  }
  bool read = on_every_disk_at_once(scanned, [&](const std::string& disk_id) {
    const Disk& disk = *described.at(disk_id);
    Found& out = found.at(disk_id);
    ceph::Ceph_Image img;
    std::vector<std::string> names;
    if (!open_image(disk.server_id, disk, img) || !img.list_snapshot(names)) {
      ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
      return false;
    }
    out.image_name = img.image_name();
    for (const std::string& name : names) {
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        continue;
      }
      std::string value;
      bool exists = false;
      if (!img.get_metadata(rollback_key(name), value, exists)) return false;
      out.snaps.push_back({name, {exists, value}});
    }
    return true;
  });
  if (!read) return false;
  for (const std::string& disk_id : scanned) {
    const Disk& disk = disks_.at(disk_id);
    const Found& on_disk = found.at(disk_id);
    for (const auto& snap : on_disk.snaps) {
      const std::string& name = snap.first;
      const bool exists = snap.second.first;
      const std::string& value = snap.second.second;
      std::size_t bar = value.find('|');
      std::string state = value.substr(0, bar);
      ceph::Lock_Owner owner;
      bool known = exists && bar != std::string::npos && ceph::Lock_Owner::parse(value.substr(bar + 1), owner) &&
                   (state == ROLLBACK_TAKEN || state == ROLLBACK_KEPT);
      if (!known) {
        ACE_ERROR((LM_ERROR,
                   "Failed to restore VM %s: disk '%s' id '%s' holds the rollback snapshot '%s', whose owner is not "
                   "recorded, so it cannot be told whether it holds the disk's content from before an interrupted "
                   "restore. If it does, roll the disk back to it (rbd snap rollback %s@%s); then remove it (rbd snap "
                   "rm %s@%s) and run the restore again.\n",
                   target_vm_.domain_name.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(), name.c_str(),
                   on_disk.image_name.c_str(), name.c_str(), on_disk.image_name.c_str(), name.c_str()));
        return false;
      }
      if (state == ROLLBACK_KEPT) {
        ACE_DEBUG((LM_INFO, "Leaving the kept rollback snapshot '%s' of disk '%s' id '%s' (job %s) in place.\n",
                   name.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(), owner.job.c_str()));
        continue;
      }
      // Taken and never released: its restore is gone (this job holds the
      // VM's lock, which that restore held while it ran).
      if (owner.is_self() || !(owner.gone_here() || owner.host != ceph::Lock_Owner::self("").host)) {
        ACE_ERROR((LM_ERROR,
                   "Failed to restore VM %s: rollback snapshot '%s' of disk '%s' id '%s' belongs to job %s, whose "
                   "process %d still runs.\n",
                   target_vm_.domain_name.c_str(), name.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(),
                   owner.job.c_str(), static_cast<int>(owner.pid)));
        return false;
      }
      if (restore_disks_.count(disk_id) == 0) {
        ACE_ERROR((LM_ERROR,
                   "Failed to restore VM %s: disk '%s' id '%s', which this restore leaves alone, holds the rollback "
                   "snapshot '%s' of an interrupted restore (job %s). Restore that disk too, or every disk, so that "
                   "it is rolled back first.\n",
                   target_vm_.domain_name.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(), name.c_str(),
                   owner.job.c_str()));
        return false;
      }
      interrupted_[disk_id].push_back(name);
    }
  }
  return true;
}

bool VM_Restore::recover_interrupted_restore() {
  // A restore that died (its servant killed) left its rollback snapshots
  // and half-written disks. Bring each disk back to the oldest of them, the
  // content before any restore began, so that this restore's own rollback
  // snapshot holds that content too.
  if (!interrupted_.empty() && progress_.is_open()) progress_->state = STATE_ROLLING_BACK;
  Exit_Action running([this] {
    if (progress_.is_open()) progress_->state = STATE_RUNNING;
  });
  for (const auto& entry : interrupted_) {
    const Disk& disk = disks_.at(entry.first);
    const std::vector<std::string>& left = entry.second;
    ceph::Ceph_Image img;
    if (!open_image(disk.server_id, disk, img)) {
      ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
      return false;
    }
    ACE_DEBUG((LM_WARNING,
               "Disk '%s' id '%s' holds the rollback snapshot '%s' of an interrupted restore: rolling back to it "
               "first.\n",
               disk.disk_name.c_str(), disk.disk_id.c_str(), left.front().c_str()));
    // The killed process may still hold the image's lock until the cluster
    // notices it is gone (its watch times out, 30 s by default): try again
    // until then.
    bool rolled_back = img.rollback(left.front());
    for (int waited = 0; !rolled_back && waited < INTERRUPTED_LOCK_SECONDS && !is_canceled(); waited += 2) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rolled_back = img.rollback(left.front());
    }
    if (!rolled_back) {
      ACE_ERROR((LM_ERROR, "Failed to rollback disk '%s' id '%s' to the state of snapshot '%s'.\n",
                 disk.disk_name.c_str(), disk.disk_id.c_str(), left.front().c_str()));
      return false;
    }
    for (const std::string& name : left) {
      if (!drop_rollback_snap_i(disk, name)) return false;
    }
  }
  return true;
}

bool VM_Restore::zero_unwritten_ranges() {
  // A full layer stores a disk entire or only its allocated ranges; what it
  // does not store was zeros at backup time, as are the runs of zeros the
  // copy left out. Only those ranges are zeroed (whole objects released),
  // on every disk at once, several ranges in flight on each.
  ACE_DEBUG((LM_INFO, "Zeroing what the full backup set of VM %s holds as zeros or does not store.\n",
             target_vm_.instance_id.c_str()));
  return on_every_disk_at_once(restore_disks_,
                               [this](const std::string& disk_id) { return zero_unwritten_ranges_i(disk_id); });
}

bool VM_Restore::zero_unwritten_ranges_i(const std::string& disk_id) {
  if (is_canceled()) {
    ACE_DEBUG((LM_INFO, "User canceled the restore job.\n"));
    return false;
  }
  const Disk& disk = disks_.at(disk_id);
  ceph::Ceph_Image img;
  std::unique_ptr<ceph::Image_Write_Queue> zeros;
  auto open = [&] {
    if (!img.is_open() && !open_image(disk.server_id, disk, img)) {
      ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
      return false;
    }
    if (!zeros) zeros.reset(new ceph::Image_Write_Queue(img, 0));
    return true;
  };
  // The size the checks found (and compared with the set's) before the
  // restore began; the image is opened only when there is something to zero.
  auto checked = checked_sizes_.find(disk_id);
  if (checked == checked_sizes_.end() && !open()) return false;
  const std::uint64_t size = checked != checked_sizes_.end() ? checked->second : img.size();
  std::vector<Block> written;
  {
    std::lock_guard<std::mutex> lock(written_mutex_);
    written = written_[disk_id];
  }
  ceph::align_and_merge(written, 0, size);
  std::uint64_t zeroed = 0;
  std::uint64_t at = 0;
  auto zero = [&](std::uint64_t from, std::uint64_t to) {
    if (!open()) return false;
    for (std::uint64_t step = from; step < to; step += ZERO_STEP) {
      if (is_canceled()) {
        ACE_DEBUG((LM_INFO, "User canceled the restore job.\n"));
        return false;
      }
      if (!zeros->zero(step, std::min(ZERO_STEP, to - step))) return false;
    }
    zeroed += to - from;
    return true;
  };
  bool ok = true;
  for (const Block& block : written) {
    if (block.offset > at && !(ok = zero(at, block.offset))) break;
    at = std::max(at, block.offset + block.length);
  }
  if (ok && at < size) ok = zero(at, size);
  if (zeros && !zeros->wait_all()) ok = false;
  if (!ok) return false;
  ACE_DEBUG((LM_INFO,
             "Zeroed %Q bytes of disk '%s' id '%s' that the full backup set holds as zeros or does not store.\n",
             static_cast<ACE_UINT64>(zeroed), disk.disk_name.c_str(), disk.disk_id.c_str()));
  return true;
}

bool VM_Restore::rollback() {
  if (rollback_tasks_.empty()) return true;
  Thread_Task_Scheduler<Rollback_Task> scheduler(static_cast<int>(rollback_tasks_.size()));
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    rt->success = false;
    std::string name = "@rollback " + rt->disk->disk_name + " id " + rt->disk->disk_id;
    if (!scheduler.enqueue_task(rt, rt->disk->disk_id.c_str(), 0, name.c_str())) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue task for disk '%s' id '%s'.\n", rt->disk->disk_name.c_str(),
                 rt->disk->disk_id.c_str()));
      return false;
    }
  }
  ACE_DEBUG((LM_INFO, "Due to the failure of restore, start rollback VM %s\n", target_vm_.instance_id.c_str()));
  // While the disks go back, the job side must not kill this servant: its
  // progress record says so.
  if (progress_.is_open()) progress_->state = STATE_ROLLING_BACK;
  bool ok = scheduler.activate(static_cast<int>(rollback_tasks_.size()), [this](const Rollback_Task_var& rt) {
    CHECK_NOT_NULL_RETURN(rt, Task_Base::CODE_FAILED);
    return rollback_i(*rt) ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  });
  ok = scheduler.wait() && ok;
  if (progress_.is_open()) progress_->state = STATE_RUNNING;
  for (const Rollback_Task_var& rt : rollback_tasks_) ok = ok && rt->success;
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to rollback the snapshot '%s' for VM %s.\n", rollback_snap_id_.c_str(),
               target_vm_.instance_id.c_str()));
  }
  return ok;
}

bool VM_Restore::rollback_i(Rollback_Task& rt) {
  CHECK_NOT_EMPTY_RETURN(rollback_snap_id_, false);
  if (rt.disk == nullptr) {
    CHECK_FAILURE_LOG("task.disk is NULL");
    return false;
  }
  const Disk& disk = *rt.disk;
  ceph::Ceph_Image img;
  if (!open_image(disk.server_id, disk, img)) {
    ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
    return false;
  }
  std::time_t last = 0;
  bool first = true;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    std::time_t now = std::time(nullptr);
    if (first || now - last >= ROLLBACK_LOG_SECONDS || done == total) {
      ACE_DEBUG((LM_INFO, "Rollback progress for disk '%s' id '%s' (%Q/%Q) %d%%.\n", disk.disk_name.c_str(),
                 disk.disk_id.c_str(), static_cast<ACE_UINT64>(done), static_cast<ACE_UINT64>(total),
                 total == 0 ? 0 : static_cast<int>(done * 100 / total)));
      first = false;
      last = now;
    }
    return true;
  };
  if (!img.rollback(rollback_snap_id_, progress)) {
    ACE_ERROR((LM_ERROR, "Failed to rollback disk '%s' id '%s' to the state of snapshot '%s'.\n",
               disk.disk_name.c_str(), disk.disk_id.c_str(), rollback_snap_id_.c_str()));
    return false;
  }
  img.close();
  drop_rollback_snap_i(disk, rollback_snap_id_);
  ACE_DEBUG((LM_INFO, "Successfully rollback disk '%s' id '%s' to the state of snapshot '%s'.\n",
             disk.disk_name.c_str(), disk.disk_id.c_str(), rollback_snap_id_.c_str()));
  rt.success = true;
  return true;
}

bool VM_Restore::clear_rollback_snaps() {
  // Every disk at once, each disk its own owner (see take_rollback_snaps).
  Thread_Task_Scheduler<Rollback_Task> scheduler(std::max<int>(1, static_cast<int>(rollback_tasks_.size())));
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    std::string name = "@drop-rollback-snap " + rt->disk->disk_name + " id " + rt->disk->disk_id;
    if (!scheduler.enqueue_task(rt, rt->disk->disk_id.c_str(), 0, name.c_str())) return false;
  }
  std::atomic<bool> ok{true};
  bool ran = rollback_tasks_.empty() ||
             scheduler.activate(static_cast<int>(rollback_tasks_.size()), [this, &ok](const Rollback_Task_var& rt) {
               CHECK_NOT_NULL_RETURN(rt, Task_Base::CODE_FAILED);
               const Disk& disk = *rt->disk;
               if (!drop_rollback_snap_i(disk, rollback_snap_id_)) {
                 ok = false;
                 return Task_Base::CODE_FAILED;
               }
               ACE_DEBUG((LM_INFO, "Successfully remove rollback snapshot '%s' of disk '%s' id '%s'.\n",
                          rollback_snap_id_.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
               return Task_Base::CODE_SUCCESS;
             });
  ran = scheduler.wait() && ran;
  return ran && ok;
}

}  // namespace cloudos
