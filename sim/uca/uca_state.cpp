// Loading of the "uca" state section (checks and defaults) and the wire
// shapes of its records.
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "sim/uca/uca_sim.h"

namespace sim {

namespace {

// Default for CreatedAt and UpdatedAt of every record that lacks them; snapshots use it only for
// CreatedAt.
const char* const DEFAULT_TIME = "2024-01-01 00:00:00";

// Completes one object of the state with defaults and checks the types of
// what is given; throws std::domain_error naming the entity and member.
class Filler {
 public:
  // Each Filler works on one JSON object in place. Every member call writes the default where the
  // member is missing or null and then checks the type, so loading both completes and validates
  // the section. `what` prefixes every error.
  Filler(json::Value& obj, std::string what) : obj_(obj), what_(std::move(what)) {
    if (!obj_.is_object()) fail_i("must be an object");
  }

  // Returns a reference to the stored string, so the caller sees a written default exactly as
  // stored.
  const std::string& str(const char* name, const std::string& def) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = def;
    if (!v.is_string()) fail_i(std::string(name) + " must be a string");
    return v.get_ref<const std::string&>();
  }
  // An absent, null or empty member all fail with "is required", since the default is empty.
  const std::string& required_str(const char* name) {
    const std::string& s = str(name, "");
    if (s.empty()) fail_i(std::string(name) + " is required");
    return s;
  }
  // Only integral JSON numbers pass, so 10.0 is refused.
  std::int64_t integer(const char* name, std::int64_t def) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = def;
    if (!v.is_number_integer()) fail_i(std::string(name) + " must be an integer");
    return v.get<std::int64_t>();
  }
  // Accepts unsigned or non-negative signed numbers and stores the value back as unsigned, so
  // routes can read it with get<std::uint64_t>. A value of -1 is refused.
  std::uint64_t uinteger(const char* name, std::uint64_t def) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = def;
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      fail_i(std::string(name) + " must be an unsigned integer");
    v = v.get<std::uint64_t>();
    return v.get<std::uint64_t>();
  }
  // Any number passes and is stored back as a double, so an integer 2048 becomes 2048.0.
  void real(const char* name, double def) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = def;
    if (!v.is_number()) fail_i(std::string(name) + " must be a number");
    v = v.get<double>();
  }
  void boolean(const char* name, bool def) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = def;
    if (!v.is_boolean()) fail_i(std::string(name) + " must be a boolean");
  }
  // A missing list becomes empty, and any non-string element fails the whole member.
  void strings(const char* name) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = json::Array();
    if (!v.is_array()) fail_i(std::string(name) + " must be an array of strings");
    for (const json::Value& e : v)
      if (!e.is_string()) fail_i(std::string(name) + " must be an array of strings");
  }
  json::Value& array(const char* name) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = json::Array();
    if (!v.is_array()) fail_i(std::string(name) + " must be an array");
    return v;
  }
  json::Value& object(const char* name) {
    json::Value& v = obj_[name];
    if (v.is_null()) v = json::Object();
    if (!v.is_object()) fail_i(std::string(name) + " must be an object");
    return v;
  }
  // An optional member: removed when null, else checked.
  bool optional(const char* name, bool (json::Value::*is)() const noexcept, const char* type) {
    // Absent and null both answer false; only a present, non-null value of the wrong type throws.
    auto it = obj_.find(name);
    if (it == obj_.end()) return false;
    if (it->is_null()) {
      obj_.erase(it);
      return false;
    }
    if (!((*it).*is)()) fail_i(std::string(name) + " must be " + type);
    return true;
  }
  // Both timestamps default to DEFAULT_TIME.
  void times() {
    str("CreatedAt", DEFAULT_TIME);
    str("UpdatedAt", DEFAULT_TIME);
  }
  // Every check ends here with a std::domain_error reading what: why, for example zone: ZoneId is
  // required. UCA_Sim::load turns that into its error text.
  [[noreturn]] void fail_i(const std::string& why) const {
    throw std::domain_error(what_ + ": " + why);
  }

 private:
  json::Value& obj_;
  std::string what_;
};

