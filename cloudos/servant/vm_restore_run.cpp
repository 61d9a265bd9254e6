// VM_Restore: power control, rollback snapshots, the layer-by-layer writes
// and the result.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <ace/Log_Msg.h>

#include "cloudos/servant/utils.h"
#include "cloudos/servant/vm_restore.h"
#include "cloudos/uca/dto/deliver_result.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_image.h"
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
// Seconds a restore waits for the image lock of an interrupted one.
const int INTERRUPTED_LOCK_SECONDS = 60;
// Zeroes are written in steps this large, so that a cancel is seen soon.
const std::uint64_t ZERO_STEP = 1ULL << 30;

}  // namespace

bool VM_Restore::restore(json::Value& result) {
  bool ok = false;
  bool started = false;  // the VM was started again (or did not need it)
  result = json::Object{{"code", Task_Base::CODE_FAILED}};
  Exit_Actions exits;
  exits.arm([&] { fill_result_i(result, ok); });

  if (!init() || !open_ceph_libs() || !get_catalogs() || !prepare_disks()) return false;
  if (was_running() && !power_vm(UCA_RESTful_Client::Power_Action::STOP)) return false;
  progress_->total_bytes = set_size_.load();
  progress_->virtual_disk_count = static_cast<std::int32_t>(tasks_.get_layer_disk_count(layers_ - 1));

  if (!recover_interrupted_restore()) return false;
  if (!take_rollback_snaps()) {
    // Nothing was written: leave the disks and the VM as they were.
    remove_taken_snaps_i();
    if (was_running()) power_vm(UCA_RESTful_Client::Power_Action::START);
    return false;
  }
  // Run newest first: the disks are rolled back before the VM starts again,
  // so that it never runs on half-restored disks.
  exits.arm([&] {
    if (!started && was_running()) power_vm(UCA_RESTful_Client::Power_Action::START);
  });
  Exit_Actions::Handle rollback_or_clear = exits.arm([&] {
    if (ok) {
      clear_rollback_snaps();
    } else {
      rollback();
    }
  });

  if (!zero_unstored_ranges()) return false;
  for (int layer = 0; layer < layers_; ++layer) {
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
  std::uint64_t unfinished = unfinished_pieces();
  if (unfinished != 0) {
    ACE_ERROR((LM_ERROR, "Failed to restore VM %s: we has not restored chunk pieces %Q.\n",
               target_vm_.instance_id.c_str(), static_cast<ACE_UINT64>(unfinished)));
    return false;
  }
  progress_->processed_bytes = progress_->total_bytes;
  progress_->state = STATE_COMPLETED;
  progress_->end_time = static_cast<std::int64_t>(std::time(nullptr));
  if (was_running() && !power_vm(UCA_RESTful_Client::Power_Action::START)) {
    ACE_DEBUG((LM_INFO, "Failed to start VM %s, keep the rollback snapshot %s.\n",
               target_vm_.instance_id.c_str(), rollback_snap_id_.c_str()));
    exits.disarm(rollback_or_clear);
  }
  started = true;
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
  bool read = reader.read_blocks_align(
      static_cast<std::uint64_t>(std::max(params_.write_buffer_size_, static_cast<int>(options::CLOUDOS_DESC_BLOCK_SIZE))),
      [&](const char* data, std::uint64_t length, std::uint64_t offset) {
        return write_image(data, length, offset, img, task);
      });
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

bool VM_Restore::write_image(const void* data, std::uint64_t len, std::uint64_t offset, ceph::Ceph_Image& img,
                             const Restore_Task& task) const {
  if (is_canceled()) {
    ACE_DEBUG((LM_WARNING, "The restore job is canceled.\n"));
    return false;
  }
  ssize_t r = img.write(offset, static_cast<size_t>(len), data, IMAGE_WRITE_FLAGS);
  if (r < 0) {
    int code = static_cast<int>(-r);
    ACE_ERROR((LM_ERROR, "Failed to write data to disk %s, range (%Q %Q], disk size %Q, code %d, msg %s.\n",
               task.target_disk->disk_id.c_str(), static_cast<ACE_UINT64>(offset),
               static_cast<ACE_UINT64>(offset + len), static_cast<ACE_UINT64>(img.size()), code,
               std::strerror(code)));
    return false;
  }
  const_cast<VM_Restore*>(this)->add_processed_bytes(len);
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
  for (int poll = 0; poll < POWER_POLLS; ++poll) {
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
    std::this_thread::sleep_for(std::chrono::seconds(power_poll_seconds_));
  }
  ACE_ERROR((LM_ERROR, "Failed to %s VM %s after waiting %d seconds.\n", word, id.c_str(), POWER_POLLS * 15));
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
    if (!scheduler.enqueue_task(rt, nullptr, 0, name.c_str())) {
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
  CHECK_NOT_NULL_RETURN(rt.disk, false);
  const Disk& disk = *rt.disk;
  ceph::Ceph_Image img;
  if (!open_image(disk.server_id, disk, img)) {
    ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s' id %s.\n", disk.disk_name.c_str(),
               disk.disk_id.c_str()));
    return false;
  }
  std::time_t begin = std::time(nullptr);
  if (!img.new_snapshot(rollback_snap_id_)) {
    ACE_ERROR((LM_ERROR, "Failed to create snapshot '%s' of image '%s' of disk '%s' id '%s'.\n",
               rollback_snap_id_.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    return false;
  }
  ACE_DEBUG((LM_INFO, "Successfully create snapshot '%s' of image '%s' of disk '%s' id '%s' cost %d seconds.\n",
             rollback_snap_id_.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str(),
             static_cast<int>(std::time(nullptr) - begin)));
  rt.success = true;
  return true;
}

void VM_Restore::remove_taken_snaps_i() {
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    if (!rt->success || rt->disk == nullptr) continue;
    ceph::Ceph_Image img;
    if (!open_image(rt->disk->server_id, *rt->disk, img) || !img.remove_snapshot(rollback_snap_id_, 0)) {
      ACE_ERROR((LM_ERROR, "Failed to remove rollback snapshot '%s' of image '%s' of disk '%s' id '%s'.\n",
                 rollback_snap_id_.c_str(), img.image_name().c_str(), rt->disk->disk_name.c_str(),
                 rt->disk->disk_id.c_str()));
    }
  }
}

bool VM_Restore::recover_interrupted_restore() {
  // A restore that died (its servant killed) left its rollback snapshots
  // and half-written disks. Bring each disk back to the oldest of them, the
  // content before any restore began, so that this restore's own rollback
  // snapshot holds that content too.
  const std::string prefix = "rollback-quorvel3-" + truncate_id(target_vm_.domain_id) + "-";
  for (const std::string& disk_id : restore_disks_) {
    const Disk& disk = disks_.at(disk_id);
    ceph::Ceph_Image img;
    std::vector<std::string> names;
    if (!open_image(disk.server_id, disk, img) || !img.list_snapshot(names)) {
      ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
      return false;
    }
    std::vector<std::string> left;
    for (const std::string& name : names) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
        left.push_back(name);
      }
    }
    if (left.empty()) continue;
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
      if (!img.remove_snapshot(name, 0)) {
        ACE_ERROR((LM_ERROR, "Failed to remove rollback snapshot '%s' for disk '%s' id '%s'.\n", name.c_str(),
                   disk.disk_name.c_str(), disk.disk_id.c_str()));
        return false;
      }
    }
  }
  return true;
}

