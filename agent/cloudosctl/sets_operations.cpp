/*
 * Runs the verify, prune, protect, unprotect and policy operations of the sets group against the
 * set catalog. Each one parses its options through parse(), checks how they combine, loads the
 * agent configuration and opens the catalog through open_catalog(), then acts and prints one JSON
 * object on stdout, returning the exit status. verify and prune share the source, VM and set
 * options through Scope and add_scope(), and vms_in_scope() turns those options into the list of
 * VMs to work on.
 */
#include "agent/cloudosctl/sets_operations.h"

#include <ctime>
#include <iostream>
#include <random>
#include <sstream>

#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "agent/stored/prune.h"
#include "agent/stored/set_catalog.h"
#include "agent/stored/set_verify.h"
#include "agent/stored/snapshot_compare.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_config.h"

namespace po = boost::program_options;

namespace cloudosctl {

namespace {

// Which sets an operation takes, with the options `pool export` takes.
struct Scope {
  std::string config;
  std::string resource_uuid;
  std::string host_id;
  std::string vm_id;
  std::string set_uuid;
  std::string disk_id;
};

// Only --resource-uuid is required. --set-uuid and --disk are offered only when the operation asks
// for them, and how the options pair up is checked later by scope_error().
void add_scope(po::options_description& desc, Scope& s, bool with_set, bool with_disk) {
  desc.add_options()("help,h", "show this help")
      ("config", po::value(&s.config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("resource-uuid", po::value(&s.resource_uuid)->required(), "the backup job's source (resource)")
      ("host-id", po::value(&s.host_id), "the VM's compute host id (with --vm-id)")
      ("vm-id", po::value(&s.vm_id), "the VM's id (with --host-id; else every VM of the source)");
  if (with_set) desc.add_options()("set-uuid", po::value(&s.set_uuid), "one set (and its chain)");
  if (with_disk) desc.add_options()("disk", po::value(&s.disk_id), "only this disk's objects");
}

std::string text_of(const po::options_description& desc) {
  std::ostringstream text;
  text << desc;
  return text.str();
}

// 0 to go on; -1 after --help; else the exit status of a usage error.
int parse(const std::string& op, const std::vector<std::string>& args, po::options_description& desc) {
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(desc).run(), vm);
    // --help is checked before notify(), so it works even when required options are missing;
    // returning -1 lets callers turn it into status 0.
    if (vm.count("help")) {
      group_help("usage: cloudosctl sets " + op + " [options]\n" + text_of(desc));
      return -1;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    // Unknown or missing options and bad values become a usage error that shows the option list.
    return group_usage_error("sets " + op, e.what(), text_of(desc));
  }
  return 0;
}

int scope_error(const std::string& op, const Scope& s, const po::options_description& desc) {
  // Giving exactly one of the two is an error; leaving both empty means every VM of the source.
  if (s.host_id.empty() != s.vm_id.empty()) {
    return group_usage_error("sets " + op, "--host-id and --vm-id go together", text_of(desc));
  }
  // A set is looked up among one VM's sets, so it needs that VM.
  if (!s.set_uuid.empty() && s.vm_id.empty()) {
    return group_usage_error("sets " + op, "--set-uuid needs --host-id and --vm-id", text_of(desc));
  }
  return 0;
}

int open_catalog(const std::string& config, std::unique_ptr<stored::Set_Catalog>& catalog) {
  if (int rc = load_agent_config(config)) return rc;
  catalog = stored::Set_Catalog::from_agent_config();
  if (!catalog || !catalog->ready()) return fail("cannot set up the backupd client");
  return 0;
}

bool vms_in_scope(stored::Set_Catalog& catalog, const Scope& s, std::vector<stored::VM_Ref>& vms) {
  // A VM named on the command line is taken as it is, without asking the catalog whether it
  // exists.
  if (!s.vm_id.empty()) {
    vms = {stored::VM_Ref{s.resource_uuid, s.host_id, s.vm_id}};
    return true;
  }
  return catalog.vms(s.resource_uuid, vms);
}

json::Object progress_json(const stored::Verify_Progress& p) {
  return json::Object{{"bytes_done", p.bytes_done},
                      {"bytes_total", p.bytes_total},
                      {"objects_done", p.objects_done},
                      {"objects_total", p.objects_total}};
}

}  // namespace

// Checks the stored sets in scope and, with --against-snapshot, also compares one set's disks with
// their cluster snapshots; prints one JSON object covering every VM.
int sets_verify(const std::vector<std::string>& args) {
  Scope s;
  stored::Verify_Settings settings;
  bool progress = false, against_snapshot = false;
  std::string ceph_conf, ceph_id = "admin", ceph_keyring;
  po::options_description desc;
  add_scope(desc, s, true, true);
  desc.add_options()("sample", po::value(&settings.sample_percent),
                     "check the data of this share (1-100 %) of each object's records (default 100: all)")
      ("workers", po::value(&settings.workers), "threads that check the objects (default 4, at most 64)")
      ("progress", po::bool_switch(&progress), "print progress as JSON lines on stderr")
      ("against-snapshot", po::bool_switch(&against_snapshot),
       "also compare the newest set's disks (or --set-uuid's), as restored, with their snapshots on the cluster")
      ("ceph-conf", po::value(&ceph_conf), "with --against-snapshot: ceph.conf of the cluster")
      ("ceph-id", po::value(&ceph_id), "with --against-snapshot: client name after \"client.\" (default admin)")
      ("ceph-keyring", po::value(&ceph_keyring), "with --against-snapshot: keyring (default: the conf's)");
  int rc = parse("verify", args, desc);
  // -1 (help was shown) becomes 0; any other non-zero status is returned as it is.
  if (rc != 0) return rc < 0 ? 0 : rc;
  if ((rc = scope_error("verify", s, desc))) return rc;
  if (settings.sample_percent < 1 || settings.sample_percent > 100) {
    return group_usage_error("sets verify", "--sample must be within 1..100", text_of(desc));
  }
  if (settings.workers < 1 || settings.workers > 64) {
    return group_usage_error("sets verify", "--workers must be within 1..64", text_of(desc));
  }
  // The snapshot comparison works on one VM, hence --host-id and --vm-id.
  if (against_snapshot && (ceph_conf.empty() || s.vm_id.empty())) {
    return group_usage_error("sets verify", "--against-snapshot needs --ceph-conf, --host-id and --vm-id", text_of(desc));
  }
  settings.disk_id = s.disk_id;
  settings.seed = std::random_device()();
  std::unique_ptr<stored::Set_Catalog> catalog;
  if ((rc = open_catalog(s.config, catalog))) return rc;
  // Gathers the error log lines that explain a failed ceph.conf load or cluster connection below.
  Error_Lines errors;
  std::vector<stored::VM_Ref> vms;
  if (!vms_in_scope(*catalog, s, vms)) return fail(catalog->error());
  json::Array out;
  std::size_t damaged = 0;
  for (const stored::VM_Ref& vm : vms) {
    std::vector<stored::Set_Row> rows;
    if (!catalog->vm_sets(vm, rows)) return fail(catalog->error());
    stored::VM_Sets sets(std::move(rows));
    std::vector<const stored::Set_Row*> targets;
    if (!s.set_uuid.empty()) {
      const stored::Set_Row* t = sets.find(s.set_uuid);
      if (t == nullptr) {
        return fail("no set " + s.set_uuid + " of VM " + vm.vm_id + " on host " + vm.host_id + " in resource " +
                    vm.resource_uuid);
      }
      targets.push_back(t);
    } else {
      // Without --set-uuid, every set not marked deleting is checked.
      for (const stored::Set_Row& r : sets.rows()) {
        if (!r.marks.deleting()) targets.push_back(&r);
      }
    }
    stored::Set_Verifier verifier(*catalog, settings);
    std::vector<json::Object> results;
    // Progress goes to stderr, one JSON line each time, so stdout keeps the single result object.
    auto report = [&](const stored::Verify_Progress& p) {
      if (!progress) return;
      json::Object line{{"vm_id", vm.vm_id}, {"progress", progress_json(p)}};
      std::cerr << json::dump(line) << std::endl;
    };
    if (!verifier.run(sets, targets, report, results)) return fail(verifier.error());
    if (against_snapshot && !targets.empty()) {
      // The chosen set, else the newest: its snapshot is the one kept.
      const stored::Set_Row* newest = targets.front();
      for (const stored::Set_Row* t : targets) {
        if (t->start_time > newest->start_time) newest = t;
      }
      // The cluster configuration and connection are set up per VM, after that VM's sets are
      // checked.
      ceph::Ceph_Config config;
      if (!config.load(ceph_conf, ceph_id)) return fail(errors.text("failed to read " + ceph_conf));
      if (!ceph_keyring.empty()) config.set("keyring", ceph_keyring);
      ceph::Ceph_Client client(ceph_id, config);
      if (!client.connect()) return fail(errors.text("failed to connect to the cluster of " + ceph_conf));
      json::Array compared;
      bool differs = false;
      for (const std::string& disk : newest->disks) {
        // --disk limits the comparison just as it limits the check.
        if (!s.disk_id.empty() && disk != s.disk_id) continue;
        json::Object one;
        stored::compare_with_snapshot(*catalog, vm, *newest, disk, client, one);
        // One differing disk is enough to mark the set damaged.
        differs |= one["outcome"] == "differs";
        compared.push_back(std::move(one));
      }
      for (json::Object& r : results) {
        // Only the result of the compared set gets the comparison and, if a disk differs, is
        // turned into damaged.
        if (r["set_uuid"] != newest->set_uuid) continue;
        r["against_snapshot"] = compared;
        if (differs) {
          r["damaged_sets"].push_back(newest->set_uuid);
          r["outcome"] = "damaged";
        }
      }
    }
    for (json::Object& r : results) {
      // Each result is stored in the catalog before it is counted or extended; a failure to store
      // ends the run without printing anything.
      if (!catalog->record_verify(r)) return fail(catalog->error());
      // Any outcome other than ok counts as damaged.
      if (r["outcome"] != "ok") ++damaged;
      r["vm_id"] = vm.vm_id;
      r["host_id"] = vm.host_id;
      out.push_back(std::move(r));
    }
  }
  print_result(json::Object{{"resource_uuid", s.resource_uuid},
                            {"outcome", damaged == 0 ? "ok" : "damaged"},
                            {"damaged", damaged},
                            {"sets", out}});
  // The full JSON is printed first; damage then gives status 1.
  if (damaged == 0) return 0;
  std::cerr << "cloudosctl: verify found " << damaged << " damaged set(s); they are marked in the catalog" << std::endl;
  return 1;
}

int sets_prune(const std::vector<std::string>& args) {
  Scope s;
  bool dry_run = false;
  po::options_description desc;
  add_scope(desc, s, false, false);
  desc.add_options()("dry-run", po::bool_switch(&dry_run), "print what is kept and why, and what goes; remove nothing");
  int rc = parse("prune", args, desc);
  if (rc != 0) return rc < 0 ? 0 : rc;
  if ((rc = scope_error("prune", s, desc))) return rc;
  std::unique_ptr<stored::Set_Catalog> catalog;
  if ((rc = open_catalog(s.config, catalog))) return rc;
  Error_Lines errors;
  json::Object stored_policy;
  bool found = false;
  // found tells a missing policy apart from a failed lookup; pruning without a policy is refused.
  if (!catalog->policy(s.resource_uuid, stored_policy, found)) return fail(catalog->error());
  if (!found) {
    return fail("source " + s.resource_uuid + " has no retention policy (set one with 'cloudosctl sets policy"
                " --resource-uuid " + s.resource_uuid + " --set JSON')");
  }
  stored::Retention_Policy policy;
  std::string why;
  // A stored policy that does not load is refused with the loader's reason.
  if (!stored::Retention_Policy::load(stored_policy, policy, why)) {
    return fail("the retention policy of source " + s.resource_uuid + " is not valid: " + why);
  }
  std::vector<stored::VM_Ref> vms;
  if (!vms_in_scope(*catalog, s, vms)) return fail(catalog->error());
  // One clock reading serves every VM, so ages are measured from the same moment.
  stored::Pruner pruner(*catalog, policy, static_cast<std::int64_t>(std::time(nullptr)), dry_run);
  json::Array reports;
  std::string first_error;
  for (const stored::VM_Ref& vm : vms) {
    json::Object report;
    // A VM that fails does not stop the others. The first error is kept for the exit message, and
    // an empty report is replaced by one naming the VM and its error.
    if (!pruner.prune_vm(vm, report)) {
      if (first_error.empty()) first_error = "VM " + vm.vm_id + ": " + pruner.error();
      if (report.empty()) report = json::Object{{"host_id", vm.host_id}, {"vm_id", vm.vm_id}, {"error", pruner.error()}};
    }
    reports.push_back(std::move(report));
  }
  print_result(json::Object{{"resource_uuid", s.resource_uuid},
                            {"dry_run", dry_run},
                            {"policy", policy.dump()},
                            {"vms", reports}});
  if (first_error.empty()) return 0;
  // The JSON is printed first; any VM's failure then gives a non-zero status.
  return fail("prune stopped: " + first_error + " (run it again to finish; sets marked deleting stay so)");
}

int sets_protect(const std::vector<std::string>& args, bool on) {
  std::string config, set_uuid;
  // One body serves both protect (on) and unprotect; the name only changes the messages.
  const std::string op = on ? "protect" : "unprotect";
  po::options_description desc;
  desc.add_options()("help,h", "show this help")
      ("config", po::value(&config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("set-uuid", po::value(&set_uuid)->required(), "the backup set");
  int rc = parse(op, args, desc);
  if (rc != 0) return rc < 0 ? 0 : rc;
  std::unique_ptr<stored::Set_Catalog> catalog;
  if ((rc = open_catalog(config, catalog))) return rc;
  Error_Lines errors;
  if (!catalog->mark_protected(set_uuid, on)) return fail(catalog->error());
  return print_result(json::Object{{"set_uuid", set_uuid}, {"protected", on}});
}

int sets_policy(const std::vector<std::string>& args) {
  std::string config, resource_uuid, text;
  po::options_description desc;
  desc.add_options()("help,h", "show this help")
      ("config", po::value(&config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("resource-uuid", po::value(&resource_uuid)->required(), "the backup job's source (resource)")
      ("set", po::value(&text), "store this policy (JSON: keep_last, keep_daily, keep_weekly, keep_monthly,"
                                " min_age_days, prune_after_backup)");
  int rc = parse("policy", args, desc);
  if (rc != 0) return rc < 0 ? 0 : rc;
  stored::Retention_Policy policy;
  // The --set text is parsed and checked before the configuration is loaded, so a bad policy is a
  // usage error that needs no catalog.
  if (!text.empty()) {
    json::Value value;
    std::string why;
    if (!json::load(text, value, why) || !stored::Retention_Policy::load(value, policy, why)) {
      return group_usage_error("sets policy", "--set: " + why, text_of(desc));
    }
  }
  std::unique_ptr<stored::Set_Catalog> catalog;
  if ((rc = open_catalog(config, catalog))) return rc;
  Error_Lines errors;
  if (!text.empty()) {
    // What is stored is the policy as loaded and dumped again, not the text that was given.
    if (!catalog->put_policy(resource_uuid, policy.dump())) return fail(catalog->error());
    return print_result(json::Object{{"resource_uuid", resource_uuid}, {"policy", policy.dump()}});
  }
  json::Object current;
  bool found = false;
  if (!catalog->policy(resource_uuid, current, found)) return fail(catalog->error());
  // Without a stored policy, policy is null rather than an error.
  return print_result(
      json::Object{{"resource_uuid", resource_uuid}, {"policy", found ? json::Value(current) : json::Value(nullptr)}});
}

}  // namespace cloudosctl
