// Snapshot read benchmark: reads one RBD snapshot front to back through
// Ceph_Snapshot::read in 64 KiB reads on one thread, as the backup does,
// and exports the same snapshot with `rbd export` to /dev/null, alternately,
// several rounds; also one plain 64 KiB read loop without read-ahead for
// reference. Prints each side's median throughput and the ratio ours / rbd.
//
//   bench_ceph_read --conf CEPH.CONF [--id ID] [--pool POOL] [--size MiB]
//                   [--rounds N] [--window KiB] [--windows N]
//
// The image is created, filled with random bytes, snapshotted, and removed
// at the end. --conf defaults to $CLOUDOS_TEST_CEPH_CONF.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <rados/librados.h>

#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_config.h"
#include "framework/util/strings.h"

namespace {

const size_t READ_SIZE = 64 << 10;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) of this process, or of its waited children.
double cpu_seconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = -1;
  double cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
  std::string conf;
  std::string id = "admin";
  std::string pool = "rbd";
  std::uint64_t size_mib = 512;
  int rounds = 3;
  size_t window_kib = 0;  // 0: the reader's default
  unsigned windows = 0;
};

bool parse(int argc, char** argv, Options& o) {
  if (const char* env = std::getenv("CLOUDOS_TEST_CEPH_CONF")) o.conf = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    try {
      if (a == "--conf") o.conf = v;
      else if (a == "--id") o.id = v;
      else if (a == "--pool") o.pool = v;
      else if (a == "--size") o.size_mib = std::stoull(v);
      else if (a == "--rounds") o.rounds = std::stoi(v);
      else if (a == "--window") o.window_kib = std::stoul(v);
      else if (a == "--windows") o.windows = unsigned(std::stoul(v));
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return !o.conf.empty() && o.size_mib > 0 && o.rounds > 0;
}

// Fills the image with random bytes in 4 MiB writes.
bool fill(ceph::Ceph_Image& image, std::uint64_t size) {
  std::vector<char> buffer(4 << 20);
  std::mt19937_64 rng(7);
  for (std::uint64_t at = 0; at < size; at += buffer.size()) {
    for (size_t i = 0; i < buffer.size(); i += 8) {
      std::uint64_t v = rng();
      std::copy(reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8, &buffer[i]);
    }
    size_t n = size_t(std::min<std::uint64_t>(buffer.size(), size - at));
    if (image.write(at, n, buffer.data()) != ssize_t(n)) return false;
  }
  return true;
}

// Seconds to connect, open the snapshot and read it whole in 64 KiB reads,
// as one backup worker does (rbd export also connects); < 0 on failure.
Timing read_snapshot(const ceph::Ceph_Config& config, const std::string& uri, const Options& o, bool read_ahead) {
  Timing t;
  double start = now_seconds();
  double cpu = cpu_seconds(RUSAGE_SELF);
  ceph::Ceph_Client client(o.id, config);
  ceph::Ceph_Snapshot snap;
  if (!client.open_snapshot(uri, snap, true)) return t;
  if (!read_ahead) {
    snap.set_read_ahead(READ_SIZE, 0);
  } else if (o.window_kib != 0 || o.windows != 0) {
    snap.set_read_ahead(o.window_kib != 0 ? o.window_kib << 10 : 4 << 20, o.windows != 0 ? o.windows : 4);
  }
  std::vector<char> buffer(READ_SIZE);
  std::uint64_t sum = 0;
  for (std::uint64_t at = 0; at < snap.size();) {
    ssize_t r = snap.read(at, READ_SIZE, buffer.data(), LIBRADOS_OP_FLAG_FADVISE_SEQUENTIAL);
    if (r <= 0) return t;
    sum += std::uint64_t(buffer[0]);  // touch the data, as a consumer would
    at += std::uint64_t(r);
  }
  snap.close();
  t.wall = now_seconds() - start;
  t.cpu = cpu_seconds(RUSAGE_SELF) - cpu;
  if (sum == 1) std::fprintf(stderr, " ");
  return t;
}

// Seconds of `rbd export --no-progress SPEC -` with stdout on /dev/null.
Timing rbd_export(const Options& o, const std::string& spec) {
  Timing t;
  double start = now_seconds();
  double cpu = cpu_seconds(RUSAGE_CHILDREN);
  pid_t pid = ::fork();
  if (pid < 0) return t;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
    std::string id = "--id=" + o.id;
    const char* argv[] = {"rbd", "-c", o.conf.c_str(), id.c_str(), "export", "--no-progress", spec.c_str(), "-",
                          nullptr};
    ::execvp("rbd", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return t;
  t.wall = now_seconds() - start;
  t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_ceph_read --conf CEPH.CONF [--id ID] [--pool POOL] [--size MiB] [--rounds N]\n"
                 "                       [--window KiB] [--windows N]\n");
    return 2;
  }
  ceph::Ceph_Config config;
  if (!config.load(o.conf, o.id)) return 1;
  ceph::Ceph_Client client(o.id, config);
  const std::uint64_t size = o.size_mib << 20;
  const std::string image_name = o.pool + "/bench-read-" + uuid_string();
  const std::string spec = image_name + "@bench";
  if (!client.create_image(image_name, size)) return 1;

  int rc = 1;
  {
    ceph::Ceph_Image image;
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    Timing plain;
    std::printf("snapshot %s, %llu MiB of random bytes, 64 KiB reads, %d rounds\n", spec.c_str(),
                static_cast<unsigned long long>(o.size_mib), o.rounds);
    if (client.open_image(image_name, image, false) && fill(image, size) && image.new_snapshot("bench")) {
      rc = 0;
      for (int round = 0; round < o.rounds && rc == 0; ++round) {
        Timing a = read_snapshot(config, "ceph://" + spec, o, true);
        Timing b = rbd_export(o, spec);
        if (a.wall < 0 || b.wall < 0) {
          std::fprintf(stderr, "round %d failed (%s)\n", round + 1, a.wall < 0 ? "Ceph_Snapshot::read" : "rbd export");
          rc = 1;
          break;
        }
        ours.push_back(a.wall);
        theirs.push_back(b.wall);
        ours_cpu.push_back(a.cpu);
        theirs_cpu.push_back(b.cpu);
        std::printf("round %d: Ceph_Snapshot::read %.2f s, rbd export %.2f s, ratio %.2f\n", round + 1, a.wall,
                    b.wall, b.wall / a.wall);
      }
      if (rc == 0) plain = read_snapshot(config, "ceph://" + spec, o, false);
    }
    if (rc == 0) {
      double mib = double(size) / (1 << 20);
      double a = median(ours), b = median(theirs);
      std::printf("\n%-34s %8s %10s %8s\n", "", "wall", "MiB/s", "CPU");
      std::printf("%-34s %7.2fs %10.1f %7.2fs\n", "Ceph_Snapshot::read, 64 KiB", a, mib / a, median(ours_cpu));
      std::printf("%-34s %7.2fs %10.1f %7.2fs\n", "rbd export", b, mib / b, median(theirs_cpu));
      if (plain.wall > 0) {
        std::printf("%-34s %7.2fs %10.1f %7.2fs\n", "rbd_read2 loop, 64 KiB (1 round)", plain.wall,
                    mib / plain.wall, plain.cpu);
      }
      std::printf("ratio (ours / rbd export, medians): %.2f\n", b / a);
    }
    if (image.is_open()) {
      image.remove_snapshot("bench");
      image.close();
    }
  }
  client.remove_image(image_name);
  return rc;
}
