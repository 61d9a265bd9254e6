/*
 * Gives the backup tests a lab and the helpers around it. SetUp fetches the lab and either skips
 * or fails the test when it cannot. params and restore_params fill parameter records and also open
 * the job's activity record and the VM's progress record that a worker run reads; run drives one
 * VM_Backup in this process. The other helpers read back what a run left (catalog rows from the
 * backup daemon, Ceph snapshots and image bytes, pool objects laid over a buffer, leftover partial
 * files) or change a VM's power state in the simulator. Each activity handle opened by params is
 * kept alive in activities_ until the fixture is destroyed.
 */
#include "backup/backup_fixture.h"

#include <cstring>
#include <filesystem>

#include <ace/Log_Record.h>

#include "cloudos/vm_progress_info.h"
#include "cloudos/servant/vm_backup.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/ceph/ceph_image.h"
#include "framework/storage/compression.h"
#include "framework/ceph/ceph_snapshot.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_reader.h"

// The raw message text goes to hook before the base capture keeps the record, so a hook sees each
// line before the capture exposes it. An empty hook is skipped.
void Log_Hook::log(ACE_Log_Record& record) {
  if (hook) hook(record.msg_data());
  Log_Capture::log(record);
}

void Backup_Test::SetUp() {
  std::string why;
  // Lab::get fills why when no lab can be had.
  lab_ = Lab::get(why);
  if (lab_ == nullptr) {
    // Only this exact reason text counts as an environment without a lab and skips the test; every
    // other reason fails it. A change to the wording in Lab::get therefore turns skips into
    // failures.
    if (why == "CLOUDOS_TEST_CEPH_CONF is not set") GTEST_SKIP() << why;
    FAIL() << why;
  }
}

cloudos::Backup_Params Backup_Test::params(const std::string& def_id, const std::string& resource,
                                           const std::string& vm_id, Job_Definition_Subtype type,
                                           bool reserve_snapshot, bool valid_data) {
  const Lab_VM& vm = lab_->vm(vm_id);
  cloudos::Backup_Params p;
  p.backup_type_ = type;
  p.reserve_snapshot_ = reserve_snapshot;
  p.valid_data_backup_ = valid_data;
  p.def_id_ = def_id;
  p.host_uuid_ = lab_->host_uuid;
  p.agent_uuid_ = lab_->agent_uuid;
  p.resource_uuid_ = resource;
  p.access_key_ = lab_->access_key;
  p.backupd_host_ = lab_->backupd_host;
  p.backupd_port_ = static_cast<std::uint16_t>(lab_->backupd_port);
  p.lib_version_ = "V3";
  // The UCA entry is the lab simulator on the loopback address at sim_port, the same one that
  // set_domain_state and domain_state edit and read.
  p.uca_entry_.uca_host = "127.0.0.1";
  p.uca_entry_.uca_port = static_cast<std::uint16_t>(lab_->sim_port);
  p.client_io_opts_.compression_method = COMPR_ZSTD;
  // Client IO gets the bare pool root, while pool_url_ below adds the host uuid as a subdirectory;
  // lay_out builds object URLs from the bare root plus each set's "uri".
  p.client_io_opts_.extra[Client_IO_Base::POOL_ROOT_OPTION] = lab_->pool_url;
  p.pool_url_ = lab_->pool_url + "/" + lab_->host_uuid;
  p.user_id_ = vm.user_id;
  p.instance_id_ = vm.id;
  p.instance_name_ = vm.name;
  p.domain_id_ = vm.host_id;
  p.domain_name_ = vm.host_name;
  p.catalog_ = json::Object{{"name", "test " + def_id},
                            {"host_uuid", lab_->host_uuid},
                            {"agent", lab_->agent_uuid},
                            {"pool_uuid", lab_->pool_uuid}};
  // Opens the job's activity record for def_id, resets it and marks it RUNNING. job_state later
  // rewrites this state, and the handle is moved into activities_ so it outlives this call.
  auto act = std::make_unique<Job_Activity_Handle>();
  EXPECT_EQ(0, act->open(def_id.c_str(), true, true, 0750));
  if (act->is_open()) {
    (*act)->reset();
    (*act)->state = JOB_STATE_RUNNING;
  }
  activities_.push_back(std::move(act));
  // The VM's progress record under def_id and vm_id is zeroed, so counters left by an earlier run
  // with the same ids do not carry over. This handle is local and goes out of scope on return.
  cloudos::VM_Progress_Handle progress;
  EXPECT_EQ(0, progress.open(def_id.c_str(), vm_id.c_str(), true, true, 0750));
  if (progress.is_open()) std::memset(progress.get(), 0, sizeof(cloudos::VM_Progress_Info));
  return p;
}

