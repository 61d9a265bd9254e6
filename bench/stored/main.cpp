// bench_stored [MIB [ROUNDS]] (default 512 MiB, 3 rounds): one full set of
// one disk of MIB MiB (half random, half repeating text, as disks hold),
// written by the real image writer in 4 objects (zstd), in a file pool
// under $TMPDIR, with an in-process backupd. Then, each round, ours and the
// peer in turn (the order swapped every round):
//   - verify (4 workers, every record) against one `zstd -t` over the same
//     data as 4 zstd files at level 3, file after file;
//   - the disk served by `cloudosctl sets serve-nbd` (started anew each
//     round) read whole by nbdcopy, against nbdcopy reading the raw file
//     `cloudosctl pool export` wrote;
//     and against nbdcopy reading that raw file served over NBD by
//     nbdkit's file plugin (what the transport alone allows);
//   - as root, both reads again cold: the page cache dropped before each
//     (a disk exported some time ago, and a pool on disks, are read from
//     storage);
//   - the time from serve-nbd's start to the first 4 KiB read, and
//     nbdkit's peak resident memory once the copy is done;
//   - the chain read in this process as nbdcopy asks for it.
// Prints one JSON object: per measure the median of the rounds and each
// round's value (ratios are taken per round), the stored sizes of both
// sides, the CPU seconds verify and zstd -t used (all threads: what the
// load cannot change), and the one-minute load average before each round
// and at the end.
#include <libnbd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_server.h"
#include "agent/stored/chain_image.h"
#include "agent/stored/set_catalog.h"
#include "agent/stored/set_verify.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_writer.h"

