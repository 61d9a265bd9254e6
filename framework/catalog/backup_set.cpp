/*
 * Serialises backup sets into the catalog's documents and reads two things back: the pool of a
 * set's storage, and a set's folder below a pool URL. The CloudOS dump extends the base document
 * with the VM's fields and its pieces, plus base_set_uuid and disk_sizes when set.
 */
#include "framework/catalog/backup_set.h"

json::Object Backup_Piece::dump() const {
  json::Object obj{{"path", path}, {"size", size}};
  // "object" is left out when empty.
  if (!object.empty()) obj["object"] = object;
  return obj;
}

void Backup_Set::add_storage(const std::string& pool_uuid, std::uint64_t size,
                             const json::Object& extras) {
  storages_.push_back(Storage{pool_uuid, size, extras});
}

json::Object Backup_Set::dump() const {
  json::Array storages;
  for (const Storage& s : storages_) {
    // Storages keep the order they were added in.
    storages.push_back(json::Object{{"pool_uuid", s.pool_uuid}, {"size", s.size}, {"extras", s.extras}});
  }
  // The set ids keep their order.
  json::Array ids(set_ids.begin(), set_ids.end());
  return json::Object{
      {"set_uuid", set_uuid},
      {"name", name},
      {"agent", agent},
      {"job_id", job_id},
      {"job_uid", job_uid},
      {"definition_id", definition_id},
      {"resource_uuid", resource_uuid},
      {"backup_type", backup_type},
      {"incarnation", incarnation},
      {"set_ids", ids},
      {"start_time", start_time},
      {"end_time", end_time},
      {"source_size", source_size},
      {"set_size", set_size},
      {"storages", storages},
      {"pool_uuid", storages_.empty() ? std::string() : storages_.front().pool_uuid},
      {"uri", uri},
  };
}

json::Object CloudOS_Backup_Set::dump() const {
  json::Object obj = Backup_Set::dump();
  json::Array list;
  for (const Backup_Piece& piece : pieces) list.push_back(piece.dump());
  obj["host_uuid"] = host_uuid;
  obj["agent_host_uuid"] = agent_host_uuid;
  obj["host_id"] = host_id;
  obj["host_name"] = host_name;
  obj["vm_id"] = vm_id;
  obj["domain_id"] = domain_id;
  obj["instance_id"] = instance_id;
  obj["vm_name"] = vm_name;
  obj["vm_config"] = vm_config;
  obj["vm_disks"] = vm_disks;
  obj["snapshot_id"] = snapshot_id;
  obj["pieces"] = list;
  // A full set, with no base set, has no "base_set_uuid" member.
  if (!base_set_uuid.empty()) obj["base_set_uuid"] = base_set_uuid;
  if (!disk_sizes.empty()) {
    json::Object sizes;
    // Each entry maps a disk id to its size in bytes.
    for (const auto& entry : disk_sizes) sizes[entry.first] = entry.second;
    obj["disk_sizes"] = sizes;
  }
  return obj;
}

// Only M_SOURCE selects anything.
std::string Backup_Set_Storage_Selector::pool_uuid() const {
  if (mode_ != M_SOURCE) return std::string();
  // Non-objects are skipped, and the first object decides alone. If its "pool_uuid" is missing or
  // not a string, the result is "" and later storages are not looked at.
  for (const json::Value& storage : storages_) {
    if (!storage.is_object()) continue;
    auto it = storage.find("pool_uuid");
    if (it != storage.end() && it->is_string()) return it->get<std::string>();
    return std::string();
  }
  return std::string();
}

std::string url_below_root(const std::string& url, const std::string& root_url) {
  std::string root = root_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty() || url.size() <= root.size() + 1 || url.compare(0, root.size(), root) != 0 ||
      url[root.size()] != '/') {
    return std::string();
  }
  std::string rest = url.substr(root.size() + 1);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}
