// cloudosctl pool: check or recover backup objects without the agent.
//
//   cloudosctl pool verify URL PATH        checks every record of an object
//   cloudosctl pool extract URL PATH... OUT
//                                          writes the blocks of one or more
//                                          objects of a disk into a new
//                                          sparse raw file OUT
//   cloudosctl pool export [--config AGENT.json] --resource-uuid R
//          --host-id H --vm-id V --set-uuid SET --disk DISK OUT
//                                          writes one disk as it was at
//                                          backup set SET into a new sparse
//                                          raw file OUT, following the set's
//                                          chain from backupd
//
// URL is the pool as backupd knows it ("file:///dir", "rados://POOL/NS",
// "s3://BUCKET/PREFIX"), PATH the object's name in it (the set's "uri"
// joined with the piece's path). A Ceph or S3 pool needs its options:
// --pool-options FILE names a JSON file holding the pool's "options" (as
// in its backupd row: cluster, endpoint, key files). verify
// prints a JSON summary and exits 1 when the object is damaged; extract and
// export print what they wrote and remove OUT again when an object is
// refused.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "agent/cloudosctl/disk_export.h"
#include "agent/cloudosctl/raw_file.h"
#include "framework/agent/agent_config.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_reader.h"
#include "framework/storage/pool_backend.h"

namespace po = boost::program_options;

