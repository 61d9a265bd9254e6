/*
 * Builds the console's protection overview for the VMs the caller lists. The whole ended job
 * history is read once and reduced to the newest failed backup row per VM. Then each listed VM's
 * catalog totals are fetched and compared with that failure to pick the VM's state. Counts and
 * stored bytes are summed over distinct VMs, and the ended jobs that failed within
 * FAILED_WINDOW_SECONDS are listed beside them. Every host and VM id from the request is checked
 * as a plain name before it reaches the catalog.
 */
#include "agent/cloudos-websvc/console_overview.h"

#include <ctime>
#include <map>
#include <set>

#include "agent/cloudos-websvc/console_catalog.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/util/plain_name.h"

namespace console_overview {

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

// These ids are handed to the catalog, so each must be a string of 1 to 128 characters and a plain
// name; any other value refuses the whole request.
std::string id_of(const json::Value& vm, const char* key) {
  auto it = vm.find(key);
  if (it == vm.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > 128 || !is_plain_name(it->get<std::string>())) {
    refuse("each of 'vms' needs '" + std::string(key) + "' as a plain name of 1 to 128 characters.");
  }
  return it->get<std::string>();
}

// The last failure of each VM in the backup history: the newest backup
// job whose row of the VM did not complete.
std::map<std::string, json::Value> last_failures(const json::Array& ended) {
  std::map<std::string, json::Value> out;
  // `ended` comes newest first, so the first failing row seen for a VM is its latest failure;
  // out.count then skips every older one.
  for (const json::Value& job : ended) {  // newest first
    // Only backup_full and backup_incremental start with "backup"; restore jobs never count as a
    // VM's failure.
    if (job["type"].get<std::string>().compare(0, 6, "backup") != 0) continue;
    for (const json::Value& vm : job["vms"]) {
      const std::string id = vm["vm_id"].get<std::string>();
      // A completed row records nothing, so an older failure behind it can still be picked up. A
      // canceled job counts as a failure for none of its VMs.
      if (out.count(id) || vm["state"] == "COMPLETED" || job["outcome"] == "canceled") continue;
      std::string error;
      for (const json::Value& cause : job["causes"]) {
        // When several causes name the VM, the last one is kept; when none does, the error stays
        // empty.
        if (cause["vm_id"] == id) error = cause["error"].get<std::string>();
      }
      out[id] = json::Object{{"time", job["ended"]}, {"job_id", job["job_id"]}, {"error", error}};
    }
  }
  return out;
}

}  // namespace

json::Value build(const Console_Jobs& jobs, const std::string& resource, const json::Value& params) {
  if (!params.is_object() || !params.contains("vms") || !params["vms"].is_array()) {
    refuse("'vms' is expected as array.");
  }
  const json::Value& asked = params["vms"];
  // The cap of MAX_VMS (2000) is checked before any catalog read.
  if (asked.size() > MAX_VMS) refuse("'vms' holds at most " + std::to_string(MAX_VMS) + " VMs.");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const json::Array ended = jobs.ended_since(0);
  const std::map<std::string, json::Value> failures = last_failures(ended);

  json::Array rows;
  std::set<std::string> seen;
  std::uint64_t stored_total = 0;
  unsigned n_protected = 0, n_failed = 0, n_never = 0;
  for (const json::Value& vm : asked) {
    if (!vm.is_object()) refuse("each of 'vms' is expected as object.");
    std::string host_id = id_of(vm, "host_id");
    std::string vm_id = id_of(vm, "vm_id");
    // A repeated vm_id is dropped, so counts and the stored total take each VM once; the first
    // entry's host_id is the one used.
    if (!seen.insert(vm_id).second) continue;
    // A missing or non-string name falls back to the id; the row cuts it to 128 characters.
    std::string name = vm.contains("vm_name") && vm["vm_name"].is_string() ? vm["vm_name"].get<std::string>() : vm_id;
    json::Value totals = console_catalog::totals(console_catalog::vm_sets(resource, host_id, vm_id, 0));
    auto failure = failures.find(vm_id);
    json::Value last_failure = failure == failures.end() ? json::Value() : failure->second;
    const std::int64_t last_success = totals["last_backup"].get<std::int64_t>();
    std::string state;
    // Ties go to the failure. A failure that ended at 1000, with a last backup at 1000 or 900,
    // gives "failed". With a last backup at 1100, the sets count decides between never and
    // protected.
    if (!last_failure.is_null() && last_failure["time"].get<std::int64_t>() >= last_success) {
      state = "failed";
      ++n_failed;
    } else if (totals["sets"].get<std::size_t>() == 0) {
      state = "never";
      ++n_never;
    } else {
      state = "protected";
      ++n_protected;
    }
    stored_total += totals["stored_bytes"].get<std::uint64_t>();
    rows.push_back(json::Object{{"vm_id", vm_id},
                                {"vm_name", name.substr(0, 128)},
                                {"host_id", host_id},
                                {"state", state},
                                {"sets", totals["sets"]},
                                {"stored_bytes", totals["stored_bytes"]},
                                {"read_bytes", totals["read_bytes"]},
                                {"ratio", totals["ratio"]},
                                {"last_success", last_success},
                                {"last_type", totals["last_type"]},
                                {"last_failure", last_failure}});
  }
  json::Array failed_jobs;
  for (const json::Value& job : ended) {
    // Failed jobs of every type, restores included, whose end lies within 86400 seconds of now.
    // With now at 100000, a job ended at 13600 is listed; one ended at 13599 is not.
    if (job["outcome"] != "failed" || job["ended"].get<std::int64_t>() < now - FAILED_WINDOW_SECONDS) continue;
    failed_jobs.push_back(json::Object{{"job_id", job["job_id"]},
                                       {"name", job["name"]},
                                       {"type", job["type"]},
                                       {"started", job["started"]},
                                       {"ended", job["ended"]},
                                       {"causes", job["causes"]}});
  }
  return json::Object{{"vms", std::move(rows)},
                      {"failed_jobs", std::move(failed_jobs)},
                      {"counts", json::Object{{"protected", n_protected}, {"failed", n_failed}, {"never", n_never}}},
                      {"stored_bytes", stored_total},
                      {"now", now}};
}

}  // namespace console_overview
