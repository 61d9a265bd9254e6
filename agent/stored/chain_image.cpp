/*
 * Turns the catalog's view of a VM's backup chain into a plan of where one disk's data lies, saves
 * and loads that plan as JSON, and serves reads of the disk from it. Chain_Image::open() builds
 * one layer per set, newest first, and indexes each object's first record. read() asks each layer
 * through find_i(), which walks the object just far enough (walk_i), decodes the needed segment
 * (segment_i, load_i, reread_i) and queues later segments for the read-ahead threads. Decoded
 * segments sit in an LRU keyed by object and segment index, and segments walked but not yet
 * decoded sit in a bounded oldest-first store, both under cache_mutex_. Each object's index is
 * guarded by its own index_mutex, and its walk by walk_mutex; open() must succeed before read() is
 * called.
 */
#include "agent/stored/chain_image.h"

#include "agent/stored/set_catalog.h"
#include "framework/storage/crc32c.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace stored {

namespace {

// Used as "no offset": the first offset of an object that holds no record, which then sorts after
// every other object, and the "at" of a walk that only a segment count should stop.
const std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
// Used as "no segment read yet" for Object::last_read, and as an unbounded segment count in
// find_i's walks.
const std::size_t NONE_INDEX = std::numeric_limits<std::size_t>::max();

// The calling thread's connection to a pool, for record reads.
Client_IO_Ex* thread_connection(const std::string& url, const Client_IO_Base::Options& options, std::string& why) {
  // One connection per pool URL per thread, kept until the thread ends; a failed connect is not
  // kept, so the next call tries again.
  thread_local std::map<std::string, std::unique_ptr<Client_IO_Ex>> connections;
  std::unique_ptr<Client_IO_Ex>& io = connections[url];
  if (!io) {
    io.reset(new Client_IO_Ex());
    if (!io->connect(url, options)) {
      why = "cannot reach pool " + url + ": " + io->error();
      io.reset();
      return nullptr;
    }
  }
  return io.get();
}

}  // namespace

// The plan of disk `disk_id` at set `set_uuid`; false with `why`.
bool make_chain_plan(Set_Catalog& catalog, const VM_Ref& vm, const std::string& set_uuid,
               const std::string& disk_id, Chain_Plan& plan, std::string& why) {
  std::vector<Set_Row> rows;
  if (!catalog.vm_sets(vm, rows)) return (why = catalog.error(), false);
  VM_Sets sets(std::move(rows));
  const Set_Row* target = sets.find(set_uuid);
  if (target == nullptr) {
    why = "no set " + set_uuid + " of VM " + vm.vm_id + " on host " + vm.host_id + " in resource " + vm.resource_uuid;
    return false;
  }
  std::vector<const Set_Row*> chain;
  // Every set the chain names is checked below, not only the target, since a read may need data
  // from any of them.
  if (!sets.chain_of(*target, chain, why)) return false;
  for (const Set_Row* s : chain) {
    std::string refusal = s->marks.unusable_because(s->set_uuid);
    if (!refusal.empty()) {
      why = "cannot serve set " + set_uuid + ": " + refusal;
      return false;
    }
  }
  // A disk counts as part of the set when it is listed or only has a recorded size.
  if (std::find(target->disks.begin(), target->disks.end(), disk_id) == target->disks.end() &&
      target->disk_sizes.count(disk_id) == 0) {
    why = "disk " + disk_id + " is not in set " + set_uuid;
    return false;
  }
  // The plan is reset only here, so a failure before this line leaves the caller's plan as it was;
  // one after it leaves a partial plan.
  plan = Chain_Plan();
  plan.set_uuid = set_uuid;
  plan.disk_id = disk_id;
  plan.size = target->disk_size(disk_id);
  if (plan.size == 0) {
    why = "set " + set_uuid + " records no size of disk " + disk_id;
    return false;
  }
  // A set holding no object of this disk still gets an empty layer, which find_i treats as holding
  // nothing.
  for (const Set_Row* s : chain) {
    Chain_Plan::Layer layer;
    layer.set_uuid = s->set_uuid;
    for (const Set_Object& o : s->objects) {
      if (o.disk_id != disk_id) continue;
      std::string url;
      Client_IO_Base::Options options;
      // The pool is looked up again for each object, so objects of one set spread over several
      // pools would each get their own URL and options.
      if (!catalog.pool(s->pool_uuid, url, options)) return (why = catalog.error(), false);
      layer.objects.push_back(Chain_Plan::Object{url, options.dump(), o.name});
    }
    plan.layers.push_back(std::move(layer));
  }
  return true;
}


