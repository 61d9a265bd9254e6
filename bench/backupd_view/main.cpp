// How fast backupd answers the catalog views with many sets stored: an
// in-process backupd on a fresh database holding SETS sets (VMS VMs, each
// with chains of CHAIN sets: one full set and its incrementals), asked over
// HTTP on loopback for the restore chain of each VM's newest set and for
// each VM's list of sets. Prints the median and the 95th percentile of the
// answer times against the target (20 ms for the restore chain).
//
//   bench_backupd_view [--sets 10000] [--vms 100] [--chain 10] [--queries 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_server.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/util/secure_string.h"

namespace {

const double TARGET_MS = 20.0;

struct Options {
  int sets = 10000;
  int vms = 100;
  int chain = 10;
  int queries = 200;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (v < 1) return false;
    if (a == "--sets") o.sets = v;
    else if (a == "--vms") o.vms = v;
    else if (a == "--chain") o.chain = v;
    else if (a == "--queries") o.queries = v;
    else return false;
  }
  return argc % 2 == 1 && o.sets >= o.vms;
}

std::string uuid_of(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "5e0c7a1e-0000-4000-8000-%012d", n);
  return text;
}

// A set document the size a two-disk VM's set has (VM and disk records,
// eight pieces).
json::Value set_document(int n, int vm, int in_chain, const std::string& incarnation) {
  json::Value disk = {{"Detail", {{"DiskId", "disk-a"}, {"DiskName", "sys"}, {"Size", 40}, {"SizeUnit", "GiB"},
                                  {"ServerId", "stor-1"}, {"StoragePool", "rbd"}, {"Status", "in-use"},
                                  {"AttachInfos", json::Array{{{"DiskId", "disk-a"}, {"HostId", "host-1"}}}}}}};
  json::Value vm_config = {{"Detail", {{"InstanceId", "vm-" + std::to_string(vm)}, {"DomainName", "vm"},
                                       {"HostId", "host-1"}, {"UserId", "user-1"}, {"DomainState", "running"},
                                       {"Description", std::string(600, 'd')}}}};
  json::Array pieces;
  for (int p = 0; p < 8; ++p) {
    pieces.push_back({{"path", "/vm/vm/sys_disk-a_20261213000000_FULL_" + std::to_string(p) + ".zst"},
                      {"size", 268435456},
                      {"object", p < 4 ? "disk-a" : "disk-b"}});
  }
  return {{"set_uuid", uuid_of(n)},
          {"resource_uuid", "res-1"},
          {"host_id", "host-1"},
          {"vm_id", "vm-" + std::to_string(vm)},
          {"backup_type", in_chain == 0 ? "FULL" : "INCREMENTAL"},
          {"incarnation", incarnation},
          {"set_ids", json::Array{incarnation}},
          {"start_time", 1700000000 + n},
          {"end_time", 1700000000 + n},
          {"vm_config", vm_config},
          {"vm_disks", json::Array{disk, disk}},
          {"source_size", 85899345920ULL},
          {"set_size", 2147483648ULL},
          {"snapshot_id", "inc-quorvel3-vm-" + std::to_string(n)},
          {"pieces", pieces},
          {"storages", json::Array{{{"pool_uuid", "pool-1"}, {"size", 1073741824}, {"extras", json::Object()}}}},
          {"pool_uuid", "pool-1"},
          {"uri", "host-uuid"}};
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double median = 0, p95 = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: bench_backupd_view [--sets N] [--vms N] [--chain N] [--queries N]\n");
    return 2;
  }
  char dir[] = "/tmp/bench-backupd-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string db_path = std::string(dir) + "/backupd.db";
  Backupd_DB db;
  if (!db.open(db_path)) return 1;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> newest(static_cast<std::size_t>(o.vms));
  if (!db.begin()) return 1;
  for (int n = 0; n < o.sets; ++n) {
    int vm = n % o.vms;
    int index = n / o.vms;  // the VM's n-th set
    int in_chain = index % o.chain;
    std::string incarnation = uuid_of(n - in_chain * o.vms);
    std::string error;
    if (db.commit_set(set_document(n, vm, in_chain, incarnation), error) != Backupd_DB::COMMITTED) {
      std::fprintf(stderr, "commit of set %d failed: %s\n", n, error.c_str());
      return 1;
    }
    newest[static_cast<std::size_t>(vm)] = uuid_of(n);
  }
  if (!db.commit()) return 1;
  std::printf("%d sets (%d VMs, chains of %d) stored in %.1f s\n", o.sets, o.vms, o.chain, ms_since(start) / 1000);

  Backupd_Server server(db, {secure_string("key-1")});
  if (!server.bind(0) || !server.start()) return 1;
  JSON_RESTful_Client client;
  if (!Upstream_JSON_RESTful_Client::setup(client, "127.0.0.1", server.port(), false, "key-1")) return 1;
  std::vector<double> restore, catalogs;
  std::size_t chain_rows = 0, list_rows = 0;
  for (int q = 0; q < o.queries; ++q) {
    int vm = q % o.vms;
    for (const char* view : {"restore", "catalogs"}) {
      HTTP_Request request("GET", std::string("/d2/r/catalog/cloudos/") + view, false);
      request.append_query("resource_uuid", "res-1");
      request.append_query("host_id", "host-1");
      request.append_query("vm_id", "vm-" + std::to_string(vm));
      if (std::string(view) == "restore") request.append_query("set_uuid", newest[static_cast<std::size_t>(vm)]);
      json::Value reply;
      auto t = std::chrono::steady_clock::now();
      if (!client.get(request, &reply)) {
        std::fprintf(stderr, "the %s view failed\n", view);
        return 1;
      }
      double ms = ms_since(t);
      std::size_t rows = reply.is_object() && reply.contains("rows") ? reply["rows"].size() : 0;
      if (std::string(view) == "restore") {
        restore.push_back(ms);
        chain_rows = rows;
      } else {
        catalogs.push_back(ms);
        list_rows = rows;
      }
    }
  }
  server.stop();
  Figures r = figures(restore), c = figures(catalogs);
  std::printf("restore view (chain of %zu sets):  median %.2f ms, p95 %.2f ms   target <= %.0f ms %s\n", chain_rows,
              r.median, r.p95, TARGET_MS, r.p95 <= TARGET_MS ? "met" : "MISSED");
  std::printf("catalogs view (%zu sets of a VM):   median %.2f ms, p95 %.2f ms\n", list_rows, c.median, c.p95);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