// Throws when the id was already inserted; for example, two hosts named h1 give host h1 is not
// unique.
void unique(std::set<std::string>& seen, const std::string& what, const std::string& id) {
  if (!seen.insert(id).second) throw std::domain_error(what + " " + id + " is not unique");
}

// Formats n with a printf format that takes one %u, converting n to unsigned.
// indexed("192.168.0.%u", 11) gives 192.168.0.11.
std::string indexed(const char* format, size_t n) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(n));
  return text;
}

// processing_polls (default 1) is how many describe calls still report a delivery as processing.
// max_page_size (default 100) must be at least 1. release_message is the success message of the
// release route.
void load_settings(json::Value& section) {
  Filler s(Filler(section, "uca").object("settings"), "uca settings");
  s.uinteger("processing_polls", 1);
  if (s.uinteger("max_page_size", 100) == 0) s.fail_i("max_page_size must be at least 1");
  s.str("release_message", "\xe8\xaf\xb7\xe6\xb1\x82\xe5\xb7\xb2\xe6\x8e\xa5\xe6\x94\xb6");
  // failed_actions maps action names to the message that complete reports, and each message must
  // be a non-empty string.
  json::Value& failing = section["settings"]["failed_actions"];
  if (failing.is_null()) failing = json::Object();
  if (!failing.is_object()) s.fail_i("failed_actions must be an object");
  for (const auto& item : failing.items()) {
    if (!item.value().is_string() || item.value().get_ref<const std::string&>().empty())
      s.fail_i("failed_actions." + item.key() + " must be a non-empty message");
  }
}

// Zone ids must be unique among zones and cluster ids among clusters; the set is cleared between
// the two.
void load_zones_and_clusters(json::Value& section) {
  Filler top(section, "uca");
  std::set<std::string> ids;
  for (json::Value& zone : top.array("zones")) {
    Filler z(zone, "zone");
    const std::string& id = z.required_str("ZoneId");
    unique(ids, "zone", id);
    // Names default to the id.
    z.str("ZoneName", id);
    z.str("RegionId", "region-1");
    z.times();
  }
  ids.clear();
  for (json::Value& cluster : top.array("clusters")) {
    Filler c(cluster, "cluster");
    const std::string id = c.required_str("ClusterId");
    unique(ids, "cluster", id);
    c.str("ClusterName", id);
    const json::Value& zones = section["zones"];
    // A cluster without ZoneId joins the first zone. With no zones at all the default is empty,
    // and the lookup below fails.
    const std::string zone_id = c.str("ZoneId", zones.empty() ? "" : zones[0]["ZoneId"].get<std::string>());
    json::Value* zone = uca::find(section, "zones", "ZoneId", zone_id);
    if (zone == nullptr) c.fail_i("ZoneId '" + zone_id + "' names no zone");
    // ZoneName is copied from the zone only when absent; a given name is kept.
    c.str("ZoneName", (*zone)["ZoneName"].get<std::string>());
    c.times();
  }
}

// Hosts are loaded after clusters because each host names one. n is the host's 1-based position
// and seeds its HostIp defaults.
void load_hosts(json::Value& section) {
  std::set<std::string> ids;
  size_t n = 0;
  for (json::Value& host : Filler(section, "uca").array("hosts")) {
    ++n;
    Filler h(host, "host");
    const std::string id = h.required_str("HostId");
    unique(ids, "host", id);
    h.str("HostName", id);
    h.str("HostDesc", "");
    h.str("HostType", "CVK");
    const json::Value& clusters = section["clusters"];
    // ClusterId defaults to the first cluster and must name an existing one.
    const std::string cluster_id =
        h.str("ClusterId", clusters.empty() ? "" : clusters[0]["ClusterId"].get<std::string>());
    json::Value* cluster = uca::find(section, "clusters", "ClusterId", cluster_id);
    if (cluster == nullptr) h.fail_i("ClusterId '" + cluster_id + "' names no cluster");
    h.str("ClusterName", (*cluster)["ClusterName"].get<std::string>());
    // ZoneId and ZoneName default to the cluster's, so a host lands in its cluster's zone unless
    // it says otherwise.
    h.str("ZoneId", (*cluster)["ZoneId"].get<std::string>());
    h.str("ZoneName", (*cluster)["ZoneName"].get<std::string>());
    h.str("Tag", "");
    h.strings("Tags");
    h.str("HostNetworkType", "vlan");
    h.times();
    // HostIp defaults: Id is n and Ip is 192.168.0.(10+n), so the first host gets 192.168.0.11.
    Filler ip(h.object("HostIp"), "host " + id + " HostIp");
    ip.integer("Id", static_cast<std::int64_t>(n));
    ip.str("HostIpId", "hostip-" + id);
    ip.str("NetworkType", "manage");
    ip.str("Ip", indexed("192.168.0.%u", 10 + n));
    ip.str("Gateway", "192.168.0.1");
    ip.str("Netmask", "255.255.255.0");
    ip.str("HostId", id);
    ip.str("PhyInter", "eth0");
    ip.str("State", "up");
  }
}

