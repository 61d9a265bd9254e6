// Loaders of the UCA records against tables of fixture replies: a valid
// reply, each required member missing or mistyped, optional members absent,
// nested records failing, unit conversions and state tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloudos/uca/dto/create_snapshot_req.h"
#include "cloudos/uca/dto/deliver_result.h"
#include "cloudos/uca/dto/disk.h"
#include "cloudos/uca/dto/host.h"
#include "cloudos/uca/dto/snapshot.h"
#include "cloudos/uca/dto/stor_server.h"
#include "cloudos/uca/dto/vm.h"
#include "framework/util/secrets.h"
#include "support/log_capture.h"
#include "tests/uca/fixtures.h"

namespace {

using namespace uca_test;
using cloudos::VM;

// Shared tail of the loader error texts for a missing path or member.
const std::string MISSING_PTR = "' not exist in JSON!";

// Message for a missing JSON pointer: missing_ptr("/Host/Tag") gives "JSON Pointer path
// '/Host/Tag' not exist in JSON!". Loaders that read by pointer log this form.
std::string missing_ptr(const std::string& path) {
  return "JSON Pointer path '" + path + MISSING_PTR;
}
// Message for a member looked up by name rather than by pointer. Disk, Gateway and the Server part
// of Stor_Server log this form.
std::string missing_member(const std::string& name) {
  return "JSON member '" + name + "' not exist in JSON!";
}

// One broken reply and the one error line its load must log.
struct Broken {
  json::Value reply;
  // Expected text of the logged line, including the trailing newline.
  std::string line;
};

// Loads every row into a fresh record; each must fail with exactly its line.
template <class Record>
void expect_failures(const std::vector<Broken>& rows) {
  // A fresh capture and a fresh record for each row keep one row's log lines and partial fields
  // from leaking into the next.
  for (const Broken& row : rows) {
    Log_Capture log;
    Record record;
    EXPECT_FALSE(record << row.reply) << row.line;
    EXPECT_TRUE(log.has(LM_ERROR, row.line)) << "want: " << row.line << "\ngot: " << log.dump();
    // Exactly one line: a failure must be logged once, and not again by an enclosing loader.
    EXPECT_EQ(1u, log.lines().size()) << log.dump();
  }
}

// ---- Deliver_Result ------------------------------------------------------

TEST(Deliver_Result, LoadsWorkflowAndFirstResource) {
  cloudos::Deliver_Result r;
  // operator<< loads the reply into the record and returns whether it succeeded.
  ASSERT_TRUE(r << deliver_reply());
  EXPECT_EQ("m-1", r.master_resource_id);
  EXPECT_EQ("z-1", r.zone_id);
  EXPECT_EQ("dev-1", r.device_id);
  EXPECT_EQ("i-1", r.instance_id);
  EXPECT_EQ("u-1", r.operator_id);
  EXPECT_EQ("completed", r.work_exec_state);
  EXPECT_EQ("none", r.err_msg);
  EXPECT_EQ("2024-01-04", r.started_at);

  // clear empties every string field, so their concatenation is empty only if all eight are empty.
  r.clear();
  EXPECT_EQ("", r.master_resource_id + r.zone_id + r.device_id + r.instance_id + r.operator_id +
                    r.work_exec_state + r.err_msg + r.started_at);

  cloudos::Deliver_Result no_err;
  // ErrMsg is optional: without it the load succeeds and err_msg stays empty.
  EXPECT_TRUE(no_err << without(deliver_reply(), "/Detail/Workflow/ErrMsg"));
  EXPECT_EQ("", no_err.err_msg);
}

TEST(Deliver_Result, RequiredMembers) {
  const std::string head = "Failed to parse deliver result from JSON: ";
  std::vector<Broken> rows;
  // Each required workflow member is removed in turn from an otherwise valid reply.
  for (const char* p : {"/Detail/Workflow/MasterResourceId", "/Detail/Workflow/ZoneId",
                        "/Detail/Workflow/DeviceId", "/Detail/Workflow/Operator",
                        "/Detail/Workflow/WorkExecState", "/Detail/Workflow/StartedAt"}) {
    rows.push_back({without(deliver_reply(), p), head + missing_ptr(p) + "\n"});
  }
  // An empty Resources list fails on the pointer to element 0, because the instance id comes from
  // the first resource only.
  rows.push_back({with(deliver_reply(), "/Detail/Resources", json::Array{}),
                  head + missing_ptr("/Detail/Resources/0/InstanceId") + "\n"});
  // A number where a string belongs is reported as a type error that names the type found.
  rows.push_back({with(deliver_reply(), "/Detail/Workflow/WorkExecState", 3),
                  head + "JSON Pointer path '/Detail/Workflow/WorkExecState' has a value of the "
                         "wrong type (integer) or out of range\n"});
  // A reply that is not an object fails on MasterResourceId, the member that is reported first.
  rows.push_back({json::Value("text"), head + missing_ptr("/Detail/Workflow/MasterResourceId") + "\n"});
  expect_failures<cloudos::Deliver_Result>(rows);
}

// ---- Create_Snapshot_Req -------------------------------------------------

TEST(Create_Snapshot_Req, MarshalsBodyWithoutUser) {
  // The brace order follows the body: i-1 keys the body, web01 becomes InstanceName, nightly
  // becomes Description and disk-1 becomes DiskId. u-1 does not appear, and ResourceType and
  // Location are fixed values.
  cloudos::Create_Snapshot_Req req{"i-1", "web01", "u-1", "nightly", "disk-1"};
  json::Value body;
  ASSERT_TRUE(req >> body);
  EXPECT_EQ(parse(R"({"i-1":{"ResourceType":"UNICLOUD::ECS::Snapshot","Properties":{
                "DiskId":"disk-1","InstanceName":"web01","Description":"nightly",
                "Location":"storage"}}})"),
            body);
}