json::Object Chain_Plan::dump() const {
  json::Array ls;
  for (const Layer& l : layers) {
    json::Array os;
    for (const Object& o : l.objects) os.push_back(json::Object{{"url", o.url}, {"options", o.options}, {"name", o.name}});
    ls.push_back(json::Object{{"set_uuid", l.set_uuid}, {"objects", os}});
  }
  return json::Object{{"set_uuid", set_uuid}, {"disk_id", disk_id}, {"size", size}, {"layers", ls}};
}

// Parses into a local plan and assigns it only at the end, so on any exception the caller's plan
// is untouched and `why` carries the exception's text.
bool Chain_Plan::load(const json::Value& value, Chain_Plan& plan, std::string& why) {
  try {
    Chain_Plan p;
    const json::Object& obj = json::as_object(value);
    json::extract(obj, "set_uuid", p.set_uuid, false);
    json::extract(obj, "disk_id", p.disk_id, false);
    json::extract(obj, "size", p.size);
    json::Array ls;
    json::extract(obj, "layers", ls);
    for (const json::Value& lv : ls) {
      Layer l;
      json::Array os;
      json::extract(json::as_object(lv), "set_uuid", l.set_uuid, false);
      json::extract(json::as_object(lv), "objects", os);
      for (const json::Value& ov : os) {
        Object o;
        json::extract(json::as_object(ov), "url", o.url);
        json::extract(json::as_object(ov), "name", o.name);
        json::extract(json::as_object(ov), "options", o.options, false);
        l.objects.push_back(std::move(o));
      }
      p.layers.push_back(std::move(l));
    }
    plan = std::move(p);
    return true;
  } catch (const std::exception& e) {
    why = std::string("the chain plan cannot be read: ") + e.what();
    return false;
  }
}

// Where a segment lies in its object, and what it covers of the disk.
struct Segment_Entry {
  // The four fields total 32 bytes, the per-segment index cost the header gives.
  std::uint64_t position;  // of its first record's header
  std::uint64_t first;     // the disk offset of its first record
  std::uint64_t end;       // where its last record ends on the disk
  std::uint32_t stored;    // its stored bytes, headers included
  std::uint32_t records;
};

// Lock order within an object is walk_mutex before index_mutex; the walker and its connection are
// dropped once the walk ends or fails.
struct Chain_Image::Object {
  std::string url;
  Client_IO_Base::Options options;
  std::string name;
  std::string set_uuid;
  std::string what;  // how messages name it
  // Taken from the first segment in open(); find_i binary-searches the layer's objects by it.
  std::uint64_t first_offset = NONE;

  std::mutex walk_mutex;  // one walk at a time; guards the walker
  std::unique_ptr<Client_IO_Ex> walk_io;
  std::unique_ptr<Record_Walker> walker;

  std::mutex index_mutex;  // guards what follows
  std::vector<Segment_Entry> segments;  // walked so far, in order
  bool done = false;                    // walked to a valid end record
  std::string failed;                   // why the walk was refused

  // Guarded by the image's cache mutex: the segment read last and the
  // first one not yet asked to be decoded ahead.
  std::size_t last_read = NONE_INDEX;
  std::size_t ahead_from = 0;
};

// A segment's records decoded: each record's data at `at`, in `data` or,
// for a record stored as it is, in the stored bytes (`stored`).
struct Chain_Image::Decoded {
  // Pieces follow the segment's record order, and find_i binary-searches them by their end offset,
  // so records must come in increasing disk offset.
  struct Piece {
    std::uint64_t offset;
    std::uint32_t length;
    const char* at;
  };
  std::vector<Piece> pieces;
  Byte_Buffer data;
  std::shared_ptr<const Record_Walker::Segment> stored;
  // The byte count charged to the cache for this segment, set in load_i.
  std::size_t size = 0;  // the memory it holds
};

