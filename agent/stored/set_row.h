// One backup set as the catalog's views hand it out, reduced to what verify,
// retention and the chain reader need: identity, chain links, the objects
// and where they lie, the disks' sizes and the catalog's marks. Plain data.
#ifndef AGENT_STORED_SET_ROW_H
#define AGENT_STORED_SET_ROW_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/catalog/set_marks.h"
#include "framework/json/json.h"

namespace stored {

struct Set_Object {
  std::string name;     // below the pool: the set's folder, then the piece's path
  std::string disk_id;  // "" for a piece that names no disk
  std::uint64_t size = 0;  // data bytes, as the catalog records them
};

struct Set_Row {
  std::string set_uuid;
  std::string resource_uuid;
  std::string host_id;
  std::string vm_id;
  std::string backup_type;  // "FULL" or "INCREMENTAL"
  std::string incarnation;
  std::string base_set_uuid;  // "" when the document does not name one
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::string pool_uuid;  // where its objects were written
  std::string snapshot_id;
  std::vector<Set_Object> objects;
  std::map<std::string, std::uint64_t> disk_sizes;  // disk id -> bytes, when recorded
  Set_Marks marks;

  bool full() const { return backup_type == "FULL"; }
  // The recorded size of disk `disk_id` ("disk_sizes", else "vm_disks"); 0
  // when not recorded.
  std::uint64_t disk_size(const std::string& disk_id) const;
  // The disk ids of its "vm_disks".
  std::vector<std::string> disks;
  std::map<std::string, std::uint64_t> listed_sizes;  // from "vm_disks"
  std::map<std::string, std::string> disk_paths;       // disk id -> "pool/image", from "vm_config"

  // From a view's document; false with `why` for one that lacks members.
  static bool from_document(const json::Value& doc, Set_Row& row, std::string& why);
};

// The name of a set's object below its pool: the set's folder `uri`, then
// the object's path in it ("/" alone starts at the pool's root).
std::string object_name(const std::string& uri, const std::string& path);

// "2026-12-13T15:20:00Z" for seconds since the epoch ("" for 0 or less).
std::string utc_time(std::int64_t seconds);

// The sets of one VM, keyed by uuid, and the chains between them.
class VM_Sets {
 public:
  // `rows` in any order.
  explicit VM_Sets(std::vector<Set_Row> rows);

  const std::vector<Set_Row>& rows() const { return rows_; }  // newest first
  const Set_Row* find(const std::string& set_uuid) const;
  // The set `set_uuid` builds on: its "base_set_uuid", or for a document
  // without one the set before it in its incarnation; null for a full set
  // or a missing base (then `why` says so).
  const Set_Row* base_of(const Set_Row& row, std::string& why) const;
  // Its chain, the full set first and `row` last; false with `why` when a
  // link is missing or the chain does not end in a full set.
  bool chain_of(const Set_Row& row, std::vector<const Set_Row*>& chain, std::string& why) const;

 private:
  std::vector<Set_Row> rows_;
  std::map<std::string, std::size_t> by_uuid_;
};

}  // namespace stored

#endif
