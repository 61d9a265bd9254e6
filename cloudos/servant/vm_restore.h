// One VM restore in a servant: describes the target VM, fetches the chain
// of backup sets from the catalog (the full set first, the selected set
// last), plans one task per layer and disk with the stored pieces to write,
// stops the VM if it runs, takes one rollback snapshot of every disk the
// restore touches, writes the pieces layer by layer with worker threads
// (zeroing what the full layer did not write once it is written), starts
// the VM again and
// removes the rollback snapshots. After a failure or a cancel with the
// snapshots in place, every disk is rolled back to its snapshot.
//
// restore() runs on the handler's thread; pieces are written on the
// threads of one Thread_Task_Scheduler per layer, rollback work on one
// thread per disk. Workers share the atomic counters and read the plan,
// the pools and the disks, which do not change once the workers run.
#ifndef CLOUDOS_SERVANT_VM_RESTORE_H
#define CLOUDOS_SERVANT_VM_RESTORE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/global_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "cloudos/job/params.h"
#include "cloudos/servant/vm_base.h"
#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/host.h"
#include "cloudos/uca/dto/vm.h"
#include "framework/storage/block.h"
#include "framework/storage/client_io.h"

namespace ceph {
class Ceph_Image;
class Image_Write_Queue;
}

namespace cloudos {

// A backup pool as the restore reads it: the set's folder URL and the
// client options for the pool.
struct Storage_Pool {
  std::string url;
  Client_IO_Base::Options client_io_opts;
};

struct Restore_Task;

// One stored object: a run of one disk's data in one set.
struct Restore_Disk_Piece {
  int index = 0;                  // among the pieces of its disk in its set
  std::uint64_t size = 0;         // disk bytes the object covers
  Restore_Task* task = nullptr;   // not owned
  const Storage_Pool* pool = nullptr;
  std::string disk_id;            // the backed-up disk
  std::string remote_path;        // the object's path in the pool folder
  std::string set_uuid;           // the set (layer) the object belongs to
  std::uint64_t disk_size = 0;    // the disk's size the set recorded; 0: not recorded
};
using Restore_Disk_Piece_var = std::shared_ptr<Restore_Disk_Piece>;

// The pieces of one disk in one layer (backup set).
struct Restore_Task {
  using Layered_Source_Disk = std::pair<int, std::string>;

  int layer = 0;
  const Disk* target_disk = nullptr;  // an element of VM_Restore's disks
  std::uint64_t size = 0;             // not used
  std::atomic<int> piece_cnt{0};      // pieces not yet finished
  std::vector<Restore_Disk_Piece_var> pieces;
  Disk source_disk;

  static int get_task_layer(const std::shared_ptr<Restore_Task>& task);
  static Layered_Source_Disk get_task_layer_source_disk_id(const std::shared_ptr<Restore_Task>& task);
};
using Restore_Task_var = std::shared_ptr<Restore_Task>;

// The plan: tasks in insertion order, by layer, and by (layer, disk id).
class Layered_Restore_Tasks {
  struct by_layer {};
  struct by_layer_disk {};
  using Container = boost::multi_index_container<
      Restore_Task_var,
      boost::multi_index::indexed_by<
          boost::multi_index::sequenced<>,
          boost::multi_index::ordered_non_unique<
              boost::multi_index::tag<by_layer>,
              boost::multi_index::global_fun<const Restore_Task_var&, int, &Restore_Task::get_task_layer>>,
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<by_layer_disk>,
              boost::multi_index::global_fun<const Restore_Task_var&, Restore_Task::Layered_Source_Disk,
                                             &Restore_Task::get_task_layer_source_disk_id>>>>;

 public:
  using iterator = Container::nth_index<0>::type::const_iterator;
  using layer_iterator = Container::index<by_layer>::type::const_iterator;
  using layer_disk_iterator = Container::index<by_layer_disk>::type::const_iterator;

