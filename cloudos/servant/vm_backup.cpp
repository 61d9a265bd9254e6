// VM_Backup: the run, the disks, the ranges and chunks to copy, the copy of
// one chunk into the backup pool and the catalog commit.
#include "cloudos/servant/vm_backup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>

#include <ace/Log_Msg.h>

#include "cloudos/servant/utils.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_snapshot.h"
#include "framework/log/check.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_writer.h"
#include "framework/util/exit_actions.h"
#include "framework/util/pretty_formatter.h"
#include "framework/util/strings.h"
#include "models/task/thread_task_scheduler.h"

namespace cloudos {

namespace {

// librados' sequential-read advice (LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL).
const int READ_FLAG_SEQUENTIAL = 8;

// Formats `t` in UTC as 14 digits, year to second, e.g. t = 0 gives "19700101000000"; gmtime_r
// keeps it usable from any thread.
std::string utc_timestamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

}  // namespace

// The base takes `params` by move, so backup_type_ is read from the base's params_, which is built
// before this class's members; a new set uuid is drawn for every object.
VM_Backup::VM_Backup(Backup_Params params)
    : VM_Base<Backup_Params>(std::move(params)),
      backup_type_(params_.backup_type_),
      bset_uuid_(uuid_string()) {}

// Both values come from the same second, so the catalog's start time and the timestamp in object
// names agree.
void VM_Backup::start_clock_i() {
  start_time_ = std::time(nullptr);
  timestamp_ = utc_timestamp(start_time_);
}

bool VM_Backup::backup(json::Value& result) {
  bool ok = false;
  // Declared first, so it runs last: exit actions run in reverse order, after clean-up and unlock;
  // `ok` turns true only after post_backup succeeds, so every early return reports CODE_FAILED.
  Exit_Action write_result([&] { fill_result_i(result, ok); });
  start_clock_i();
  if (!params_.valid_) return false;

  // Names never repeat without waiting for the next second: object names
  // carry the set's uuid, and the snapshot name skips every name the
  // disks still hold (generate_snap_id).
  // The VM's lock goes last, after the clean-up of the snapshots.
  Exit_Action release([this] { vm_lock_.unlock(); });
  // Declared after the unlock action, so it runs before it.
  Exit_Action clean_up([this] { clear_rsrcs(); });

  // The Ceph libraries load while UCA and the catalog are asked.
  std::future<bool> libs = std::async(std::launch::async, [] { return open_ceph_libs(); });
  // The && skips prepare_disks when init fails; libs.get() is reached either way, so the loading
  // thread is always joined before returning.
  bool ready = init() && prepare_disks();
  if (!libs.get()) {
    ACE_ERROR((LM_ERROR, "Failed to open ceph libs.\n"));
    return false;
  }
  if (!ready) return false;
  // One job at a time per VM, across processes and hosts: nothing is
  // removed or snapshotted before the lock is held.
  std::vector<Locked_Disk> locked;
  // Each disk is locked by its RBD path with its own Ceph client name and configuration.
  for (const Task_var& task : tasks_) {
    locked.push_back({get_disk_path(task->disk.disk_id, task->disk.disk_name), task->ceph_client_id,
                      task->ceph_config});
  }
  if (!take_vm_lock(vm_lock_, vm_.domain_name, vm_.instance_id, params_.def_id_, locked)) return false;
  clear_residential_rsrcs();
  if (!create_disk_snapshots(false)) {
    ACE_ERROR((LM_ERROR, "Failed to create snapshots.\n"));
    return false;
  }
  // Sizes are read before the ranges are listed, since a full run's single range and the
  // whole-disk test in prepare_chunks use task.size.
  if (!read_disk_sizes()) return false;
  if (!prepare_chunks()) {
    ACE_ERROR((LM_ERROR, "Failed to prepare chunks.\n"));
    return false;
  }
  progress_->total_bytes = total_chunk_bytes();
  progress_->virtual_disk_count = static_cast<std::int32_t>(tasks_.size());
  // total_chunks also counts empty chunks, so zero means no disk had any range to copy; the set is
  // still committed.
  if (total_chunks() == 0) {
    ACE_DEBUG((LM_WARNING, "No chunks found needed for backup for VM '%s'.\n",
               vm_.domain_name.c_str()));
    ok = post_backup();
    return ok;
  }
  // Each disk's snapshot handle serves its chunks, one at a time: a chunk
  // that opened and closed a handle of its own would wait librbd's settle
  // time at the close (most of a small chunk's copy).
  for (const Task_var& task : tasks_) {
    // The handle moves into the pool, leaving task->snapshot null; get_changed_blocks already ran,
    // and take_reader_i hands this handle to the disk's first chunk.
    if (task->snapshot) task->readers.push_back(std::move(task->snapshot));
  }

  // Each chunk is enqueued with its disk id as owner, under an owner limit of
  // parallel_disks_per_vm_; the stop callback lets a cancel end the run.
  Thread_Task_Scheduler<Chunk> scheduler(total_chunks());
  if (!scheduler.enable_owner_limit(static_cast<unsigned>(params_.parallel_disks_per_vm_)) ||
      !scheduler.register_stop_callback([this] { return is_canceled(); })) {
    return false;
  }
  for (const Task_var& task : tasks_) {
    for (const Chunk_var& chunk : task->chunks) {
      std::string name = task->disk.disk_name + "-" + std::to_string(chunk->index);
      if (!scheduler.enqueue_task(chunk, task->disk.disk_id.c_str(), 0, name.c_str())) return false;
    }
  }
  // After prepare_chunks threads_ is the chunk count, so workers never exceed the chunks unless
  // the per-VM disk limit is larger: 4 workers per disk, 10 chunks and 2 disks per VM give max(2,
  // min(4, 10)) = 4; one chunk gives max(2, 1) = 2.
  threads_ = std::max(params_.parallel_disks_per_vm_,
                      std::min(params_.parallel_workers_per_disk_, threads_));
  ACE_DEBUG((LM_INFO, "Assign %d workers to backup disks of vm '%s'.\n", threads_,
             vm_.domain_name.c_str()));
  // Spreads the configured rate limits over the workers before any connection opens.
  correct_client_rate_limits(threads_);
  bool ran = scheduler.activate(threads_, [this](const Chunk_var& chunk) {
    CHECK_NOT_NULL_RETURN(chunk, Task_Base::CODE_FAILED);
    return backup_i(*chunk->task, chunk);
  });
  // wait() is called even when activate failed, so the workers are joined before returning.
  ran = scheduler.wait() && ran;
  if (!ran) return false;
  // A chunk's count goes down only when it succeeds or is empty, so any failed or canceled chunk
  // leaves this above zero.
  int remain = remain_chunks();
  if (remain != 0) {
    ACE_ERROR((LM_ERROR, "Failed to backup VM '%s': %d chunks haven't been backed up.\n",
               vm_.domain_name.c_str(), remain));
    return false;
  }
  ok = post_backup();
  return ok;
}

void VM_Backup::fill_result_i(json::Value& result, bool ok) {
  // backup_type_ is reported as the run ended, FULL when an incremental run fell back; the sizes
  // come from the counters, so a failed run reports what it reached.
  result = json::Object{
      {"storage_size", storage_size_.load()},
      {"source_size", total_disk_bytes()},
      {"set_size", total_chunk_bytes()},
      {"host_id", host_.host_id},
      {"host_name", host_.host_name},
      {"vm_name", vm_.domain_name},
      {"vm_id", vm_.instance_id},
      {"alerts", alerter_.dump()},
      {"backup_type", job_def_subtype_to_string(backup_type_)},
      {"code", ok ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED},
  };
}

bool VM_Backup::post_backup() {
  if (!save_catalog()) return false;
  // The run is marked complete only after the catalog accepts the set.
  progress_->state = STATE_COMPLETED;
  progress_->end_time = static_cast<std::int64_t>(std::time(nullptr));
  return true;
}

// Tasks follow the order of vm_.disks; a failure on any disk returns at once, leaving the tasks
// built so far in tasks_.
bool VM_Backup::prepare_disks() {
  if (!client_.desc_vm(params_.instance_id_, params_.user_id_, vm_) ||
      !client_.desc_host(vm_.host_id, host_)) {
    return false;
  }
  if (vm_.disks.empty()) {
    alerter_.no_backup_disks(vm_.domain_name, vm_.instance_id);
    ACE_ERROR((LM_ERROR, "No disk found for VM '%s'.\n", vm_.domain_name.c_str()));
    return false;
  }
  for (const VM_Disk& entry : vm_.disks) {
    auto task = std::make_shared<Task>();
    if (!client_.desc_disk(entry.disk_id, vm_.user_id, task->disk) ||
        !get_stor_ceph_conf(task->disk.server_id, task->ceph_client_id, task->ceph_config)) {
      return false;
    }
    tasks_.push_back(task);
  }
  return true;
}

bool VM_Backup::get_changed_blocks(const Task& task, std::vector<Block>& blocks) const {
  blocks.clear();
  // A full run without data-only backup copies each disk whole as one range; a zero-size disk
  // yields no range and so no chunk.
  if (is_full_backup() && !params_.valid_data_backup_) {
    if (task.size != 0) blocks.emplace_back(0, task.size);
    return true;
  }
  // An empty base asks for the ranges of the snapshot alone, not its changes since another.
  std::string base = is_incremental_backup() ? last_snap_id_ : std::string();
  // The handle the snapshot step opened, else one of its own.
  std::shared_ptr<ceph::Ceph_Snapshot> held = task.snapshot;
  ceph::Ceph_Snapshot own;
  if (!held) {
    std::string uri = get_snap_uri(task);
    ceph::Ceph_Client client(task.ceph_client_id, task.ceph_config);
    if (uri.empty() || !client.open_snapshot(uri, own, true)) return false;
  }
  // `own` is used only when no handle was held; it lives until this method returns.
  const ceph::Ceph_Snapshot& snapshot = held ? *held : own;
  std::time_t last_report = 0;
  const std::string& disk_name = task.disk.disk_name;
  // Logs at the first call and then at most once per REPORT_INTERVAL (60 s); the return value is
  // the cancel state, which lets the listing stop.
  auto callback = [&] {
    std::time_t now = std::time(nullptr);
    if (last_report == 0 || now - last_report > options::REPORT_INTERVAL) {
      last_report = now;
      ACE_DEBUG((LM_INFO,
                 "Calculating changed blocks%s%s for disk '%s'... it may take a while, please be patient.\n",
                 base.empty() ? "" : " of snapshot ", base.c_str(), disk_name.c_str()));
    }
    return is_canceled();
  };
  return snapshot.get_changed_blocks(base, blocks, options::CLOUDOS_DATA_BLOCK_POWER, Block(0, 0),
                                     params_.valid_data_backup_, callback);
}

bool VM_Backup::prepare_chunks() {
  // ranges[i] belongs to tasks_[i]; each per-disk thread finds its index by pointer and writes
  // only its own entry.
  std::vector<std::vector<Block>> ranges(tasks_.size());
  auto list_all = [&] {
    return for_each_task_i("@changed-blocks", [&](Task& task) {
      for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].get() == &task) return get_changed_blocks(task, ranges[i]);
      }
      return false;
    });
  };
  if (!list_all()) return false;
  // A disk changed whole turns the run into a full one. That is decided
  // before any disk is split, so that a set recorded as full holds every
  // disk as a full run reads it, not only the changes of the disks before.
  bool whole_disk = false;
  // Only incremental runs are checked, and every disk is checked without stopping early, so each
  // disk that changed whole gets its own alert.
  for (std::size_t i = 0; is_incremental_backup() && i < tasks_.size(); ++i) {
    const Disk& disk = tasks_[i]->disk;
    if (ranges[i].size() == 1 && ranges[i][0] == Block(0, tasks_[i]->size)) {
      ACE_DEBUG((LM_INFO,
                 "The changed blocks of disk '%s' id '%s' is the whole disk, rollback to full backup.\n",
                 disk.disk_name.c_str(), disk.disk_id.c_str()));
      alerter_.changed_block_is_whole_disk(disk.disk_name, vm_.domain_name, vm_.instance_id);
      whole_disk = true;
    }
  }
  if (whole_disk) {
    // The type is switched before listing again, so the second listing takes the full-run path for
    // every disk and replaces the incremental ranges; chunk names, made later, then say FULL.
    backup_type_ = JOB_DEF_SUBTYPE_FULL;
    if (!list_all()) return false;
  }
  // threads_ is reset here and summed to the chunk count, which backup() then uses as the upper
  // bound of workers.
  threads_ = 0;
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    Task& task = *tasks_[i];
    // Such a disk gets no chunks and its chunk_cnt stays 0, so remain_chunks never waits on it.
    if (ranges[i].empty()) {
      ACE_DEBUG((LM_INFO, "No changed blocks of disk '%s' id '%s' exists.\n",
                 task.disk.disk_name.c_str(), task.disk.disk_id.c_str()));
      continue;
    }
    if (!split_blocks(std::move(ranges[i]), task.chunks, task)) return false;
    if (task.chunks.empty()) {
      ACE_DEBUG((LM_INFO, "No chunks of disk '%s' id '%s' exist that needed to backup.\n",
                 task.disk.disk_name.c_str(), task.disk.disk_id.c_str()));
    }
    threads_ += static_cast<int>(task.chunks.size());
  }
  return true;
}

