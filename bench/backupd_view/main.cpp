// How fast backupd answers the catalog views and records sets with many
// sets stored, on each catalog engine side by side. For every --db: an
// in-process backupd over that catalog, filled with SETS sets (VMS VMs,
// each with chains of CHAIN sets: one full set and its incrementals), asked
// over HTTP on loopback for the restore chain of a VM's newest set and for
// a VM's list of sets (QUERIES of each, one at a time, VMs spread over the
// catalog); then CLIENTS clients commit COMMITS new sets at once, through
// one backupd and through two over the same catalog. Prints the median and
// the 95th percentile of the answer times against the targets (20 ms for
// the restore chain, 50 ms for a VM's list) and the commits per second.
//
//   bench_backupd_view [--db sqlite|sqlite:PATH|postgresql://...]...
//                      [--sets 100000] [--vms 1000] [--chain 10] [--queries 500]
//                      [--commits 2000] [--clients 4]
//
// The default --db is a SQLite file in a temporary folder. A catalog named
// by --db must hold no sets yet (the bench refuses one that does); the
// PostgreSQL password comes as for backupd ($BACKUPD_DB_PASSWORD_FILE).
// bench/backupd_view/run starts a private PostgreSQL server and runs both.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_server.h"
#include "framework/http/cgi.h"
#include "framework/http/http_request.h"
#include "framework/http/json_restful_client.h"
#include "framework/upstream/upstream_json_restful_client.h"
#include "framework/util/secure_string.h"

namespace {

const double RESTORE_TARGET_MS = 20.0;
const double CATALOGS_TARGET_MS = 50.0;
const char* const KEY = "bench-key";

struct Options {
  std::vector<std::string> dbs;
  int sets = 100000;
  int vms = 1000;
  int chain = 10;
  int queries = 500;
  int commits = 2000;
  int clients = 4;
};

bool parse(int argc, char** argv, Options& o) {
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--db") {
      o.dbs.push_back(argv[i + 1]);
      continue;
    }
    char* end = nullptr;
    long v = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v < 1 || v > 10000000) return false;
    if (a == "--sets") o.sets = static_cast<int>(v);
    else if (a == "--vms") o.vms = static_cast<int>(v);
    else if (a == "--chain") o.chain = static_cast<int>(v);
    else if (a == "--queries") o.queries = static_cast<int>(v);
    else if (a == "--commits") o.commits = static_cast<int>(v);
    else if (a == "--clients" && v <= 64) o.clients = static_cast<int>(v);
    else return false;
  }
  if (o.dbs.empty()) o.dbs.push_back("sqlite");
  return o.sets >= o.vms;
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
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// What one catalog measured.
struct Result {
  std::string engine;
  double load_seconds = 0;
  Figures restore, catalogs;
  std::size_t chain_rows = 0, list_rows = 0;
  double commits_per_second[2] = {0, 0};  // through one backupd, through two
  int retried[2] = {0, 0};
};

// The first VM's sets: a catalog that has them is not the bench's to fill.
bool holds_sets(Backupd_DB& db, bool& holds) {
  Backupd_DB::View_Cursor cursor;
  std::string document;
  Backupd_DB::Next_Result r = db.next_catalog("res-1", "host-1", "vm-0", 1, cursor, document);
  holds = r == Backupd_DB::ROW;
  return r != Backupd_DB::ERROR;
}

bool load(Backupd_DB& db, const Options& o, std::vector<std::string>& newest, Result& result) {
  const int batch = 1000;
  auto start = std::chrono::steady_clock::now();
  newest.assign(static_cast<std::size_t>(o.vms), std::string());
  for (int n = 0; n < o.sets; ++n) {
    if (n % batch == 0 && !db.begin()) return false;
    int vm = n % o.vms;
    int index = n / o.vms;  // the VM's n-th set
    int in_chain = index % o.chain;
    std::string incarnation = uuid_of(n - in_chain * o.vms);
    std::string error;
    if (db.commit_set(set_document(n, vm, in_chain, incarnation), error) != Backupd_DB::COMMITTED) {
      std::fprintf(stderr, "commit of set %d failed: %s\n", n, error.c_str());
      db.rollback();
      return false;
    }
    newest[static_cast<std::size_t>(vm)] = uuid_of(n);
    if ((n + 1) % batch == 0 || n + 1 == o.sets) {
      if (!db.commit()) return false;
      if ((n + 1) % (o.sets / 10 > 0 ? o.sets / 10 : 1) == 0) {
        std::fprintf(stderr, "  %s: %d of %d sets stored (%.0f s)\n", result.engine.c_str(), n + 1, o.sets,
                     ms_since(start) / 1000);
      }
    }
  }
  result.load_seconds = ms_since(start) / 1000;
  return true;
}

