// One VM backup in a servant: describes the VM and its disks, takes one
// snapshot per disk (all disks under one name, in parallel), lists the
// ranges to copy (changed blocks since the base snapshot of an incremental
// run, the allocated ranges, or whole disks), splits each disk's ranges
// into chunks, copies the chunks from the snapshots into objects of the
// backup pool with worker threads, commits the backup set to the catalog
// and keeps or removes snapshots for the next incremental run.
//
// backup() runs the whole road once, on the calling thread; the snapshot
// and copy phases run on their own thread task schedulers, joined before
// the next step. The per-disk steps (clean-up, snapshots, sizes, changed
// blocks, retention) run one thread per disk, each writing only its own
// task. Workers share the atomic counters, the alerter (locked) and the
// read-only parameters; each chunk has its own Ceph client, snapshot
// handle, pool connection, writer and read buffer.
#ifndef CLOUDOS_SERVANT_VM_BACKUP_H
#define CLOUDOS_SERVANT_VM_BACKUP_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloudos/job/params.h"
#include "cloudos/servant/vm_base.h"
#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/host.h"
#include "cloudos/uca/dto/vm.h"
#include "framework/job/job_def_subtype.h"
#include "framework/storage/block.h"
#include "models/task/details/task_base.h"

class Client_IO_Ex;
class Image_Block_Writer;

namespace ceph {
class Ceph_Image;
class Ceph_Snapshot;
}  // namespace ceph

namespace cloudos {

class VM_Backup : public VM_Base<Backup_Params> {
 public:
  struct Task;

  // One backup object: a run of a disk's ranges.
  struct Chunk {
    int index = 0;
    std::uint64_t size = 0;  // disk bytes of the chunk
    Task* task = nullptr;    // not owned
    std::string remote_path;
    std::vector<Block> blks;  // ascending offsets
  };
  using Chunk_var = std::shared_ptr<Chunk>;
  using Chunks = std::vector<Chunk_var>;

  // One disk of the VM.
  struct Task {
    bool snap_created = false;
    std::time_t start_taking_snap = 0;
    std::time_t end_taking_snap = 0;
    std::atomic<int> chunk_cnt{0};  // chunks not yet copied
    std::string ceph_client_id;
    std::uint64_t size = 0;  // bytes of the disk's snapshot: what is backed up
    Disk disk;
    Chunks chunks;
    json::Object ceph_config;
    // Filled by the clean-up before the snapshot is taken: the disk's
    // snapshots it leaves in place (`listed` once the list was read).
    bool listed = false;
    std::set<std::string> snap_names;
    // The disk's image (read-write) and this run's snapshot of it, opened
    // once by the first step that needs them and kept until the clean-up
    // at the end: every close of a handle costs librbd's settle time.
    std::shared_ptr<ceph::Ceph_Image> image;
    std::shared_ptr<ceph::Ceph_Snapshot> snapshot;
    // Handles of the snapshot a chunk has finished with (buffers freed),
    // for the disk's next chunk; `snapshot` is the first. Closed with the
    // others at the end, when librbd's settle time has long passed.
    std::mutex readers_mutex;
    std::vector<std::shared_ptr<ceph::Ceph_Snapshot>> readers;
  };
  using Task_var = std::shared_ptr<Task>;

  explicit VM_Backup(Backup_Params params);

  // The whole run; `result` is filled on every return (see docs/servant.md).
  bool backup(json::Value& result);

  // The steps of backup(), public so that tests can drive them one by one.
  bool prepare_disks();
  bool extract_base_set();
  bool last_snap_exists() const;
  void clear_residential_rsrcs();
  bool create_disk_snapshots(bool group);
  bool create_snapshot_i(Task& task);
  std::string generate_snap_id() const;
  // `format` ("...%s-%lu") filled with `id` and the first second from
  // `start` on that gives a name not in `taken`.
  static std::string unique_snap_id(const char* format, const std::string& id, std::time_t start,
                                    const std::set<std::string>& taken);
  bool is_snaps_created() const;
  // Reads each disk's size from its snapshot; a UCA size that differs is
  // logged and alerted, and the snapshot's size is used.
  bool read_disk_sizes();
  void clear_rsrcs();
  bool get_changed_blocks(const Task& task, std::vector<Block>& blocks) const;
  bool prepare_chunks();
  bool split_blocks(std::vector<Block> blocks, Chunks& chunks, Task& task);
  Task_Base::Error backup_i(Task& task, const Chunk_var& chunk);
  bool open_client_io(const std::string& remote_path, Client_IO_Ex& io) const;
  bool init_image_writer(const Chunk_var& chunk, Image_Block_Writer& writer,
                         const Client_IO_Ex& io) const;
  void correct_client_rate_limits(int channels);
  bool save_catalog();
  bool post_backup();