TEST(Create_Snapshot_Req, EmptyInstanceIdGivesNoBody) {
  Log_Capture log;
  cloudos::Create_Snapshot_Req req{"", "web01", "u-1", "nightly", "disk-1"};
  // On failure operator>> leaves the output as it was. check_failures then counts the one failed
  // check that carries the empty instance_id text.
  json::Value body = "untouched";
  EXPECT_FALSE(req >> body);
  EXPECT_EQ(json::Value("untouched"), body);
  EXPECT_EQ(1u, log.check_failures("instance_id is empty")) << log.dump();
}

// ---- Disk ----------------------------------------------------------------

TEST(Disk, LoadsDetailAndAttachments) {
  // All Detail members of disk_reply are compared, including both attachments in reply order.
  cloudos::Disk d;
  ASSERT_TRUE(d << disk_reply());
  EXPECT_EQ("disk-1", d.disk_id);
  EXPECT_EQ("sys", d.disk_name);
  EXPECT_EQ("in-use", d.status);
  EXPECT_EQ(40u, d.size);
  EXPECT_EQ("GiB", d.size_unit);
  EXPECT_EQ("srv-1", d.server_id);
  EXPECT_EQ("ONEStor", d.server_type);
  EXPECT_EQ("u-1", d.user_id);
  EXPECT_EQ("pool-a", d.storage_pool);
  ASSERT_EQ(2u, d.attach_infos.size());
  EXPECT_EQ("h-1", d.attach_infos[0].host_id);
  EXPECT_EQ("h-2", d.attach_infos[1].host_id);
  EXPECT_EQ("disk-1", d.attach_infos[1].disk_id);
  // raw keeps the whole reply object, Status and Message included, not just Detail.
  EXPECT_EQ(disk_reply().get_ref<const json::Object&>(), d.raw);

  // clear resets the parsed fields but leaves raw holding the last reply.
  d.clear();
  EXPECT_EQ(0u, d.size);
  EXPECT_TRUE(d.disk_id.empty() && d.server_id.empty() && d.attach_infos.empty());
  EXPECT_FALSE(d.raw.empty());

  cloudos::Disk bare;
  // AttachInfo is optional: without it the load succeeds with no attachments.
  EXPECT_TRUE(bare << without(disk_reply(), "/Detail/AttachInfo"));
  EXPECT_TRUE(bare.attach_infos.empty());
}

TEST(Disk, RequiredMembers) {
  const std::string head = "Failed to parse Disk from JSON: ";
  std::vector<Broken> rows;
  for (const char* m : {"DiskId", "DiskName", "Status", "Size", "SizeUnit", "ServerId",
                        "ServerType", "UserId", "StoragePool"}) {
    // Disk reports each missing Detail member by its name alone, without a path.
    rows.push_back({without(disk_reply(), std::string("/Detail/") + m), head + missing_member(m) + "\n"});
  }
  // A missing member inside an attachment is reported under the Disk head by name only, without
  // its index.
  rows.push_back({without(disk_reply(), "/Detail/AttachInfo/1/HostId"),
                  head + missing_member("HostId") + "\n"});
  // An attachment that is not an object fails the whole load.
  rows.push_back({with(disk_reply(), "/Detail/AttachInfo/0", "h-1"),
                  head + "JSON value is not an object but string\n"});
  // Size is unsigned, so -40 is out of range rather than loaded as a huge value.
  rows.push_back({with(disk_reply(), "/Detail/Size", -40),
                  head + "JSON member 'Size' has a value of the wrong type (integer) or out of range\n"});
  // Detail must be an object; an array is a type error on that member.
  rows.push_back({with(disk_reply(), "/Detail", json::Array{}),
                  head + "JSON member 'Detail' has a value of the wrong type (array) or out of range\n"});
  rows.push_back({without(disk_reply(), "/Detail"), head + missing_member("Detail") + "\n"});
  // A top-level array fails before any member is looked up.
  rows.push_back({json::Value(json::Array{}), head + "JSON value is not an object but array\n"});
  expect_failures<cloudos::Disk>(rows);
}

