/*
 * Turns a catalog view's document for one backup set into a Set_Row, and arranges a VM's rows so
 * that chains can be walked. from_document reads identity and link members, names each piece's
 * object through object_name, takes the source pool from the storages selector, and gathers disk
 * sizes and image paths; any exception while reading makes it fail with that text. VM_Sets orders
 * the rows newest first and indexes them by uuid, and base_of and chain_of follow links from a set
 * back to its full set.
 */
#include "agent/stored/set_row.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "framework/catalog/backup_set.h"

namespace stored {

namespace {

// A disk's size as the platform describes it ("Size" in "SizeUnit"); 0 for
// an unknown unit or a size past 2^64 - 1.
std::uint64_t listed_bytes(std::uint64_t size, const std::string& unit) {
  // Example: size 20 in GiB gives 20 * 2^30 = 21474836480; any other unit yields 0, which
  // disk_size then treats as unrecorded.
  const std::map<std::string, std::uint64_t> factors{{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
  auto f = factors.find(unit);
  // The division rejects any size whose product would wrap: for GiB, sizes above (2^64 - 1) / 2^30
  // = 2^34 - 1 give 0.
  if (f == factors.end() || size > UINT64_MAX / f->second) return 0;
  return size * f->second;
}

}  // namespace

// An empty uri leaves the path as given, leading slashes and all; otherwise they are stripped so
// one separator follows the folder: uri "s1" with "//a/b" gives "s1/a/b", and "/" gives "s1/".
std::string object_name(const std::string& uri, const std::string& path) {
  if (uri.empty()) return path;
  std::size_t start = path.find_first_not_of('/');
  return uri + "/" + (start == std::string::npos ? std::string() : path.substr(start));
}

// Seconds of 0 or less, or a time gmtime_r cannot convert, leave the buffer empty; 32 bytes hold
// the 20-character form and its terminator.
std::string utc_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "";
  if (seconds > 0 && ::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A disk_sizes entry wins unless it is 0; then the vm_disks size is used, itself 0 when its unit
// was unknown.
std::uint64_t Set_Row::disk_size(const std::string& disk_id) const {
  auto it = disk_sizes.find(disk_id);
  if (it != disk_sizes.end() && it->second != 0) return it->second;
  auto listed = listed_sizes.find(disk_id);
  return listed == listed_sizes.end() ? 0 : listed->second;
}

// The row is built in a local and moved into `row` only on success, so a failing document leaves
// `row` as it was.
bool Set_Row::from_document(const json::Value& doc, Set_Row& row, std::string& why) {
  Set_Row out;
  try {
    const json::Object& obj = json::as_object(doc);
    json::extract(obj, "set_uuid", out.set_uuid);
    json::extract(obj, "resource_uuid", out.resource_uuid, false);
    json::extract(obj, "host_id", out.host_id, false);
    json::extract(obj, "vm_id", out.vm_id, false);
    json::extract(obj, "backup_type", out.backup_type);
    json::extract(obj, "incarnation", out.incarnation);
    json::extract(obj, "base_set_uuid", out.base_set_uuid, false);
    json::extract(obj, "start_time", out.start_time, false);
    json::extract(obj, "end_time", out.end_time, false);
    json::extract(obj, "snapshot_id", out.snapshot_id, false);
    std::string uri;
    json::extract(obj, "uri", uri, false);
    json::Array storages, pieces, disks;
    json::extract(obj, "storages", storages, false);
    json::extract(obj, "pieces", pieces, false);
    json::extract(obj, "vm_disks", disks, false);
    // Only when the source storage names no pool does the top-level pool_uuid member count.
    out.pool_uuid = Backup_Set_Storage_Selector(storages, Backup_Set_Storage_Selector::M_SOURCE).pool_uuid();
    if (out.pool_uuid.empty()) json::extract(obj, "pool_uuid", out.pool_uuid, false);
    for (const json::Value& p : pieces) {
      const json::Object& piece = json::as_object(p);
      Set_Object o;
      std::string path;
      json::extract(piece, "path", path);
      json::extract(piece, "size", o.size);
      json::extract(piece, "object", o.disk_id, false);
      o.name = object_name(uri, path);
      out.objects.push_back(std::move(o));
    }
    // Entries that are not unsigned numbers are skipped rather than failing the row.
    if (obj.count("disk_sizes") && obj.at("disk_sizes").is_object()) {
      for (const auto& kv : obj.at("disk_sizes").items()) {
        if (kv.value().is_number_unsigned()) out.disk_sizes[kv.key()] = kv.value().get<std::uint64_t>();
      }
    }
    for (const json::Value& d : disks) {
      std::string id;
      json::extract_ptr(d, "/Detail/DiskId", id, false);
      // An entry without DiskId is dropped entirely; a zero or absent Size records no listed size.
      if (id.empty()) continue;
      out.disks.push_back(id);
      std::uint64_t size = 0;
      std::string unit;
      json::extract_ptr(d, "/Detail/Size", size, false);
      json::extract_ptr(d, "/Detail/SizeUnit", unit, false);
      if (size != 0) out.listed_sizes[id] = listed_bytes(size, unit);
    }
    // The VM as the platform described it names each disk's image.
    const json::Value* vm_disks = nullptr;
    // Each level is checked before it is indexed, so a vm_config lacking Detail or Disks just
    // leaves disk_paths empty.
    if (obj.count("vm_config") && obj.at("vm_config").is_object() && obj.at("vm_config").contains("Detail") &&
        obj.at("vm_config")["Detail"].is_object() && obj.at("vm_config")["Detail"].contains("Disks")) {
      vm_disks = &obj.at("vm_config")["Detail"]["Disks"];
    }
    if (vm_disks != nullptr && vm_disks->is_array()) {
      for (const json::Value& d : *vm_disks) {
        std::string id, path;
        json::extract_ptr(d, "/DiskId", id, false);
        json::extract_ptr(d, "/DiskPath", path, false);
        if (!id.empty() && !path.empty()) out.disk_paths[id] = path;
      }
    }
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  // Marks are read after the try block, from the whole document, only once the row parsed.
  out.marks = Set_Marks::of(doc);
  row = std::move(out);
  return true;
}

VM_Sets::VM_Sets(std::vector<Set_Row> rows) : rows_(std::move(rows)) {
  // Among equal start times the stable sort keeps the given order, and base_of counts the row
  // earlier in rows_ as the newer.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const Set_Row& a, const Set_Row& b) { return a.start_time > b.start_time; });
  // emplace keeps the first index for a repeated uuid, so find returns the newest of such rows.
  for (std::size_t i = 0; i < rows_.size(); ++i) by_uuid_.emplace(rows_[i].set_uuid, i);
}

const Set_Row* VM_Sets::find(const std::string& set_uuid) const {
  auto it = by_uuid_.find(set_uuid);
  return it == by_uuid_.end() ? nullptr : &rows_[it->second];
}

// A full set returns null and leaves `why` untouched.
const Set_Row* VM_Sets::base_of(const Set_Row& row, std::string& why) const {
  if (row.full()) return nullptr;
  if (!row.base_set_uuid.empty()) {
    const Set_Row* base = find(row.base_set_uuid);
    if (base == nullptr) why = "base set " + row.base_set_uuid + " of set " + row.set_uuid + " is not in the catalog";
    return base;
  }
  // Older documents name no base: the set before it in its incarnation.
  const Set_Row* before = nullptr;
  // Example: one incarnation listed at times 300, 200a, 200b, 100: 200a's base is 200b, and 200b's
  // base is the 100 row, since 200a is skipped as newer.
  for (const Set_Row& r : rows_) {
    if (&r == &row || r.incarnation != row.incarnation || r.start_time > row.start_time) continue;
    if (r.start_time == row.start_time && &r < &row) continue;  // listed after it: newer
    if (before == nullptr || r.start_time > before->start_time) before = &r;
  }
  if (before == nullptr) why = "set " + row.set_uuid + " has no set before it in its chain " + row.incarnation;
  return before;
}

// Each link is prepended so the full set ends first; more entries than rows_ holds means a row
// repeats, so the base links loop.
bool VM_Sets::chain_of(const Set_Row& row, std::vector<const Set_Row*>& chain, std::string& why) const {
  chain.clear();
  const Set_Row* at = &row;
  while (at != nullptr) {
    if (chain.size() > rows_.size()) {
      why = "the chain of set " + row.set_uuid + " loops";
      return false;
    }
    chain.insert(chain.begin(), at);
    if (at->full()) return true;
    at = base_of(*at, why);
  }
  // Reached only when base_of gave null; its `why` names the missing link, and `chain` keeps the
  // links walked so far.
  return false;
}

}  // namespace stored
