#include "agent/stored/chain_image.h"

#include "agent/stored/set_catalog.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace stored {

namespace {

const std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

// The calling thread's connection to a pool, for record reads.
Client_IO_Ex* thread_connection(const std::string& url, const Client_IO_Base::Options& options, std::string& why) {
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
  if (!sets.chain_of(*target, chain, why)) return false;
  for (const Set_Row* s : chain) {
    std::string refusal = s->marks.unusable_because(s->set_uuid);
    if (!refusal.empty()) {
      why = "cannot serve set " + set_uuid + ": " + refusal;
      return false;
    }
  }
  if (std::find(target->disks.begin(), target->disks.end(), disk_id) == target->disks.end() &&
      target->disk_sizes.count(disk_id) == 0) {
    why = "disk " + disk_id + " is not in set " + set_uuid;
    return false;
  }
  plan = Chain_Plan();
  plan.set_uuid = set_uuid;
  plan.disk_id = disk_id;
  plan.size = target->disk_size(disk_id);
  if (plan.size == 0) {
    why = "set " + set_uuid + " records no size of disk " + disk_id;
    return false;
  }
  for (const Set_Row* s : chain) {
    Chain_Plan::Layer layer;
    layer.set_uuid = s->set_uuid;
    for (const Set_Object& o : s->objects) {
      if (o.disk_id != disk_id) continue;
      std::string url;
      Client_IO_Base::Options options;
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

struct Chain_Image::Object {
  std::string url;
  Client_IO_Base::Options options;
  std::string name;
  std::string set_uuid;
  std::uint64_t first_offset = NONE;

  std::mutex mutex;  // guards what follows
  std::vector<Record> records;  // the records walked so far, in order
  bool done = false;            // walked to a valid end record
  std::string failed;           // why the walk was refused
  std::unique_ptr<Client_IO_Ex> scan_io;
  std::unique_ptr<Record_Walker> walker;
};

Chain_Image::Chain_Image() = default;
Chain_Image::~Chain_Image() = default;

bool Chain_Image::open(const Chain_Plan& plan) {
  size_ = plan.size;
  layers_.clear();
  for (auto l = plan.layers.rbegin(); l != plan.layers.rend(); ++l) {
    Layer layer;
    for (const Chain_Plan::Object& po : l->objects) {
      std::unique_ptr<Object> o(new Object());
      o->url = po.url;
      o->name = po.name;
      o->set_uuid = l->set_uuid;
      if (!o->options.load(po.options)) {
        error_ = "the options of pool " + po.url + " are not valid";
        return false;
      }
      std::string what = "object '" + po.name + "' of set " + l->set_uuid + " in pool " + po.url;
      o->scan_io.reset(new Client_IO_Ex());
      if (!o->scan_io->connect(o->url, o->options) || !o->scan_io->open(o->name, Client_IO::MODE_READ, 0, 0)) {
        error_ = "cannot read " + what + ": " + o->scan_io->error();
        return false;
      }
      o->walker.reset(new Record_Walker(*o->scan_io));
      if (!o->walker->read_superblock()) {
        error_ = what + " is refused: " + o->scan_io->error();
        return false;
      }
      if (!l->set_uuid.empty() && o->walker->superblock().set_uuid != l->set_uuid) {
        error_ = what + " is refused: its superblock names set " + o->walker->superblock().set_uuid;
        return false;
      }
      std::string why;
      if (!scan_to_i(*o, 0, why)) {
        error_ = why;
        return false;
      }
      if (!o->records.empty()) o->first_offset = o->records.front().offset;
      layer.objects.push_back(std::move(o));
    }
    std::stable_sort(layer.objects.begin(), layer.objects.end(),
                     [](const std::unique_ptr<Object>& a, const std::unique_ptr<Object>& b) {
                       return a->first_offset < b->first_offset;
                     });
    layers_.push_back(std::move(layer));
  }
  return true;
}

// Walks `object`'s records until one ends past `at` or the end record.
// With `at` 0 from open(): the first record only.
bool Chain_Image::scan_to_i(Object& o, std::uint64_t at, std::string& why) {
  std::lock_guard<std::mutex> guard(o.mutex);
  auto refuse = [&](const std::string& text) {
    o.failed = "object '" + o.name + "' of set " + o.set_uuid + " is refused: " + text;
    o.scan_io.reset();
    o.walker.reset();
    why = o.failed;
    return false;
  };
  while (!o.done && (o.records.empty() || o.records.back().offset + o.records.back().length <= at)) {
    if (!o.failed.empty()) {
      why = o.failed;
      return false;
    }
    Record_Walker::Record r;
    switch (o.walker->next(r)) {
      case Record_Walker::NEXT:
        o.records.push_back(Record{r.header.offset, r.header.length, r.position, r.header});
        break;
      case Record_Walker::END:
        o.done = true;
        o.scan_io.reset();
        o.walker.reset();
        break;
      default:
        return refuse(o.scan_io->error());
    }
  }
  return true;
}

bool Chain_Image::find_i(Layer& layer, std::uint64_t at, Object*& object, Record& record, std::uint64_t& next,
                         std::string& why) {
  object = nullptr;
  next = NONE;
  auto& objs = layer.objects;
  auto it = std::upper_bound(objs.begin(), objs.end(), at,
                             [](std::uint64_t v, const std::unique_ptr<Object>& o) { return v < o->first_offset; });
  if (it == objs.begin()) {
    if (!objs.empty()) next = objs.front()->first_offset;
    return true;
  }
  Object& o = **(it - 1);
  std::uint64_t after = it == objs.end() ? NONE : (*it)->first_offset;
  if (!scan_to_i(o, at, why)) return false;
  std::lock_guard<std::mutex> guard(o.mutex);
  auto r = std::upper_bound(o.records.begin(), o.records.end(), at,
                            [](std::uint64_t v, const Record& rec) { return v < rec.offset + rec.length; });
  if (r == o.records.end()) {
    next = after;
  } else if (r->offset <= at) {
    object = &o;
    record = *r;
  } else {
    next = r->offset;
  }
  return true;
}

bool Chain_Image::record_data_i(Object& o, const Record& record, std::uint64_t request_end,
                                std::shared_ptr<std::vector<char>>& data, std::string& why) {
  const auto key_of = [&o](const Record& r) { return std::make_pair(static_cast<const Object*>(&o), r.position); };
  {
    std::lock_guard<std::mutex> guard(cache_mutex_);
    auto hit = cache_index_.find(key_of(record));
    if (hit != cache_index_.end()) {
      cache_.splice(cache_.begin(), cache_, hit->second);
      data = hit->second->second;
      return true;
    }
  }
  // The records of this object the request goes on to need are read with
  // one open: they follow each other in the object.
  if (request_end > record.offset + record.length && !scan_to_i(o, request_end - 1, why)) return false;
  std::vector<Record> run;
  {
    std::lock_guard<std::mutex> guard(o.mutex);
    auto it = std::lower_bound(o.records.begin(), o.records.end(), record.position,
                               [](const Record& r, std::uint64_t p) { return r.position < p; });
    for (; it != o.records.end() && run.size() < MAX_RUN_RECORDS && (run.empty() || it->offset < request_end); ++it) {
      run.push_back(*it);
    }
  }
  if (run.empty() || run.front().position != record.position) {
    why = "object '" + o.name + "' of set " + o.set_uuid + ": a record is not in its index";
    return false;
  }
  const std::string what = "object '" + o.name + "' of set " + o.set_uuid;
  Client_IO_Ex* io = thread_connection(o.url, o.options, why);
  if (io == nullptr) return false;
  const Record& last = run.back();
  const std::uint64_t span = last.position + image_format::TAG_SIZE + last.header.stored_length - record.position;
  thread_local std::vector<char> buffer;
  buffer.resize(span);
  if (!io->open(o.name, Client_IO::MODE_READ, record.position, span)) {
    why = "cannot read " + what + ": " + io->error();
    return false;
  }
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::int64_t n = io->read(buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  io->close();
  thread_local Record_Codec codec;
  std::vector<std::shared_ptr<std::vector<char>>> decoded;
  for (const Record& r : run) {
    const char* at = buffer.data() + (r.position - record.position);
    image_format::Record_Header h;
    std::uint32_t tag = 0;
    std::string bad;
    if (r.position - record.position + image_format::TAG_SIZE + r.header.stored_length > got ||
        !image_format::check_tag(at, tag, bad) || tag != image_format::RECORD_TAG) {
      why = what + " changed while it was read (record at byte " + std::to_string(r.position) + ")";
      return false;
    }
    image_format::decode_record_header(at, h);
    if (h.offset != r.offset || h.length != r.length || h.stored_length != r.header.stored_length) {
      why = what + " changed while it was read (record at byte " + std::to_string(r.position) + ")";
      return false;
    }
    auto out = std::make_shared<std::vector<char>>();
    if (!Record_Walker::decode(codec, h, at + image_format::TAG_SIZE, *out, bad)) {
      why = what + " is damaged: record at offset " + std::to_string(h.offset) + ": " + bad;
      return false;
    }
    decoded.push_back(std::move(out));
  }
  std::lock_guard<std::mutex> guard(cache_mutex_);
  for (std::size_t i = 0; i < run.size(); ++i) {
    auto key = key_of(run[i]);
    if (cache_index_.find(key) != cache_index_.end()) continue;
    cache_.emplace_front(key, decoded[i]);
    cache_index_[key] = cache_.begin();
    if (cache_.size() > CACHE_RECORDS) {
      cache_index_.erase(cache_.back().first);
      cache_.pop_back();
    }
  }
  data = decoded.front();
  return true;
}

bool Chain_Image::read(char* out, std::uint64_t length, std::uint64_t offset, std::string& why) {
  if (offset > size_ || length > size_ - offset) {
    why = "read of " + std::to_string(length) + " bytes at " + std::to_string(offset) + " passes the disk's end (" +
          std::to_string(size_) + ")";
    return false;
  }
  const std::uint64_t end = offset + length;
  std::uint64_t at = offset;
  while (at < end) {
    std::uint64_t limit = end;
    Object* source = nullptr;
    Record record{};
    for (Layer& layer : layers_) {
      Object* o = nullptr;
      std::uint64_t next = NONE;
      if (!find_i(layer, at, o, record, next, why)) return false;
      if (o != nullptr) {
        source = o;
        limit = std::min(limit, record.offset + record.length);
        break;
      }
      limit = std::min(limit, std::max(next, at + 1));
    }
    if (source == nullptr) {
      std::memset(out + (at - offset), 0, limit - at);
    } else {
      std::shared_ptr<std::vector<char>> data;
      if (!record_data_i(*source, record, end, data, why)) return false;
      std::memcpy(out + (at - offset), data->data() + (at - record.offset), limit - at);
    }
    at = limit;
  }
  return true;
}

}  // namespace stored
