// The restore tests' fixture: the lab's simulator state (power, disks),
// backups and in-process restores of lab VMs, and the disks' contents.
#ifndef TESTS_BACKUP_RESTORE_FIXTURE_H
#define TESTS_BACKUP_RESTORE_FIXTURE_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_fixture.h"
#include "cloudos/servant/vm_restore.h"
#include "cloudos/vm_progress_info.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/ceph/ceph_image.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/job/job_state.h"

using Contents = std::map<std::string, std::vector<char>>;  // image -> bytes

// True when `s` begins with `prefix`. A shorter `s` compares unequal instead of throwing, so
// starts_with("ab", "abc") is false, and an empty prefix always matches.
inline bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// True when a captured line, at any level, holds `part`.
inline bool logged(const Log_Capture& log, const std::string& part) {
  // Checks every captured line, whatever its level, and stops at the first one that contains
  // `part`.
  for (const Log_Capture::Line& line : log.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// Saves the simulator's whole state in SetUp and puts it back in TearDown, after clearing injected
// faults. Power, disk and fault changes made by one test therefore do not reach the next.
class VM_Restore_Test : public Backup_Test {
 protected:
  void SetUp() override {
    Backup_Test::SetUp();
    // Backup_Test::SetUp can leave lab_ null, and then no simulator work is done; TearDown makes
    // the same check.
    if (lab_ == nullptr) return;
    ASSERT_TRUE(sim_.reset("127.0.0.1", lab_->sim_port, false));
    // The state is taken before the test changes anything, so TearDown has the original to PUT
    // back.
    ASSERT_TRUE(sim_.get("/_sim/state", &saved_state_));
  }
  void TearDown() override {
    if (lab_ == nullptr) return;
    // Faults are cleared first and that result is not checked; only the state restore is expected
    // to succeed.
    HTTP_Request clear("DELETE", "/_sim/faults", false);
    sim_.send(clear, nullptr, nullptr, nullptr);
    HTTP_Request put("PUT", "/_sim/state", false);
    EXPECT_TRUE(sim_.send(put, &saved_state_, nullptr, nullptr));
  }

  // Changes the simulator's state: `change` edits the UCA section.
  void sim_state(const std::function<void(json::Value&)>& change) {
    // Read-modify-write: it fetches the full current state, lets `change` edit only the "uca"
    // subtree, and PUTs the whole document back, so the other sections keep their current values.
    json::Value state;
    ASSERT_TRUE(sim_.get("/_sim/state", &state));
    change(state["uca"]);
    HTTP_Request put("PUT", "/_sim/state", false);
    CGI_Response response;
    ASSERT_TRUE(sim_.send(put, &state, &response, nullptr));
  }
  // The power actions the simulator was asked for, in order.
  std::vector<std::string> power_actions() {
    json::Value log;
    EXPECT_TRUE(sim_.get("/_sim/requests", &log));
    std::vector<std::string> actions;
    // Goes through the recorded requests in the order they were made and counts only those sent to
    // the power endpoint.
    for (const json::Value& r : log["requests"]) {
      if (r["path"] != "/uca/center/v2.0/operation/power") continue;
      // A request without a JSON body dumps as a null value, which has no "start" in it, so it
      // counts as "stop".
      const json::Value& body = r.contains("json") ? r["json"] : json::Value();
      std::string text = json::dump(body);
      // Sorted by a substring test on the dumped body: a body with "start" anywhere in it is a
      // start, and any other body is a stop.
      actions.push_back(text.find("start") != std::string::npos ? "start" : "stop");
    }
    return actions;
  }
  void clear_requests() {
    // Empties the request log, so a later power_actions() sees only the requests made after this
    // call.
    HTTP_Request clear("DELETE", "/_sim/requests", false);
    sim_.send(clear, nullptr, nullptr, nullptr);
  }

  // Backs up `vm_id` (full or incremental) into `resource`; the new set row.
  json::Value backup(const std::string& def_id, const std::string& resource, const std::string& vm_id,
                     Job_Definition_Subtype type, bool valid_data = false) {
    bool ok = false;
    // A failure is reported with EXPECT, not ASSERT, so the caller goes on and gets a null Value
    // when no row exists.
    json::Value result = run(params(def_id, resource, vm_id, type, true, valid_data), &ok);
    EXPECT_TRUE(ok) << result;
    json::Array rows = sets(resource, vm_id);
    // Takes rows[0] as the set just made; the tests rely on sets() listing the newest set first.
    return rows.empty() ? json::Value() : rows[0];
  }


  // Runs one restore in this process, without the system's waits.
  json::Value restore(const cloudos::Restore_Params& p, bool* ok = nullptr) {
    json::Value result;
    cloudos::VM_Restore worker(p);
    // Both members are set after construction and before restore(), which removes the power
    // polling and the pauses between pieces.
    worker.power_poll_seconds_ = 0;
    worker.piece_pause_ms_ = 0;
    bool done = worker.restore(result);
    // `ok` is optional; the result is returned either way, so the caller can print it when the
    // restore fails.
    if (ok != nullptr) *ok = done;
    return result;
  }

  Contents contents(const std::string& vm_id, const std::string& snapshot = "") {
    Contents c;
    // Keyed by image name. An empty `snapshot` reads the head, and disk.size bytes are read from
    // each disk.
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) c[disk.image] = read_image(disk.image, snapshot, disk.size);
    return c;
  }
  void expect_contents(const std::string& vm_id, const Contents& want, const std::string& what) {
    Contents now = contents(vm_id);
    // Only the images listed in `want` are checked. For an image that is missing, operator[]
    // inserts an empty vector, and that compares unequal to any non-empty expectation.
    for (const auto& entry : want) {
      EXPECT_TRUE(now[entry.first] == entry.second) << entry.first << " differs from " << what;
    }
  }
  // Writes a pattern over the whole of every disk of `vm_id`.
  void overwrite(const std::string& vm_id, char seed) {
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) {
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(disk.image, img, false));
      // 1 MiB buffer. The pattern adds the MiB index (at >> 20), so each MiB differs: with seed 0,
      // byte 1 of the third MiB is 0 + 13 + 2 = 15.
      std::vector<char> data(1 << 20);
      for (std::uint64_t at = 0; at < disk.size; at += data.size()) {
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(seed + i * 13 + (at >> 20));
        ASSERT_EQ(static_cast<ssize_t>(data.size()), img.write(at, data.size(), data.data()));
      }
    }
  }
  void write(const std::string& image, std::uint64_t offset, std::uint64_t length, char seed) {
    ceph::Ceph_Image img;
    ASSERT_TRUE(lab_->ceph().open_image(image, img, false));
    std::vector<char> data(length);
    // Bytes step by 5 from `seed` and wrap through the char cast: seed 3 gives 3, 8, 13 and so on.
    for (std::uint64_t i = 0; i < length; ++i) data[i] = static_cast<char>(seed + i * 5);
    ASSERT_EQ(static_cast<ssize_t>(length), img.write(offset, length, data.data()));
  }
  // Rollback snapshots of the VM's disks.
  std::vector<std::string> rollback_snaps(const std::string& vm_id) {
    std::vector<std::string> found;
    for (const Lab_Disk& disk : lab_->vm(vm_id).disks) {
      for (const std::string& s : snapshots(disk.image)) {
        // Keeps only snapshots with the rollback prefix, as "image@snapshot" specs that
        // remove_snaps splits apart again.
        if (starts_with(s, "rollback-quorvel3-")) found.push_back(disk.image + "@" + s);
      }
    }
    return found;
  }
  void remove_snaps(const std::vector<std::string>& specs) {
    for (const std::string& spec : specs) {
      // Splits at the first '@': the image name comes before it and the snapshot name after it.
      std::size_t at = spec.find('@');
      ceph::Ceph_Image img;
      ASSERT_TRUE(lab_->ceph().open_image(spec.substr(0, at), img, false));
      EXPECT_TRUE(img.remove_snapshot(spec.substr(at + 1)));
    }
  }
  // The file of the first piece of `disk_id` in `row`.
  std::string object_file(const json::Value& row, const std::string& disk_id) {
    for (const json::Value& piece : row["pieces"]) {
      if (piece.value("object", "") == disk_id) {
        // The row's uri and the piece's path are joined with no separator between them; when no
        // piece names `disk_id`, an empty string is returned.
        return lab_->pool_dir + "/" + row["uri"].get<std::string>() + piece["path"].get<std::string>();
      }
    }
    return "";
  }

  // Connected in SetUp to the simulator on the local port; saved_state_ holds the state read
  // there.
  JSON_RESTful_Client sim_;
  json::Value saved_state_;
};

#endif
