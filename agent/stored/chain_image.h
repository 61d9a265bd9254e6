// One disk of one backup set, read straight from the set's chain: the
// objects of each set of the chain are layers, the newest layer's data wins
// over older ones, and what no layer holds reads as zeros. Nothing is
// written out and nothing is decompressed ahead: open() reads each
// object's superblock and first record header only, so the first byte is
// served at once whatever the disk's size; records are indexed as reads
// reach them (headers walked, payloads skipped) and a record's data is
// decompressed, checksum checked, when a read needs it (a small cache keeps
// the last ones).
//
// A disk's objects of one set cover increasing, separate ranges (a backup
// splits the sorted changed blocks into chunks in order), so the object
// that can hold an offset is the one with the greatest first offset not
// past it.
//
// read() may be called from several threads at once; each thread uses pool
// connections of its own, and an object's index is grown under its mutex.
#ifndef AGENT_STORED_CHAIN_IMAGE_H
#define AGENT_STORED_CHAIN_IMAGE_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

class Chain_Image {
 public:
  // Decompressed records kept for reads that come back to them.
  static const std::size_t CACHE_RECORDS = 256;
  // Records read with one open for one request.
  static const std::size_t MAX_RUN_RECORDS = 64;

  Chain_Image();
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

 private:
  struct Record {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint64_t position;
    image_format::Record_Header header;
  };
  struct Object;
  struct Layer {
    std::vector<std::unique_ptr<Object>> objects;  // by first offset
  };
  // Within one layer: the record holding `at`, or where the layer's next
  // data after `at` starts (`next`, UINT64_MAX for none).
  bool find_i(Layer& layer, std::uint64_t at, Object*& object, Record& record, std::uint64_t& next,
              std::string& why);
  bool scan_to_i(Object& object, std::uint64_t at, std::string& why);
  // The data of `record`; with it, the records of the same object up to
  // `request_end` (at most MAX_RUN_RECORDS) are read with one open.
  bool record_data_i(Object& object, const Record& record, std::uint64_t request_end,
                     std::shared_ptr<std::vector<char>>& data, std::string& why);

  std::uint64_t size_ = 0;
  std::vector<Layer> layers_;  // newest first
  std::mutex cache_mutex_;
  std::list<std::pair<std::pair<const Object*, std::uint64_t>, std::shared_ptr<std::vector<char>>>> cache_;
  std::map<std::pair<const Object*, std::uint64_t>, decltype(cache_)::iterator> cache_index_;
  std::string error_;
};

}  // namespace stored

#endif