bool VM_Backup::split_blocks(std::vector<Block> blocks, Chunks& chunks, Task& task) {
  CHECK_NOT_EMPTY_RETURN(blocks, false);
  CHECK_GT_RETURN(params_.parallel_workers_per_disk_, 0, false);
  const std::uint64_t unit = options::CLOUDOS_DATA_BLOCK_SIZE;
  std::uint64_t total_bytes = 0;
  for (const Block& b : blocks) total_bytes += b.length;
  CHECK_FALSE_RETURN(total_bytes % options::CLOUDOS_DATA_BLOCK_SIZE, false);
  std::uint64_t n = static_cast<std::uint64_t>(params_.parallel_workers_per_disk_);
  // Fewer 4096-byte units than workers makes a single chunk.
  if (total_bytes < n * unit) n = 1;
  // Rounds the units per chunk up: 40960 bytes (10 units) over 4 gives 3 units, chunks of 12288,
  // 12288, 12288 and 4096; 5 units over 4 gives 8192, 8192, 4096 and an empty last chunk.
  std::uint64_t bytes_per_chunk = ((total_bytes / unit + n - 1) / n) * unit;
  CHECK_GE_RETURN(bytes_per_chunk * n, total_bytes, false);
  // Sorted so each chunk's blocks come in ascending offsets, as Chunk::blks expects and the
  // read-ahead follows.
  std::sort(blocks.begin(), blocks.end());

  std::ostringstream text;
  int lines = 0;
  auto flush = [&] {
    ACE_DEBUG((LM_INFO, "\n%s", text.str().c_str()));
    text.str(std::string());
    lines = 0;
  };
  text << "Split blocks of disk '" << task.disk.disk_name << "' into " << n << " chunks:\n";
  std::size_t next = 0;
  chunks.clear();
  for (std::uint64_t index = 0; index < n; ++index) {
    auto chunk = std::make_shared<Chunk>();
    chunk->index = static_cast<int>(index);
    chunk->task = &task;
    chunk->remote_path = chunk_path_i(task, chunk->index);
    text << "  chunk " << index << ":\n";
    while (next < blocks.size() && chunk->size < bytes_per_chunk) {
      Block& block = blocks[next];
      std::uint64_t room = bytes_per_chunk - chunk->size;
      // A block larger than the room left is cut: the chunk takes its first `room` bytes,
      // consume() leaves the rest in place, and `next` moves on only when the block is used up, so
      // one block may span two chunks.
      Block taken = block.length <= room ? block : Block(block.offset, room);
      chunk->blks.push_back(taken);
      chunk->size += taken.length;
      block.consume(taken.length);
      if (block.length == 0) ++next;
      text << "    block: offset=" << taken.offset << " length=" << taken.length << "\n";
      // The log is flushed after every sixth entry, keeping each log line short.
      if (++lines > options::MAXIMUM_PRINT_LINES_COUNT) flush();
    }
    chunks.push_back(chunk);
  }
  if (lines > 0 || !text.str().empty()) flush();
  // Counts all n chunks, empty ones too; backup_i counts those down without copying.
  task.chunk_cnt = static_cast<int>(n);
  return true;
}