// A storage server's ZoneId defaults to the first zone and is not looked up.
void load_storage(json::Value& section) {
  std::set<std::string> ids;
  const json::Value& zones = section["zones"];
  for (json::Value& server : Filler(section, "uca").array("storage_servers")) {
    Filler s(server, "storage server");
    const std::string id = s.required_str("ServerId");
    unique(ids, "storage server", id);
    s.str("ServerName", id);
    s.str("ServerType", "onestor");
    s.str("ManageIp", "127.0.0.1");
    // ManagePort is either the string self, replaced by the simulator's own port when replying, or
    // an integer from 0 to 65535. A missing or null port becomes self.
    json::Value& port = server["ManagePort"];
    if (port.is_null()) port = "self";
    if (!(port.is_string() && port == "self") &&
        !(port.is_number_integer() && port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535))
      s.fail_i("ManagePort must be 0..65535 or \"self\"");
    s.str("ManageProtocol", "http");
    s.str("Protocol", "rbd");
    s.str("Username", "admin");
    s.str("PwdHash", "");
    s.str("ServerState", "normal");
    s.str("ManageMac", "52:54:00:00:00:01");
    s.str("RcTargetId", "");
    s.str("RcRole", "");
    s.integer("HddTotal", 0);
    s.integer("SsdTotal", 0);
    s.integer("TotalNodes", 1);
    s.integer("AccessZoneId", 0);
    s.str("RegionId", "region-1");
    s.str("ZoneId", zones.empty() ? "" : zones[0]["ZoneId"].get<std::string>());
    s.str("PodId", "");
    s.times();
    // Version and Configs stay absent unless given, and a null one is removed.
    s.optional("Version", &json::Value::is_string, "a string");
    s.optional("Configs", &json::Value::is_object, "an object");
    size_t n = 0;
    // Pools without PoolId are numbered from 1 by position, and PoolName is required. VM disks
    // default to the first pool.
    for (json::Value& pool : s.array("Pools")) {
      Filler p(pool, "storage server " + id + " pool");
      p.integer("PoolId", static_cast<std::int64_t>(++n));
      p.required_str("PoolName");
      p.str("PoolType", "replicated");
      p.real("PoolCapacity", 1024.0);
      p.optional("SnapPoolName", &json::Value::is_string, "a string");
      p.str("PoolState", "normal");
      p.str("ServerId", id);
      p.times();
    }
    n = 0;
    for (json::Value& gateway : s.array("Gateways")) {
      Filler g(gateway, "storage server " + id + " gateway");
      // Gateway n defaults to 10.0.0.(10+n), so the first is 10.0.0.11.
      g.str("GatewayIp", indexed("10.0.0.%u", 10 + ++n));
      g.integer("IscsiPort", 3260);
      g.integer("AccessZoneId", 0);
      g.str("GatewayMask", "255.255.255.0");
      g.str("GatewayGw", "10.0.0.1");
      g.str("GatewaySegment", "10.0.0.0/24");
      g.str("GatewayState", "normal");
      g.str("ServerId", id);
      g.optional("TargetId", &json::Value::is_string, "a string");
      g.times();
    }
  }
}