TEST(Disk, SizeInBytesByUnit) {
  // This sentinel is matched by address, not by text, so it cannot be confused with nullptr or
  // with a row's own error line. Rows that use it expect the unit error built from the row's unit.
  const char* bad_unit = "";
  struct Row {
    std::uint64_t size;
    const char* unit;
    std::uint64_t bytes;
    const char* error;  // the line logged, bad_unit: "Invalid size unit: <unit>."
  } rows[] = {
      {40, "GiB", 42949672960ULL, nullptr}, {3, "MiB", 3145728ULL, nullptr}, {5, "KiB", 5120ULL, nullptr},
      {40, "gib", 0, bad_unit},             {40, "B", 0, bad_unit},           {1, "TiB", 0, bad_unit},
      {7, "", 0, bad_unit},
      // The largest sizes that fit, and the first that do not.
      {17179869183ULL, "GiB", 18446744072635809792ULL, nullptr},
      {17179869184ULL, "GiB", 0, "Invalid disk size: 17179869184 GiB is more than 2^64 bytes.\n"},
      {18014398509481983ULL, "KiB", 18446744073709550592ULL, nullptr},
      {UINT64_MAX, "KiB", 0, "Invalid disk size: 18446744073709551615 KiB is more than 2^64 bytes.\n"},
  };
  // Only KiB, MiB and GiB are known, and the match is case sensitive, so gib, B, TiB and an empty
  // unit give 0 with the unit error. Sizes are multiplied by 2^10, 2^20 or 2^30, so 40 GiB is
  // 42949672960. 17179869183 GiB is (2^34 - 1) times 2^30, which is 2^64 - 2^30, the largest that
  // fits. 2^34 GiB would be exactly 2^64 and yields 0 with the size error.
  for (const Row& row : rows) {
    Log_Capture log;
    cloudos::Disk d;
    d.size = row.size;
    d.size_unit = row.unit;
    EXPECT_EQ(row.bytes, d.size_in_bytes()) << row.size << " " << row.unit;
    if (row.error == bad_unit) {
      EXPECT_TRUE(log.has(LM_ERROR, std::string("Invalid size unit: ") + row.unit + ".\n")) << log.dump();
    } else if (row.error != nullptr) {
      EXPECT_TRUE(log.has(LM_ERROR, row.error)) << log.dump();
    } else {
      // A successful conversion logs nothing.
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
  }
}

TEST(Disk, UnknownUnitStillLoads) {
  cloudos::Disk d;
  // Loading does not check the unit; only size_in_bytes rejects TiB.
  EXPECT_TRUE(d << with(disk_reply(), "/Detail/SizeUnit", "TiB"));
  EXPECT_EQ("TiB", d.size_unit);
}

// ---- Host ----------------------------------------------------------------

TEST(Host, LoadsHostAndStringTags) {
  cloudos::Host h;
  ASSERT_TRUE(h << host_reply());
  EXPECT_EQ("c1", h.cluster_name);
  EXPECT_EQ("rack 4", h.host_desc);
  EXPECT_EQ("h-1", h.host_id);
  EXPECT_EQ("node1", h.host_name);
  EXPECT_EQ("kvm", h.host_type);
  EXPECT_EQ("t", h.tag);
  EXPECT_EQ("z-1", h.zone_id);
  EXPECT_EQ("zone one", h.zone_name);
  // The number 1 in Tags is dropped and only the string tags are kept. This reply does not set
  // stor_tag.
  EXPECT_EQ((cloudos::Tags{"a", "b"}), h.tags);
  EXPECT_FALSE(h.stor_tag);

  cloudos::Host untagged;
  // Tags is optional; without it the list stays empty.
  EXPECT_TRUE(untagged << without(host_reply(), "/Detail/Host/Tags"));
  EXPECT_TRUE(untagged.tags.empty());
}

TEST(Host, RequiredMembers) {
  // Host reports members by pointer relative to Detail, such as /Host/ZoneId, but reports a
  // missing Detail by member name.
  const std::string head = "Failed to parse Host form JSON: ";
  std::vector<Broken> rows;
  for (const char* m : {"ClusterName", "HostDesc", "HostId", "HostName", "HostType", "Tag",
                        "ZoneId", "ZoneName"}) {
    std::string p = std::string("/Host/") + m;
    rows.push_back({without(host_reply(), "/Detail" + p), head + missing_ptr(p) + "\n"});
  }
  rows.push_back({without(host_reply(), "/Detail"), head + missing_member("Detail") + "\n"});
  expect_failures<cloudos::Host>(rows);
}

// ---- VM ------------------------------------------------------------------

TEST(VM, LoadsInstanceOsAndNestedRecords) {
  Log_Capture log;
  VM vm;
  ASSERT_TRUE(vm << vm_reply()) << log.dump();
  EXPECT_EQ(17, vm.raw_id);
  EXPECT_EQ("i-1", vm.instance_id);
  EXPECT_EQ("d-1", vm.domain_id);
  EXPECT_EQ("web01", vm.domain_name);
  // domain_state_str keeps the reply's text, while domain_state holds the matching value from the
  // state table.
  EXPECT_EQ("running", vm.domain_state_str);
  EXPECT_EQ(VM::Domain_State::RUNNING, vm.domain_state);
  EXPECT_EQ(VM::Work_State::AVAILABLE, vm.work_state);
  EXPECT_EQ("int-1", vm.internal_id);
  EXPECT_EQ("h-1", vm.host_id);
  EXPECT_EQ("u-1", vm.user_id);
  EXPECT_EQ("z-1", vm.zone_id);
  EXPECT_EQ(3600, vm.running_time);
  EXPECT_EQ("10.0.0.5", vm.ipv4_address);
  EXPECT_FALSE(vm.is_deleted);
  EXPECT_EQ("2c4g", vm.flavor_spec);
  // DeletedAt and Arch are absent from the reply, so these stay empty.
  EXPECT_EQ("", vm.deleted_at);
  EXPECT_EQ("", vm.arch);
  // The integer 7 in DnsList is dropped, and the empty log checked at the end shows this happens
  // without an error line.
  EXPECT_EQ((cloudos::DNSs{"8.8.8.8", "1.1.1.1"}), vm.dns_list);
  EXPECT_EQ("linux", vm.os_type);
  EXPECT_EQ("img-1", vm.image_id);
  EXPECT_EQ("kp", vm.keypair);
  EXPECT_EQ("root", vm.username);
  EXPECT_EQ("s3cret", vm.password.str());
  EXPECT_EQ((cloudos::Group_Ids{"g-1", "g-2"}), vm.group_ids);
  ASSERT_EQ(2u, vm.disks.size());
  EXPECT_EQ("disk-1", vm.disks[0].disk_id);
  EXPECT_EQ("rbd/vol-1", vm.disks[0].disk_path);
  EXPECT_EQ("vdb", vm.disks[1].disk_target);
  EXPECT_EQ("c2", vm.disks[1].disk_code);
  EXPECT_EQ("virtio", vm.disks[1].disk_driver);
  EXPECT_EQ("node1", vm.host.host_name);
  EXPECT_EQ("vlan", vm.host.host_network_type);
  EXPECT_EQ((cloudos::Interface_Macs{"aa:bb"}), vm.host.interface_macs);
  EXPECT_EQ(3, vm.host_ip.id);
  EXPECT_EQ("255.255.255.0", vm.host_ip.net_mask);
  // HostIp has no PhyInter, so phy_inter is not set.
  EXPECT_FALSE(vm.host_ip.phy_inter);
  EXPECT_EQ(vm_reply().get_ref<const json::Object&>(), vm.raw);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(VM, OptionalPartsMayBeAbsent) {
  json::Value reply = vm_reply();
  // Disks, Host, HostIp, GroupIds and DnsList are all removed. Then optional Instance members are
  // added, and HostIp comes back with PhyInter and State.
  for (const char* p : {"/Detail/Disks", "/Detail/Host", "/Detail/HostIp", "/Detail/GroupIds",
                        "/Detail/Instance/DnsList"}) {
    reply = without(reply, p);
  }
  reply = with(reply, "/Detail/Instance/DeletedAt", "2024-02-01");
  reply = with(reply, "/Detail/Instance/Arch", "x86_64");
  reply = with(reply, "/Detail/HostIp", parse(R"({"Id":1,"HostIpId":"x","NetworkType":"n",
      "Ip":"i","Gateway":"g","Netmask":"m","HostId":"h","PhyInter":"eth0","State":"up"})"));
  VM vm;
  ASSERT_TRUE(vm << reply);
  EXPECT_TRUE(vm.disks.empty());
  // An absent Host leaves the nested host record empty.
  EXPECT_EQ("", vm.host.host_id);
  EXPECT_EQ("2024-02-01", vm.deleted_at);
  EXPECT_EQ("x86_64", vm.arch);
  ASSERT_TRUE(vm.host_ip.phy_inter && vm.host_ip.state);
  EXPECT_EQ("eth0", *vm.host_ip.phy_inter);
  EXPECT_EQ("up", *vm.host_ip.state);
}

TEST(VM, NoDetailFailsSilently) {
  // A reply without Detail, a string reply and a null reply all fail and log nothing, unlike the
  // other records.
  for (const json::Value& reply : {without(vm_reply(), "/Detail"), json::Value("text"), json::Value()}) {
    Log_Capture log;
    VM vm;
    EXPECT_FALSE(vm << reply);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

TEST(VM, RequiredMembers) {
  const std::string head = "Failed to load VM from JSON: ";
  std::vector<Broken> rows;
  // Instance and Os members are reported by pointer relative to Detail, for example
  // /Instance/RawId.
  for (const char* m : {"RawId", "InstanceId", "DomainId", "DomainName", "DomainState",
                        "InternalId", "HostId", "UserId", "ZoneId", "WorkState", "RunningTime",
                        "Ipv4Address", "Ipv6Address", "CreatedAt", "UpdatedAt", "IsDeleted",
                        "FloatingIp", "FlavorSpec"}) {
    std::string p = std::string("/Instance/") + m;
    rows.push_back({without(vm_reply(), "/Detail" + p), head + missing_ptr(p) + "\n"});
  }
  for (const char* m : {"OsType", "ImageId", "Keypair", "Username", "Password"}) {
    std::string p = std::string("/Os/") + m;
    rows.push_back({without(vm_reply(), "/Detail" + p), head + missing_ptr(p) + "\n"});
  }
  // The string "false" is not accepted as a boolean.
  rows.push_back({with(vm_reply(), "/Detail/Instance/IsDeleted", "false"),
                  head + "JSON Pointer path '/Instance/IsDeleted' has a value of the wrong type "
                         "(string) or out of range\n"});
  expect_failures<VM>(rows);
}

TEST(VM, NestedFailuresFailTheLoad) {
  // A failing nested part is logged under its own head, with a pointer relative to its element.
  // The single-line rule shows that VM adds no line of its own.
  expect_failures<VM>({
      {with(vm_reply(), "/Detail/Disks", json::Object{}),
       "Failed to load Disks from JSON: JSON value is not an array but object\n"},
      {without(vm_reply(), "/Detail/Disks/1/DiskCode"),
       "Failed to load Disks from JSON: " + missing_ptr("/DiskCode") + "\n"},
      {without(vm_reply(), "/Detail/Host/HostNetworkType"),
       "Failed to load VM_Host from JSON: " + missing_ptr("/HostNetworkType") + "\n"},
      {without(vm_reply(), "/Detail/HostIp/Netmask"),
       "Failed to load Host_IP from JSON: " + missing_ptr("/Netmask") + "\n"},
  });
}

TEST(VM, StatesOutsideTheTables) {
  {
    Log_Capture log;
    VM vm;
    // State words are matched exactly, so Running maps to UNKNOWN. The load still succeeds and
    // logs nothing.
    ASSERT_TRUE(vm << with(vm_reply(), "/Detail/Instance/DomainState", "Running"));
    EXPECT_EQ(VM::Domain_State::UNKNOWN, vm.domain_state);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  {
    Log_Capture log;
    VM vm;
    // An empty WorkState also maps to UNKNOWN and still loads, but it counts one failed check.
    ASSERT_TRUE(vm << with(vm_reply(), "/Detail/Instance/WorkState", ""));
    EXPECT_EQ(VM::Work_State::UNKNOWN, vm.work_state);
    EXPECT_EQ(1u, log.check_failures("str is NULL or \"\"")) << log.dump();
  }
}

TEST(VM, StateTables) {
  struct Domain_Row {
    const char* word;
    VM::Domain_State state;
  } domain_rows[] = {{"running", VM::Domain_State::RUNNING},
                     {"poweroff", VM::Domain_State::POWEROFF},
                     {"stop", VM::Domain_State::STOP}};
  // Each table word converts to its state and back to the same text.
  for (const auto& row : domain_rows) {
    EXPECT_EQ(row.state, VM::str_to_domain_state(row.word));
    EXPECT_STREQ(row.word, VM::domain_state_to_str(row.state));
  }
  struct Work_Row {
    const char* word;
    VM::Work_State state;
  } work_rows[] = {{"available", VM::Work_State::AVAILABLE},
                   {"processing", VM::Work_State::PROCESSING}};
  for (const auto& row : work_rows) {
    EXPECT_EQ(row.state, VM::str_to_work_state(row.word));
    EXPECT_STREQ(row.word, VM::work_state_to_str(row.state));
  }
  // UNKNOWN and a value outside the enum, such as 9, have no text.
  EXPECT_EQ(nullptr, VM::domain_state_to_str(VM::Domain_State::UNKNOWN));
  EXPECT_EQ(nullptr, VM::domain_state_to_str(static_cast<VM::Domain_State>(9)));
  EXPECT_EQ(nullptr, VM::work_state_to_str(VM::Work_State::UNKNOWN));
  // Lookups are case sensitive, and each table knows only its own words.
  EXPECT_EQ(VM::Domain_State::UNKNOWN, VM::str_to_domain_state("RUNNING"));
  EXPECT_EQ(VM::Domain_State::UNKNOWN, VM::str_to_domain_state("available"));
  EXPECT_EQ(VM::Work_State::UNKNOWN, VM::str_to_work_state("running"));

  Log_Capture log;
  // nullptr and an empty string each count one failed check, three in all.
  EXPECT_EQ(VM::Domain_State::UNKNOWN, VM::str_to_domain_state(nullptr));
  EXPECT_EQ(VM::Domain_State::UNKNOWN, VM::str_to_domain_state(""));
  EXPECT_EQ(VM::Work_State::UNKNOWN, VM::str_to_work_state(nullptr));
  EXPECT_EQ(3u, log.check_failures("str is NULL or \"\"")) << log.dump();
}

// ---- Peripherals that no caller uses yet -----------------------------------

TEST(VM_Peripherals, ListLoaders) {
  // Each fixture is an array holding one record with all of its required members.
  json::Value usbs = parse(R"([{"Bus":1,"Device":2,"Product":3,"UsbId":"u","Vendor":"v",
      "Description":"d","DomainId":"dm","HostId":"h"}])");
  json::Value ifaces = parse(R"([{"InterfaceId":"if","Name":"n","VnetName":"vn","Type":"t",
      "SubnetId":"s","PortId":"p","InstanceId":"i","InterVfId":"vf","DriverType":"virtio",
      "Ipv4Address":"10.0.0.2","DnsList":["d1"]}])");
  json::Value gpus = parse(R"([{"GpuBus":"b","GpuDriver":"d","GpuId":"g","GpuProducters":"p",
      "GpuState":"s","InstanceId":"i"}])");
  // UsbSpecification is a floating-point number.
  json::Value ctrls = parse(R"([{"UsbSpecification":3.0,"Model":"xhci"}])");

  std::vector<cloudos::Usb> u;
  ASSERT_TRUE(u << usbs);
  EXPECT_EQ(2, u.at(0).device);
  std::vector<cloudos::Interface> i;
  ASSERT_TRUE(i << ifaces);
  // Members absent from the fixture load as defaults: multi_queues is 0 and floating_ip is not
  // set.
  EXPECT_EQ(0, i.at(0).multi_queues);
  EXPECT_EQ("10.0.0.2", i.at(0).ipv4_address.value_or(""));
  EXPECT_FALSE(i.at(0).floating_ip);
  EXPECT_EQ((cloudos::DNSs{"d1"}), i.at(0).dns_list);
  std::vector<cloudos::Gpu> g;
  ASSERT_TRUE(g << gpus);
  // The reply member GpuProducters loads into gpu_producers.
  EXPECT_EQ("p", g.at(0).gpu_producers);
  std::vector<cloudos::Usb_Controller> c;
  ASSERT_TRUE(c << ctrls);
  EXPECT_DOUBLE_EQ(3.0, c.at(0).usb_specification);

  cloudos::OS os;
  // OS loads from the Os object itself, not from a whole reply.
  ASSERT_TRUE(os << vm_reply()["Detail"]["Os"]);
  EXPECT_EQ("s3cret", os.password.str());

  // Each list load below fails on one removed member, and OS fails on an empty object.
  Log_Capture log;
  std::vector<cloudos::Usb> u2;
  EXPECT_FALSE(u2 << without(usbs, "/0/Vendor"));
  std::vector<cloudos::Interface> i2;
  EXPECT_FALSE(i2 << without(ifaces, "/0/DriverType"));
  std::vector<cloudos::Gpu> g2;
  EXPECT_FALSE(g2 << without(gpus, "/0/GpuProducters"));
  std::vector<cloudos::Usb_Controller> c2;
  json::Value bad_ctrls = without(ctrls, "/0/Model");
  EXPECT_FALSE(c2 << bad_ctrls);
  cloudos::OS os2;
  EXPECT_FALSE(os2 << json::Value(json::Object{}));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to load Usbs from JSON: " + missing_ptr("/Vendor") + "\n"));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to load Interfaces from JSON: " + missing_ptr("/DriverType") + "\n"));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to load Gpus from JSON: " + missing_ptr("/GpuProducters") + "\n"));
  // Five failures give five lines. The Usb_Controller and OS lines are counted, but their text is
  // not checked.
  EXPECT_EQ(5u, log.lines().size()) << log.dump();
}

