// cloudosctl uca: one subcommand per operation of the UCA client, for
// looking at a CloudOS platform from a terminal.
//
//   cloudosctl uca --host H --port P <operation> [options]
//
// Results print as JSON on stdout. A failed operation prints one line on
// stderr (the client's own reason) and exits 1; usage errors exit 2.
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "cloudos/uca/uca_restful_client.h"
#include "framework/log/log.h"

namespace po = boost::program_options;

namespace {

using cloudos::UCA_RESTful_Client;

// Gathers the first line of every error logged while an operation runs, so
// a failure prints one line: the reasons of the transport and the client.
class Last_Error : public ACE_Log_Msg_Callback {
 public:
  // The sink is registered for exactly the object's lifetime. run_operation builds one on its
  // stack before it constructs the client, so errors logged through log_hub during construction
  // and during the call both reach log(). The sink is removed again when the function returns.
  Last_Error() { log_hub::add_sink(this); }
  ~Last_Error() override { log_hub::remove_sink(this); }
  // Only records of priority LM_ERROR or higher are kept. Each one adds its text up to the first
  // newline, and successive ones are joined with " / ". For example, "connect refused\ndetail"
  // followed by "list_host failed" gives "connect refused / list_host failed".
  void log(ACE_Log_Record& record) override {
    if (record.type() >= LM_ERROR) {
      std::string text = record.msg_data();
      // When there is no newline, find returns npos, and substr(0, npos) keeps the whole message.
      std::string::size_type end = text.find('\n');
      // Both log and text take mutex_, so appending to last_ and reading it never overlap,
      // whichever thread the log call comes from.
      std::lock_guard<std::mutex> guard(mutex_);
      if (!last_.empty()) last_ += " / ";
      last_ += text.substr(0, end);
    }
  }
  // Returns a copy made under the lock. It is empty when nothing at error level was logged, and
  // run_operation then supplies its own reason.
  std::string text() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
  }

 private:
  // Mutable so that the const text() can still lock it.
  mutable std::mutex mutex_;
  std::string last_;
};

// An absent optional becomes a default-constructed json::Value rather than an empty string, so the
// output tells "not given" apart from "".
json::Value optional_text(const boost::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value();
}

// A copy of the host, field by field. Each JSON key is the member's own name.
json::Value to_json(const cloudos::Host& h) {
  return json::Object{{"cluster_name", h.cluster_name}, {"host_desc", h.host_desc},
                      {"host_id", h.host_id},           {"host_name", h.host_name},
                      {"host_type", h.host_type},       {"tag", h.tag},
                      {"zone_id", h.zone_id},           {"zone_name", h.zone_name},
                      {"tags", h.tags}};
}

