// Every member the module's records read, with its JSON type, in the
// replies the simulator gives for the sample state.
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

// Loads the sample state from the source tree. A failed read is reported together with the
// reader's error, but the expectation does not stop the test, so the test goes on with whatever
// the reader filled in.
json::Value sample_state() {
  json::Value state;
  std::string error;
  EXPECT_TRUE(sim::Sim_Server::read_state_file(CLOUDOS_SOURCE_DIR "/docs/sim-state.sample.json",
                                               state, error))
      << error;
  return state;
}

// Maps the type letter that starts each Shape member to a JSON type check: 's' string, 'i'
// integer, 'u' unsigned, 'b' boolean, 'd' any number, 'a' array, 'o' object. Any other letter
// yields false, so a mistyped prefix makes that member's check fail instead of pass.
bool has_type(const json::Value& v, char type) {
  switch (type) {
    case 's': return v.is_string();
    case 'i': return v.is_number_integer();
    case 'u': return v.is_number_unsigned();
    case 'b': return v.is_boolean();
    case 'd': return v.is_number();
    case 'a': return v.is_array();
    case 'o': return v.is_object();
  }
  return false;
}

// One reply to fetch and the members it must contain. Each member's first character is its type
// letter and the rest is appended to base as a JSON pointer. For example, base "/Detail/Instance/"
// with "bIsDeleted" checks that "/Detail/Instance/IsDeleted" exists and is a boolean.
struct Shape {
  const char* target;
  const char* base;  // pointer prefix of every member below
  std::vector<std::string> members;  // "<type><name>"
};

class Wire : public Sim_Fixture {};

TEST_F(Wire, RepliesCarryEveryMemberTheRecordsRead) {
  start(sample_state());
  // The same target appears under several bases so that members at different depths of one reply
  // are checked. Indexed bases such as "/Detail/Disks/2/" and "/Detail/Records/1/" only resolve if
  // the sample state yields at least that many entries.
  const std::vector<Shape> shapes = {
      {"/uca/compute/v3.0/domain/describe?instanceId=vm-1&userId=user-1", "/Detail/Instance/",
       {"bIsDeleted", "iRawId", "iRunningTime", "sCreatedAt", "sUpdatedAt", "sDeletedAt", "sDomainId",
        "sDomainName", "sDomainState", "sFlavorSpec", "sFloatingIp", "sHostId", "sInstanceId",
        "sInternalId", "sIpv4Address", "sIpv6Address", "sUserId", "sZoneId", "sWorkState", "sArch",
        "aDnsList"}},
      {"/uca/compute/v3.0/domain/describe?instanceId=vm-1&userId=user-1", "/Detail/",
       {"sOs/ImageId", "sOs/OsType", "sOs/Keypair", "sOs/Username", "sOs/Password", "aGroupIds",
        "aDisks", "sHost/HostName", "sHost/HostType", "sHost/HostNetworkType", "sHost/HostId",
        "aHost/InterfaceMacs", "iHostIp/Id", "sHostIp/HostIpId", "sHostIp/NetworkType", "sHostIp/Ip",
        "sHostIp/Gateway", "sHostIp/Netmask", "sHostIp/HostId", "sHostIp/PhyInter", "sHostIp/State"}},
      {"/uca/compute/v3.0/domain/describe?instanceId=vm-3&userId=user-2", "/Detail/Disks/2/",
       {"sDiskId", "sDiskTarget", "sDiskPath", "sDiskType", "sDiskState", "sInstanceId", "sDiskName",
        "sDiskMedia", "sDiskDriver", "sDiskCode"}},
      {"/uca/compute/v3.0/host/describe?id=host-1", "/Detail/Host/",
       {"sClusterName", "sHostDesc", "sHostId", "sHostName", "sHostType", "sTag", "sZoneId",
        "sZoneName", "aTags"}},
      {"/uca/storage/v2.0/disk/describe?DiskId=disk-3", "/Detail/",
       {"sDiskId", "sDiskName", "sStatus", "uSize", "sSizeUnit", "sServerId", "sServerType", "sUserId",
        "sStoragePool", "sAttachInfo/0/DiskId", "sAttachInfo/0/HostId"}},
      {"/uca/storage/v2.0/snapshot/describe?SnapshotId=snap-1", "/Detail/",
       {"sSnapshotId", "sSnapshotName", "sStatus", "sSourceDiskId", "sSourceDiskName",
        "sSourceDiskInstanceCode", "iSourceDiskSize", "iSize", "sDescription", "sUserId", "sZoneId",
        "sRegionId", "sCreatedAt", "aLocals", "sStorage/ServerId", "sStorage/RealSnapshotId"}},
      {"/uca/storage/v2.0/storage/server/stor-1/describe", "/Detail/Server/",
       {"sServerId", "sServerName", "sServerType", "sManageIp", "uManagePort", "sUsername", "sPwdHash",
        "sServerState", "sManageMac", "sManageProtocol", "sProtocol", "sRcTargetId", "sRcRole",
        "iHddTotal", "iSsdTotal", "iTotalNodes", "iAccessZoneId", "sRegionId", "sZoneId", "sPodId",
        "sCreatedAt", "sUpdatedAt", "sVersion"}},
      {"/uca/storage/v2.0/storage/server/stor-1/describe", "/Detail/",
       {"uGateways/0/IscsiPort", "iGateways/0/AccessZoneId", "sGateways/0/GatewayIp",
        "sGateways/0/GatewayMask", "sGateways/0/GatewayGw", "sGateways/0/GatewaySegment",
        "sGateways/0/GatewayState", "sGateways/0/ServerId", "sGateways/0/CreatedAt",
        "sGateways/0/UpdatedAt", "dPools/0/PoolCapacity", "iPools/0/PoolId", "sPools/0/PoolName",
        "sPools/0/PoolType", "sPools/0/SnapPoolName", "sPools/0/PoolState", "sPools/0/ServerId",
        "sPools/0/CreatedAt", "sPools/0/UpdatedAt"}},
      {"/uca/storage/v2.0/storage/server/list", "/Detail/0/",
       {"sServerId", "sServerName", "sServerType", "sManageIp", "iManagePort", "sManageProtocol",
        "sUsername", "sCreatedAt", "sUpdatedAt", "sVersion"}},
      {"/uca/compute/v3.0/host/list?current=1&size=20", "/Detail/Records/1/",
       {"sZoneId", "sZoneName", "sClusterName", "sHostDesc", "sHostId", "sHostName", "sHostType"}},
      {"/uca/compute/v3.0/domain/list?hostId=host-2&current=1&size=20", "/Detail/Records/0/",
       {"bIsDeleted", "sZoneId", "sHostId", "sUserId", "sOsType", "sInstanceId", "sDomainName",
        "sDomainDesc", "sCreatedAt", "sUpdatedAt", "iRunningTime"}},
      {"/uca/compute/v3.0/zone/list", "/Detail/", {"uSize", "uPages", "uCurrent", "uTotal", "aRecords"}},
  };
  for (const Shape& shape : shapes) {
    int status = 0;
    std::string target = shape.target;
    // Every call carries the operations' headers; the calls without them ignore them.
    json::Value reply = get(target, &status, "user-1", "req-1");
    // ASSERT ends the whole test at the first target that does not answer 200, so the remaining
    // shapes are not checked after such a failure.
    ASSERT_EQ(200, status) << target << ": " << reply;
    EXPECT_EQ("Success", reply["Status"]) << target;
    EXPECT_TRUE(reply["Message"].is_string()) << target;
    for (const std::string& m : shape.members) {
      // substr(1) drops the type letter. The remaining name may hold further pointer steps, as in
      // "Os/ImageId" or "Gateways/0/IscsiPort".
      const std::string path = shape.base + m.substr(1);
      json::Value::json_pointer ptr(path);
      // Asserted rather than expected, so the type check on the next line only runs on members
      // that exist.
      ASSERT_TRUE(reply.contains(ptr)) << target << " lacks " << path;
      EXPECT_TRUE(has_type(reply.at(ptr), m[0])) << target << " " << path << " = " << reply.at(ptr);
    }
  }
}

