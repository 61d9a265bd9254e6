// Pool writer benchmark: stores compressible data as one block image with
// zstd through Client_IO_Ex and Image_Block_Writer, and compresses the same
// bytes with `zstd -1` into a file, alternately, several rounds. Both end
// with the output synced to disk. Prints each side's median throughput (of
// the input bytes) and the ratio ours / theirs.
//
//   bench_pool_writer [--size MiB] [--rounds N] [--dir DIR] [--level L]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_writer.h"

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Text-like data, roughly what a disk of logs and configuration holds:
// words from a vocabulary with numbers mixed in (zstd -1 gets about 3:1).
std::string make_data(std::size_t size) {
  std::mt19937_64 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 500; ++i) {
    std::string w;
    int n = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(w);
  }
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out += words[rng() % words.size()];
    out += (rng() % 12 == 0) ? '\n' : ' ';
    if (rng() % 16 == 0) out += std::to_string(rng() % 100000) + ' ';
  }
  out.resize(size);
  return out;
}

bool write_file(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Seconds to store `data` as a block image; 0 on failure.
double run_ours(const std::string& pool, const std::string& data, int level,
                std::uint64_t& stored) {
  double start = now_seconds();
  Client_IO_Ex io;
  Client_IO_Base::Options options;
  options.compression_method = COMPR_ZSTD;
  options.compression_level = level;
  if (!io.connect("file://" + pool, options)) return 0;
  if (!io.open("/bench/disk_0_full_0.zst", Client_IO::MODE_WRITE, 0, 0)) return 0;
  Image_Block_Writer writer(io);
  if (!writer.init(65536, 4096, 1, data.size()) ||
      !writer.write_superblock("bench-set", "bench-set", 0, nullptr, 0) ||
      !writer.add_block(Block(0, data.size()))) {
    return 0;
  }
  // Like the backup: each read copies at most 64 KiB into the worker's buffer.
  std::vector<char> buffer(65536);
  auto read = [&](const char*& out, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    std::memcpy(buffer.data(), data.data() + offset, n);
    out = buffer.data();
    return static_cast<std::int64_t>(n);
  };
  if (!writer.write_blocks(nullptr, read) || !io.close()) return 0;
  stored = io.storage_size();
  return now_seconds() - start;
}

// Seconds for `zstd -<level>` of the input file into `out`, synced; 0 on failure.
double run_zstd(const std::string& in, const std::string& out, int level) {
  double start = now_seconds();
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    std::string lvl = "-" + std::to_string(level);
    ::execlp("zstd", "zstd", lvl.c_str(), "-q", "-f", in.c_str(), "-o", out.c_str(),
             static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 0;
  }
  int fd = ::open(out.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ::fsync(fd);
  ::close(fd);
  return now_seconds() - start;
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double children_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512;
  int rounds = 5;
  int level = 1;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--level") level = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--size MiB] [--rounds N] [--dir DIR] [--level L]\n", argv[0]);
      return 2;
    }
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/var/tmp/bench-pool-writer-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  std::string pool = dir + "/pool";
  std::filesystem::create_directories(pool);
  std::string input = dir + "/input.raw", output = dir + "/input.raw.zst";

  std::string data = make_data(mib << 20);
  if (!write_file(input, data)) {
    std::fprintf(stderr, "cannot write %s\n", input.c_str());
    return 1;
  }
  // Wall time is what counts; CPU time (user + system of each side) is
  // printed too, as it varies less when other work shares the machine.
  std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
  std::uint64_t stored = 0;
  for (int r = 0; r < rounds; ++r) {
    double c0 = process_cpu_seconds();
    double t = run_ours(pool, data, level, stored);
    ours_cpu.push_back(process_cpu_seconds() - c0);
    c0 = children_cpu_seconds();
    double z = run_zstd(input, output, level);
    theirs_cpu.push_back(children_cpu_seconds() - c0);
    if (t <= 0 || z <= 0) {
      std::fprintf(stderr, "round %d failed (pool writer %.3f s, zstd %.3f s)\n", r, t, z);
      return 1;
    }
    ours.push_back(t);
    theirs.push_back(z);
    std::printf("round %d: pool writer %.3f s (cpu %.3f s), zstd %.3f s (cpu %.3f s), ratio %.2f\n",
                r + 1, t, ours_cpu.back(), z, theirs_cpu.back(), z / t);
  }
  double mb = static_cast<double>(data.size()) / 1e6;
  double our_rate = mb / median(ours), their_rate = mb / median(theirs);
  std::printf("input: %zu MiB of text-like data, zstd level %d, %d rounds (medians)\n", mib, level,
              rounds);
  std::printf("pool writer : %8.1f MB/s  stored %llu bytes (%.2f:1)\n", our_rate,
              static_cast<unsigned long long>(stored), static_cast<double>(data.size()) / stored);
  std::printf("zstd -%d     : %8.1f MB/s  stored %llu bytes (%.2f:1)\n", level, their_rate,
              static_cast<unsigned long long>(file_size(output)),
              static_cast<double>(data.size()) / file_size(output));
  std::printf("cpu time    : pool writer %.3f s, zstd %.3f s, ratio %.2f\n", median(ours_cpu),
              median(theirs_cpu), median(theirs_cpu) / median(ours_cpu));
  std::printf("ratio (ours / theirs): %.2f\n", our_rate / their_rate);
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