std::string VM_Backup::chunk_path_i(const Task& task, int index) const {
  // Named for the type the set holds (an incremental run that fell back to
  // full writes FULL objects). The set's uuid makes every name its own: no
  // two sets ever share an object name, whatever their start times.
  std::string type;
  try {
    type = job_def_subtype_to_string(backup_type_);
  } catch (const std::exception&) {
    type = "NONE";
  }
  // The name has the form "/<vm>/<instance>/<disk>_<disk id>_<timestamp>_<type>_<set
  // uuid>_<index><suffix>", each free-text part made file-safe, and the compression method gives
  // the suffix.
  return "/" + filenamify(vm_.domain_name) + "/" + filenamify(params_.instance_name_) + "/" +
         filenamify(task.disk.disk_name) + "_" + filenamify(task.disk.disk_id) + "_" + timestamp_ +
         "_" + type + "_" + bset_uuid_ + "_" + std::to_string(index) +
         compression_value_to_suffix(params_.client_io_opts_.compression_method);
}

void VM_Backup::correct_client_rate_limits(int channels) {
  CHECK_GT_RETURN(channels, 0, );
  if (channels < 2) return;
  const std::uint64_t n = static_cast<std::uint64_t>(channels);
  for (Client_IO_Base::Rate_Control& rc : params_.client_io_opts_.rate_controls) {
    // Each limit is divided by the workers, rounded up, so their sum still reaches it: 100 bytes/s
    // over 3 workers gives 34 each; 0 stays 0. Each call divides again, so it must run once per
    // run.
    rc.max_bytes_per_second = (rc.max_bytes_per_second + n - 1) / n;
  }
}