// The VM without its OS password.
json::Value to_json(const cloudos::VM& vm) {
  // Either name may be nullptr (both are checked below). The field then gets a default value,
  // while the *_str members still carry the state text the client received.
  const char* domain_state = cloudos::VM::domain_state_to_str(vm.domain_state);
  const char* work_state = cloudos::VM::work_state_to_str(vm.work_state);
  // One object per disk, in the order of vm.disks.
  json::Array disks;
  for (const cloudos::VM_Disk& d : vm.disks) {
    disks.push_back(json::Object{{"disk_id", d.disk_id},       {"disk_name", d.disk_name},
                                 {"disk_path", d.disk_path},   {"disk_target", d.disk_target},
                                 {"disk_type", d.disk_type},   {"disk_state", d.disk_state},
                                 {"disk_media", d.disk_media}, {"disk_driver", d.disk_driver},
                                 {"disk_code", d.disk_code},   {"instance_id", d.instance_id}});
  }
  // Only the members listed here reach the output; the VM's OS password is never copied into it.
  return json::Object{
      {"instance_id", vm.instance_id},
      {"domain_id", vm.domain_id},
      {"domain_name", vm.domain_name},
      {"domain_state", domain_state != nullptr ? json::Value(domain_state) : json::Value()},
      {"domain_state_str", vm.domain_state_str},
      {"work_state", work_state != nullptr ? json::Value(work_state) : json::Value()},
      {"work_state_str", vm.work_state_str},
      {"raw_id", vm.raw_id},
      {"internal_id", vm.internal_id},
      {"host_id", vm.host_id},
      {"user_id", vm.user_id},
      {"zone_id", vm.zone_id},
      {"is_deleted", vm.is_deleted},
      {"running_time", vm.running_time},
      {"created_at", vm.created_at},
      {"updated_at", vm.updated_at},
      {"deleted_at", vm.deleted_at},
      {"flavor_spec", vm.flavor_spec},
      {"floating_ip", vm.floating_ip},
      {"ipv4_address", vm.ipv4_address},
      {"ipv6_address", vm.ipv6_address},
      {"arch", vm.arch},
      {"dns_list", vm.dns_list},
      {"group_ids", vm.group_ids},
      {"os_type", vm.os_type},
      {"image_id", vm.image_id},
      {"keypair", vm.keypair},
      {"username", vm.username},
      {"disks", disks},
      {"host", json::Object{{"host_id", vm.host.host_id},
                            {"host_name", vm.host.host_name},
                            {"host_type", vm.host.host_type},
                            {"host_network_type", vm.host.host_network_type},
                            {"interface_macs", vm.host.interface_macs}}},
      {"host_ip", json::Object{{"id", vm.host_ip.id},
                               {"host_ip_id", vm.host_ip.host_ip_id},
                               {"network_type", vm.host_ip.network_type},
                               {"ip", vm.host_ip.ip},
                               {"gateway", vm.host_ip.gateway},
                               {"net_mask", vm.host_ip.net_mask},
                               {"host_id", vm.host_ip.host_id},
                               {"phy_inter", optional_text(vm.host_ip.phy_inter)},
                               {"state", optional_text(vm.host_ip.state)}}}};
}

// size_in_bytes() is the Disk's own conversion. It is printed next to the raw size and size_unit
// so both forms are visible.
json::Value to_json(const cloudos::Disk& d) {
  json::Array attach;
  // One object per attachment, keeping only the disk and host ids.
  for (const cloudos::Attach_Info& a : d.attach_infos) {
    attach.push_back(json::Object{{"disk_id", a.disk_id}, {"host_id", a.host_id}});
  }
  return json::Object{{"disk_id", d.disk_id},       {"disk_name", d.disk_name},
                      {"status", d.status},         {"size", d.size},
                      {"size_unit", d.size_unit},   {"size_in_bytes", d.size_in_bytes()},
                      {"server_id", d.server_id},   {"server_type", d.server_type},
                      {"user_id", d.user_id},       {"storage_pool", d.storage_pool},
                      {"attach_infos", attach}};
}

// The local copies become an array. The storage part is converted only when the snapshot has one.
json::Value to_json(const cloudos::Snapshot& s) {
  json::Array locals;
  for (const cloudos::Snapshot::Local& l : s.locals) {
    locals.push_back(json::Object{
        {"size", l.size}, {"file_name", l.file_name}, {"host_id", l.host_id}, {"path", l.path}});
  }
  // Stays a default value when s.storage is empty. lun is handled inline because it is an optional
  // of a non-string type, so optional_text does not apply to it.
  json::Value storage;
  if (s.storage) {
    storage = json::Object{{"server_id", s.storage->server_id},
                           {"lun", s.storage->lun ? json::Value(*s.storage->lun) : json::Value()},
                           {"wwn", optional_text(s.storage->wwn)},
                           {"real_snapshot_id", optional_text(s.storage->real_snapshot_id)},
                           {"expire_at", optional_text(s.storage->expire_at)}};
  }
  return json::Object{{"snapshot_id", s.snapshot_id},
                      {"snapshot_name", s.snapshot_name},
                      {"status", s.status},
                      {"source_disk_id", s.source_disk_id},
                      {"source_disk_name", s.source_disk_name},
                      {"source_disk_instance_code", s.source_disk_instance_code},
                      {"source_disk_size", s.source_disk_size},
                      {"size", s.size},
                      {"description", s.description},
                      {"user_id", s.user_id},
                      {"zone_id", s.zone_id},
                      {"region_id", s.region_id},
                      {"created_at", s.created_at},
                      {"locals", locals},
                      {"storage", storage}};
}