// A segment in the cache: being decoded (neither ready nor failed), or
// decoded and in the LRU list, or failed (then already out of the cache).
struct Chain_Image::Slot {
  // Waiters hold a shared_ptr to the slot, so they can still see `failed` after segment_i has
  // erased it from cache_.
  bool ready = false;
  std::string failed;
  std::shared_ptr<const Decoded> data;
  std::size_t bytes = 0;
  std::list<Key>::iterator lru;
};

Chain_Image::Chain_Image() = default;
Chain_Image::Chain_Image(const Limits& limits) : limits_(limits) {}

// stopping_ is set under the cache mutex so a worker cannot miss the wakeup between its check and
// its wait; a worker busy decoding finishes that segment before it sees the flag.
Chain_Image::~Chain_Image() {
  {
    std::lock_guard<std::mutex> guard(cache_mutex_);
    stopping_ = true;
  }
  ahead_changed_.notify_all();
  for (std::thread& t : ahead_threads_) t.join();
}

bool Chain_Image::open(const Chain_Plan& plan) {
  size_ = plan.size;
  layers_.clear();
  // The plan's layers are visited in reverse, so layers_ runs in the opposite order to the plan's;
  // read() gives the first layer's data priority.
  for (auto l = plan.layers.rbegin(); l != plan.layers.rend(); ++l) {
    Layer layer;
    for (const Chain_Plan::Object& po : l->objects) {
      std::unique_ptr<Object> o(new Object());
      o->url = po.url;
      o->name = po.name;
      o->set_uuid = l->set_uuid;
      o->what = "object '" + po.name + "' of set " + l->set_uuid;
      if (!o->options.load(po.options)) {
        error_ = "the options of pool " + po.url + " are not valid";
        return false;
      }
      std::string what = o->what + " in pool " + po.url;
      o->walk_io.reset(new Client_IO_Ex());
      // This connection is the object's walk connection only; later rereads use the calling
      // thread's own connection.
      if (!o->walk_io->connect(o->url, o->options) || !o->walk_io->open(o->name, Client_IO::MODE_READ, 0, 0)) {
        error_ = "cannot read " + what + ": " + o->walk_io->error();
        return false;
      }
      o->walker.reset(new Record_Walker(*o->walk_io));
      if (!o->walker->read_superblock()) {
        error_ = what + " is refused: " + o->walk_io->error();
        return false;
      }
      // A layer without a set uuid skips the superblock check.
      if (!l->set_uuid.empty() && o->walker->superblock().set_uuid != l->set_uuid) {
        error_ = what + " is refused: its superblock names set " + o->walker->superblock().set_uuid;
        return false;
      }
      std::string why;
      // A count of 1 stops the walk after the first segment, which walk_i limits to a single
      // record, so open() reads only that far into each object.
      if (!walk_i(*o, NONE, 1, why)) {
        error_ = why;
        return false;
      }
      // An object whose walk ends at once keeps first_offset NONE and sorts last, where find_i
      // never picks it.
      if (!o->segments.empty()) o->first_offset = o->segments.front().first;
      layer.objects.push_back(std::move(o));
    }
    // stable_sort keeps the plan's order among equal first offsets; find_i's upper_bound needs
    // this ordering.
    std::stable_sort(layer.objects.begin(), layer.objects.end(),
                     [](const std::unique_ptr<Object>& a, const std::unique_ptr<Object>& b) {
                       return a->first_offset < b->first_offset;
                     });
    layers_.push_back(std::move(layer));
  }
  return true;
}