// ---- Snapshot --------------------------------------------------------------

TEST(Snapshot, LoadsLocalsInOrderAndStorage) {
  cloudos::Snapshot s;
  ASSERT_TRUE(s << snapshot_reply());
  EXPECT_EQ("snap-1", s.snapshot_id);
  EXPECT_EQ("nightly", s.snapshot_name);
  EXPECT_EQ("available", s.status);
  EXPECT_EQ("disk-1", s.source_disk_id);
  EXPECT_EQ(40, s.source_disk_size);
  EXPECT_EQ(2, s.size);
  EXPECT_EQ("r-1", s.region_id);
  ASSERT_EQ(3u, s.locals.size());
  // Locals keep reply order: sizes 1, 2, 3 and files f1 to f3.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<std::int64_t>(i + 1), s.locals[i].size);
    EXPECT_EQ("f" + std::to_string(i + 1), s.locals[i].file_name);
  }
  ASSERT_TRUE(s.storage);
  EXPECT_EQ("srv-1", s.storage->server_id);
  // Storage members are optional: RealSnapshotId and the negative Lun are present, while Wwn and
  // ExpireAt are not.
  EXPECT_EQ("rs-1", s.storage->real_snapshot_id.value_or(""));
  EXPECT_EQ(-1, s.storage->lun.value_or(0));
  EXPECT_FALSE(s.storage->wwn);
  EXPECT_FALSE(s.storage->expire_at);

  cloudos::Snapshot bare;
  // Locals and Storage are both optional.
  ASSERT_TRUE(bare << without(without(snapshot_reply(), "/Detail/Locals"), "/Detail/Storage"));
  EXPECT_TRUE(bare.locals.empty());
  EXPECT_FALSE(bare.storage);
}