bool VM_Backup::open_client_io(const std::string& remote_path, Client_IO_Ex& io) const {
  if (!io.connect(params_.pool_url_, params_.client_io_opts_)) {
    ACE_ERROR((LM_ERROR, "Failed to connect to storage pool '%s': %s\n", params_.pool_url_.c_str(),
               io.error().c_str()));
    return false;
  }
  // Set before open() so that it applies to this object.
  io.no_replace(true);  // never over an object of another set
  if (!io.open(remote_path, Client_IO::MODE_WRITE, 0, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to open '%s' from storage pool: '%s'\n", remote_path.c_str(),
               io.error().c_str()));
    return false;
  }
  return true;
}

bool VM_Backup::init_image_writer(const Chunk_var& chunk, Image_Block_Writer& writer,
                                  const Client_IO_Ex& io) const {
  const Disk& disk = chunk->task->disk;
  // The image size (the snapshot's) lets readers refuse records outside
  // the disk and lets an extract lay the disk out at its full size.
  if (!writer.init(options::CLOUDOS_DESC_BLOCK_SIZE, options::CLOUDOS_DATA_BLOCK_SIZE, 1,
                   chunk->task->size)) {
    ACE_ERROR((LM_ERROR, "Failed to init image writer for disk '%s'.\n", disk.disk_name.c_str()));
    return false;
  }
  // The set's uuid fills both identifier fields of the superblock.
  if (!writer.write_superblock(bset_uuid_, bset_uuid_, 0, nullptr, 0)) {
    ACE_ERROR((LM_ERROR, "Failed to write image super block for disk '%s': %s.\n",
               disk.disk_name.c_str(), io.error().c_str()));
    return false;
  }
  return writer.add_blocks(chunk->blks);
}