  iterator begin() const { return tasks_.get<0>().begin(); }
  iterator end() const { return tasks_.get<0>().end(); }
  std::pair<layer_iterator, layer_iterator> get_layer_range(int layer) const {
    return tasks_.get<by_layer>().equal_range(layer);
  }
  std::size_t get_layer_disk_count(int layer) const { return tasks_.get<by_layer>().count(layer); }
  layer_disk_iterator find(int layer, const std::string& disk_id) const {
    return tasks_.get<by_layer_disk>().find(Restore_Task::Layered_Source_Disk(layer, disk_id));
  }
  layer_disk_iterator layer_disk_begin() const { return tasks_.get<by_layer_disk>().begin(); }
  layer_disk_iterator layer_disk_end() const { return tasks_.get<by_layer_disk>().end(); }
  std::pair<iterator, bool> insert(const Restore_Task_var& task) { return tasks_.push_back(task); }
  std::size_t size() const { return tasks_.size(); }

 private:
  Container tasks_;
};

class VM_Restore : public VM_Base<Restore_Params> {
 public:
  // One disk the restore touches: its rollback snapshot.
  struct Rollback_Task {
    bool success = false;
    const Disk* disk = nullptr;
    std::string client_id;
    json::Object ceph_config;
  };
  using Rollback_Task_var = std::shared_ptr<Rollback_Task>;

  explicit VM_Restore(Restore_Params params);
  ~VM_Restore() override;

  // The whole restore; `result` is filled on every return.
  bool restore(json::Value& result);

  // The steps, public so that tests can drive them one by one.
  bool check_vm_state() const;
  bool get_catalogs();
  bool load_restore_disks(const json::Value& cat);
  bool prepare_disks();
  bool get_disk(const std::string& disk_id, const std::string& user_id, const Disk*& disk);
  bool get_pool(const std::string& pool_uuid, const std::string& path, const Storage_Pool*& pool);
  std::string get_pool_uuid(const json::Array& storages) const;
  bool is_disk_attached(const std::string& disk_id) const;
  // Every link of the chain from the catalog: the first set is a full set,
  // each incremental set names the set before it as its base (sets written
  // without the link are taken as linked). False (logged) on a broken chain.
  bool check_chain() const;
  // Before anything is touched: every piece's object is present, complete
  // and of its set, and every target disk has the size the selected set
  // recorded for it. False (logged) otherwise.
  bool check_objects();

  bool restore_disk_piece(Restore_Task& task, const Restore_Disk_Piece& piece, bool last_layer);
  bool write_image(const void* data, std::uint64_t len, std::uint64_t offset, ceph::Image_Write_Queue& writes,
                   const Restore_Task& task) const;
  // One write of [offset, offset + len), started on `writes`; a write of
  // the full layer is recorded as written (a failed one fails the restore).
  bool write_range_i(const char* data, std::uint64_t len, std::uint64_t offset, ceph::Image_Write_Queue& writes,
                     const Restore_Task& task) const;
  // Bytes of zeros `data` starts with, in whole steps of ZERO_CHECK (the
  // last one may be short).
  static std::uint64_t zero_run_i(const char* data, std::uint64_t len);
  bool open_image(const std::string& server_id, const Disk& disk, ceph::Ceph_Image& img);
  std::string get_img_uri(const Disk& disk) const;
  bool power_vm(UCA_RESTful_Client::Power_Action action);
  bool take_rollback_snaps();
  bool take_rollback_snap_i(Rollback_Task& rt);
  std::string generate_rollback_snap_id() const;
  bool rollback();
  bool rollback_i(Rollback_Task& rt);
  bool clear_rollback_snaps();
  // Zeroes, on every disk the restore writes, the ranges the full layer
  // did not write (what a set stores only its allocated ranges of, a disk
  // without data in it, runs of zeros the copy left out): they were zeros
  // at backup time. Runs once the full layer is written, before the later
  // layers.
  bool zero_unwritten_ranges();
  bool zero_unwritten_ranges_i(const std::string& disk_id);
  // Finds the rollback snapshots an interrupted restore left on the disks
  // (taken, their owner gone): those are adopted. A kept snapshot is left
  // alone; one whose owner is not recorded makes the restore refuse, and so
  // does an interrupted restore's snapshot on a disk this restore leaves
  // alone (the VM would run on that half-written disk). Touches nothing.
  bool find_interrupted_restore();
  // Rolls each disk back to the oldest adopted snapshot and removes them.
  bool recover_interrupted_restore();
  std::uint64_t unfinished_pieces() const;