// VMs come after hosts and storage servers, both of which they reference. Disk ids must be unique
// across all VMs, not just within one VM.
void load_vms(json::Value& section) {
  std::set<std::string> ids;
  std::set<std::string> disk_ids;
  size_t n = 0;
  const json::Value& hosts = section["hosts"];
  const json::Value& servers = section["storage_servers"];
  for (json::Value& vm : Filler(section, "uca").array("vms")) {
    ++n;
    Filler v(vm, "vm");
    const std::string id = v.required_str("InstanceId");
    unique(ids, "vm", id);
    v.str("DomainName", id);
    v.str("DomainDesc", "");
    v.str("DomainId", id);
    // RawId is the VM's 1-based position, and InternalId pads it to eight digits: i-00000001 for
    // the first VM.
    v.integer("RawId", static_cast<std::int64_t>(n));
    v.str("InternalId", indexed("i-%08u", n));
    // HostId defaults to the first host and must name an existing one. The VM's ZoneId then
    // defaults to that host's zone.
    const std::string host_id = v.str("HostId", hosts.empty() ? "" : hosts[0]["HostId"].get<std::string>());
    json::Value* host = uca::find(section, "hosts", "HostId", host_id);
    if (host == nullptr) v.fail_i("HostId '" + host_id + "' names no host");
    // UserId defaults to user-1 and is also the default owner of each of the VM's disks.
    const std::string user_id = v.str("UserId", "user-1");
    v.str("ZoneId", (*host)["ZoneId"].get<std::string>());
    v.str("DomainState", "running");
    v.str("WorkState", "available");
    v.integer("RunningTime", 0);
    v.str("Ipv4Address", "");
    v.str("Ipv6Address", "");
    v.str("FloatingIp", "");
    v.str("FlavorSpec", "2C4G");
    v.str("Arch", "x86_64");
    v.strings("DnsList");
    v.boolean("IsDeleted", false);
    v.str("DeletedAt", "");
    v.times();
    // The top-level OsType is the default for Os.OsType.
    const std::string os_type = v.str("OsType", "linux");
    Filler os(v.object("Os"), "vm " + id + " Os");
    os.str("OsType", os_type);
    os.str("ImageId", "image-1");
    os.str("Keypair", "");
    os.str("Username", "root");
    os.str("Password", "");
    v.strings("GroupIds");
    v.strings("InterfaceMacs");
    size_t d = 0;
    for (json::Value& disk : v.array("Disks")) {
      Filler k(disk, "vm " + id + " disk");
      const std::string disk_id = k.required_str("DiskId");
      unique(disk_ids, "disk", disk_id);
      k.str("DiskName", disk_id);
      // Each disk names a storage server, by default the first one. StoragePool defaults to that
      // server's first pool, or to rbd when it has none.
      const std::string server_id =
          k.str("ServerId", servers.empty() ? "" : servers[0]["ServerId"].get<std::string>());
      json::Value* server = uca::find(section, "storage_servers", "ServerId", server_id);
      if (server == nullptr) k.fail_i("ServerId '" + server_id + "' names no storage server");
      const json::Value& pools = (*server)["Pools"];
      const std::string pool = k.str("StoragePool", pools.empty() ? "rbd" : pools[0]["PoolName"].get<std::string>());
      k.str("ServerType", (*server)["ServerType"].get<std::string>());
      // DiskPath is the pool and disk id joined by a slash, e.g. rbd/d1.
      k.str("DiskPath", pool + "/" + disk_id);
      // DiskTarget follows the disk's position in the VM: vda, vdb and so on, with the 27th disk
      // wrapping back to vda.
      k.str("DiskTarget", std::string("vd") + static_cast<char>('a' + (d++ % 26)));
      k.str("DiskType", "network");
      k.str("DiskState", "attached");
      k.str("DiskMedia", "disk");
      k.str("DiskDriver", "raw");
      k.str("DiskCode", disk_id);
      // InstanceId is always overwritten with the owning VM's id, whatever the state holds.
      disk["InstanceId"] = id;
      k.uinteger("Size", 10);
      k.str("SizeUnit", "GiB");
      k.str("Status", "in-use");
      k.str("UserId", user_id);
      json::Value& attach = k.array("AttachInfo");
      // An empty AttachInfo gets one entry tying the disk to the VM's host and domain.
      if (attach.empty()) {
        attach.push_back({{"DiskId", disk_id}, {"HostId", host_id}, {"DomainId", id}});
      }
    }
  }
}