json::Value Backup_Test::run(const cloudos::Backup_Params& p, bool* ok) {
  json::Value result;
  cloudos::VM_Backup worker(p);
  // The result object is returned even when backup reports failure, so tests can inspect it; the
  // boolean reaches the caller only through ok.
  bool done = worker.backup(result);
  if (ok != nullptr) *ok = done;
  return result;
}

void Backup_Test::job_state(const std::string& def_id, int state) {
  Job_Activity_Handle act;
  // The state is written only when the open returns 0; a failed open is silent.
  if (act.open(def_id.c_str(), false, true, 0750) == 0) act->state = state;
}

json::Array Backup_Test::sets(const std::string& resource, const std::string& vm_id) {
  // Queries the catalog view "catalogs" filtered by resource, the VM's host and the VM id. A
  // non-array answer, including after a failed query (which also records a test failure), yields
  // an empty array.
  RESTful_Catalog_Operator catalog(lab_->backupd_host, lab_->backupd_port, false, lab_->access_key);
  json::Value rows;
  const Lab_VM& vm = lab_->vm(vm_id);
  EXPECT_TRUE(catalog.get_view("cloudos", "catalogs",
                               {{"resource_uuid", resource}, {"host_id", vm.host_id}, {"vm_id", vm_id}},
                               rows));
  return rows.is_array() ? rows.get<json::Array>() : json::Array();
}

std::vector<std::string> Backup_Test::snapshots(const std::string& image) {
  ceph::Ceph_Image img;
  std::vector<std::string> names;
  // Failures are non-fatal expectations, so a bad image name yields an empty list plus a recorded
  // failure.
  EXPECT_TRUE(lab_->ceph().open_image(image, img, true)) << image;
  EXPECT_TRUE(img.list_snapshot(names));
  return names;
}