TEST(Snapshot, RequiredMembersAndNestedFailures) {
  const std::string head = "Failed to load Snapshot from JSON: ";
  std::vector<Broken> rows;
  for (const char* m : {"SnapshotId", "SnapshotName", "Status", "SourceDiskId", "SourceDiskName",
                        "SourceDiskInstanceCode", "SourceDiskSize", "Size", "Description",
                        "UserId", "ZoneId", "RegionId", "CreatedAt"}) {
    // Snapshot members are reported by pointer relative to Detail, such as /SnapshotId.
    std::string p = std::string("/") + m;
    rows.push_back({without(snapshot_reply(), "/Detail" + p), head + missing_ptr(p) + "\n"});
  }
  // A missing Detail is reported by member name.
  rows.push_back({without(snapshot_reply(), "/Detail"), head + missing_member("Detail") + "\n"});
  // Failures inside a Local or the Storage are logged under their own heads, with pointers
  // relative to that object.
  rows.push_back({without(snapshot_reply(), "/Detail/Locals/2/Path"),
                  "Failed to load Snapshot::Local from JSON: " + missing_ptr("/Path") + "\n"});
  rows.push_back({without(snapshot_reply(), "/Detail/Storage/ServerId"),
                  "Failed to load Snapshot::Storage from JSON: " + missing_ptr("/ServerId") + "\n"});
  expect_failures<cloudos::Snapshot>(rows);
}