// The storage server without its password hash.
json::Value to_json(const cloudos::Stor_Server& s) {
  // A short alias for the nested server record used in the object below.
  const cloudos::Stor_Server::Server& v = s.server;
  json::Array gateways, pools;
  for (const cloudos::Stor_Server::Gateway& g : s.gateways) {
    gateways.push_back(json::Object{{"gateway_ip", g.gateway_ip},   {"gateway_mask", g.gateway_mask},
                                    {"gateway_gw", g.gateway_gw},   {"gateway_segment", g.gateway_segment},
                                    {"gateway_state", g.gateway_state}, {"iscsi_port", g.iscsi_port},
                                    {"target_id", g.target_id},     {"server_id", g.server_id}});
  }
  for (const cloudos::Stor_Server::Pool& p : s.pools) {
    pools.push_back(json::Object{{"pool_id", p.pool_id},       {"pool_name", p.pool_name},
                                 {"pool_type", p.pool_type},   {"pool_state", p.pool_state},
                                 {"pool_capacity", p.pool_capacity},
                                 {"snap_pool_name", p.snap_pool_name},
                                 {"server_id", p.server_id}});
  }
  // Three parts: the server, its gateways and its pools. The password hash is left out simply by
  // not being copied.
  return json::Object{
      {"server", json::Object{{"server_id", v.server_id},       {"server_name", v.server_name},
                              {"server_type", v.server_type},   {"server_state", v.server_state},
                              {"manage_ip", v.manage_ip},       {"manage_port", v.manage_port},
                              {"manage_protocol", v.manage_protocol},
                              {"protocol", v.protocol},         {"username", v.username},
                              {"version", v.version},           {"region_id", v.region_id},
                              {"zone_id", v.zone_id},           {"pod_id", v.pod_id},
                              {"total_nodes", v.total_nodes},   {"configs", v.configs}}},
      {"gateways", gateways},
      {"pools", pools}};
}

// A plain copy of the outcome of an asynchronous request, as 'delivery' prints it.
json::Value to_json(const cloudos::Deliver_Result& r) {
  return json::Object{{"master_resource_id", r.master_resource_id},
                      {"zone_id", r.zone_id},
                      {"device_id", r.device_id},
                      {"instance_id", r.instance_id},
                      {"operator_id", r.operator_id},
                      {"work_exec_state", r.work_exec_state},
                      {"err_msg", r.err_msg},
                      {"started_at", r.started_at}};
}

// What an operation gets: its parsed options and the client.
struct Call {
  // All three are references. vm and client live in run_operation for the whole call, and result
  // is where run writes its output, which is printed only when run returns true.
  const po::variables_map& vm;
  UCA_RESTful_Client& client;
  json::Value& result;

  // Gives an empty string for an option that is absent. as<std::string> suits only string-valued
  // options. For required ones, po::notify has already ensured the option is present.
  std::string text(const char* name) const {
    return vm.count(name) != 0 ? vm[name].as<std::string>() : std::string();
  }
  // The pointer refers into vm and stays valid while vm lives. nullptr means "no filter", which
  // list_host and list_vm receive as-is.
  const std::string* optional(const char* name) const {
    return vm.count(name) != 0 ? &vm[name].as<std::string>() : nullptr;
  }
};

// One entry of the table in operations(): the summary line for group_usage and --help, an option
// declarer, and the call itself.
struct Operation {
  const char* summary;
  // Declares the operation's options (required ones marked so).
  std::function<void(po::options_description&, po::positional_options_description&)> options;
  // Runs the call; false when the client reported a failure.
  std::function<bool(const Call&)> run;
};