std::vector<char> Backup_Test::read_image(const std::string& image, const std::string& snapshot,
                                          std::uint64_t size) {
  ceph::Ceph_Snapshot view;
  std::string uri = "ceph://" + image + (snapshot.empty() ? "" : "@" + snapshot);
  EXPECT_TRUE(lab_->ceph().open_snapshot(uri, view, true)) << uri;
  std::vector<char> data(size);
  std::uint64_t done = 0;
  while (done < size) {
    // Reads in chunks of at most 4 MiB (4 << 20); for example, size 10 MiB takes reads of 4, 4 and
    // 2 MiB. A zero or negative return stops the loop, the EXPECT below reports the short read,
    // and the unread tail of data stays zero.
    ssize_t n = view.read(done, static_cast<size_t>(std::min<std::uint64_t>(size - done, 4 << 20)),
                          &data[done]);
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  EXPECT_EQ(size, done) << uri;
  return data;
}

std::vector<char> Backup_Test::lay_out(const std::vector<json::Value>& chain,
                                       const std::string& disk_id, std::uint64_t size,
                                       std::vector<char> base) {
  // A non-empty base is used as given and must hold at least size bytes, because the callback
  // bounds writes by size only.
  if (base.empty()) base.assign(size, 0);
  for (const json::Value& set : chain) {
    // Only pieces whose "object" equals disk_id are read, and sets are applied in chain order.
    // Later sets therefore overwrite earlier ones at the same offsets, leaving the disk as of the
    // last set.
    std::string url = lab_->pool_url + "/" + set.at("uri").get<std::string>();
    for (const json::Value& piece : set.at("pieces")) {
      if (piece.at("object") != disk_id) continue;
      Client_IO_Ex io;
      EXPECT_TRUE(io.connect(url, Client_IO_Base::Options())) << io.error();
      std::string path = piece.at("path");
      EXPECT_TRUE(io.open(path, Client_IO::MODE_READ)) << path << ": " << io.error();
      Image_Block_Reader reader(io);
      // Blocks come in 4 MiB alignment, and each is copied to its own offset. A block reaching
      // past size is rejected by returning false; the block is not copied and is reported through
      // ok.
      bool ok = reader.read_blocks_align(4 << 20, [&](const char* data, std::uint64_t length,
                                                      std::uint64_t offset) {
        if (offset + length > size) return false;
        std::copy(data, data + length, base.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
      });
      EXPECT_TRUE(ok) << path << ": " << io.error();
      // Each object's superblock must name the set that listed it.
      EXPECT_EQ(set.at("set_uuid"), reader.superblock().set_uuid);
    }
  }
  return base;
}

std::vector<std::string> Backup_Test::partial_objects() {
  std::vector<std::string> found;
  // Collects full paths of every entry under pool_dir, at any depth, whose name contains ".part-".
  // The iterator throws if pool_dir cannot be opened.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(lab_->pool_dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(".part-") != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

void Backup_Test::set_domain_state(const std::string& vm_id, const std::string& domain_state) {
  JSON_RESTful_Client sim;
  // Fetches the simulator's whole state, sets DomainState on every VM entry whose InstanceId
  // matches, and PUTs the whole document back. An ASSERT failure here only returns from this
  // helper, so the calling test goes on.
  ASSERT_TRUE(sim.reset("127.0.0.1", lab_->sim_port, false));
  json::Value state;
  ASSERT_TRUE(sim.get("/_sim/state", &state));
  for (json::Value& vm : state["uca"]["vms"]) {
    if (vm["InstanceId"] == vm_id) vm["DomainState"] = domain_state;
  }
  HTTP_Request put("PUT", "/_sim/state", false);
  CGI_Response response;
  ASSERT_TRUE(sim.send(put, &state, &response, nullptr));
}

std::string Backup_Test::domain_state(const std::string& vm_id) {
  JSON_RESTful_Client sim;
  json::Value state;
  // An unreachable simulator and an unlisted VM both give "".
  if (!sim.reset("127.0.0.1", lab_->sim_port, false) || !sim.get("/_sim/state", &state)) return "";
  for (const json::Value& vm : state["uca"]["vms"]) {
    if (vm["InstanceId"] == vm_id) return vm["DomainState"];
  }
  return "";
}

cloudos::Restore_Params Backup_Test::restore_params(const std::string& def_id, const std::string& resource,
                                                  const std::string& vm_id, const std::string& set_uuid) {
  const Lab_VM& vm = lab_->vm(vm_id);
  // params is called for its side effects as well: it resets the activity and progress records for
  // def_id and vm_id and appends another handle to activities_. Only connection fields are copied
  // from its result.
  cloudos::Backup_Params b = params(def_id, resource, vm_id, JOB_DEF_SUBTYPE_FULL);
  cloudos::Restore_Params p;
  p.original_restore_ = true;
  p.overwrite_vm_ = true;
  p.def_id_ = b.def_id_;
  p.host_uuid_ = b.host_uuid_;
  p.agent_uuid_ = b.agent_uuid_;
  p.resource_uuid_ = resource;
  p.access_key_ = b.access_key_;
  p.backupd_host_ = b.backupd_host_;
  p.backupd_port_ = b.backupd_port_;
  p.lib_version_ = b.lib_version_;
  p.uca_entry_ = b.uca_entry_;
  p.client_io_opts_.compression_method = COMPR_AUTO;
  // Source and target are the same lab VM, host and user, so the restore overwrites the VM the set
  // came from.
  p.source_host_id_ = p.target_host_id_ = vm.host_id;
  p.source_host_name_ = vm.host_name;
  p.source_vm_id_ = p.target_vm_id_ = vm.id;
  p.source_vm_name_ = p.target_vm_name_ = vm.name;
  p.source_user_id_ = p.target_user_id_ = vm.user_id;
  p.catalog_uuid_ = set_uuid;
  return p;
}