// ---- Stor_Server -----------------------------------------------------------

TEST(Stor_Server, LoadsServerGatewaysPools) {
  cloudos::Stor_Server s;
  ASSERT_TRUE(s << stor_reply());
  EXPECT_EQ("srv-1", s.server.server_id);
  EXPECT_EQ(8443, s.server.manage_port);
  EXPECT_EQ("https", s.server.manage_protocol);
  // PwdHash is kept as received and password stays empty, so loading does not decrypt it.
  EXPECT_EQ("enc", s.server.pwd_hash);
  EXPECT_EQ(3, s.server.total_nodes);
  EXPECT_EQ("3.2", s.server.version);
  // Configs is kept as a JSON object.
  EXPECT_EQ((json::Object{{"k", "v"}}), s.server.configs);
  EXPECT_TRUE(s.server.password.empty());
  ASSERT_EQ(1u, s.gateways.size());
  EXPECT_EQ(3260, s.gateways[0].iscsi_port);
  // A gateway without a target id leaves target_id empty.
  EXPECT_EQ("", s.gateways[0].target_id);
  ASSERT_EQ(2u, s.pools.size());
  EXPECT_DOUBLE_EQ(1.5, s.pools[0].pool_capacity);
  EXPECT_EQ("rbd-snap", s.pools[0].snap_pool_name);
  // SnapPoolName is optional for each pool.
  EXPECT_EQ("", s.pools[1].snap_pool_name);
  EXPECT_EQ(2, s.pools[1].pool_id);
  EXPECT_EQ(stor_reply().get_ref<const json::Object&>(), s.raw);

  cloudos::Stor_Server old;
  // Version and Configs are optional in the Server part.
  ASSERT_TRUE(old << without(without(stor_reply(), "/Detail/Server/Version"), "/Detail/Server/Configs"));
  EXPECT_EQ("", old.server.version);
  EXPECT_TRUE(old.server.configs.empty());
}

