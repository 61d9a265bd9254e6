// One disk of one backup set, read straight from the set's chain: the
// objects of each set of the chain are layers, the newest layer's data wins
// over older ones, and what no layer holds reads as zeros. Nothing is
// written out and nothing is decompressed ahead of the reads: open() reads
// each object's superblock and first record only, so the first byte is
// served at once whatever the disk's size.
//
// Each object is walked once, in order, as reads reach further into it: the
// walk reads the stored bytes in segments (runs of whole records), checks
// their headers and keeps one small index entry per segment. The segment a
// read needs is decoded (decompressed, data checksums checked) from the
// bytes the walk just read, so a sequential read reads each stored byte
// once; a segment read again after it left the cache is read from the pool
// by its index entry. When an object is read in order, the segments after
// the one read are decoded ahead by a few threads of the image's own.
//
// Memory: the decoded cache (Limits::cache_bytes), the walked segments not
// yet decoded (Limits::walked_bytes), one segment per object being walked
// and per read in progress, and the index (32 bytes a segment). A segment
// is at most Limits::segment_stored stored and Limits::segment_data data
// bytes, or one record when a record is larger (the format caps records).
//
// A disk's objects of one set cover increasing, separate ranges (a backup
// splits the sorted changed blocks into chunks in order), so the object
// that can hold an offset is the one with the greatest first offset not
// past it.
//
// read() may be called from several threads at once; each thread uses pool
// connections of its own, an object is walked by one thread at a time.
#ifndef AGENT_STORED_CHAIN_IMAGE_H
#define AGENT_STORED_CHAIN_IMAGE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/stored/record_walker.h"
#include "framework/json/json.h"
#include "framework/storage/client_io_ex.h"

namespace stored {

// Where a disk's data lies: its size and, oldest set first, the objects of
// each set of the chain.
struct Chain_Plan {
  struct Object {
    std::string url;  // the pool
    json::Object options;  // Client_IO_Base::Options in JSON form
    std::string name;
  };
  struct Layer {
    std::string set_uuid;
    std::vector<Object> objects;
  };
  std::string set_uuid;
  std::string disk_id;
  std::uint64_t size = 0;
  std::vector<Layer> layers;

  json::Object dump() const;
  static bool load(const json::Value& value, Chain_Plan& plan, std::string& why);
};

class Set_Catalog;
struct VM_Ref;

// The plan of disk `disk_id` at set `set_uuid` of `vm`, from the catalog:
// false with `why` for a set or disk the catalog does not have, a chain
// that is not whole, or a set of it that is damaged or being deleted.
bool make_chain_plan(Set_Catalog& catalog, const VM_Ref& vm, const std::string& set_uuid, const std::string& disk_id,
                     Chain_Plan& plan, std::string& why);

struct Segment_Entry;

class Chain_Image {
 public:
  // What reads may keep in memory. An object is read in segments: runs of
  // whole records of at most `segment_stored` stored bytes and
  // `segment_data` data bytes (one record when a record is larger).
  struct Limits {
    std::size_t segment_stored = 1 << 20;
    std::size_t segment_data = 4 << 20;
    // Decoded segments kept for reads that come back to them or follow.
    std::size_t cache_bytes = 64 << 20;
    // Segments walked (to index them) but not yet decoded, kept so that the
    // read that needs them next does not read them again.
    std::size_t walked_bytes = 32 << 20;
    // Segments decoded ahead of a sequential reader, by `read_ahead_threads`.
    unsigned read_ahead = 8;
    unsigned read_ahead_threads = 2;
  };

  Chain_Image();
  explicit Chain_Image(const Limits& limits);
  ~Chain_Image();
  Chain_Image(const Chain_Image&) = delete;
  Chain_Image& operator=(const Chain_Image&) = delete;

  // Reads each object's superblock and first record. False with error().
  bool open(const Chain_Plan& plan);
  std::uint64_t size() const { return size_; }
  // The disk's bytes [offset, offset + length); false with `why` when an
  // object is refused (damaged, missing) or the range passes the end.
  bool read(char* out, std::uint64_t length, std::uint64_t offset, std::string& why);

  const std::string& error() const { return error_; }

  // Stored bytes read so far: by the walks (each byte of an object at most
  // once) and again for segments that had left memory.
  struct Stats {
    std::uint64_t walked_bytes = 0;
    std::uint64_t reread_bytes = 0;
  };
  Stats stats() const { return Stats{walked_bytes_read_.load(), reread_bytes_.load()}; }

 private:
  struct Object;
  struct Decoded;
  struct Slot;
  struct Layer {
    std::vector<std::unique_ptr<Object>> objects;  // by first offset
  };
  using Key = std::pair<const Object*, std::size_t>;  // an object's segment
  // Within one layer: the decoded segment and the record in it that hold
  // `at`, or where the layer's next data after `at` starts (`next`,
  // UINT64_MAX for none).
  bool find_i(Layer& layer, std::uint64_t at, std::shared_ptr<const Decoded>& segment, std::size_t& piece,
              std::uint64_t& next, std::string& why);
  // Walks `object` until a segment ends past `at` or `count` segments are
  // indexed, whichever comes first, or to its end.
  bool walk_i(Object& object, std::uint64_t at, std::size_t count, std::string& why);
  // Segment `index` of `object` decoded: from the cache, from the walk, or
  // read again; one thread decodes it while others wanting it wait.
  bool segment_i(Object& object, std::size_t index, std::shared_ptr<const Decoded>& out, std::string& why);
  bool load_i(Object& object, std::size_t index, std::shared_ptr<Record_Walker::Segment> walked,
              std::shared_ptr<const Decoded>& out, std::string& why);
  bool reread_i(Object& object, const Segment_Entry& entry, Record_Walker::Segment& segment, std::string& why);
  // Keeps a segment the walk read until a read decodes it (within bounds).
  void keep_walked_i(const Key& key, std::shared_ptr<Record_Walker::Segment> segment);
  void evict_i();
  // After a read of segment `index`: what comes next is decoded ahead when
  // the object is being read in order.
  void read_ahead_i(Object& object, std::size_t index);
  void ahead_worker_i();

  Limits limits_;
  std::uint64_t size_ = 0;
  std::vector<Layer> layers_;  // newest first

  std::mutex cache_mutex_;  // guards what follows
  std::condition_variable cache_changed_;
  std::map<Key, std::shared_ptr<Slot>> cache_;
  std::list<Key> lru_;  // decoded segments, most recently used first
  std::size_t cache_bytes_ = 0;
  struct Walked {
    std::shared_ptr<Record_Walker::Segment> segment;
    std::list<Key>::iterator order;
  };
  std::map<Key, Walked> walked_;
  std::list<Key> walked_order_;  // oldest first
  std::size_t walked_bytes_ = 0;
  std::deque<Key> ahead_;  // segments to decode ahead
  std::condition_variable ahead_changed_;
  std::vector<std::thread> ahead_threads_;
  bool stopping_ = false;

  std::atomic<std::uint64_t> walked_bytes_read_{0}, reread_bytes_{0};
  std::string error_;
};

}  // namespace stored

#endif