bool Chain_Image::walk_i(Object& o, std::uint64_t at, std::size_t count, std::string& why) {
  // A recorded failure counts as reached so every later caller returns false with the same
  // message. With at=5000 and a last segment ending at 4096, the walk goes on; find_i passes
  // NONE_INDEX as count so only `at` decides, while read-ahead passes at=NONE so only the count
  // does.
  auto reached = [&]() {
    if (!o.failed.empty()) {
      why = o.failed;
      return true;
    }
    return o.done || (!o.segments.empty() && (o.segments.back().end > at || o.segments.size() >= count));
  };
  {
    std::lock_guard<std::mutex> guard(o.index_mutex);
    // Fast path: no walk lock is taken when the index already reaches far enough.
    if (reached()) return o.failed.empty();
  }
  std::lock_guard<std::mutex> walking(o.walk_mutex);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(o.index_mutex);
      // Checked again under the walk lock because another thread may have walked past `at` while
      // this one waited.
      if (reached()) return o.failed.empty();
    }
    // An object's first segment is its first record: open() reads no more.
    Record_Walker::Segment_Limits limits;
    limits.stored_bytes = limits_.segment_stored;
    limits.data_bytes = limits_.segment_data;
    if (o.segments.empty()) limits.records = 1;
    auto segment = std::make_shared<Record_Walker::Segment>();
    // The pool is read with walk_mutex held but index_mutex free, so lookups in the index are not
    // blocked by the walk's I/O.
    Record_Walker::Step step = o.walker->next_segment(*segment, limits);
    std::unique_lock<std::mutex> guard(o.index_mutex);
    if (step == Record_Walker::FAILED) {
      o.failed = o.what + " is refused: " + o.walk_io->error();
      o.walker.reset();
      o.walk_io.reset();
      why = o.failed;
      return false;
    }
    if (step == Record_Walker::END) {
      o.done = true;
      o.walker.reset();
      o.walk_io.reset();
      return true;
    }
    // A segment that is neither FAILED nor END is relied on to hold at least one record, as
    // front() and back() are read.
    const Record_Walker::Record& last = segment->records.back();
    o.segments.push_back(Segment_Entry{segment->position, segment->records.front().header.offset,
                                       last.header.offset + last.header.length,
                                       static_cast<std::uint32_t>(segment->bytes.size()),
                                       static_cast<std::uint32_t>(segment->records.size())});
    // The index lock is released before keep_walked_i takes the cache mutex, so the two are never
    // held together.
    guard.unlock();
    walked_bytes_read_ += segment->bytes.size();
    keep_walked_i(Key(&o, o.segments.size() - 1), std::move(segment));
  }
}

void Chain_Image::keep_walked_i(const Key& key, std::shared_ptr<Record_Walker::Segment> segment) {
  std::lock_guard<std::mutex> guard(cache_mutex_);
  // A segment already being decoded, decoded or kept needs no second copy.
  if (cache_.count(key) != 0 || walked_.count(key) != 0) return;
  walked_bytes_ += segment->bytes.capacity();
  walked_order_.push_back(key);
  walked_[key] = Walked{std::move(segment), std::prev(walked_order_.end())};
  // Oldest walked segments go first; with a 32 MiB limit and 1 MiB segments about 32 stay, and a
  // single segment larger than the limit is dropped at once, to be reread when needed.
  while (walked_bytes_ > limits_.walked_bytes && !walked_order_.empty()) {
    auto oldest = walked_.find(walked_order_.front());
    walked_bytes_ -= oldest->second.segment->bytes.capacity();
    walked_.erase(oldest);
    walked_order_.pop_front();
  }
}

bool Chain_Image::find_i(Layer& layer, std::uint64_t at, std::shared_ptr<const Decoded>& segment, std::size_t& piece,
                         std::uint64_t& next, std::string& why) {
  segment.reset();
  next = NONE;
  auto& objs = layer.objects;
  // Finds the first object starting past `at`; the one before it is the only one that can hold
  // `at`. With first offsets 0, 1000 and 5000 and at=3000, the object at 1000 is searched and 5000
  // bounds it.
  auto it = std::upper_bound(objs.begin(), objs.end(), at,
                             [](std::uint64_t v, const std::unique_ptr<Object>& o) { return v < o->first_offset; });
  if (it == objs.begin()) {
    if (!objs.empty()) next = objs.front()->first_offset;
    return true;
  }
  Object& o = **(it - 1);
  const std::uint64_t after = it == objs.end() ? NONE : (*it)->first_offset;
  // Walks until a segment ends past `at`, so the segment search below can be trusted.
  if (!walk_i(o, at, NONE_INDEX, why)) return false;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> guard(o.index_mutex);
    // The first segment ending past `at` holds it, or starts after it when `at` falls in a gap.
    auto s = std::upper_bound(o.segments.begin(), o.segments.end(), at,
                              [](std::uint64_t v, const Segment_Entry& e) { return v < e.end; });
    if (s == o.segments.end()) {
      // The object's data ends before `at`; the next object's start is where this layer has data
      // again.
      next = after;
      return true;
    }
    if (s->first > at) {
      next = s->first;
      return true;
    }
    index = static_cast<std::size_t>(s - o.segments.begin());
  }
  std::shared_ptr<const Decoded> data;
  if (!segment_i(o, index, data, why)) return false;
  // Queued even when the piece search below finds only a gap, since the segment was still read.
  read_ahead_i(o, index);
  auto p = std::upper_bound(data->pieces.begin(), data->pieces.end(), at,
                            [](std::uint64_t v, const Decoded::Piece& x) { return v < x.offset + x.length; });
  if (p == data->pieces.end()) {
    why = o.what + ": a segment does not hold what its index says";
    return false;
  }
  if (p->offset > at) {
    next = p->offset;
    return true;
  }
  segment = std::move(data);
  piece = static_cast<std::size_t>(p - segment->pieces.begin());
  return true;
}