// Checks concrete values against the sample state, then the error statuses, then the effect of one
// edit to the state.
TEST_F(Wire, ValuesFollowTheState) {
  start(sample_state());
  int status = 0;
  json::Value vm = get("/uca/compute/v3.0/domain/describe?instanceId=vm-3&userId=user-2", &status);
  ASSERT_EQ(200, status);
  const json::Value& disks = vm["Detail"]["Disks"];
  // Three disks are required so that index 2, the one the shape table also inspects, exists.
  ASSERT_EQ(3u, disks.size());
  EXPECT_EQ("rbd/vm-3-disk-6", disks[2]["DiskPath"]);
  EXPECT_EQ("vdc", disks[2]["DiskTarget"]);
  EXPECT_EQ("host-2", vm["Detail"]["Instance"]["HostId"]);
  EXPECT_EQ("cvk-02", vm["Detail"]["Host"]["HostName"]);

  json::Value disk = get("/uca/storage/v2.0/disk/describe?DiskId=disk-3", &status, "user-1", "r1");
  // Size is read as an unsigned 64-bit integer, matching the 'u' prefix the shape table gives it.
  EXPECT_EQ(512u, disk["Detail"]["Size"].get<std::uint64_t>());
  EXPECT_EQ("MiB", disk["Detail"]["SizeUnit"]);
  EXPECT_EQ("onestor", disk["Detail"]["ServerType"]);
  EXPECT_EQ("host-1", disk["Detail"]["AttachInfo"][0]["HostId"]);

  json::Value stor = get("/uca/storage/v2.0/storage/server/stor-1/describe", &status);
  // The storage server's management port in the reply equals the simulator's own port, which is
  // only known after start.
  EXPECT_EQ(port_, stor["Detail"]["Server"]["ManagePort"].get<int>());

  // Ownership and the operations' headers are checked.
  get("/uca/compute/v3.0/domain/describe?instanceId=vm-3&userId=user-1", &status);
  // vm-3 was fetched above with user-2; asking for it as user-1 is refused with 403.
  EXPECT_EQ(403, status);
  get("/uca/storage/v2.0/disk/describe?DiskId=disk-3", &status, "user-1");
  // Only the user argument is passed, without the request one, and the call is rejected with 400.
  EXPECT_EQ(400, status);
  get("/uca/compute/v3.0/host/describe?id=host-9", &status);
  // Ids that the sample state does not hold give 404, for a host here and for a storage server
  // below.
  EXPECT_EQ(404, status);
  get("/uca/storage/v2.0/storage/server/stor-9/describe", &status);
  EXPECT_EQ(404, status);

  // A server without "Version" answers without it.
  json::Value state = sample_state();
  // Removes Version from the first storage server and restarts, to check that the list reply then
  // lacks the member entirely.
  state["uca"]["storage_servers"][0].erase("Version");
  start(state);
  json::Value list = get("/uca/storage/v2.0/storage/server/list", &status);
  EXPECT_FALSE(list["Detail"][0].contains("Version"));
}

}  // namespace
