// cloudosctl ceph: look at an RBD image the way the agent does, through
// the framework's Ceph access layer.
//
//   cloudosctl ceph --conf CEPH.CONF [--keyring K] [--id ID] snapshots POOL/IMAGE
//   cloudosctl ceph --conf CEPH.CONF [--keyring K] [--id ID] diff POOL/IMAGE[@SNAP]
//                   [--from-snap S] [--power P]
//
// The client options come from CEPH.CONF ([global], [client] and
// [client.ID]); --keyring overrides its keyring. `diff` lists the blocks
// changed since snapshot S, or the allocated blocks without --from-snap,
// aligned to 2^P bytes (default 16). Without @SNAP it looks at the image
// as it is now. Results print as JSON; failures print one line and exit 1.
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_config.h"
#include "framework/ceph/uri_components.h"
#include "framework/log/log.h"

namespace po = boost::program_options;

namespace {

const char* const USAGE =
    "usage: cloudosctl ceph --conf CEPH.CONF [--keyring K] [--id ID] <operation> [options]\n"
    "operations:\n"
    "  snapshots POOL/IMAGE                 the image's size and snapshots, oldest first\n"
    "  diff POOL/IMAGE[@SNAP] [--from-snap S] [--power P]\n"
    "                                       blocks changed since S (without S: allocated\n"
    "                                       blocks), aligned to 2^P bytes (default 16)\n"
    "'cloudosctl ceph <operation> --help' shows an operation's options.\n";

struct Connection_Options {
  std::string conf;
  std::string keyring;
  std::string id = "admin";
};

void add_connection_options(po::options_description& desc, Connection_Options& c) {
  desc.add_options()
      ("conf", po::value(&c.conf), "ceph.conf of the cluster")
      ("keyring", po::value(&c.keyring), "keyring file (default: the one the conf names)")
      ("id", po::value(&c.id), "client name after \"client.\" (default admin)");
}

// Parses `args` against `desc` plus the positional image name; 0 to go
// on, -1 after --help, else the exit status.
int parse(const std::vector<std::string>& args, po::options_description& desc, std::string& image,
          po::variables_map& vm) {
  po::options_description all;
  all.add(desc).add_options()("image", po::value(&image)->required(), "");
  po::positional_options_description pos;
  pos.add("image", 1);
  try {
    po::store(po::command_line_parser(args).options(all).positional(pos).run(), vm);
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return -1;
    }
    po::notify(vm);
  } catch (const po::required_option&) {
    std::cerr << "cloudosctl ceph: missing the image name\n" << desc << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "cloudosctl ceph: " << e.what() << "\n" << desc << std::endl;
    return 2;
  }
  return 0;
}

// The client for the connection options; null after printing the failure.
std::unique_ptr<ceph::Ceph_Client> make_client(const Connection_Options& c, int& rc) {
  rc = 0;
  if (c.conf.empty()) {
    std::cerr << "cloudosctl ceph: --conf is required\n" << USAGE;
    rc = 2;
    return nullptr;
  }
  cloudosctl::Error_Lines errors;
  ceph::Ceph_Config config;
  if (!config.load(c.conf, c.id)) {
    rc = cloudosctl::fail(errors.text("failed to read " + c.conf));
    return nullptr;
  }
  if (!c.keyring.empty()) config.set("keyring", c.keyring);
  std::unique_ptr<ceph::Ceph_Client> client(new ceph::Ceph_Client(c.id, config));
  if (!client->connect()) {
    rc = cloudosctl::fail(errors.text("failed to connect to the cluster of " + c.conf));
    return nullptr;
  }
  return client;
}

int run_snapshots(const std::vector<std::string>& args, Connection_Options& c) {
  std::string name;
  po::options_description desc("cloudosctl ceph snapshots POOL/IMAGE");
  desc.add_options()("help,h", "this help");
  add_connection_options(desc, c);
  po::variables_map vm;
  if (int rc = parse(args, desc, name, vm)) return rc < 0 ? 0 : rc;

  int rc = 0;
  auto client = make_client(c, rc);
  if (!client) return rc;
  cloudosctl::Error_Lines errors;
  ceph::Ceph_Image image;
  std::vector<std::string> snaps;
  if (!client->open_image(name, image, true) || !image.list_snapshot(snaps)) {
    return cloudosctl::fail(errors.text("failed to list the snapshots of " + name));
  }
  json::Array list(snaps.begin(), snaps.end());
  return cloudosctl::print_result(
      json::Object{{"image", image.image_name()}, {"size", image.size()}, {"snapshots", list}});
}

int run_diff(const std::vector<std::string>& args, Connection_Options& c) {
  std::string name, from;
  int power = 16;
  po::options_description desc("cloudosctl ceph diff POOL/IMAGE[@SNAP]");
  desc.add_options()("help,h", "this help")
      ("from-snap", po::value(&from), "base snapshot (default: none, list allocated blocks)")
      ("power", po::value(&power), "align blocks to 2^P bytes (default 16)");
  add_connection_options(desc, c);
  po::variables_map vm;
  if (int rc = parse(args, desc, name, vm)) return rc < 0 ? 0 : rc;
  ceph::URI_Components uri(name);
  if (uri.type() == ceph::URI_Components::INVALID) {
    std::cerr << "cloudosctl ceph: '" << name << "' is not POOL/IMAGE or POOL/IMAGE@SNAP\n";
    return 2;
  }
  if (power < 0 || power > 40) {
    std::cerr << "cloudosctl ceph: --power must be between 0 and 40\n";
    return 2;
  }

  int rc = 0;
  auto client = make_client(c, rc);
  if (!client) return rc;
  cloudosctl::Error_Lines errors;
  ceph::Ceph_Snapshot snap;
  std::vector<Block> blocks;
  if (!client->open_snapshot(uri.to_uri(), snap, true) ||
      !snap.get_changed_blocks(from, blocks, power, Block(0, 0), true)) {
    return cloudosctl::fail(errors.text("failed to list the blocks of " + uri.to_uri()));
  }
  json::Array list;
  std::uint64_t bytes = 0;
  for (const Block& b : blocks) {
    list.push_back(json::Object{{"offset", b.offset}, {"length", b.length}});
    bytes += b.length;
  }
  return cloudosctl::print_result(json::Object{{"image", uri.image_name()},
                                               {"snapshot", uri.snapshot()},
                                               {"from_snap", from},
                                               {"power", power},
                                               {"size", snap.size()},
                                               {"changed_bytes", bytes},
                                               {"blocks", list}});
}

int run_ceph(const std::vector<std::string>& all) {
  // Connection options may come before the operation.
  Connection_Options c;
  std::vector<std::string> args = all;
  while (args.size() >= 2 && (args[0] == "--conf" || args[0] == "--keyring" || args[0] == "--id")) {
    (args[0] == "--conf" ? c.conf : args[0] == "--keyring" ? c.keyring : c.id) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return cloudosctl::group_usage_error("ceph", "no operation given", USAGE);
  if (args[0] == "--help" || args[0] == "-h") return cloudosctl::group_help(USAGE);
  std::string op = args[0];
  args.erase(args.begin());
  if (op == "snapshots") return run_snapshots(args, c);
  if (op == "diff") return run_diff(args, c);
  return cloudosctl::group_usage_error("ceph", "unknown operation '" + op + "'", USAGE);
}

}  // namespace

CLOUDOSCTL_GROUP(ceph, "RBD images: snapshots and changed blocks", run_ceph);