// At most one thread decodes a given segment: a slot is put in the cache first, and later callers
// wait on it.
bool Chain_Image::segment_i(Object& o, std::size_t index, std::shared_ptr<const Decoded>& out, std::string& why) {
  const Key key(&o, index);
  std::unique_lock<std::mutex> lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    std::shared_ptr<Slot> slot = it->second;
    // Evicted slots are always ready, so the slot waited on is never evicted before it becomes
    // ready or fails.
    cache_changed_.wait(lock, [&] { return slot->ready || !slot->failed.empty(); });
    if (!slot->failed.empty()) return (why = slot->failed, false);
    auto still = cache_.find(key);
    // The slot may have been evicted and another decode begun while waiting; only a slot still in
    // the cache is moved to the front.
    if (still != cache_.end() && still->second == slot) lru_.splice(lru_.begin(), lru_, slot->lru);
    out = slot->data;
    return true;
  }
  auto slot = std::make_shared<Slot>();
  cache_[key] = slot;
  std::shared_ptr<Record_Walker::Segment> walked;
  auto w = walked_.find(key);
  if (w != walked_.end()) {
    // The walked segment is handed over to the decode and its bytes leave the walked store's
    // accounting.
    walked = std::move(w->second.segment);
    walked_bytes_ -= walked->bytes.capacity();
    walked_order_.erase(w->second.order);
    walked_.erase(w);
  }
  // Decoding runs without the cache mutex so other segments can be served meanwhile.
  lock.unlock();
  std::shared_ptr<const Decoded> data;
  const bool loaded = load_i(o, index, std::move(walked), data, why);
  lock.lock();
  if (loaded) {
    slot->data = data;
    slot->bytes = data->size;
    slot->ready = true;
    lru_.push_front(key);
    slot->lru = lru_.begin();
    cache_bytes_ += slot->bytes;
    evict_i();
    out = std::move(data);
  } else {
    slot->failed = why;
    // Erased on failure so a later read tries again instead of seeing the old failure.
    cache_.erase(key);
  }
  cache_changed_.notify_all();
  return loaded;
}

void Chain_Image::evict_i() {
  // The newest entry is always kept, even when it alone passes the limit; readers holding a
  // Decoded keep its memory alive past eviction.
  while (cache_bytes_ > limits_.cache_bytes && lru_.size() > 1) {
    auto it = cache_.find(lru_.back());
    cache_bytes_ -= it->second->bytes;
    cache_.erase(it);
    lru_.pop_back();
  }
}