// SourceDiskId must name an existing disk. Names, sizes, owner and zone default from that disk and
// its VM.
void load_snapshots(json::Value& section) {
  std::set<std::string> ids;
  for (json::Value& snap : Filler(section, "uca").array("snapshots")) {
    Filler s(snap, "snapshot");
    const std::string id = s.required_str("SnapshotId");
    unique(ids, "snapshot", id);
    const std::string disk_id = s.required_str("SourceDiskId");
    json::Value* vm = nullptr;
    json::Value* disk = uca::find_disk(section, disk_id, &vm);
    if (disk == nullptr) s.fail_i("SourceDiskId '" + disk_id + "' names no disk");
    s.str("SnapshotName", id);
    s.str("Status", "available");
    s.str("SourceDiskName", (*disk)["DiskName"].get<std::string>());
    s.str("SourceDiskInstanceCode", (*disk)["DiskCode"].get<std::string>());
    s.integer("SourceDiskSize", (*disk)["Size"].get<std::int64_t>());
    s.integer("Size", (*disk)["Size"].get<std::int64_t>());
    s.str("Description", "");
    s.str("UserId", (*disk)["UserId"].get<std::string>());
    s.str("ZoneId", (*vm)["ZoneId"].get<std::string>());
    s.str("RegionId", "region-1");
    s.str("CreatedAt", DEFAULT_TIME);
    for (json::Value& local : s.array("Locals")) {
      Filler l(local, "snapshot " + id + " local");
      l.integer("Size", 0);
      l.str("FileName", "");
      l.str("HostId", "");
      l.str("Path", "");
    }
    // Storage has three cases. If absent, it is built from the disk's server with the snapshot's
    // own id as RealSnapshotId. If null, it is removed. If it is an object, only ServerId is
    // defaulted.
    auto storage = snap.find("Storage");
    if (storage == snap.end()) {
      snap["Storage"] = {{"ServerId", (*disk)["ServerId"]}, {"RealSnapshotId", id}};
    } else if (storage->is_null()) {
      snap.erase(storage);
    } else {
      Filler st(*storage, "snapshot " + id + " Storage");
      st.str("ServerId", (*disk)["ServerId"].get<std::string>());
    }
  }
}

// Password entries map cipher text to plain text and must be strings. This step also makes sure
// deliveries exists as an object, which start_delivery and describe_delivery rely on.
void load_passwords(json::Value& section) {
  for (const auto& p : Filler(section, "uca").object("passwords").items()) {
    if (!p.value().is_string()) throw std::domain_error("passwords: " + p.key() + " must map to a string");
  }
  Filler(section, "uca").object("deliveries");
}

}  // namespace