// Compares the word with the client's own names for START and STOP. Anything else, including a
// different letter case, yields UNKNOWN, which run_operation turns into a usage error before any
// client call.
UCA_RESTful_Client::Power_Action power_action(const std::string& word) {
  for (auto a : {UCA_RESTful_Client::Power_Action::START, UCA_RESTful_Client::Power_Action::STOP}) {
    if (word == UCA_RESTful_Client::power_action_to_str(a)) return a;
  }
  return UCA_RESTful_Client::Power_Action::UNKNOWN;
}

// Used by operations that take no options beyond --help.
void no_options(po::options_description&, po::positional_options_description&) {}

// Adds one required string option.
void req(po::options_description& d, const char* name, const char* help) {
  // required() makes po::notify throw when the option is missing. run_operation reports that as a
  // usage error with exit status 2.
  d.add_options()(name, po::value<std::string>()->required(), help);
}

// Asynchronous operations print {"request_id": ...}, and that id is what 'delivery --request-id'
// takes.
json::Value request_result(const std::string& request_id) {
  return json::Object{{"request_id", request_id}};
}

// The static table is built once, on the first call. Because it is a std::map keyed by name,
// group_usage lists operations alphabetically and run_uca finds them by exact name.
const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"ping",
       {"check that the UCA server answers", no_options,
        [](const Call& c) {
          // result is set only after the client confirms, so a failed ping leaves it untouched.
          if (!c.client.ping()) return false;
          c.result = json::Object{{"ping", "pong"}};
          return true;
        }}},
      {"zones", {"list zones", no_options, [](const Call& c) { return c.client.list_zone(c.result); }}},
      {"clusters",
       {"list clusters", no_options, [](const Call& c) { return c.client.list_cluster(c.result); }}},
      {"hosts",
       {"list hosts, those whose id, name or description contains --query",
        [](po::options_description& d, po::positional_options_description&) {
          // Optional, so when it is absent c.optional passes nullptr and every host is listed.
          d.add_options()("query", po::value<std::string>(), "substring to look for");
        },
        [](const Call& c) { return c.client.list_host(c.result, c.optional("query")); }}},
      {"vms",
       {"list the VMs of a host, those whose id, name or description contains --query",
        [](po::options_description& d, po::positional_options_description&) {
          // The host is required; the query filter is optional, as for 'hosts'.
          req(d, "host-id", "host id");
          d.add_options()("query", po::value<std::string>(), "substring to look for");
        },
        [](const Call& c) {
          // Argument order is host id, result, then filter.
          return c.client.list_vm(c.text("host-id"), c.result, c.optional("query"));
        }}},
      {"storages",
       {"list storage servers", no_options, [](const Call& c) { return c.client.list_stor(c.result); }}},
      {"host",
       {"describe a host",
        [](po::options_description& d, po::positional_options_description&) { req(d, "host-id", "host id"); },
        [](const Call& c) {
          // The pattern shared by the describe operations: fill the client's struct, and convert
          // it only on success, so a failure leaves result unset.
          cloudos::Host h;
          if (!c.client.desc_host(c.text("host-id"), h)) return false;
          c.result = to_json(h);
          return true;
        }}},
      {"vm",
       {"describe a VM (its OS password is not shown)",
        [](po::options_description& d, po::positional_options_description&) {
          req(d, "instance-id", "VM instance id");
          req(d, "user-id", "UCA user owning the VM");
        },
        [](const Call& c) {
          cloudos::VM vm;
          // desc_vm takes the instance id first, then the user id.
          if (!c.client.desc_vm(c.text("instance-id"), c.text("user-id"), vm)) return false;
          c.result = to_json(vm);
          return true;
        }}},
      {"disk",
       {"describe a disk",
        [](po::options_description& d, po::positional_options_description&) {
          // Both the disk and its owning user are required.
          req(d, "disk-id", "disk id");
          req(d, "user-id", "UCA user owning the disk");
        },
        [](const Call& c) {
          cloudos::Disk disk;
          // desc_disk takes the disk id first, then the user.
          if (!c.client.desc_disk(c.text("disk-id"), c.text("user-id"), disk)) return false;
          c.result = to_json(disk);
          return true;
        }}},
      {"snapshot",
       {"describe a snapshot",
        [](po::options_description& d, po::positional_options_description&) {
          // The same pair as 'disk', for a snapshot.
          req(d, "snapshot-id", "snapshot id");
          req(d, "user-id", "UCA user owning the snapshot");
        },
        [](const Call& c) {
          cloudos::Snapshot s;
          // desc_snap takes the user id first and the snapshot id second, the reverse of desc_disk
          // and desc_vm.
          if (!c.client.desc_snap(c.text("user-id"), c.text("snapshot-id"), s)) return false;
          c.result = to_json(s);
          return true;
        }}},
      {"storage",
       {"describe a storage server (its password hash is not shown)",
        [](po::options_description& d, po::positional_options_description&) {
          // Only the server id; no user is needed here.
          req(d, "server-id", "storage server id");
        },
        [](const Call& c) {
          cloudos::Stor_Server s;
          if (!c.client.desc_stor(c.text("server-id"), s)) return false;
          c.result = to_json(s);
          return true;
        }}},
      {"snapshots",
       {"list the snapshots of a disk",
        [](po::options_description& d, po::positional_options_description&) {
          // The disk and its owner, in the same order as 'disk'.
          req(d, "disk-id", "disk id");
          req(d, "user-id", "UCA user owning the disk");
        },
        [](const Call& c) { return c.client.list_snap(c.text("disk-id"), c.text("user-id"), c.result); }}},
      {"create-snapshot",
       {"snapshot one disk of a VM; prints the request id to poll with 'delivery'",
        [](po::options_description& d, po::positional_options_description&) {
          req(d, "instance-id", "VM instance id");
          req(d, "disk-id", "disk id");
          req(d, "user-id", "UCA user owning the VM");
          // Both default to "", so c.text always finds a value for them.
          d.add_options()("instance-name", po::value<std::string>()->default_value(""), "VM name")(
              "description", po::value<std::string>()->default_value(""), "snapshot description");
        },
        [](const Call& c) {
          // Aggregate initialisation is positional: instance id, instance name, user id,
          // description and disk id have to follow the member order of Create_Snapshot_Req.
          cloudos::Create_Snapshot_Req req{c.text("instance-id"), c.text("instance-name"),
                                           c.text("user-id"), c.text("description"), c.text("disk-id")};
          std::string request_id;
          if (!c.client.create_snapshot(request_id, req)) return false;
          c.result = request_result(request_id);
          return true;
        }}},
      {"release-snapshot",
       {"release a snapshot; prints the request id to poll with 'delivery'",
        [](po::options_description& d, po::positional_options_description&) {
          req(d, "snapshot-id", "snapshot id");
          req(d, "user-id", "UCA user owning the snapshot");
        },
        [](const Call& c) {
          std::string request_id;
          // remove_snap takes the request id first, then the snapshot and the user.
          if (!c.client.remove_snap(request_id, c.text("snapshot-id"), c.text("user-id"))) return false;
          c.result = request_result(request_id);
          return true;
        }}},
      {"delete-snapshot",
       {"delete a snapshot; prints the request id to poll with 'delivery'",
        [](po::options_description& d, po::positional_options_description&) {
          req(d, "snapshot-id", "snapshot id");
          req(d, "user-id", "UCA user owning the snapshot");
        },
        [](const Call& c) {
          std::string request_id;
          // del_snap takes the user, then the snapshot, and returns the request id last, unlike
          // remove_snap above.
          if (!c.client.del_snap(c.text("user-id"), c.text("snapshot-id"), request_id)) return false;
          c.result = request_result(request_id);
          return true;
        }}},
      {"power",
       {"power a VM: 'power start|stop'; prints the request id to poll with 'delivery'",
        [](po::options_description& d, po::positional_options_description& p) {
          req(d, "action", "start or stop");
          req(d, "instance-id", "VM instance id");
          req(d, "user-id", "UCA user owning the VM");
          // Makes the first bare word the action, so both 'power start --instance-id ...' and
          // '--action start' work.
          p.add("action", 1);
        },
        [](const Call& c) {
          // The word was already checked in run_operation, so from the command line this is START
          // or STOP.
          UCA_RESTful_Client::Power_Action action = power_action(c.text("action"));
          std::string request_id;
          if (!c.client.power(request_id, c.text("instance-id"), c.text("user-id"), action)) return false;
          c.result = request_result(request_id);
          return true;
        }}},
      {"delivery",
       {"outcome of an asynchronous operation",
        [](po::options_description& d, po::positional_options_description&) {
          // The id that create-snapshot, release-snapshot, delete-snapshot or power printed.
          req(d, "request-id", "request id printed by the operation");
        },
        [](const Call& c) {
          cloudos::Deliver_Result r;
          if (!c.client.query_deliver_result(c.text("request-id"), r)) return false;
          c.result = to_json(r);
          return true;
        }}},
      {"decrypt",
       {"have the platform decrypt a stored password; the plain text is shown only with --reveal",
        [](po::options_description& d, po::positional_options_description&) {
          // The encrypted value is taken from the command line as a string and wrapped in a
          // secure_string for the call.
          req(d, "password", "the encrypted password");
          // bool_switch always stores a value, false when the switch is absent, so
          // vm["reveal"].as<bool>() below needs no count check.
          d.add_options()("reveal", po::bool_switch(), "print the plain text");
        },
        [](const Call& c) {
          secure_string plain;
          if (!c.client.decrypt(secure_string(c.text("password")), plain)) return false;
          // Without --reveal, only success and the length of the plain text are printed.
          c.result = json::Object{{"decrypted", true}, {"length", plain.size()}};
          if (c.vm["reveal"].as<bool>()) c.result["password"] = plain.str();
          return true;
        }}},
  };
  return table;
}

