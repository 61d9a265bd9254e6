#include "agent/stored/set_verify.h"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <ace/Log_Msg.h>

#include "agent/stored/record_walker.h"
#include "framework/storage/client_io_ex.h"

namespace stored {

namespace {

// A 64-bit mix (splitmix64's finaliser): which records a sample takes.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t name_hash(const std::string& name) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// One object to check, with where it lies.
struct Work {
  const Set_Row* set = nullptr;
  const Set_Object* object = nullptr;
  std::string url;
  Client_IO_Base::Options options;
  bool bad = false;
  std::string why;
};

}  // namespace

bool Set_Verifier::check_object(Client_IO_Ex& io, const Set_Row& set, const Set_Object& object,
                                const Verify_Settings& settings, std::atomic<std::uint64_t>& bytes,
                                std::string& why) {
  auto fail = [&](const std::string& text) {
    why = text;
    if (io.is_open()) io.close();
    return false;
  };
  if (!io.open(object.name, Client_IO::MODE_READ, 0, 0)) return fail(io.error());
  Record_Walker walker(io);
  if (!walker.read_superblock()) return fail(io.error());
  const image_format::Superblock& sb = walker.superblock();
  if (sb.set_uuid != set.set_uuid) {
    return fail("the superblock names set " + sb.set_uuid + ", the catalog set " + set.set_uuid);
  }
  std::uint64_t disk_size = object.disk_id.empty() ? 0 : set.disk_size(object.disk_id);
  if (disk_size != 0 && sb.image_size != 0 && sb.image_size != disk_size) {
    return fail("the superblock's image size is " + std::to_string(sb.image_size) + ", the catalog's size of disk " +
                object.disk_id + " is " + std::to_string(disk_size));
  }
  const std::uint64_t threshold = static_cast<std::uint64_t>(settings.sample_percent) * 100;
  const std::uint64_t salt = settings.seed ^ name_hash(object.name);
  std::vector<char> data;
  Record_Walker::Record record;
  for (std::uint64_t index = 0;; ++index) {
    Record_Walker::Step step = walker.next(record);
    if (step == Record_Walker::FAILED) return fail(io.error());
    if (step == Record_Walker::END) break;
    bool sampled = settings.sample_percent >= 100 || mix(salt + index) % 10000 < threshold;
    if (!(sampled ? walker.check_data(data) : walker.skip_data())) return fail(io.error());
    bytes += record.header.length;
  }
  io.close();
  if (walker.bytes() != object.size) {
    return fail("the object holds " + std::to_string(walker.bytes()) + " bytes, the catalog records " +
                std::to_string(object.size));
  }
  return true;
}

bool Set_Verifier::run(const VM_Sets& sets, const std::vector<const Set_Row*>& targets,
                       const Progress_Callback& progress, std::vector<json::Object>& results) {
  // The chains, and the objects of every set in them, each once.
  struct Chain {
    const Set_Row* target;
    std::vector<const Set_Row*> sets;
    std::string broken;  // why the chain is not whole
  };
  std::vector<Chain> chains;
  std::vector<const Set_Row*> members;
  std::set<const Set_Row*> seen;
  for (const Set_Row* t : targets) {
    Chain c{t, {}, {}};
    if (!sets.chain_of(*t, c.sets, c.broken)) {
      // What could be walked is still checked.
      if (c.broken.empty()) c.broken = "the chain of set " + t->set_uuid + " does not end in a full set";
    }
    for (const Set_Row* s : c.sets) {
      if (seen.insert(s).second) members.push_back(s);
    }
    chains.push_back(std::move(c));
  }
  std::vector<Work> work;
  Verify_Progress totals;
  for (const Set_Row* s : members) {
    for (const Set_Object& o : s->objects) {
      if (!settings_.disk_id.empty() && o.disk_id != settings_.disk_id) continue;
      Work w;
      w.set = s;
      w.object = &o;
      if (!catalog_.pool(s->pool_uuid, w.url, w.options)) return (error_ = catalog_.error(), false);
      totals.bytes_total += o.size;
      work.push_back(std::move(w));
    }
  }
  totals.objects_total = work.size();

  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex progress_mutex;
  auto last = std::chrono::steady_clock::now();
  auto report = [&](bool force) {
    if (!progress) return;
    std::lock_guard<std::mutex> guard(progress_mutex);
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last < std::chrono::milliseconds(500)) return;
    last = now;
    Verify_Progress p = totals;
    p.bytes_done = bytes.load();
    p.objects_done = done.load();
    progress(p);
  };
  auto worker = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) {
      Work& w = work[i];
      Client_IO_Ex io;
      if (!io.connect(w.url, w.options)) {
        w.bad = true;
        w.why = "cannot reach the pool: " + io.error();
      } else {
        w.bad = !check_object(io, *w.set, *w.object, settings_, bytes, w.why);
      }
      ++done;
    }
  };
  unsigned n = std::max(1u, std::min<unsigned>(settings_.workers, static_cast<unsigned>(work.size())));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(worker);
  // Progress moves by record, so a large object shows as it goes.
  while (done.load() < work.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    report(false);
  }
  for (std::thread& t : threads) t.join();
  report(true);

  // Per set: its own bad objects and whether its own link is missing.
  std::map<const Set_Row*, std::vector<const Work*>> bad_of;
  for (const Work& w : work) {
    if (w.bad) bad_of[w.set].push_back(&w);
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Only a "full" verify (every record of every disk) can clear a mark.
  const char* mode = settings_.sample_percent < 100 ? "sample" : !settings_.disk_id.empty() ? "disk" : "full";
  results.clear();
  for (const Chain& c : chains) {
    json::Array bad, damaged, chain_ids;
    std::size_t bad_count = 0;
    for (const Set_Row* s : c.sets) {
      chain_ids.push_back(s->set_uuid);
      auto it = bad_of.find(s);
      if (it == bad_of.end()) continue;
      damaged.push_back(s->set_uuid);
      for (const Work* w : it->second) {
        if (bad.size() < settings_.max_bad_listed) {
          bad.push_back(json::Object{{"set_uuid", s->set_uuid},
                                     {"pool_uuid", s->pool_uuid},
                                     {"name", w->object->name},
                                     {"why", w->why}});
        }
        ++bad_count;
      }
    }
    json::Object result{{"set_uuid", c.target->set_uuid},
                        {"time", now},
                        {"mode", mode},
                        {"sample_percent", settings_.sample_percent},
                        {"chain", chain_ids},
                        {"bad_objects", bad},
                        {"bad_object_count", bad_count}};
    if (!settings_.disk_id.empty()) result["disk_id"] = settings_.disk_id;
    if (!c.broken.empty()) {
      // The oldest set reached could not be built on: it is the damaged one.
      result["chain_problem"] = c.broken;
      damaged.push_back(c.sets.empty() ? c.target->set_uuid : c.sets.front()->set_uuid);
    }
    result["damaged_sets"] = damaged;
    result["outcome"] = damaged.empty() ? "ok" : "damaged";
    results.push_back(std::move(result));
  }
  return true;
}

}  // namespace stored
