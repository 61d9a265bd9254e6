// cloudosctl pool: check or recover a backup object without the agent.
//
//   cloudosctl pool verify URL PATH        checks every record of an object
//   cloudosctl pool extract URL PATH... OUT
//                                          writes the blocks of one or more
//                                          objects of a disk into a new
//                                          sparse raw file OUT
//
// URL is the pool ("file:///dir"), PATH the object's name in it. verify
// prints a JSON summary and exits 1 when the object is damaged; extract
// prints what it wrote and removes OUT again when the object is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_reader.h"

namespace po = boost::program_options;

namespace {

const char* const USAGE =
    "usage: cloudosctl pool <operation> [options]\n"
    "operations:\n"
    "  verify  URL PATH       check every record of object PATH in pool URL\n"
    "  extract URL PATH... OUT\n"
    "                         write the blocks of the objects (the chunks of one disk) at\n"
    "                         their offsets into a new sparse raw file OUT\n"
    "'cloudosctl pool <operation> --help' shows an operation's arguments.\n";

// Reading pieces of this size keeps extract's writes large.
const std::uint64_t PIECE_SIZE = 4 << 20;

// Parses the positional arguments `names`; 0 to go on, else the exit status.
int parse(const std::string& op, const std::vector<std::string>& args,
          const std::vector<std::string>& names, po::variables_map& vm) {
  po::options_description desc("cloudosctl pool " + op + " " +
                               [&] {
                                 std::string s;
                                 for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
                                 return s;
                               }());
  desc.add_options()("help,h", "show this help");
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
  std::string method = compression_value_to_name(static_cast<int>(sb.compression_method));
  return json::Object{{"set_uuid", sb.set_uuid},
                      {"incarnation", sb.incarnation},
                      {"compression", method.empty() ? std::to_string(sb.compression_method) : method},
                      {"record_size", sb.record_size},
                      {"block_size", sb.block_size},
                      {"image_size", sb.image_size},
                      {"created", sb.created}};
}

int verify(const std::vector<std::string>& args) {
  po::variables_map vm;
  if (int rc = parse("verify", args, {"URL", "PATH"}, vm)) return rc < 0 ? 0 : rc;
  std::string url = vm["URL"].as<std::string>(), path = vm["PATH"].as<std::string>();
  Client_IO_Ex io;
  if (!io.connect(url, Client_IO_Base::Options())) return cloudosctl::fail(io.error());
  if (!io.open(path, Client_IO::MODE_READ, 0, 0)) return cloudosctl::fail(io.error());
  Image_Block_Reader reader(io);
  bool have_superblock = reader.read_superblock();
  bool ok = have_superblock &&
            reader.read_blocks_align(PIECE_SIZE, [](const char*, std::uint64_t, std::uint64_t) {
              return true;
            });
  json::Object out = have_superblock ? superblock_json(reader.superblock()) : json::Object();
  out["path"] = path;
  out["ok"] = ok;
  out["records"] = reader.records();
  out["bytes"] = reader.bytes();
  out["stored_bytes"] = io.storage_size();
  if (!ok) out["error"] = io.error();
  cloudosctl::print_result(out);
  return ok ? 0 : 1;
}

// Writes all of `data` at `offset`; false with `error` set on failure.
bool write_at(int fd, const char* data, std::uint64_t length, std::uint64_t offset,
              const std::string& name, std::string& error) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write '" + name + "' at offset " + std::to_string(offset) + ": " +
              std::strerror(errno);
      return false;
    }
    data += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Writes the blocks of object `path` into `fd`; false with `error` set.
bool extract_one(const std::string& url, const std::string& path, int fd, const std::string& out_path,
                 json::Object& summary, std::uint64_t& size, std::string& error) {
  Client_IO_Ex io;
  if (!io.connect(url, Client_IO_Base::Options()) || !io.open(path, Client_IO::MODE_READ, 0, 0)) {
    error = io.error();
    return false;
  }
  std::string write_error;
  Image_Block_Reader reader(io);
  bool ok = reader.read_blocks_align(PIECE_SIZE, [&](const char* data, std::uint64_t length,
                                                     std::uint64_t offset) {
    return write_at(fd, data, length, offset, out_path, write_error);
  });
  if (!ok) {
    error = write_error.empty() ? io.error() : write_error;
    return false;
  }
  size = std::max(size, std::max(reader.superblock().image_size, reader.data_end()));
  summary = superblock_json(reader.superblock());
  summary["path"] = path;
  summary["records"] = reader.records();
  summary["bytes"] = reader.bytes();
  return true;
}

int extract(const std::vector<std::string>& args) {
  const char* const usage =
      "cloudosctl pool extract URL PATH... OUT: writes the blocks of the objects PATH (the "
      "chunks of one disk) at their offsets into the new sparse raw file OUT";
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    std::cout << usage << std::endl;
    return 0;
  }
  if (args.size() < 3) {
    std::cerr << "cloudosctl pool extract: expected URL, at least one PATH and OUT\n" << usage
              << std::endl;
    return 2;
  }
  const std::string& url = args.front();
  const std::string& out_path = args.back();
  std::vector<std::string> paths(args.begin() + 1, args.end() - 1);
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    return cloudosctl::fail("cannot create '" + out_path + "': " + std::strerror(errno));
  }
  std::string error;
  std::uint64_t size = 0, records = 0, bytes = 0;
  json::Array objects;
  bool ok = true;
  for (const std::string& path : paths) {
    json::Object summary;
    if (!extract_one(url, path, fd, out_path, summary, size, error)) {
      ok = false;
      break;
    }
    records += summary["records"].get<std::uint64_t>();
    bytes += summary["bytes"].get<std::uint64_t>();
    objects.push_back(summary);
  }
  if (ok && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ok = false;
    error = "cannot set the size of '" + out_path + "': " + std::strerror(errno);
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = "cannot sync '" + out_path + "': " + std::strerror(errno);
  }
  ::close(fd);
  if (!ok) {
    ::unlink(out_path.c_str());
    return cloudosctl::fail(error);
  }
  json::Object result = objects.size() == 1 ? objects.front().get<json::Object>() : json::Object();
  if (objects.size() != 1) result["objects"] = objects;
  result["out"] = out_path;
  result["size"] = size;
  result["records"] = records;
  result["bytes"] = bytes;
  return cloudosctl::print_result(result);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << USAGE;
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << USAGE;
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "verify") return verify(rest);
  if (args[0] == "extract") return extract(rest);
  std::cerr << "cloudosctl pool: unknown operation '" << args[0] << "'\n" << USAGE;
  return 2;
}

}  // namespace

CLOUDOSCTL_GROUP(pool, "check or extract backup objects of a pool", run);