// Steps run in dependency order, since each later step looks up records completed by an earlier
// one. The section is filled in place, so defaults written before a failing step remain; the
// exception text becomes error.
bool UCA_Sim::load(json::Value& section, std::string& error) {
  try {
    load_settings(section);
    load_zones_and_clusters(section);
    load_hosts(section);
    load_storage(section);
    load_vms(section);
    load_snapshots(section);
    load_passwords(section);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

namespace uca {

namespace {

// Copies only the listed members that are present in from; missing ones are left out, not set to
// null.
json::Value pick(const json::Value& from, std::initializer_list<const char*> names) {
  json::Value out = json::Object();
  for (const char* n : names) {
    auto it = from.find(n);
    if (it != from.end()) out[n] = *it;
  }
  return out;
}

// After loading, a string port can only be self, which is replaced by the given port; integer
// ports pass unchanged.
json::Value manage_port(const json::Value& server, int port) {
  const json::Value& p = server["ManagePort"];
  return p.is_string() ? json::Value(port) : p;
}

}  // namespace

// Linear scan that returns the first element whose key member is a string equal to id. A missing
// or non-array list gives null.
const json::Value* find(const json::Value& section, const char* list, const char* key,
                        const std::string& id) {
  auto it = section.find(list);
  if (it == section.end() || !it->is_array()) return nullptr;
  for (const json::Value& e : *it) {
    auto k = e.find(key);
    if (k != e.end() && k->is_string() && *k == id) return &e;
  }
  return nullptr;
}

// The non-const overload reuses the const search and casts the result back, since the element
// belongs to the mutable section.
json::Value* find(json::Value& section, const char* list, const char* key, const std::string& id) {
  return const_cast<json::Value*>(find(static_cast<const json::Value&>(section), list, key, id));
}

// Searches each VM's Disks in order and stops at the first matching DiskId. When vm is given, it
// receives the owning VM; it is left untouched when nothing matches.
json::Value* find_disk(json::Value& section, const std::string& disk_id, json::Value** vm) {
  auto vms = section.find("vms");
  if (vms == section.end()) return nullptr;
  for (json::Value& v : *vms) {
    for (json::Value& d : v["Disks"]) {
      if (d["DiskId"] == disk_id) {
        if (vm != nullptr) *vm = &v;
        return &d;
      }
    }
  }
  return nullptr;
}

// Takes the current time in UTC through gmtime_r and formats it into a 32-byte buffer, which the
// 19-character text fits.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

json::Value host_record(const json::Value& host) {
  return pick(host, {"ZoneId", "ZoneName", "ClusterId", "ClusterName", "HostDesc", "HostId",
                     "HostName", "HostType", "Tag", "Tags", "CreatedAt", "UpdatedAt"});
}

json::Value vm_list_record(const json::Value& vm) {
  return pick(vm, {"IsDeleted", "ZoneId", "HostId", "UserId", "OsType", "InstanceId", "DomainName",
                   "DomainDesc", "DomainState", "WorkState", "CreatedAt", "UpdatedAt",
                   "RunningTime"});
}

// The detail nests Instance, Os, GroupIds and Disks. Host and HostIp are added only when the VM's
// host is found, with the VM's InterfaceMacs placed inside Host.
json::Value vm_describe_detail(const json::Value& section, const json::Value& vm) {
  json::Value instance =
      pick(vm, {"RawId", "InstanceId", "DomainId", "DomainName", "DomainDesc", "DomainState",
                "InternalId", "HostId", "UserId", "ZoneId", "WorkState", "RunningTime",
                "Ipv4Address", "Ipv6Address", "CreatedAt", "UpdatedAt", "DeletedAt", "IsDeleted",
                "FloatingIp", "FlavorSpec", "Arch", "DnsList"});
  json::Value disks = json::Array();
  for (const json::Value& d : vm["Disks"]) {
    disks.push_back(pick(d, {"DiskId", "DiskTarget", "DiskPath", "DiskType", "DiskState",
                             "InstanceId", "DiskName", "DiskMedia", "DiskDriver", "DiskCode"}));
  }
  json::Value detail = {{"Instance", instance}, {"Os", vm["Os"]}, {"GroupIds", vm["GroupIds"]},
                        {"Disks", disks}};
  const json::Value* host = find(section, "hosts", "HostId", vm["HostId"].get<std::string>());
  if (host != nullptr) {
    detail["Host"] = pick(*host, {"HostName", "HostType", "HostNetworkType", "HostId"});
    detail["Host"]["InterfaceMacs"] = vm["InterfaceMacs"];
    detail["HostIp"] = (*host)["HostIp"];
  }
  return detail;
}

json::Value disk_describe_detail(const json::Value& disk) {
  return pick(disk, {"DiskId", "DiskName", "Status", "Size", "SizeUnit", "ServerId", "ServerType",
                     "UserId", "StoragePool", "AttachInfo", "DiskPath", "InstanceId"});
}

// Snapshots are sent exactly as stored.
json::Value snapshot_record(const json::Value& snap) { return snap; }

// The list shape carries Version only when the server has one.
json::Value stor_list_record(const json::Value& server, int port) {
  json::Value out = pick(server, {"ServerId", "ServerName", "ServerType", "ManageIp",
                                  "ManageProtocol", "Username", "CreatedAt", "UpdatedAt", "Version"});
  out["ManagePort"] = manage_port(server, port);
  return out;
}

// The server object goes out without its Pools and Gateways, which are sent beside it at the top
// level.
json::Value stor_describe_detail(const json::Value& server, int port) {
  json::Value s = server;
  s.erase("Pools");
  s.erase("Gateways");
  s["ManagePort"] = manage_port(server, port);
  return {{"Server", s}, {"Gateways", server["Gateways"]}, {"Pools", server["Pools"]}};
}

}  // namespace uca

}  // namespace sim