namespace {

const char* const KEY = "bench-key";

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// CPU seconds used so far by this process (`who` RUSAGE_SELF) or by its
// waited-for children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The one-minute load average, as the figures' context.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// A measure's rounds: their median and each value.
json::Object figures(std::vector<double> values) {
  json::Array each(values.begin(), values.end());
  std::sort(values.begin(), values.end());
  return json::Object{{"median", values[values.size() / 2]}, {"rounds", each}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  const std::uint64_t size = mib << 20, chunk = size / 4;
  char dir_template[] = "/tmp/bench-stored-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string pool = "file://" + dir + "/pool";
  std::filesystem::create_directories(dir + "/pool");

  // The disk: 1 MiB pieces, random or text in turn.
  std::string disk(size, '\0');
  std::mt19937_64 rng(1);
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789 ";
  for (std::uint64_t at = 0; at < size; at += 1 << 20) {
    bool random = (at >> 20) % 2 == 0;
    for (std::uint64_t i = at; i < at + (1 << 20); i += 8) {
      std::uint64_t v = random ? rng() : 0;
      if (random) std::memcpy(&disk[i], &v, 8);
      else std::memcpy(&disk[i], text.data() + (i % 48), 8);
    }
  }
  Backupd_DB db;
  std::string error;
  if (!db.open(dir + "/backupd.db") ||
      !db.put_pool({{"uuid", "pool-1"}, {"name", "bench"}, {"url", pool}, {"options", {{"compression", "zstd"}}}},
                   error)) {
    std::cerr << "cannot set up backupd\n";
    return 1;
  }
  Backupd_Server server(db, {secure_string(KEY)});
  if (!server.bind(0) || !server.start()) return 1;
  std::vector<Backup_Piece> pieces;
  for (int c = 0; c < 4; ++c) {
    Client_IO_Base::Options options;
    options.compression_method = COMPR_ZSTD;
    Client_IO_Ex io;
    std::string name = "/vm/disk_d1_" + std::to_string(c) + ".zst";
    if (!io.connect(pool, options) || !io.open(name, Client_IO::MODE_WRITE, 0, 0)) return 1;
    Image_Block_Writer writer(io);
    writer.init(65536, 4096, 1, size);
    writer.write_superblock("set-1", "set-1", 0, nullptr, 0);
    writer.add_blocks({Block(c * chunk, chunk)});
    auto read = [&](const char*& data, std::uint64_t length, std::uint64_t offset) -> std::int64_t {
      data = disk.data() + offset;
      return static_cast<std::int64_t>(std::min<std::uint64_t>(length, 65536));
    };
    if (!writer.write_blocks(nullptr, read) || !io.close()) return 1;
    pieces.push_back({name, chunk, "d1"});
    // The same data as a zstd file, for zstd -t.
    std::ofstream(dir + "/chunk" + std::to_string(c) + ".raw", std::ios::binary)
        .write(disk.data() + c * chunk, static_cast<std::streamsize>(chunk));
    shell("zstd -q -3 --rm -f '" + dir + "/chunk" + std::to_string(c) + ".raw'");
  }
  CloudOS_Backup_Set set;
  set.set_uuid = set.incarnation = "set-1";
  set.resource_uuid = "src";
  set.host_id = "host";
  set.vm_id = set.instance_id = set.vm_name = "vm";
  set.backup_type = "FULL";
  set.start_time = 100;
  set.end_time = 200;
  set.vm_config = json::Object();
  set.vm_disks = json::Array{{{"Detail", {{"DiskId", "d1"}, {"Size", mib}, {"SizeUnit", "MiB"}}}}};
  set.disk_sizes["d1"] = size;
  set.snapshot_id = "snap";
  set.pieces = pieces;
  set.add_storage("pool-1", 0, json::Object());
  RESTful_Catalog_Operator catalog("127.0.0.1", server.port(), false, KEY);
  if (!catalog.commit(set)) return 1;
  json::Object out{{"disk_mib", mib}, {"rounds", rounds}};
  {
    std::uint64_t objects = 0, zstd_files = 0;
    for (int c = 0; c < 4; ++c) {
      objects += std::filesystem::file_size(dir + "/pool/vm/disk_d1_" + std::to_string(c) + ".zst");
      zstd_files += std::filesystem::file_size(dir + "/chunk" + std::to_string(c) + ".raw.zst");
    }
    out["stored_mib"] = json::Object{{"objects", objects / 1048576.0}, {"zstd_files", zstd_files / 1048576.0}};
  }
  stored::Set_Catalog sets("127.0.0.1", server.port(), false, KEY);
  std::vector<stored::Set_Row> rows;
  sets.vm_sets({"src", "host", "vm"}, rows);
  stored::VM_Sets vm(rows);
  json::Value config = {{"host_uuid", "h"}, {"agent_uuid", "a"}, {"access_key", KEY}, {"private_key_file", "k"},
                        {"backupd", {{"host", "127.0.0.1"}, {"port", server.port()}}}};
  std::ofstream(dir + "/agent.json") << json::dump(config);
  const std::string ctl = std::string(CLOUDOSCTL_BINARY) + " ";
  const std::string sel =
      " --config '" + dir + "/agent.json' --resource-uuid src --host-id host --vm-id vm --set-uuid set-1 --disk d1 ";
  shell(ctl + "pool export" + sel + "'" + dir + "/disk.raw' >/dev/null");
  std::string zstd_files;
  for (int c = 0; c < 4; ++c) zstd_files += " '" + dir + "/chunk" + std::to_string(c) + ".raw.zst'";

  // Verify against one `zstd -t` over the 4 files (one thread, file after
  // file): the same data bytes on both sides.
  std::string outcome = "none";
  std::vector<double> verify_cpu, zstd_cpu;  // CPU seconds, all threads
  auto verify = [&] {
    stored::Set_Verifier verifier(sets, stored::Verify_Settings());
    std::vector<json::Object> results;
    auto t = std::chrono::steady_clock::now();
    double cpu = cpu_seconds(RUSAGE_SELF);
    verifier.run(vm, {&vm.rows()[0]}, nullptr, results);
    double s = seconds_since(t);
    verify_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
    outcome = results.empty() ? "none" : results[0]["outcome"].get<std::string>();
    return s;
  };
  auto zstd_t = [&] {
    auto t = std::chrono::steady_clock::now();
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    shell("zstd -q -t" + zstd_files);
    double s = seconds_since(t);
    zstd_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);
    return s;
  };
  // nbdcopy of the raw file against nbdcopy of the disk served by
  // serve-nbd, started anew each round (its first 4 KiB timed too).
  int serves = 0;
  auto raw_copy = [&] {
    auto t = std::chrono::steady_clock::now();
    shell("nbdcopy '" + dir + "/disk.raw' null:");
    return seconds_since(t);
  };
  // The transport's own ceiling: the raw file served over NBD by nbdkit's
  // file plugin, read by nbdcopy the same way.
  auto file_plugin_copy = [&]() -> double {
    const std::string sock = dir + "/file" + std::to_string(++serves) + ".sock";
    const std::string uri = "nbd+unix:///?socket=" + sock;
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string cmd = "exec nbdkit --foreground --exit-with-parent --readonly --unix '" + sock + "' file file='" +
                        dir + "/disk.raw'";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (;;) {
      nbd_handle* nbd = nbd_create();
      bool up = nbd_connect_uri(nbd, uri.c_str()) == 0;
      nbd_close(nbd);
      if (up) break;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto t = std::chrono::steady_clock::now();
    shell("nbdcopy '" + uri + "' null:");
    double s = seconds_since(t);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return s;
  };
  double first_4k = 0;
  std::vector<double> nbdkit_peak_mib;
  auto nbd_copy = [&]() -> double {
    // A socket of its own: nbdkit does not take over one left behind.
    const std::string sock = dir + "/nbd" + std::to_string(++serves) + ".sock";
    const std::string uri = "nbd+unix:///?socket=" + sock;
    auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string cmd = "exec " + ctl + "sets serve-nbd" + sel + "--socket '" + sock + "' >'" + sock + ".out'";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The first 4 KiB, as soon as the server takes a connection.
    std::string first(4096, '\0');
    for (;;) {
      nbd_handle* nbd = nbd_create();
      bool read = nbd_connect_uri(nbd, uri.c_str()) == 0 && nbd_pread(nbd, &first[0], first.size(), 0, 0) == 0;
      nbd_close(nbd);
      if (read) break;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        std::cerr << "serve-nbd ended before it served\n";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first_4k = seconds_since(started);
    auto t = std::chrono::steady_clock::now();
    shell("nbdcopy '" + uri + "' null:");
    double s = seconds_since(t);
    // nbdkit's peak memory (it serves until serve-nbd ends).
    std::ifstream served(sock + ".out");
    std::ostringstream text;
    text << served.rdbuf();
    std::string line;
    json::Value printed;
    if (json::load(text.str(), printed) && printed.contains("nbdkit_pid")) {
      std::ifstream status("/proc/" + std::to_string(printed["nbdkit_pid"].get<long>()) + "/status");
      while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) nbdkit_peak_mib.push_back(std::stod(line.substr(6)) / 1024);
      }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return s;
  };

  // The chain read in this process, as nbdcopy asks (4 threads taking the
  // next 256 KiB in turn), to tell the reader's share from the transport's.
  auto chain_read = [&]() -> double {
    stored::Chain_Plan plan;
    std::string why;
    stored::Chain_Image image;
    if (!stored::make_chain_plan(sets, {"src", "host", "vm"}, "set-1", "d1", plan, why) || !image.open(plan)) {
      std::cerr << "cannot open the chain: " << why << image.error() << "\n";
      return -1;
    }
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        std::vector<char> buffer(256 << 10);
        std::string why;
        for (std::uint64_t at = next.fetch_add(buffer.size()); at < size; at = next.fetch_add(buffer.size())) {
          if (!image.read(buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at), at, why)) failed = true;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    return failed ? -1 : seconds_since(t);
  };

  // Cold reads: the page cache dropped before each side (root only), as a
  // disk exported some time ago and a pool on disks are read: from storage.
  auto drop_caches = [] {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    return bool(drop);
  };
  const bool cold = ::access("/proc/sys/vm/drop_caches", W_OK) == 0;
  if (!cold) std::cerr << "cannot drop the page cache (not root?): no cold reads\n";
  // Back into the page cache, for the next round's warm measures.
  auto warm_up = [&] {
    shell("cat '" + dir + "'/pool/vm/* '" + dir + "'/chunk*.raw.zst '" + dir + "/disk.raw' >/dev/null");
  };

  // Ours and the peer in turn, the order swapped each round.
  std::vector<double> verify_s, zstd_s, nbd_s, raw_s, file_plugin_s, first_s, loads, chain_mib;
  std::vector<double> cold_nbd_s, cold_raw_s;
  for (int round = 0; round < rounds; ++round) {
    loads.push_back(load_average());
    if (round % 2 == 0) {
      verify_s.push_back(verify());
      zstd_s.push_back(zstd_t());
      nbd_s.push_back(nbd_copy());
      raw_s.push_back(raw_copy());
      file_plugin_s.push_back(file_plugin_copy());
    } else {
      zstd_s.push_back(zstd_t());
      verify_s.push_back(verify());
      file_plugin_s.push_back(file_plugin_copy());
      raw_s.push_back(raw_copy());
      nbd_s.push_back(nbd_copy());
    }
    first_s.push_back(first_4k);
    if (cold) {
      for (int side = 0; side < 2; ++side) {
        drop_caches();
        if ((side + round) % 2 == 0) {
          cold_raw_s.push_back(raw_copy());
        } else {
          cold_nbd_s.push_back(nbd_copy());
        }
      }
      warm_up();
    }
    chain_mib.push_back(mib / chain_read());
    if (nbd_s.back() < 0 || file_plugin_s.back() < 0 || (cold && cold_nbd_s.back() < 0)) return 1;
  }
  loads.push_back(load_average());
  std::vector<double> verify_ratio, nbd_ratio, verify_mib, zstd_mib, nbd_mib, raw_mib, file_plugin_mib, plugin_ratio;
  for (int i = 0; i < rounds; ++i) {
    verify_ratio.push_back(zstd_s[i] / verify_s[i]);
    nbd_ratio.push_back(raw_s[i] / nbd_s[i]);
    verify_mib.push_back(mib / verify_s[i]);
    zstd_mib.push_back(mib / zstd_s[i]);
    nbd_mib.push_back(mib / nbd_s[i]);
    raw_mib.push_back(mib / raw_s[i]);
    file_plugin_mib.push_back(mib / file_plugin_s[i]);
    plugin_ratio.push_back(file_plugin_s[i] / nbd_s[i]);
  }
  out["verify_outcome"] = outcome;
  out["verify_mib_s"] = figures(verify_mib);
  out["zstd_t_mib_s"] = figures(zstd_mib);
  out["verify_vs_zstd_t"] = figures(verify_ratio);
  out["verify_cpu_s"] = figures(verify_cpu);
  out["zstd_t_cpu_s"] = figures(zstd_cpu);
  out["nbd_mib_s"] = figures(nbd_mib);
  out["raw_file_mib_s"] = figures(raw_mib);
  out["nbd_vs_raw_file"] = figures(nbd_ratio);
  out["raw_file_over_nbd_mib_s"] = figures(file_plugin_mib);
  out["nbd_vs_raw_file_over_nbd"] = figures(plugin_ratio);
  if (cold) {
    std::vector<double> cold_nbd_mib, cold_raw_mib, cold_ratio;
    for (int i = 0; i < rounds; ++i) {
      cold_nbd_mib.push_back(mib / cold_nbd_s[i]);
      cold_raw_mib.push_back(mib / cold_raw_s[i]);
      cold_ratio.push_back(cold_raw_s[i] / cold_nbd_s[i]);
    }
    out["cold_nbd_mib_s"] = figures(cold_nbd_mib);
    out["cold_raw_file_mib_s"] = figures(cold_raw_mib);
    out["cold_nbd_vs_raw_file"] = figures(cold_ratio);
  }
  out["first_4k_s"] = figures(first_s);
  if (!nbdkit_peak_mib.empty()) out["nbdkit_peak_rss_mib"] = figures(nbdkit_peak_mib);
  out["chain_read_in_process_mib_s"] = figures(chain_mib);
  out["load_average"] = figures(loads);
  std::cout << json::dump(out, true) << std::endl;
  server.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