bool Chain_Image::load_i(Object& o, std::size_t index, std::shared_ptr<Record_Walker::Segment> segment,
                         std::shared_ptr<const Decoded>& out, std::string& why) {
  Segment_Entry entry;
  {
    std::lock_guard<std::mutex> guard(o.index_mutex);
    // Copied under the lock because the walk may grow the vector meanwhile.
    entry = o.segments[index];
  }
  if (!segment) {
    // Read again: the walk passed it long ago.
    segment = std::make_shared<Record_Walker::Segment>();
    if (!reread_i(o, entry, *segment, why)) return false;
  }
  auto decoded = std::make_shared<Decoded>();
  // The lengths of all compressed records, so one buffer holds their decoded data back to back.
  std::size_t packed = 0;  // the data of records that must be decompressed
  for (const Record_Walker::Record& r : segment->records) {
    if (!Record_Walker::stored_plain(r.header)) packed += r.header.length;
  }
  decoded->data.resize(packed);
  decoded->pieces.reserve(segment->records.size());
  // Each thread keeps its own codec across calls.
  thread_local Record_Codec codec;
  char* at = decoded->data.data();
  for (std::size_t i = 0; i < segment->records.size(); ++i) {
    const image_format::Record_Header& h = segment->records[i].header;
    const char* data = nullptr;
    std::string bad;
    if (Record_Walker::stored_plain(h)) {
      data = Record_Walker::payload(*segment, i);
      // Only records stored as they are get their checksum checked here; checking compressed
      // records is left to decode_record.
      if (crc32c(0, data, h.length) != h.data_crc) bad = "data checksum mismatch";
    } else if (Record_Walker::decode_record(codec, *segment, i, at, bad)) {
      data = at;
      at += h.length;
    }
    if (!bad.empty()) {
      why = o.what + " is damaged: record at offset " + std::to_string(h.offset) + ": " + bad;
      return false;
    }
    decoded->pieces.push_back(Decoded::Piece{h.offset, h.length, data});
  }
  decoded->size = decoded->data.capacity() + decoded->pieces.size() * sizeof(Decoded::Piece);
  // The stored bytes stay only when a record is read from them.
  if (packed < segment->data_bytes) {
    decoded->size += segment->bytes.capacity();
    decoded->stored = std::move(segment);
  }
  out = std::move(decoded);
  return true;
}