namespace {

// This is the text that group_usage_error and group_help show when no operation, an unknown
// operation, or a leading --help is given.
const char* const USAGE =
    "usage: cloudosctl pool <operation> [options]\n"
    "operations:\n"
    "  verify  [--pool-options FILE] URL PATH\n"
    "                         check every record of object PATH in pool URL\n"
    "  extract [--pool-options FILE] URL PATH... OUT\n"
    "                         write the blocks of the objects (the chunks of one disk) at\n"
    "                         their offsets into a new sparse raw file OUT\n"
    "  export  [--config AGENT.json] --resource-uuid R --host-id H --vm-id V\n"
    "          --set-uuid SET --disk DISK OUT\n"
    "                         write disk DISK as backup set SET holds it (its whole chain,\n"
    "                         from backupd) into a new sparse raw file OUT\n"
    "'cloudosctl pool <operation> --help' shows an operation's arguments.\n";

// Reading pieces of this size keeps extract's writes large.
const std::uint64_t PIECE_SIZE = 4 << 20;

// Parses the positional arguments `names`; 0 to go on, else the exit status.
int parse(const std::string& op, const std::vector<std::string>& args,
          const std::vector<std::string>& names, po::variables_map& vm) {
  // The caption lists the positional names, for example {"URL", "PATH"} gives "cloudosctl pool
  // verify URL PATH".
  po::options_description desc("cloudosctl pool " + op + " " +
                               [&] {
                                 std::string s;
                                 for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
                                 return s;
                               }());
  desc.add_options()("help,h", "show this help")(
      "pool-options", po::value<std::string>(),
      "JSON file of the pool's options (a Ceph or S3 pool: cluster, endpoint, key files)");
  // The positional names are registered as hidden options so the help shows only --help and
  // --pool-options. Each name takes exactly one value, in order, so extra positional words make
  // the parser throw and exit 2.
  po::options_description hidden;
  po::positional_options_description pos;
  for (const std::string& n : names) {
    hidden.add_options()(n.c_str(), po::value<std::string>()->required(), "");
    pos.add(n.c_str(), 1);
  }
  po::options_description all;
  all.add(desc).add(hidden);
  try {
    po::store(po::command_line_parser(args).options(all).positional(pos).run(), vm);
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return -1;
    }
    // This check runs before notify so that a missing positional is reported as "missing argument
    // URL" rather than in the parser's own wording.
    for (const std::string& n : names) {
      if (!vm.count(n)) throw std::invalid_argument("missing argument " + n);
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudosctl pool " << op << ": " << e.what() << "\n" << desc << std::endl;
    return 2;
  }
  return 0;
}

json::Object superblock_json(const image_format::Superblock& sb) {
  // When the compression value has no name, an empty string comes back and the summary shows the
  // raw number instead.
  std::string method = compression_value_to_name(static_cast<int>(sb.compression_method));
  return json::Object{{"set_uuid", sb.set_uuid},
                      {"incarnation", sb.incarnation},
                      {"compression", method.empty() ? std::to_string(sb.compression_method) : method},
                      {"record_size", sb.record_size},
                      {"block_size", sb.block_size},
                      {"image_size", sb.image_size},
                      {"created", sb.created}};
}

// Connection options for pool `url`: the pool's own options from `file`
// (none for a folder pool), with `url` as the pool's root.
bool pool_options(const std::string& file, const std::string& url, Client_IO_Base::Options& options,
                  std::string& error) {
  // The pool root is set even when no file is given, which is enough for a folder pool.
  options.extra[Client_IO_Base::POOL_ROOT_OPTION] = url;
  if (file.empty()) return true;
  // The read asks for one byte more than the limit, so an oversized file shows up as size > limit.
  // For example, a file of 65537 bytes reads back 65537 bytes and is rejected.
  const std::size_t limit = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  std::string text(limit + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  // A missing or empty file fails here, because the read fails with nothing read. A short file
  // sets failbit too, but has gcount > 0 and goes on.
  if (in.bad() || (!in && in.gcount() == 0)) {
    error = "cannot read pool options file '" + file + "'";
    return false;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  json::Value value;
  std::string why;
  // The depth check runs before json::load, so a file nested more than 8 levels deep is rejected
  // without being parsed. Anything other than an object, such as an array, is refused as well.
  if (text.size() > limit || json::nested_deeper_than(text, 8) || !json::load(text, value, why) ||
      !value.is_object()) {
    error = "pool options file '" + file + "' is not a JSON object of at most 64 KiB" +
            (why.empty() ? "" : ": " + why);
    return false;
  }
  options.extra[Pool_Backend::POOL_OPTIONS] = value;
  return true;
}

int verify(const std::vector<std::string>& args) {
  po::variables_map vm;
  if (int rc = parse("verify", args, {"URL", "PATH"}, vm)) return rc < 0 ? 0 : rc;
  std::string url = vm["URL"].as<std::string>(), path = vm["PATH"].as<std::string>();
  Client_IO_Base::Options options;
  std::string error;
  // An empty file name means no pool options file, which leaves only the pool root set.
  if (!pool_options(vm.count("pool-options") ? vm["pool-options"].as<std::string>() : "", url, options, error)) {
    return cloudosctl::fail(error);
  }
  Client_IO_Ex io;
  if (!io.connect(url, options)) return cloudosctl::fail(io.error());
  if (!io.open(path, Client_IO::MODE_READ, 0, 0)) return cloudosctl::fail(io.error());
  Image_Block_Reader reader(io);
  // When the superblock cannot be read, ok is false and no records are read at all.
  bool have_superblock = reader.read_superblock();
  bool ok = have_superblock &&
            reader.read_blocks_align(PIECE_SIZE, [](const char*, std::uint64_t, std::uint64_t) {
              return true;
            });
  // Without a superblock the summary has only the path, ok and the counters, and no superblock
  // fields.
  json::Object out = have_superblock ? superblock_json(reader.superblock()) : json::Object();
  out["path"] = path;
  out["ok"] = ok;
  out["records"] = reader.records();
  out["bytes"] = reader.bytes();
  out["stored_bytes"] = io.storage_size();
  if (!ok) out["error"] = io.error();
  // print_result's return is ignored: a damaged object still prints its summary and exits 1.
  cloudosctl::print_result(out);
  return ok ? 0 : 1;
}

// Writes the blocks of object `path` into `out`; false with `error` set.
bool extract_one(const std::string& url, const Client_IO_Base::Options& options, const std::string& path,
                 cloudosctl::Raw_File& out, json::Object& summary, std::uint64_t& size, std::string& error) {
  // Each object gets a connection of its own, opened read-only. A connect failure or an open
  // failure both come back as io.error().
  Client_IO_Ex io;
  if (!io.connect(url, options) || !io.open(path, Client_IO::MODE_READ, 0, 0)) {
    error = io.error();
    return false;
  }
  std::string write_error;
  Image_Block_Reader reader(io);
  // Each block is written at its own offset in OUT. Returning false stops the reader. write_error
  // keeps a failed write of OUT apart from a failed read of the pool.
  bool ok = reader.read_blocks_align(PIECE_SIZE, [&](const char* data, std::uint64_t length,
                                                     std::uint64_t offset) {
    if (out.write(data, length, offset)) return true;
    write_error = out.error();
    return false;
  });
  if (!ok) {
    // A write error is reported in preference to the reader's error, because the reader stopped
    // only because the callback refused.
    error = write_error.empty() ? io.error() : write_error;
    return false;
  }
  // size is a running maximum over all objects of the superblock's image_size and the end of the
  // data. For example, a size of 0 followed by an object with image_size 1 GiB and data ending at
  // 512 MiB gives 1 GiB.
  size = std::max(size, std::max(reader.superblock().image_size, reader.data_end()));
  summary = superblock_json(reader.superblock());
  summary["path"] = path;
  summary["records"] = reader.records();
  summary["bytes"] = reader.bytes();
  return true;
}

// extract parses its arguments by hand, because any number of PATH arguments sits between URL and
// OUT.
int extract(const std::vector<std::string>& args) {
  const char* const usage =
      "cloudosctl pool extract [--pool-options FILE] URL PATH... OUT: writes the blocks of the "
      "objects PATH (the chunks of one disk) at their offsets into the new sparse raw file OUT";
  // -h or --help anywhere in the arguments prints the usage and exits 0.
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    std::cout << usage << std::endl;
    return 0;
  }
  std::vector<std::string> rest = args;
  std::string options_file;
  // --pool-options is recognised only as the first argument, either as "--pool-options=FILE" with
  // a name of at least one character, or as "--pool-options FILE".
  if (!rest.empty() && rest.front().compare(0, 14, "--pool-options") == 0) {
    if (rest.front().size() > 15 && rest.front()[14] == '=') {
      options_file = rest.front().substr(15);
      rest.erase(rest.begin());
    } else if (rest.front() == "--pool-options" && rest.size() > 1) {
      options_file = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
  }
  // At least three words are needed: URL, one PATH and OUT. For example, `URL a b OUT` gives the
  // paths {a, b}.
  if (rest.size() < 3) {
    std::cerr << "cloudosctl pool extract: expected URL, at least one PATH and OUT\n" << usage
              << std::endl;
    return 2;
  }
  const std::string& url = rest.front();
  const std::string& out_path = rest.back();
  std::vector<std::string> paths(rest.begin() + 1, rest.end() - 1);
  std::string error;
  Client_IO_Base::Options options;
  if (!pool_options(options_file, url, options, error)) return cloudosctl::fail(error);
  cloudosctl::Raw_File out;
  // OUT is created before any object is read, so an output that cannot be created stops the
  // command before the pool is touched.
  if (!out.create(out_path)) return cloudosctl::fail(out.error());
  std::uint64_t size = 0, records = 0, bytes = 0;
  json::Array objects;
  for (const std::string& path : paths) {
    json::Object summary;
    // The first object that fails ends the command with its error; the objects after it are not
    // read.
    if (!extract_one(url, options, path, out, summary, size, error)) return cloudosctl::fail(error);
    records += summary["records"].get<std::uint64_t>();
    bytes += summary["bytes"].get<std::uint64_t>();
    objects.push_back(summary);
  }
  // OUT is finished at the largest size seen, once every object has been written.
  if (!out.finish(size)) return cloudosctl::fail(out.error());
  // With one object, its summary forms the top level of the result. With several, the summaries go
  // under "objects". The totals are then set in both cases.
  json::Object result = objects.size() == 1 ? objects.front().get<json::Object>() : json::Object();
  if (objects.size() != 1) result["objects"] = objects;
  result["out"] = out_path;
  result["size"] = size;
  result["records"] = records;
  result["bytes"] = bytes;
  return cloudosctl::print_result(result);
}

int export_disk(const std::vector<std::string>& args) {
  std::string config, out_path;
  cloudosctl::Disk_Export::Source source;
  po::options_description desc(
      "cloudosctl pool export [--config AGENT.json] --resource-uuid R --host-id H --vm-id V "
      "--set-uuid SET --disk DISK OUT\n"
      "writes disk DISK as backup set SET holds it into the new sparse raw file OUT; the set's\n"
      "chain and pools come from the backupd of the agent configuration");
  desc.add_options()("help,h", "show this help")
      ("config", po::value(&config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("resource-uuid", po::value(&source.resource_uuid)->required(), "the backup job's source (resource)")
      ("host-id", po::value(&source.host_id)->required(), "the VM's compute host id")
      ("vm-id", po::value(&source.vm_id)->required(), "the VM's id")
      ("set-uuid", po::value(&source.set_uuid)->required(), "the backup set to export")
      ("disk", po::value(&source.disk_id)->required(), "the disk id");
  po::options_description hidden;
  hidden.add_options()("OUT", po::value(&out_path)->required(), "");
  po::positional_options_description pos;
  pos.add("OUT", 1);
  po::options_description all;
  all.add(desc).add(hidden);
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(all).positional(pos).run(), vm);
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudosctl pool export: " << e.what() << "\n" << desc << std::endl;
    return 2;
  }
  // The configuration is loaded only after the arguments have parsed, so a usage error exits 2
  // without needing it. A load failure returns its own status.
  int rc = cloudosctl::load_agent_config(config);
  if (rc != 0) return rc;
  auto agent = Agent_Config::current();
  // An agent that runs on the backupd host uses its node access key; any other agent uses its
  // access key.
  const secure_string& key = agent->on_backupd ? agent->node_access_key : agent->access_key;
  RESTful_Catalog_Operator catalog(agent->backupd.host, agent->backupd.port, agent->backupd.ssl,
                                   key.str());
  JSON_RESTful_Client upstream(true);
  // The catalog client and the upstream client both point at the same backupd host, port, TLS
  // setting and key. Either one failing ends the command with exit 1.
  if (!catalog || !Upstream_JSON_RESTful_Client::setup(upstream, agent->backupd.host, agent->backupd.port,
                                                       agent->backupd.ssl, key.str())) {
    return cloudosctl::fail("cannot set up the backupd client");
  }
  cloudosctl::Disk_Export exporter(catalog, upstream);
  json::Object summary;
  if (!exporter.run(source, out_path, summary)) return cloudosctl::fail(exporter.error());
  return cloudosctl::print_result(summary);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return cloudosctl::group_usage_error("pool", "no operation given", USAGE);
  if (args[0] == "--help" || args[0] == "-h") return cloudosctl::group_help(USAGE);
  // The operation word is dropped, so each operation parses only its own arguments.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "verify") return verify(rest);
  if (args[0] == "extract") return extract(rest);
  if (args[0] == "export") return export_disk(rest);
  return cloudosctl::group_usage_error("pool", "unknown operation '" + args[0] + "'", USAGE);
}

}  // namespace

CLOUDOSCTL_GROUP(pool, "check, extract or export backup objects of a pool", run);