  int total_chunks() const;
  int remain_chunks() const;
  std::uint64_t total_chunk_bytes() const;
  std::uint64_t total_disk_bytes() const;
  static std::string pretty_size(std::uint64_t bytes);

  bool is_full_backup() const { return backup_type_ == JOB_DEF_SUBTYPE_FULL; }
  bool is_incremental_backup() const { return backup_type_ == JOB_DEF_SUBTYPE_INCREMENTAL; }

  // The RBD path ("pool/image") of a disk of the VM; "" (logged) when unknown.
  std::string get_disk_path(const std::string& disk_id, const std::string& disk_name) const;
  // "ceph://<disk path>@<this run's snapshot>"; "" when the path is unknown.
  std::string get_snap_uri(const Task& task) const;

  const std::vector<Task_var>& tasks() const { return tasks_; }
  const std::string& snap_id() const { return snap_id_; }
  const std::string& last_snap_id() const { return last_snap_id_; }
  // The kept snapshot of the VM's newest set, left in place until this
  // run's set is committed ("" when there is none).
  const std::string& previous_snap_id() const { return prev_snap_id_; }
  const std::string& set_uuid() const { return bset_uuid_; }
  Job_Definition_Subtype backup_type() const { return backup_type_; }
  std::uint64_t storage_size() const { return storage_size_.load(); }

 protected:
  bool init_i() override;

 private:
  // The object name of chunk `index` of `task`.
  std::string chunk_path_i(const Task& task, int index) const;
  // Runs `work` on every disk at once, one thread per disk; true when it
  // succeeded on every one.
  bool for_each_task_i(const char* what, const std::function<bool(Task&)>& work) const;
  // Logs that the base snapshot is missing on the disk; false.
  bool base_missing_i(const Task& task) const;
  // The clean-up of one disk: removes the snapshots earlier runs left.
  void clear_disk_leftovers_i(Task& task);
  bool read_disk_size_i(Task& task);
  // Removes this run's snapshot from every disk that took it.
  void remove_own_snapshots_i();
  // The disk's image, opened read-write on first use; null (logged) when
  // it cannot be opened.
  ceph::Ceph_Image* disk_image_i(Task& task) const;
  // Closes every disk's image and snapshot handle, all disks at once.
  void release_handles_i();
  // An open handle of the disk's snapshot for one chunk: one a finished
  // chunk left, else a new one; null when it cannot be opened.
  std::shared_ptr<ceph::Ceph_Snapshot> take_reader_i(Task& task);
  // Removes snapshot `name` of one disk (when `if_exists`, only if the disk
  // has it); alerts and logs either way.
  void remove_disk_snapshot_i(Task& task, const std::string& name, bool if_exists);
  // The result object of the run.
  void fill_result_i(json::Value& result, bool ok);
  // Sets the start second (and the timestamp text) of the run.
  void start_clock_i();
  // The newest set of the VM in the catalog, in `row`; false (logged) when
  // there is none or the catalog cannot be read.
  bool newest_set_i(json::Object& row) const;

  Host host_;
  VM vm_;
  Job_Definition_Subtype backup_type_;
  std::string bset_uuid_;
  std::string timestamp_;
  std::string snap_id_;
  std::string last_snap_id_;
  std::string last_incarnation_id_;
  std::string last_set_uuid_;
  std::string prev_snap_id_;
  // The newest set of the VM, looked up once by init_i.
  json::Object newest_;
  bool has_newest_ = false;
  bool newest_looked_up_ = false;
  std::vector<Task_var> tasks_;
  std::atomic<std::uint64_t> storage_size_{0};
  bool committed_ = false;
};

}  // namespace cloudos

#endif