bool views(int port, const Options& o, const std::vector<std::string>& newest, Result& result) {
  JSON_RESTful_Client client;
  if (!Upstream_JSON_RESTful_Client::setup(client, "127.0.0.1", port, false, KEY)) return false;
  std::vector<double> restore, catalogs;
  for (int q = 0; q < o.queries; ++q) {
    // Spread over the catalog, so no answer comes from a warm corner only.
    int vm = static_cast<int>((static_cast<long long>(q) * 7919) % o.vms);
    for (const char* view : {"restore", "catalogs"}) {
      bool is_restore = std::string(view) == "restore";
      HTTP_Request request("GET", std::string("/d2/r/catalog/cloudos/") + view, false);
      request.append_query("resource_uuid", "res-1");
      request.append_query("host_id", "host-1");
      request.append_query("vm_id", "vm-" + std::to_string(vm));
      if (is_restore) request.append_query("set_uuid", newest[static_cast<std::size_t>(vm)]);
      json::Value reply;
      auto t = std::chrono::steady_clock::now();
      if (!client.get(request, &reply)) {
        std::fprintf(stderr, "the %s view failed\n", view);
        return false;
      }
      double ms = ms_since(t);
      std::size_t rows = reply.is_object() && reply.contains("rows") ? reply["rows"].size() : 0;
      (is_restore ? restore : catalogs).push_back(ms);
      (is_restore ? result.chain_rows : result.list_rows) = rows;
    }
  }
  result.restore = figures(restore);
  result.catalogs = figures(catalogs);
  return true;
}

// CLIENTS threads commit COMMITS new sets (numbered from `first`) through
// the backupds of `ports`, client i through port i % ports; commits per
// second of the whole. A 5xx answer is tried again, as the agents' client
// does (`retried` counts those tries).
const int MAX_TRIES = 5;