  const Layered_Restore_Tasks& tasks() const { return tasks_; }
  int layers() const { return layers_; }
  // The disks of the selected set this restore writes (all of them, or
  // those the job names), and the others, which it leaves alone.
  const std::set<std::string>& restore_disks() const { return restore_disks_; }
  const std::set<std::string>& untouched_disks() const { return untouched_disks_; }
  const std::map<std::string, Storage_Pool>& pools() const { return pools_; }
  const std::string& rollback_snap_id() const { return rollback_snap_id_; }
  // The rollback snapshots this run left for the administrator
  // ("pool/image@snap"), and why a VM that ran was left off ("" if not).
  const std::vector<std::string>& kept_snapshots() const { return kept_snaps_; }
  const std::string& left_powered_off() const { return left_off_; }
  std::uint64_t set_size() const { return set_size_.load(); }
  // The size of each disk of the selected set as recorded ("disk_sizes";
  // empty for sets written before it was recorded).
  const std::map<std::string, std::uint64_t>& recorded_sizes() const { return recorded_sizes_; }
  std::uint64_t source_size() const { return source_size_.load(); }

  // Seconds between polls of a power request's delivery, and the pause
  // after each restored piece; the system's values, lowered by tests and
  // the benchmark.
  int power_poll_seconds_ = 15;
  int piece_pause_ms_ = 3000;

 private:
  // The ranges the full layer wrote, per disk of the set (workers add).
  std::mutex written_mutex_;
  std::map<std::string, std::vector<Block>> written_;
  // Each disk's size as check_objects found it.
  std::map<std::string, std::uint64_t> checked_sizes_;
  // Guards kept_snaps_ while the rollback snapshots are removed in parallel.
  std::mutex kept_mutex_;

 protected:
  bool init_i() override;

 private:
  void fill_result_i(json::Value& result, bool ok);
  void log_plan_i() const;
  // Removes the rollback snapshots taken so far (those whose task succeeded).
  void remove_taken_snaps_i();
  // Removes one rollback snapshot of a disk whose content needs it no more:
  // it is marked kept first, so that if it stays it is never adopted.
  bool drop_rollback_snap_i(const Disk& disk, const std::string& name);
  // Marks the rollback snapshots taken as kept, for the administrator.
  void keep_rollback_snaps_i(const std::string& why);
  // Whether the VM ran before this restore (or before an interrupted one),
  // recorded with the VM's lock until the power state is settled.
  bool remember_power_state_i();
  // Starts a VM this run (or an interrupted one) stopped, unless its disks
  // are unsafe; reports a VM left off.
  void settle_power_i();
  bool lock_vm_i();

  bool was_running_ = false;  // the VM ran before the restore
  bool stopped_ = false;      // it is off because of a restore
  bool started_ = false;      // it was started again
  std::string keep_off_;      // why it must not be started
  std::string left_off_;      // why it was left off
  std::vector<std::string> kept_snaps_;
  std::map<std::string, std::vector<std::string>> interrupted_;  // disk id -> adopted snapshots

  int layers_ = 0;
  std::string rollback_snap_id_;
  Host target_host_;
  VM source_vm_;
  VM target_vm_;
  json::Array cats_;
  std::atomic<std::uint64_t> storage_size_{0};
  std::atomic<std::uint64_t> source_size_{0};
  std::atomic<std::uint64_t> set_size_{0};
  Layered_Restore_Tasks tasks_;
  std::map<std::string, Disk> disks_;
  std::vector<Rollback_Task_var> rollback_tasks_;
  std::set<std::string> restore_disks_;
  std::set<std::string> untouched_disks_;
  std::map<std::string, Storage_Pool> pools_;
  std::map<std::string, std::uint64_t> recorded_sizes_;
};

}  // namespace cloudos

#endif