TEST(Stor_Server, SecondPoolFailsAfterFirstAppended) {
  Log_Capture log;
  cloudos::Stor_Server s;
  // Pools load in order, so the first is appended before the second fails. A failed load therefore
  // leaves a partial pools list, and raw is not filled.
  EXPECT_FALSE(s << without(stor_reply(), "/Detail/Pools/1/PoolState"));
  ASSERT_EQ(1u, s.pools.size());
  EXPECT_EQ("rbd", s.pools[0].pool_name);
  EXPECT_TRUE(s.raw.empty());
  EXPECT_TRUE(log.has(LM_ERROR, "Faild to load Pool from JSON: " + missing_ptr("/PoolState") + "\n"))
      << log.dump();
  // The failure is logged once, under the Pool head, with no extra Stor_Server line.
  EXPECT_EQ(1u, log.lines().size());
}

TEST(Stor_Server, RequiredMembers) {
  std::vector<Broken> rows;
  // The reply as log lines show replies: secrets masked, cut short.
  auto stor_line = [](const json::Value& reply, const std::string& reason) {
    return "Failed to load Stor_Server from JSON " + log_json(reply) + ": " + reason + "\n";
  };
  for (const char* m : {"ServerId", "ServerName", "ServerType", "ManageIp", "ManagePort",
                        "Username", "PwdHash", "ServerState", "ManageMac", "ManageProtocol",
                        "Protocol", "RcTargetId", "RcRole", "HddTotal", "SsdTotal", "TotalNodes",
                        "AccessZoneId", "RegionId", "ZoneId", "PodId", "CreatedAt", "UpdatedAt"}) {
    json::Value reply = without(stor_reply(), std::string("/Detail/Server/") + m);
    // Each Server member is reported by name.
    rows.push_back({reply, stor_line(reply, missing_member(m))});
  }
  // 70000 is above 65535, the largest port, so it is out of range.
  json::Value big_port = with(stor_reply(), "/Detail/Server/ManagePort", 70000);
  rows.push_back({big_port, stor_line(big_port, "JSON member 'ManagePort' has a value of the "
                                                "wrong type (integer) or out of range")});
  // Server, Gateways and Pools are each required, and each is reported by pointer.
  for (const char* p : {"/Detail/Server", "/Detail/Gateways", "/Detail/Pools"}) {
    json::Value reply = without(stor_reply(), p);
    rows.push_back({reply, stor_line(reply, missing_ptr(p))});
  }
  // Gateway members are reported by name, Pool members by pointer.
  rows.push_back({without(stor_reply(), "/Detail/Gateways/0/IscsiPort"),
                  "Failed to load Gateway from JSON: " + missing_member("IscsiPort") + "\n"});
  rows.push_back({without(stor_reply(), "/Detail/Pools/0/PoolCapacity"),
                  "Faild to load Pool from JSON: " + missing_ptr("/PoolCapacity") + "\n"});
  expect_failures<cloudos::Stor_Server>(rows);
}

TEST(Stor_Server, AFailedLoadNeverLogsThePasswordHash) {
  // A reply holding only PwdHash fails on ServerId, and the logged reply shows PwdHash as
  // asterisks instead of its value.
  json::Value reply = json::Object{{"Detail", json::Object{{"Server", json::Object{{"PwdHash", "enc-secret"}}}}}};
  Log_Capture log;
  cloudos::Stor_Server s;
  EXPECT_FALSE(s << reply);
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ("Failed to load Stor_Server from JSON {\"Detail\":{\"Server\":{\"PwdHash\":\"******\"}}}: " +
                missing_member("ServerId") + "\n",
            log.lines()[0].text);
}

}  // namespace