bool commits(const std::vector<int>& ports, const Options& o, int first, double& per_second, int& retried) {
  std::atomic<int> next{0}, failed{0}, retries{0};
  std::vector<std::thread> clients;
  auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      JSON_RESTful_Client client;
      if (!Upstream_JSON_RESTful_Client::setup(client, "127.0.0.1", ports[static_cast<std::size_t>(c) % ports.size()],
                                               false, KEY)) {
        ++failed;
        return;
      }
      for (int i = next++; i < o.commits; i = next++) {
        int n = first + i;
        json::Value doc = set_document(n, o.vms + c, 0, uuid_of(n));  // VMs of their own, full sets
        HTTP_Request request("POST", "/d2/r/catalog/cloudos", false);
        json::Value reply;
        CGI_Response response;
        int tries = 1;
        bool ok = client.post(request, &doc, response, &reply);
        for (; !ok && response.status() >= 500 && tries < MAX_TRIES; ++tries) {
          ++retries;
          ok = client.post(request, &doc, response, &reply);
        }
        if (!ok) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  double seconds = ms_since(start) / 1000;
  per_second = seconds > 0 ? o.commits / seconds : 0;
  retried = retries;
  if (failed > 0) std::fprintf(stderr, "%d commits failed\n", failed.load());
  return failed == 0;
}

bool run_one(const std::string& location, const Options& o, int round, Result& result) {
  result.engine = location.rfind("postgres", 0) == 0 ? "PostgreSQL" : "SQLite";
  Backupd_DB db;
  if (!db.open(location)) return false;
  bool holds = false;
  if (!holds_sets(db, holds)) return false;
  if (holds) {
    std::fprintf(stderr, "the catalog of --db %s already holds sets: give the bench an empty one\n",
                 result.engine.c_str());
    return false;
  }
  std::vector<std::string> newest;
  if (!load(db, o, newest, result)) return false;
  Backupd_Server server(db, {secure_string(KEY)});
  if (!server.bind(0) || !server.start()) return false;
  bool ok = views(server.port(), o, newest, result);
  // Commits through this backupd, then through it and a second one over
  // the same catalog (its own connection), as agents of two hosts would.
  ok = ok && commits({server.port()}, o, o.sets + round * 10 * o.commits, result.commits_per_second[0],
                     result.retried[0]);
  if (ok) {
    Backupd_DB second_db;
    if (!second_db.open(location)) {
      ok = false;
    } else {
      Backupd_Server second(second_db, {secure_string(KEY)});
      ok = second.bind(0) && second.start() &&
           commits({server.port(), second.port()}, o, o.sets + (round * 10 + 1) * o.commits,
                   result.commits_per_second[1], result.retried[1]);
      second.stop();
    }
  }
  server.stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_backupd_view [--db sqlite|sqlite:PATH|postgresql://...]... [--sets N] [--vms N]\n"
                 "                          [--chain N] [--queries N] [--commits N] [--clients N]\n");
    return 2;
  }
  char dir[] = "/tmp/bench-backupd-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::vector<Result> results;
  bool ok = true;
  for (std::size_t i = 0; i < o.dbs.size() && ok; ++i) {
    std::string location = o.dbs[i] == "sqlite" ? "sqlite:" + std::string(dir) + "/backupd-" + std::to_string(i) + ".db"
                                                : o.dbs[i];
    Result r;
    ok = run_one(location, o, static_cast<int>(i), r);
    if (ok) results.push_back(r);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!ok) return 1;

  std::printf("%d sets (%d VMs, chains of %d), %d queries of each view, %d commits by %d clients\n\n", o.sets, o.vms,
              o.chain, o.queries, o.commits, o.clients);
  std::printf("%-44s", "");
  for (const Result& r : results) std::printf(" %22s", r.engine.c_str());
  std::printf("\n%-44s", "sets stored (one transaction per 1,000)");
  for (const Result& r : results) std::printf(" %20.1f s", r.load_seconds);
  auto row = [&](const char* name, auto value) {
    std::printf("\n%-44s", name);
    for (const Result& r : results) std::printf(" %22s", value(r).c_str());
  };
  auto ms = [](double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.2f ms", v);
    return std::string(t);
  };
  auto per_s = [](double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.0f /s", v);
    return std::string(t);
  };
  row("\"restore\" view: rows", [](const Result& r) { return std::to_string(r.chain_rows); });
  row("\"restore\" view: median", [&](const Result& r) { return ms(r.restore.median); });
  row("\"restore\" view: p95 (target <= 20 ms)", [&](const Result& r) {
    return ms(r.restore.p95) + (r.restore.p95 <= RESTORE_TARGET_MS ? " met" : " MISSED");
  });
  row("\"catalogs\" view: rows", [](const Result& r) { return std::to_string(r.list_rows); });
  row("\"catalogs\" view: median", [&](const Result& r) { return ms(r.catalogs.median); });
  row("\"catalogs\" view: p95 (target <= 50 ms)", [&](const Result& r) {
    return ms(r.catalogs.p95) + (r.catalogs.p95 <= CATALOGS_TARGET_MS ? " met" : " MISSED");
  });
  auto commit_row = [&](const Result& r, int i) {
    std::string text = per_s(r.commits_per_second[i]);
    if (r.retried[i] > 0) text += " (" + std::to_string(r.retried[i]) + " retried)";
    return text;
  };
  row("commits, clients through one backupd", [&](const Result& r) { return commit_row(r, 0); });
  row("commits, clients through two backupds", [&](const Result& r) { return commit_row(r, 1); });
  std::printf("\n");
  return 0;
}