bool VM_Restore::zero_unstored_ranges() {
  // A full layer stores a disk entire or only its allocated ranges; what it
  // does not store was zeros at backup time. Zero the whole disk before its
  // first write so that no data of today's disk is left in those ranges.
  for (const std::string& disk_id : restore_disks_) {
    if (is_canceled()) {
      ACE_DEBUG((LM_INFO, "User canceled the restore job.\n"));
      return false;
    }
    const Disk& disk = disks_.at(disk_id);
    ceph::Ceph_Image img;
    if (!open_image(disk.server_id, disk, img)) {
      ACE_ERROR((LM_ERROR, "Failed to open image of disk '%s'.\n", disk.disk_id.c_str()));
      return false;
    }
    const std::uint64_t size = img.size();
    for (std::uint64_t at = 0; at < size; at += ZERO_STEP) {
      if (!img.write_zeroes(at, std::min(ZERO_STEP, size - at))) return false;
    }
    ACE_DEBUG((LM_INFO, "Zeroed disk '%s' id '%s' before its first write.\n", disk.disk_name.c_str(),
               disk.disk_id.c_str()));
  }
  return true;
}

bool VM_Restore::rollback() {
  if (rollback_tasks_.empty()) return true;
  Thread_Task_Scheduler<Rollback_Task> scheduler(static_cast<int>(rollback_tasks_.size()));
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    rt->success = false;
    std::string name = "@rollback " + rt->disk->disk_name + " id " + rt->disk->disk_id;
    if (!scheduler.enqueue_task(rt, nullptr, 0, name.c_str())) {
      ACE_ERROR((LM_ERROR, "Failed to enqueue task for disk '%s' id '%s'.\n", rt->disk->disk_name.c_str(),
                 rt->disk->disk_id.c_str()));
      return false;
    }
  }
  ACE_DEBUG((LM_INFO, "Due to the failure of restore, start rollback VM %s\n", target_vm_.instance_id.c_str()));
  bool ok = scheduler.activate(static_cast<int>(rollback_tasks_.size()), [this](const Rollback_Task_var& rt) {
    CHECK_NOT_NULL_RETURN(rt, Task_Base::CODE_FAILED);
    return rollback_i(*rt) ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED;
  });
  ok = scheduler.wait() && ok;
  for (const Rollback_Task_var& rt : rollback_tasks_) ok = ok && rt->success;
  if (!ok) {
    ACE_ERROR((LM_ERROR, "Failed to rollback the snapshot '%s' for VM %s.\n", rollback_snap_id_.c_str(),
               target_vm_.instance_id.c_str()));
  }
  return ok;
}

