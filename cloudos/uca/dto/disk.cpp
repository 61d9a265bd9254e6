/*
 * Turns a disk-describe reply into a Disk, including its attach list, and converts the reported
 * size and unit into bytes through a small unit table. Loading appends to attach_infos, so a
 * reused Disk needs clear() first to drop old entries.
 */
#include "cloudos/uca/dto/disk.h"

#include <cstring>
#include <exception>

#include <ace/Log_Msg.h>

namespace cloudos {

namespace {

struct Size_Unit {
  const char* name;
  std::uint64_t factor;
};

// The last row has a null name, which stops the scan in size_in_bytes.
const Size_Unit SIZE_UNITS[] = {
    {"GiB", 1073741824ULL},
    {"MiB", 1048576ULL},
    {"KiB", 1024ULL},
    {nullptr, 0},
};

}  // namespace

bool Disk::operator<<(const json::Value& reply) {
  try {
    json::Object detail;
    json::extract(json::as_object(reply), "Detail", detail);
    json::extract(detail, "DiskId", disk_id);
    json::extract(detail, "DiskName", disk_name);
    json::extract(detail, "Status", status);
    json::extract(detail, "Size", size);
    json::extract(detail, "SizeUnit", size_unit);
    json::extract(detail, "ServerId", server_id);
    json::extract(detail, "ServerType", server_type);
    json::extract(detail, "UserId", user_id);
    json::extract(detail, "StoragePool", storage_pool);
    json::Array attach;
    json::extract(detail, "AttachInfo", attach, false);
    // Each element must be an object with "DiskId" and "HostId"; any other element throws and
    // fails the whole load.
    for (const json::Value& element : attach) {
      const json::Object& entry = json::as_object(element);
      Attach_Info info;
      json::extract(entry, "DiskId", info.disk_id);
      json::extract(entry, "HostId", info.host_id);
      attach_infos.push_back(std::move(info));
    }
    // raw is copied only after every field has parsed, so a failed load leaves raw as it was.
    raw = reply.get_ref<const json::Object&>();
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to parse Disk from JSON: %s\n", e.what()));
    return false;
  }
  return true;
}

void Disk::clear() {
  size = 0;
  size_unit.clear();
  instance_code.clear();
  status.clear();
  disk_id.clear();
  disk_name.clear();
  user_id.clear();
  host_id.clear();
  server_id.clear();
  server_type.clear();
  storage_pool.clear();
  attach_infos.clear();
}

std::uint64_t Disk::size_in_bytes() const {
  for (const Size_Unit* unit = SIZE_UNITS; unit->name != nullptr; ++unit) {
    if (size_unit != unit->name) continue;
    // Checked before multiplying to avoid wraparound. For GiB the limit is 17179869183, so 20 GiB
    // gives 21474836480 bytes while 2^34 GiB is rejected.
    if (size > UINT64_MAX / unit->factor) {
      ACE_ERROR((LM_ERROR, "Invalid disk size: %Q %s is more than 2^64 bytes.\n",
                 static_cast<ACE_UINT64>(size), unit->name));
      return 0;
    }
    return size * unit->factor;
  }
  ACE_ERROR((LM_ERROR, "Invalid size unit: %s.\n", size_unit.c_str()));
  return 0;
}

}  // namespace cloudos