void group_usage(std::ostream& out) {
  out << "usage: cloudosctl uca --host H --port P <operation> [options]\n\noperations:\n";
  for (const auto& op : operations()) {
    char line[256];
    // Pads the name to 17 columns. snprintf cuts any line that would exceed the 256-byte buffer
    // instead of overflowing it.
    std::snprintf(line, sizeof line, "  %-17s %s\n", op.first.c_str(), op.second.summary);
    out << line;
  }
  out << "\n'cloudosctl uca <operation> --help' shows an operation's options.\n";
}

// The order of steps matters: declare --help plus the operation's options, parse, answer --help
// (exit 0), apply required options, check the action word, and only then demand --host and --port,
// so an operation's --help works without them.
int run_operation(const std::string& host, int port, const std::string& name, const Operation& op,
                  const std::vector<std::string>& args) {
  po::options_description desc("options of '" + name + "'");
  desc.add_options()("help,h", "show this help");
  po::positional_options_description positional;
  op.options(desc, positional);

  po::variables_map vm;
  try {
    // The positional description maps bare words, such as power's action. Unknown options throw
    // po::error.
    po::store(po::command_line_parser(args).options(desc).positional(positional).run(), vm);
    if (vm.count("help") != 0) {
      std::cout << "usage: cloudosctl uca --host H --port P " << name << " [options]\n"
                << op.summary << "\n\n" << desc;
      return 0;
    }
    po::notify(vm);
    // Applies to any operation that declares "action"; in the table, only power does.
    if (vm.count("action") != 0 &&
        power_action(vm["action"].as<std::string>()) == UCA_RESTful_Client::Power_Action::UNKNOWN) {
      // Thrown as a po::error so it takes the same usage branch below, with exit status 2.
      throw po::error("the action must be start or stop");
    }
  } catch (const po::error& e) {
    std::cerr << "cloudosctl: uca " << name << ": " << e.what() << "\n"
              << "usage: cloudosctl uca --host H --port P " << name << " [options]\n" << desc;
    return 2;
  }
  // port is 0 when --port was never given and -1 when its value did not parse; both fail here. For
  // example, "--port 80x" gives stoi 2 used characters out of 3, so port becomes -1 and the exit
  // status is 2.
  if (host.empty() || port < 1 || port > 65535) {
    std::cerr << "cloudosctl: uca: --host and --port (1..65535) are required\n";
    group_usage(std::cerr);
    return 2;
  }

  cloudos::UCA_Entry entry;
  entry.uca_host = host;
  // The range check above keeps the value within std::uint16_t.
  entry.uca_port = static_cast<std::uint16_t>(port);
  // Errors are summed up in one line at the end unless --verbose asked for
  // the whole log.
  bool verbose = ACE_LOG_MSG->log_priority_enabled(LM_INFO) != 0;
  // Constructed before the client, so errors logged while the client is built are gathered as
  // well.
  Last_Error last_error;
  if (!verbose) log_hub::set_stderr(false);
  UCA_RESTful_Client client(entry);
  json::Value result;
  bool ok = op.run(Call{vm, client, result});
  // Restored before anything is printed, so later log output reaches stderr again.
  if (!verbose) log_hub::set_stderr(true);
  if (!ok) {
    std::string reason = last_error.text();
    // Some refusals are silent in the client (a reply that does not confirm
    // the operation); say so rather than print nothing.
    if (reason.empty()) reason = "the server's reply did not confirm the operation";
    // fail prints the single line and returns the failure status, 1 according to the group's
    // description.
    return cloudosctl::fail("uca " + name + " failed: " + reason);
  }
  return cloudosctl::print_result(result);
}

