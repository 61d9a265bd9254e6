/*
 * Rebuilds one disk of a backed-up VM as a raw file from its backup chain. run resets the
 * per-export state, then fetches the chain rows from backupd. It takes the disk size from the last
 * row, which is the chosen set, and plans one layer per row that stores pieces of the disk. Each
 * piece is then read from its pool and its blocks are written at their offsets, in chain order, so
 * later sets overwrite earlier ones. Pool URLs and options are cached in pools_ across pieces and
 * runs, and every failure goes through fail_i into error().
 */
#include "agent/cloudosctl/disk_export.h"

#include <algorithm>
#include <exception>

#include <ace/Log_Msg.h>

#include "cloudos/uca/dto/disk.h"
#include "framework/catalog/backup_set.h"
#include "framework/catalog/pool_info.h"
#include "framework/storage/client_io_ex.h"
#include "framework/storage/image_block_reader.h"

namespace cloudosctl {

namespace {

// Data is handed out, and written, in pieces of at most this size.
const std::uint64_t BUFFER_SIZE = 4 << 20;

// Builds the label used in messages: the row's set_uuid when it is a string, else its 1-based
// position, so index 0 gives "set #1 of the chain".
std::string row_name(const json::Value& row, std::size_t index) {
  if (row.is_object() && row.contains("set_uuid") && row["set_uuid"].is_string()) {
    return "set " + row["set_uuid"].get<std::string>();
  }
  return "set #" + std::to_string(index + 1) + " of the chain";
}

// The name of a set's object below its pool: the set's folder, then the
// object's path in it ("/" alone starts at the pool's root). The pool client
// keeps whatever comes out inside the pool.
std::string object_name(const std::string& uri, const std::string& path) {
  // An empty uri leaves the path as it is. Otherwise leading slashes are stripped, so uri "f" with
  // path "/a/b" gives "f/a/b", and path "/" gives "f/".
  if (uri.empty()) return path;
  std::size_t start = path.find_first_not_of('/');
  return uri + "/" + (start == std::string::npos ? std::string() : path.substr(start));
}

}  // namespace

// Returns false so that callers can write `return fail_i(...)`.
bool Disk_Export::fail_i(const std::string& text) {
  error_ = text;
  return false;
}

// State is reset on every call so one Disk_Export can run several exports. The pools_ cache is
// deliberately kept.
bool Disk_Export::run(const Source& source, const std::string& out_path, json::Object& summary) {
  disk_id_ = source.disk_id;
  disk_size_ = image_size_ = data_end_ = 0;
  layers_.clear();
  error_.clear();
  json::Array rows;
  // Short-circuiting matters here: rows.back() is only reached once load_chain_i has ensured rows
  // is not empty.
  if (!load_chain_i(source, rows) || !disk_size_i(rows.back(), source) || !plan_i(rows, source)) {
    return false;
  }
  Raw_File out;
  if (!out.create(out_path)) return fail_i(out.error());
  json::Array layers;
  std::uint64_t records = 0, bytes = 0;
  for (const Layer& layer : layers_) {
    json::Array objects;
    for (const Piece& piece : layer.pieces) {
      json::Object object;
      if (!lay_piece_i(layer, piece, out, object)) return false;  // `out` removes the file
      records += object["records"].get<std::uint64_t>();
      bytes += object["bytes"].get<std::uint64_t>();
      objects.push_back(std::move(object));
    }
    layers.push_back(json::Object{{"set_uuid", layer.set_uuid},
                                  {"backup_type", layer.backup_type},
                                  {"objects", std::move(objects)}});
  }
  // A recorded disk size wins. Otherwise the larger of the last recorded image size and the
  // highest data end is used; for example, disk_size_ 0, image_size_ 10 GiB and data_end_ 8 GiB
  // give 10 GiB. With no layers and no recorded size, the file ends up 0 bytes long.
  std::uint64_t size = disk_size_ != 0 ? disk_size_ : std::max(image_size_, data_end_);
  if (!out.finish(size)) return fail_i(out.error());
  summary = json::Object{{"out", out_path},     {"disk_id", disk_id_}, {"set_uuid", source.set_uuid},
                         {"size", size},        {"layers", std::move(layers)},
                         {"records", records}, {"bytes", bytes}};
  return true;
}

bool Disk_Export::load_chain_i(const Source& source, json::Array& rows) {
  json::Value reply;
  json::Object query{{"resource_uuid", source.resource_uuid},
                     {"host_id", source.host_id},
                     {"vm_id", source.vm_id},
                     {"set_uuid", source.set_uuid}};
  if (!catalog_.get_view("cloudos", "restore", query, reply)) {
    return fail_i("cannot fetch the chain of set " + source.set_uuid + " from backupd");
  }
  // The rows are moved out of the reply rather than copied.
  rows = std::move(reply.get_ref<json::Array&>());
  if (rows.empty()) {
    return fail_i("backupd has no set " + source.set_uuid + " of VM " + source.vm_id +
                  " (resource " + source.resource_uuid + ", host " + source.host_id + ")");
  }
  ACE_DEBUG((LM_INFO, "The chain of set %s has %d sets.\n", source.set_uuid.c_str(),
             static_cast<int>(rows.size())));
  return true;
}

// The disk must be one of the chosen set's disks; its recorded size is the
// size of the image.
bool Disk_Export::disk_size_i(const json::Value& row, const Source& source) {
  const json::Value* disks = nullptr;
  if (row.is_object() && row.contains("vm_disks") && row["vm_disks"].is_array()) {
    disks = &row["vm_disks"];
  } else {
    return fail_i("set " + source.set_uuid + " records no disks (\"vm_disks\")");
  }
  std::string known;
  // The first entry whose DiskId matches wins. Entries without an id are skipped, and the ids of
  // the other entries are collected for the error message.
  for (const json::Value& element : *disks) {
    std::string id;
    json::extract_ptr(element, "/Detail/DiskId", id, false);
    if (id.empty()) continue;
    if (id != disk_id_) {
      known += (known.empty() ? "" : ", ") + id;
      continue;
    }
    cloudos::Disk disk;
    json::extract_ptr(element, "/Detail/Size", disk.size, false);
    json::extract_ptr(element, "/Detail/SizeUnit", disk.size_unit, false);
    // A recorded size of 0 leaves disk_size_ at 0. That also switches off the past-the-end check
    // in lay_piece_i.
    if (disk.size != 0) disk_size_ = disk.size_in_bytes();
    return true;
  }
  return fail_i("disk " + disk_id_ + " is not in set " + source.set_uuid + " (its disks: " +
                (known.empty() ? std::string("none") : known) + ")");
}

// Each row becomes one Layer holding only the pieces whose "object" equals the disk id. Row order
// is kept, so layers are applied oldest first.
bool Disk_Export::plan_i(const json::Array& rows, const Source& source) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    Layer layer;
    try {
      // A row that is not an object, or whose fields cannot be read, ends in the catch below,
      // labelled through row_name.
      const json::Object& obj = json::as_object(row);
      std::string uri;
      json::Array storages, pieces;
      json::extract(obj, "uri", uri);
      json::extract(obj, "storages", storages);
      json::extract(obj, "pieces", pieces);
      json::extract(obj, "set_uuid", layer.set_uuid, false);
      json::extract(obj, "backup_type", layer.backup_type, false);
      // The source pool is chosen once per row. An empty pool only fails the export when the row
      // actually holds a piece of this disk.
      std::string pool_uuid = Backup_Set_Storage_Selector(storages, Backup_Set_Storage_Selector::M_SOURCE).pool_uuid();
      for (const json::Value& element : pieces) {
        if (!element.is_object()) continue;
        std::string object;
        json::extract(element.get_ref<const json::Object&>(), "object", object, false);
        if (object != disk_id_) continue;
        if (pool_uuid.empty()) return fail_i(row_name(row, i) + " names no pool in \"storages\"");
        Piece piece;
        std::string path;
        json::extract(element.get_ref<const json::Object&>(), "path", path);
        json::extract(element.get_ref<const json::Object&>(), "size", piece.size);
        piece.pool_uuid = pool_uuid;
        piece.name = object_name(uri, path);
        layer.pieces.push_back(std::move(piece));
      }
    } catch (const std::exception& e) {
      return fail_i(row_name(row, i) + " cannot be read: " + e.what());
    }
    // A set that stores nothing of this disk adds no layer, so it contributes neither a summary
    // entry nor any writes.
    if (!layer.pieces.empty()) layers_.push_back(std::move(layer));
  }
  // Finding no layer is not an error: the file keeps only holes, up to the recorded size.
  if (layers_.empty()) {
    ACE_DEBUG((LM_INFO, "No set of the chain of %s stores data of disk %s: it is all zeros.\n",
               source.set_uuid.c_str(), disk_id_.c_str()));
  }
  return true;
}