std::shared_ptr<ceph::Ceph_Snapshot> VM_Backup::take_reader_i(Task& task) {
  {
    std::lock_guard<std::mutex> lock(task.readers_mutex);
    if (!task.readers.empty()) {
      std::shared_ptr<ceph::Ceph_Snapshot> reader = std::move(task.readers.back());
      task.readers.pop_back();
      return reader;
    }
  }
  std::string uri = get_snap_uri(task);
  ceph::Ceph_Client client(task.ceph_client_id, task.ceph_config);
  auto reader = std::make_shared<ceph::Ceph_Snapshot>();
  if (uri.empty() || !client.open_snapshot(uri, *reader, true)) return nullptr;
  return reader;
}

Task_Base::Error VM_Backup::backup_i(Task& task, const Chunk_var& chunk) {
  CHECK_NOT_NULL_RETURN(chunk, Task_Base::CODE_FAILED);
  CHECK_FALSE_RETURN(task.ceph_config.empty(), Task_Base::CODE_FAILED);
  auto chunk_done = [&] {
    // The worker that brings the count to zero marks the disk processed, once per disk.
    if (--task.chunk_cnt == 0) add_processed_disk();
  };
  // An empty chunk, from rounding in split_blocks, counts as done without opening any connection.
  if (chunk->blks.empty()) {
    chunk_done();
    return Task_Base::CODE_SUCCESS;
  }
  std::shared_ptr<ceph::Ceph_Snapshot> reader = take_reader_i(task);
  if (!reader) {
    ACE_ERROR((LM_ERROR, "Failed to connect to Ceph server.\n"));
    return Task_Base::CODE_FAILED;
  }
  ceph::Ceph_Snapshot& snapshot = *reader;
  // The chunk's blocks are read in order: the read-ahead follows them.
  snapshot.plan_reads(chunk->blks);
  Client_IO_Ex io;
  if (!open_client_io(chunk->remote_path, io)) return Task_Base::CODE_FAILED;

  // Starts as failed, so every early return below reports failure and the exit action disconnects.
  Task_Base::Error code = Task_Base::CODE_FAILED;
  // Declared after the reader and `io`, so it runs before they are destroyed; on failure the
  // reader is not put back and is dropped with this scope.
  Exit_Action finish([&] {
    if (code == Task_Base::CODE_SUCCESS) {
      // Only a handle that served a whole chunk serves another one.
      snapshot.end_reads();
      std::lock_guard<std::mutex> lock(task.readers_mutex);
      task.readers.push_back(std::move(reader));
      chunk_done();
      return;
    }
    // Only what this writer placed goes: its unfinished object. Whatever
    // carries the final name (another set's object, after a refused close)
    // is not this chunk's to remove.
    io.disconnect();
  });
  const std::string& disk_name = task.disk.disk_name;
  ACE_DEBUG((LM_INFO, "Start backup chunk %d of disk '%s' of VM '%s', size=%s.\n", chunk->index,
             disk_name.c_str(), vm_.instance_id.c_str(), pretty_size(chunk->size).c_str()));
  Image_Block_Writer writer(io);
  if (!init_image_writer(chunk, writer, io)) return code;

  std::vector<char> buffer(options::CLOUDOS_DESC_BLOCK_SIZE);
  // Returns -1 on cancel, a negative errno on a read error, else the bytes made available through
  // `data`, at most 64 KiB per call.
  auto read = [&](const char*& data, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
    if (is_canceled()) {
      ACE_DEBUG((LM_WARNING, "The backup has been canceled.\n"));
      return -1;
    }
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, options::CLOUDOS_DESC_BLOCK_SIZE));
    // Straight out of the read-ahead when it holds the piece: the writer
    // is done with it before asking for the next one.
    ssize_t n = snapshot.read_view(offset, want, buffer.data(), data, READ_FLAG_SEQUENTIAL);
    if (n < 0) {
      ACE_ERROR((LM_ERROR, "Failed to read data from snapshot: code %d msg %s.\n",
                 static_cast<int>(-n), std::strerror(static_cast<int>(-n))));
      return n;
    }
    memory_after_copy(static_cast<std::uint64_t>(n));
    return n;
  };
  // Counts the bytes toward the run's progress and always lets the write go on.
  auto progress = [this](std::uint64_t bytes) {
    add_processed_bytes(bytes);
    return true;
  };
  if (!writer.write_blocks(progress, read)) {
    // A cancel was already logged by the read callback, so it is not logged again as an error.
    if (!is_canceled()) ACE_ERROR((LM_ERROR, "Failed to write data to storage pool.\n"));
    return code;
  }
  // An object that could not be closed is not in place under its name:
  // the chunk has failed, whatever was written.
  if (!io.close()) {
    ACE_ERROR((LM_ERROR, "Failed to close the connection '%s' to storage pool: %s\n",
               chunk->remote_path.c_str(), io.error().c_str()));
    return code;
  }
  // Read only after a successful close; the total is atomic since every worker adds to it.
  std::uint64_t stored = io.storage_size();
  ACE_DEBUG((LM_INFO, "Finished backup chunk %d of disk '%s' of VM '%s', size=%s, storage_size=%s.\n",
             chunk->index, disk_name.c_str(), vm_.instance_id.c_str(),
             pretty_size(chunk->size).c_str(), pretty_size(stored).c_str()));
  storage_size_ += stored;
  code = Task_Base::CODE_SUCCESS;
  return code;
}