bool VM_Restore::rollback_i(Rollback_Task& rt) {
  CHECK_NOT_EMPTY_RETURN(rollback_snap_id_, false);
  CHECK_NOT_NULL_RETURN(rt.disk, false);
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
  if (!img.remove_snapshot(rollback_snap_id_, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to remove rollback snapshot '%s' for disk '%s' id '%s'.\n",
               rollback_snap_id_.c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
  }
  ACE_DEBUG((LM_INFO, "Successfully rollback disk '%s' id '%s' to the state of snapshot '%s'.\n",
             disk.disk_name.c_str(), disk.disk_id.c_str(), rollback_snap_id_.c_str()));
  rt.success = true;
  return true;
}

bool VM_Restore::clear_rollback_snaps() {
  for (const Rollback_Task_var& rt : rollback_tasks_) {
    const Disk& disk = *rt->disk;
    ceph::Ceph_Image img;
    if (!open_image(disk.server_id, disk, img) || !img.remove_snapshot(rollback_snap_id_, 0)) {
      ACE_ERROR((LM_ERROR, "Failed to remove rollback snapshot '%s' of image '%s' of disk '%s' id '%s'.\n",
                 rollback_snap_id_.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    } else {
      ACE_DEBUG((LM_INFO, "Successfully remove rollback snapshot '%s' of image '%s' of disk '%s' id '%s'.\n",
                 rollback_snap_id_.c_str(), img.image_name().c_str(), disk.disk_name.c_str(), disk.disk_id.c_str()));
    }
  }
  return true;
}

}  // namespace cloudos
