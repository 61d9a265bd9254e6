// Gets one disk of a VM back from its backup chain into a raw file, with
// nothing but backupd and the backup pools: no Ceph, no agent, no cloud.
//
// The chain is backupd's "restore" view of the chosen set (oldest first:
// the full set, then each incremental set up to the chosen one). Every
// set's objects of the disk are read from the set's pool (found through
// backupd's pool route) with every record's checksum verified, and laid at
// their offsets, later sets over earlier ones. Ranges that no set stores
// stay holes, that is zeros, as on the disk at backup time (a full set made
// from the allocated ranges only stores those). The file has the disk's
// size as the chosen set recorded it.
//
// Names from the catalog only ever reach objects inside their pool (the
// pool client refuses "..", leaves the pool root for a leading "/", and
// follows no symbolic link). Any refusal — a damaged object, a name
// outside the pool, data past the end of the disk — fails the export and
// removes the partial file. One thread.
#ifndef AGENT_CLOUDOSCTL_DISK_EXPORT_H
#define AGENT_CLOUDOSCTL_DISK_EXPORT_H

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "agent/cloudosctl/raw_file.h"
#include "framework/storage/client_io_base.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"

namespace cloudosctl {

class Disk_Export {
 public:
  // Which disk of which backup set.
  struct Source {
    std::string resource_uuid;
    std::string host_id;
    std::string vm_id;
    std::string set_uuid;
    std::string disk_id;
  };

  // `catalog` answers the views, `upstream` the pool route; both talk to
  // the same backupd and must outlive the export.
  Disk_Export(RESTful_Catalog_Operator& catalog, JSON_RESTful_Client& upstream)
      : catalog_(catalog), upstream_(upstream) {}

  // Writes the disk into the new file `out_path` and describes what it
  // read in `summary`. False with error() set; no file is left then.
  bool run(const Source& source, const std::string& out_path, json::Object& summary);

  const std::string& error() const { return error_; }

 private:
  // One stored object of the disk.
  struct Piece {
    std::string pool_uuid;
    std::string name;  // below the pool: the set's folder, then its path
    std::uint64_t size = 0;
  };
  // One set of the chain, as far as the disk is concerned.
  struct Layer {
    std::string set_uuid;
    std::string backup_type;
    std::vector<Piece> pieces;
  };

  bool load_chain_i(const Source& source, json::Array& rows);
  bool disk_size_i(const json::Value& row, const Source& source);
  bool plan_i(const json::Array& rows, const Source& source);
  // The URL and connection options of pool `pool_uuid`, from backupd once.
  bool pool_url_i(const std::string& pool_uuid, std::string& url, Client_IO_Base::Options& options);
  bool lay_piece_i(const Layer& layer, const Piece& piece, Raw_File& out, json::Object& summary);
  bool fail_i(const std::string& text);

  RESTful_Catalog_Operator& catalog_;
  JSON_RESTful_Client& upstream_;
  std::string disk_id_;
  std::uint64_t disk_size_ = 0;  // 0: not recorded, taken from the objects
  std::uint64_t image_size_ = 0;  // the latest object's recorded image size
  std::uint64_t data_end_ = 0;
  std::vector<Layer> layers_;
  // pool uuid -> URL and options
  std::map<std::string, std::pair<std::string, Client_IO_Base::Options>> pools_;
  std::string error_;
};

}  // namespace cloudosctl

#endif