bool Disk_Export::pool_url_i(const std::string& pool_uuid, std::string& url,
                             Client_IO_Base::Options& options) {
  auto it = pools_.find(pool_uuid);
  if (it == pools_.end()) {
    Pool_Info info;
    if (!get_pool_info(upstream_, pool_uuid, info)) {
      return fail_i("cannot fetch pool " + pool_uuid + " from backupd");
    }
    Client_IO_Base::Options pool_options;
    if (!set_options_by_pool(pool_options, info)) return fail_i("pool " + pool_uuid + " has bad options");
    // A pool is cached only after its options have been accepted, so a bad pool is fetched again
    // and fails again on every piece that uses it.
    it = pools_.emplace(pool_uuid, std::make_pair(info.url, pool_options)).first;
  }
  url = it->second.first;
  options = it->second.second;
  return true;
}

bool Disk_Export::lay_piece_i(const Layer& layer, const Piece& piece, Raw_File& out,
                              json::Object& summary) {
  std::string url;
  Client_IO_Base::Options options;
  if (!pool_url_i(piece.pool_uuid, url, options)) return false;
  const std::string what = "object '" + piece.name + "' of set " + layer.set_uuid + " in pool " + url;
  // Each piece gets its own connection. Only the URL and options are reused.
  Client_IO_Ex io;
  if (!io.connect(url, options)) {
    return fail_i("cannot reach pool " + piece.pool_uuid + ": " + io.error());
  }
  if (!io.open(piece.name, Client_IO::MODE_READ, 0, 0)) {
    return fail_i("cannot read " + what + ": " + io.error());
  }
  ACE_DEBUG((LM_INFO, "Laying %s into '%s'.\n", what.c_str(), out.path().c_str()));
  Image_Block_Reader reader(io);
  std::string refusal;
  bool ok = reader.read_blocks_align(BUFFER_SIZE, [&](const char* data, std::uint64_t length,
                                                      std::uint64_t offset) {
    // The bound is tested as `length > disk_size_ - offset`, and only once `offset <= disk_size_`
    // holds, so the subtraction cannot wrap. For a disk of 100 bytes, offset 90 with length 20 is
    // refused because 20 > 10.
    if (disk_size_ != 0 && (offset > disk_size_ || length > disk_size_ - offset)) {
      refusal = what + " holds data at offset " + std::to_string(offset) + " past the end of disk " +
                disk_id_ + " (" + std::to_string(disk_size_) + " bytes)";
      return false;
    }
    if (!out.write(data, length, offset)) {
      refusal = out.error();
      return false;
    }
    return true;
  });
  // A refusal set by the callback is reported in preference to the connection's error.
  if (!ok) return fail_i(!refusal.empty() ? refusal : what + " is refused: " + io.error());
  // The bytes read must equal the size the catalog records for the piece, so a short or long
  // object fails the export.
  if (reader.bytes() != piece.size) {
    return fail_i(what + " holds " + std::to_string(reader.bytes()) + " bytes of disk " + disk_id_ +
                  ", the catalog records " + std::to_string(piece.size));
  }
  // The image size of each later piece overwrites earlier ones unless it is 0, so the last piece
  // laid wins. data_end_, by contrast, keeps the maximum.
  if (reader.superblock().image_size != 0) image_size_ = reader.superblock().image_size;
  data_end_ = std::max(data_end_, reader.data_end());
  summary = json::Object{{"pool", url},
                         {"path", piece.name},
                         {"records", reader.records()},
                         {"bytes", reader.bytes()}};
  return true;
}

}  // namespace cloudosctl
