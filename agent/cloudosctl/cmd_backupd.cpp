// cloudosctl backupd: what the backup daemon holds for this agent, as the
// agent sees it through its configuration (endpoint, access key, key pair).
//
//   cloudosctl backupd [--config AGENT.json] host [--uuid HOST]
//   cloudosctl backupd [--config AGENT.json] storage [--host-uuid H] [--uuid SERVER] [--check-password]
//   cloudosctl backupd [--config AGENT.json] pool --uuid POOL
//
// Results print as JSON on stdout; a failure prints one line on stderr and
// exits 1; usage errors exit 2; a missing agent configuration exits 5. Storage passwords are never printed:
// --check-password fetches the encrypted password and reports whether the
// agent's private key opens it.
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "framework/agent/agent_config.h"
#include "framework/catalog/cloudos_catalog.h"
#include "framework/catalog/pool_info.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/identity/host_manager.h"
#include "framework/identity/rsa_decoder.h"
#include "framework/log/log.h"

namespace po = boost::program_options;

namespace {

const char* const USAGE =
    "usage: cloudosctl backupd [--config AGENT.json] <operation> [options]\n"
    "operations:\n"
    "  host     [--uuid HOST]                platform entries of a host (default: this host)\n"
    "  storage  [--host-uuid H] [--uuid SERVER] [--check-password]\n"
    "                                        storage servers; --check-password tells whether\n"
    "                                        the agent key opens each encrypted password\n"
    "  pool     --uuid POOL                  a backup pool\n"
    "'cloudosctl backupd <operation> --help' shows an operation's options.\n";

// Parses `args` against `desc`; 0 to go on, else the exit status.
int parse(const std::vector<std::string>& args, po::options_description& desc,
          po::variables_map& vm) {
  // Parse failures, including a missing required option, print the message and the options and
  // give exit status 2; after --help it gives -1, which every caller turns into exit status 0.
  try {
    po::store(po::command_line_parser(args).options(desc).run(), vm);
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return -1;
    }
    // notify runs only after the --help check, so `pool --help` prints the help and does not fail
    // for the missing required --uuid.
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudosctl backupd: " << e.what() << "\n" << desc << std::endl;
    return 2;
  }
  return 0;
}

int run_host(const std::vector<std::string>& args) {
  std::string uuid;
  po::options_description desc("cloudosctl backupd host");
  desc.add_options()("help,h", "this help")("uuid", po::value(&uuid), "agent host uuid (default: this host)");
  po::variables_map vm;
  // A negative result means the help was printed and the command succeeds; a positive one is the
  // usage status 2.
  if (int rc = parse(args, desc, vm)) return rc < 0 ? 0 : rc;
  // An empty value, whether --uuid was left out or given as "", falls back to the host uuid that
  // Host_Manager reports for this machine.
  if (uuid.empty()) uuid = Host_Manager::instance().uuid();
  cloudosctl::Error_Lines errors;
  json::Value reply;
  if (!fetch_cloudos_hosts(Upstream_JSON_RESTful_Client::instance(), uuid, reply)) {
    return cloudosctl::fail(errors.text("failed to fetch the platform entries of host " + uuid));
  }
  return cloudosctl::print_result(reply);
}

int run_storage(const std::vector<std::string>& args) {
  std::string host_uuid, uuid;
  po::options_description desc("cloudosctl backupd storage");
  desc.add_options()("help,h", "this help")
      ("host-uuid", po::value(&host_uuid), "agent host or platform entry uuid (default: this host)")
      ("uuid", po::value(&uuid), "one storage server id")
      ("check-password", "report whether the agent key opens each password (never printed)");
  po::variables_map vm;
  if (int rc = parse(args, desc, vm)) return rc < 0 ? 0 : rc;
  if (host_uuid.empty()) host_uuid = Host_Manager::instance().uuid();
  // The flag goes to fetch_cloudos_storages as well as steering the loop below, because the
  // encrypted passwords are fetched only when it is set.
  bool check = vm.count("check-password") > 0;
  cloudosctl::Error_Lines errors;
  json::Value reply;
  if (!fetch_cloudos_storages(Upstream_JSON_RESTful_Client::instance(), uuid, host_uuid,
                              Host_Manager::instance().agent_uuid(), check, reply)) {
    return cloudosctl::fail(errors.text("failed to fetch the storage servers of " + host_uuid));
  }
  // Only a reply whose "rows" is an array is rewritten. Any other reply is printed as fetched.
  if (check && reply.contains("rows") && reply["rows"].is_array()) {
    RSA_Key key = Host_Manager::instance().private_key();
    for (json::Value& row : reply["rows"]) {
      if (!row.is_object()) continue;
      // A row whose password is missing or is not a string is reported as not decryptable and is
      // not passed to the decoder.
      if (row.contains("password") && row["password"].is_string()) {
        // Only valid() is read from the decoder. The opened text is never copied into the row.
        RSA_Decoder opened(row["password"].get<std::string>(), key, true, 1);
        row["password_decryptable"] = opened.valid();
      } else {
        row["password_decryptable"] = false;
      }
      // The password is erased in both branches, so it never reaches stdout, even when it is not a
      // string.
      row.erase("password");
    }
  }
  return cloudosctl::print_result(reply);
}

int run_pool(const std::vector<std::string>& args) {
  std::string uuid;
  po::options_description desc("cloudosctl backupd pool");
  desc.add_options()("help,h", "this help")("uuid", po::value(&uuid)->required(), "pool uuid");
  po::variables_map vm;
  if (int rc = parse(args, desc, vm)) return rc < 0 ? 0 : rc;
  cloudosctl::Error_Lines errors;
  Pool_Info info;
  if (!get_pool_info(uuid, info)) {
    return cloudosctl::fail(errors.text("failed to fetch pool " + uuid));
  }
  return cloudosctl::print_result(
      json::Object{{"uuid", info.uuid}, {"name", info.name}, {"url", info.url}, {"options", info.options}});
}

int run_backupd(const std::vector<std::string>& all) {
  // The arguments are copied because the leading --config pair and the operation name are removed
  // before the rest is handed on.
  std::vector<std::string> args = all;
  std::string config;
  // --config is recognised only as the first two arguments. Placed after the operation, it reaches
  // the operation's parser as an unknown option and exits 2.
  if (args.size() >= 2 && args[0] == "--config") {
    config = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return cloudosctl::group_usage_error("backupd", "no operation given", USAGE);
  if (args[0] == "--help" || args[0] == "-h") return cloudosctl::group_help(USAGE);
  std::string op = args[0];
  args.erase(args.begin());
  int (*run)(const std::vector<std::string>&) = nullptr;
  if (op == "host") run = run_host;
  if (op == "storage") run = run_storage;
  if (op == "pool") run = run_pool;
  if (run == nullptr) return cloudosctl::group_usage_error("backupd", "unknown operation '" + op + "'", USAGE);
  bool wants_help = false;
  // When -h or --help appears anywhere after the operation, the agent configuration is not loaded,
  // so an operation's help works without one.
  for (const std::string& a : args) wants_help |= a == "--help" || a == "-h";
  if (!wants_help) {
    int rc = cloudosctl::load_agent_config(config);
    // The status from loading the configuration is returned unchanged, for example 5 when the
    // agent configuration is missing.
    if (rc != 0) return rc;
  }
  return run(args);
}

}  // namespace

CLOUDOSCTL_GROUP(backupd, "backup daemon: platform entries, storage servers, pools", run_backupd);