// Group options (--host, --port, --help) are read before the operation name. Everything after the
// name goes to run_operation.
int run_uca(const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  size_t i = 0;
  // Group options come before the operation.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The bare word "help" also prints the group usage on stdout.
    if (a == "--help" || a == "-h" || a == "help") {
      group_usage(std::cout);
      return 0;
    }
    // Each of these consumes the next argument. A trailing "--port" with no value falls through to
    // the "--" check below and is reported as an unknown option.
    if ((a == "--host" || a == "--port") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--host") {
        host = v;
      } else {
        try {
          size_t used = 0;
          // stoi throws on text that is not a number or that is out of range; both cases set port
          // to -1, and trailing characters do too.
          port = std::stoi(v, &used);
          if (used != v.size()) port = -1;
        } catch (const std::exception&) {
          port = -1;
        }
      }
      continue;
    }
    // Any other double-dash word before the operation is rejected with exit status 2. Single-dash
    // words fall to the break and are then looked up as an operation name.
    if (a.compare(0, 2, "--") == 0) {
      std::cerr << "cloudosctl: uca: unknown option '" << a << "'\n";
      group_usage(std::cerr);
      return 2;
    }
    break;
  }
  // Reached when the arguments held only group options; the usage goes to stderr with exit status
  // 2.
  if (i == args.size()) {
    group_usage(std::cerr);
    return 2;
  }
  // Exact, case-sensitive lookup in the sorted table.
  auto it = operations().find(args[i]);
  if (it == operations().end()) {
    std::cerr << "cloudosctl: uca: unknown operation '" << args[i] << "'\n";
    group_usage(std::cerr);
    return 2;
  }
  // Group options written after the operation name are not read here. They reach the operation's
  // parser, which rejects them as unknown.
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  return run_operation(host, port, it->first, it->second, rest);
}

}  // namespace

// Registers run_uca as the uca group, with its one-line summary.
CLOUDOSCTL_GROUP(uca, "the CloudOS platform's UCA API: listings, descriptions, snapshots, power", run_uca);