bool VM_Backup::save_catalog() {
  CloudOS_Backup_Set set;
  std::string pool_uuid;
  try {
    // A missing or mistyped name, agent or pool uuid throws and fails the commit before anything
    // is sent.
    json::extract(params_.catalog_, "name", set.name);
    json::extract(params_.catalog_, "agent", set.agent);
    json::extract(params_.catalog_, "pool_uuid", pool_uuid);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to extract catalog from params: %s\n", e.what()));
    return false;
  }
  set.set_uuid = bset_uuid_;
  set.job_id = params_.def_id_;
  // Empty when no job activity is open.
  set.job_uid = job_act_.is_open() ? job_act_->uid_text() : std::string();
  set.definition_id = params_.def_id_;
  set.resource_uuid = params_.resource_uuid_;
  set.host_uuid = params_.host_uuid_;
  set.agent_host_uuid = params_.host_uuid_;
  set.host_id = host_.host_id;
  set.host_name = host_.host_name;
  set.vm_id = vm_.instance_id;
  set.domain_id = vm_.domain_id;
  set.instance_id = vm_.instance_id;
  set.vm_name = vm_.domain_name;
  set.vm_config = vm_.raw;
  for (const Task_var& task : tasks_) {
    set.vm_disks.push_back(task->disk.raw);
    set.disk_sizes[task->disk.disk_id] = task->size;
  }
  try {
    set.backup_type = job_def_subtype_to_string(backup_type_);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to commit catalog for CloudOS VM '%s'.\n", vm_.domain_name.c_str()));
    return false;
  }
  // A full set starts a new incarnation under its own uuid; an incremental one joins the base
  // set's incarnation and names that set as its base.
  set.incarnation = is_full_backup() ? bset_uuid_ : last_incarnation_id_;
  if (is_incremental_backup()) set.base_set_uuid = last_set_uuid_;
  set.set_ids.push_back(set.incarnation);
  set.start_time = static_cast<std::int64_t>(start_time_);
  set.end_time = static_cast<std::int64_t>(std::time(nullptr));
  set.source_size = total_disk_bytes();
  set.set_size = total_chunk_bytes();
  set.snapshot_id = snap_id_;
  for (const Task_var& task : tasks_) {
    for (const Chunk_var& chunk : task->chunks) {
      // Empty chunks wrote no object, so they get no piece.
      if (chunk->size != 0) set.pieces.push_back({chunk->remote_path, chunk->size, task->disk.disk_id});
    }
  }
  set.add_storage(pool_uuid, storage_size_.load(), json::Object{{"code_name", "reborn"}});
  auto root = params_.client_io_opts_.extra.find(Client_IO_Base::POOL_ROOT_OPTION);
  // The set's uri is recorded only when the pool root option is given as a string.
  if (root != params_.client_io_opts_.extra.end() && root->second.is_string()) {
    set.uri = url_below_root(params_.pool_url_, root->second.get<std::string>());
  }
  RESTful_Catalog_Operator catalog(params_.backupd_host_, params_.backupd_port_,
                                   params_.backupd_ssl_, params_.access_key_, -1,
                                   params_.retry_seconds_);
  if (!catalog.commit(set, true)) {
    alerter_.failed_commit_catalog();
    ACE_ERROR((LM_ERROR, "Failed to commit catalog for CloudOS VM '%s'.\n", vm_.domain_name.c_str()));
    return false;
  }
  // Set only after the catalog accepted the set.
  committed_ = true;
  return true;
}

int VM_Backup::total_chunks() const {
  int n = 0;
  // Counts empty chunks too, as split_blocks makes them.
  for (const Task_var& task : tasks_) n += static_cast<int>(task->chunks.size());
  return n;
}

int VM_Backup::remain_chunks() const {
  int n = 0;
  // Reads the atomic counters the workers decrement; zero once every chunk is done.
  for (const Task_var& task : tasks_) n += task->chunk_cnt.load();
  return n;
}

std::uint64_t VM_Backup::total_chunk_bytes() const {
  std::uint64_t n = 0;
  for (const Task_var& task : tasks_) {
    for (const Chunk_var& chunk : task->chunks) n += chunk->size;
  }
  return n;
}

std::uint64_t VM_Backup::total_disk_bytes() const {
  std::uint64_t n = 0;
  // Sizes are the snapshots' sizes set by read_disk_sizes, not the UCA figures.
  for (const Task_var& task : tasks_) n += task->size;
  return n;
}

std::string VM_Backup::pretty_size(std::uint64_t bytes) {
  // Binary base: sizes in powers of 1024.
  return Pretty_Formatter(Pretty_Formatter::BASE_BINARY).format(bytes);
}

}  // namespace cloudos
