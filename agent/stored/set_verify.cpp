#include "agent/stored/set_verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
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

// One object to check, with where it lies and how far its check is.
// Guarded by the run's mutex, except the walker, which only the worker
// marked `walking` uses.
struct Work {
  const Set_Row* set = nullptr;
  const Set_Object* object = nullptr;
  std::string url;
  Client_IO_Base::Options options;
  bool bad = false;
  std::string why;

  std::unique_ptr<Client_IO_Ex> io;
  std::unique_ptr<Record_Walker> walker;
  bool opened = false;    // its walk has started
  bool walking = false;   // a worker is reading its next segment
  bool walked = false;    // up to a valid end record
  std::size_t decoding = 0;  // its segments queued or being decoded
  bool finished = false;
};

// A segment whose records' data is to be checked.
struct Decode_Job {
  Work* work = nullptr;
  std::shared_ptr<Record_Walker::Segment> segment;
};

// Opens `w`'s object and checks its superblock against the catalog.
bool open_object(Work& w, std::string& why) {
  w.io.reset(new Client_IO_Ex());
  if (!w.io->connect(w.url, w.options)) return (why = "cannot reach the pool: " + w.io->error(), false);
  if (!w.io->open(w.object->name, Client_IO::MODE_READ, 0, 0)) return (why = w.io->error(), false);
  w.walker.reset(new Record_Walker(*w.io));
  if (!w.walker->read_superblock()) return (why = w.io->error(), false);
  const image_format::Superblock& sb = w.walker->superblock();
  if (sb.set_uuid != w.set->set_uuid) {
    why = "the superblock names set " + sb.set_uuid + ", the catalog set " + w.set->set_uuid;
    return false;
  }
  std::uint64_t disk_size = w.object->disk_id.empty() ? 0 : w.set->disk_size(w.object->disk_id);
  if (disk_size != 0 && sb.image_size != 0 && sb.image_size != disk_size) {
    why = "the superblock's image size is " + std::to_string(sb.image_size) + ", the catalog's size of disk " +
          w.object->disk_id + " is " + std::to_string(disk_size);
    return false;
  }
  return true;
}

// Decompresses and checks the records of `segment` the sample takes.
bool check_segment(const Record_Walker::Segment& segment, const std::string& object_name,
                   const Verify_Settings& settings, std::string& why) {
  thread_local Record_Codec codec;
  thread_local std::vector<char> data;
  const std::uint64_t threshold = static_cast<std::uint64_t>(settings.sample_percent) * 100;
  const std::uint64_t salt = settings.seed ^ name_hash(object_name);
  for (std::size_t i = 0; i < segment.records.size(); ++i) {
    const std::uint64_t index = segment.first_index + i;
    if (settings.sample_percent < 100 && mix(salt + index) % 10000 >= threshold) continue;
    const image_format::Record_Header& h = segment.records[i].header;
    std::string bad;
    if (!Record_Walker::check_record(codec, segment, i, data, bad)) {
      why = "image object is damaged: record " + std::to_string(index + 1) + " at offset " + std::to_string(h.offset) +
            ": " + bad;
      return false;
    }
  }
  return true;
}

}  // namespace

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

  // Workers take turns walking the objects (reading them in segments of
  // whole records, headers checked) and decoding the segments walked, so
  // that one large object is checked by all of them at once. At most one
  // object per worker is open at a time, and a few segments per worker wait
  // to be decoded: a walker that finds the queue full decodes its own.
  const unsigned n = std::max(1u, std::min<unsigned>(settings_.workers, static_cast<unsigned>(work.size())));
  const std::size_t queue_limit = 2 * static_cast<std::size_t>(n);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Decode_Job> queue;
  std::vector<Work*> open;  // started, not finished
  std::size_t next_new = 0, finished = 0;
  std::atomic<std::size_t> done{0};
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
  // Called with the mutex held: ends `w` when nothing of it is left to do.
  auto settle = [&](Work& w) {
    if (w.finished || w.walking || w.decoding > 0 || !(w.walked || w.bad)) return;
    w.finished = true;
    w.walker.reset();
    w.io.reset();
    open.erase(std::find(open.begin(), open.end(), &w));
    ++finished;
    ++done;
  };
  auto pick = [&]() -> Work* {
    for (Work* w : open) {
      if (!w->walking && !w->walked && !w->bad) return w;
    }
    if (open.size() < n && next_new < work.size()) {
      Work* w = &work[next_new++];
      open.push_back(w);
      return w;
    }
    return nullptr;
  };
  const Record_Walker::Segment_Limits limits;
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      Decode_Job job;
      Work* walk = nullptr;
      while (queue.empty() && (walk = pick()) == nullptr) {
        if (finished == work.size()) return;
        changed.wait(lock);
      }
      if (walk == nullptr) {
        job = std::move(queue.front());
        queue.pop_front();
      } else {
        walk->walking = true;
      }
      lock.unlock();
      if (walk != nullptr) {
        // Read and check the next segment's headers.
        Work& w = *walk;
        std::string why;
        bool ok = w.opened || open_object(w, why);
        w.opened = true;
        auto segment = std::make_shared<Record_Walker::Segment>();
        Record_Walker::Step step = Record_Walker::FAILED;
        if (ok) {
          step = w.walker->next_segment(*segment, limits);
          if (step == Record_Walker::FAILED) why = w.io->error();
          if (step == Record_Walker::NEXT) bytes += segment->data_bytes;
          if (step == Record_Walker::END && w.walker->bytes() != w.object->size) {
            why = "the object holds " + std::to_string(w.walker->bytes()) + " bytes, the catalog records " +
                  std::to_string(w.object->size);
            step = Record_Walker::FAILED;
          }
        }
        bool decode_here = false;
        lock.lock();
        w.walking = false;
        if (step == Record_Walker::FAILED && !w.bad) {
          w.bad = true;
          w.why = why;
        } else if (step == Record_Walker::END) {
          w.walked = true;
        } else if (step == Record_Walker::NEXT && !w.bad) {
          ++w.decoding;
          job = Decode_Job{&w, std::move(segment)};
          decode_here = queue.size() >= queue_limit;
          if (!decode_here) queue.push_back(std::move(job));
        }
        settle(w);
        changed.notify_all();
        if (!decode_here) continue;
        lock.unlock();
      }
      // Decompress and check the segment's records.
      std::string why;
      bool ok = check_segment(*job.segment, job.work->object->name, settings_, why);
      job.segment.reset();
      lock.lock();
      --job.work->decoding;
      if (!ok && !job.work->bad) {
        job.work->bad = true;
        job.work->why = why;
      }
      settle(*job.work);
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(worker);
  // Progress moves by segment, so a large object shows as it goes; the
  // run ends as soon as the last object does.
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (finished < work.size()) {
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished == work.size(); });
      lock.unlock();
      report(false);
      lock.lock();
    }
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