bool Chain_Image::reread_i(Object& o, const Segment_Entry& entry, Record_Walker::Segment& segment, std::string& why) {
  Client_IO_Ex* io = thread_connection(o.url, o.options, why);
  if (io == nullptr) return false;
  segment.position = entry.position;
  segment.bytes.resize(entry.stored);
  // Only the segment's byte range is opened, from its position for its stored length.
  if (!io->open(o.name, Client_IO::MODE_READ, entry.position, entry.stored)) {
    why = "cannot read " + o.what + ": " + io->error();
    return false;
  }
  std::size_t got = 0;
  while (got < segment.bytes.size()) {
    std::int64_t n = io->read(segment.bytes.data() + got, segment.bytes.size() - got);
    // A short read ends the loop; the size comparison below turns it into the "changed" error.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  io->close();
  // Counted even when the bytes turn out not to match.
  reread_bytes_ += got;
  // The headers were checked by the walk: what is read now must be them.
  const std::string changed = o.what + " changed while it was read (segment at byte " +
                              std::to_string(entry.position) + ")";
  std::size_t at = 0;
  while (at < got) {
    std::uint32_t tag = 0;
    std::string bad;
    Record_Walker::Record r;
    if (got - at < image_format::TAG_SIZE || !image_format::check_tag(segment.bytes.data() + at, tag, bad) ||
        tag != image_format::RECORD_TAG) {
      return (why = changed, false);
    }
    r.position = entry.position + at;
    image_format::decode_record_header(segment.bytes.data() + at, r.header);
    // Steps over the tag and the record's stored bytes to the next record's tag.
    at += image_format::TAG_SIZE + r.header.stored_length;
    if (at > got) return (why = changed, false);
    segment.data_bytes += r.header.length;
    segment.records.push_back(r);
  }
  // An empty or short read fails on the first comparison before records.front() is reached; the
  // record count and the first and last offsets must match the index entry too.
  if (got != entry.stored || segment.records.size() != entry.records ||
      segment.records.front().header.offset != entry.first ||
      segment.records.back().header.offset + segment.records.back().header.length != entry.end) {
    return (why = changed, false);
  }
  return true;
}

void Chain_Image::read_ahead_i(Object& o, std::size_t index) {
  if (limits_.read_ahead == 0 || limits_.read_ahead_threads == 0) return;
  std::lock_guard<std::mutex> guard(cache_mutex_);
  // In order means within two segments of the last one read, written so nothing underflows; after
  // last_read 5, index 7 qualifies and index 8 does not. The first read of an object is never in
  // order, so read-ahead starts with the second.
  const bool in_order = o.last_read != NONE_INDEX && index + 2 >= o.last_read && index <= o.last_read + 2;
  o.last_read = index;
  if (!in_order) {
    // A jump restarts the queueing just after the new position.
    o.ahead_from = index + 1;
    return;
  }
  if (stopping_) return;
  // Started with the first read, not before: nbdkit may fork after open().
  while (ahead_threads_.size() < limits_.read_ahead_threads) {
    ahead_threads_.emplace_back([this] { ahead_worker_i(); });
  }
  const std::size_t to = index + limits_.read_ahead;
  // Segments already queued are skipped through ahead_from. With read_ahead 8 and index 10,
  // segments 11 to 18 are queued and ahead_from becomes 19, so a read of 11 then queues only 19.
  for (std::size_t i = std::max(o.ahead_from, index + 1); i <= to; ++i) {
    if (cache_.count(Key(&o, i)) == 0) ahead_.push_back(Key(&o, i));
  }
  o.ahead_from = std::max(o.ahead_from, to + 1);
  // A reader that moved on leaves nothing stale behind: the oldest wishes go.
  const std::size_t most = 4 * static_cast<std::size_t>(limits_.read_ahead);
  while (ahead_.size() > most) ahead_.pop_front();
  ahead_changed_.notify_all();
}

void Chain_Image::ahead_worker_i() {
  for (;;) {
    Key key;
    {
      std::unique_lock<std::mutex> lock(cache_mutex_);
      ahead_changed_.wait(lock, [this] { return stopping_ || !ahead_.empty(); });
      // Stopping wins over a non-empty queue.
      if (stopping_) return;
      key = ahead_.front();
      ahead_.pop_front();
      if (cache_.count(key) != 0) continue;
    }
    // The key holds a const pointer, and the objects live in layers_ for the image's lifetime.
    Object& o = *const_cast<Object*>(key.first);
    std::string why;
    // A failure here is found again, and reported, by the read that needs it.
    if (!walk_i(o, NONE, key.second + 1, why)) continue;
    {
      std::lock_guard<std::mutex> guard(o.index_mutex);
      // The object ended before this segment; there is nothing to decode.
      if (o.segments.size() <= key.second) continue;
    }
    std::shared_ptr<const Decoded> data;
    // The result is dropped; the point is that the segment lands in the cache.
    segment_i(o, key.second, data, why);
  }
}

bool Chain_Image::read(char* out, std::uint64_t length, std::uint64_t offset, std::string& why) {
  // Written so no sum can overflow: with size 100, offset 90 and length 20, 20 > 10 refuses it. A
  // zero length passes and reads nothing.
  if (offset > size_ || length > size_ - offset) {
    why = "read of " + std::to_string(length) + " bytes at " + std::to_string(offset) + " passes the disk's end (" +
          std::to_string(size_) + ")";
    return false;
  }
  const std::uint64_t end = offset + length;
  std::uint64_t at = offset;
  while (at < end) {
    std::uint64_t limit = end;
    std::shared_ptr<const Decoded> source;
    std::size_t piece = 0;
    // Layers are asked in order and the first one holding `at` wins. A layer without data there
    // still caps `limit` at where its data starts, so an older layer's data or zeros stop where a
    // newer layer's data begins: with the newest layer's next at 4096 and an older piece covering
    // 0 to 8192, bytes 0 to 4096 come from the older layer and the newest serves from 4096.
    for (Layer& layer : layers_) {
      std::shared_ptr<const Decoded> segment;
      std::uint64_t next = NONE;
      if (!find_i(layer, at, segment, piece, next, why)) return false;
      if (segment) {
        source = std::move(segment);
        const Decoded::Piece& p = source->pieces[piece];
        limit = std::min(limit, p.offset + p.length);
        break;
      }
      // The at + 1 floor makes each turn of the loop advance by at least a byte.
      limit = std::min(limit, std::max(next, at + 1));
    }
    if (!source) {
      // No layer holds these bytes, so they read as zeros.
      std::memset(out + (at - offset), 0, limit - at);
      at = limit;
      continue;
    }
    const Decoded::Piece& p = source->pieces[piece];
    std::memcpy(out + (at - offset), p.at + (at - p.offset), limit - at);
    at = limit;
  }
  return true;
}

}  // namespace stored
