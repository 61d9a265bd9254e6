// Small helpers and fixture replies shared by the UCA tests.
#ifndef TESTS_UCA_FIXTURES_H
#define TESTS_UCA_FIXTURES_H

#include <string>

#include "framework/json/json.h"

namespace uca_test {

// Throws std::invalid_argument on text that is not JSON, so a broken fixture stops the test
// instead of comparing against an empty value.
inline json::Value parse(const std::string& text) {
  json::Value v;
  if (!json::load(text, v)) throw std::invalid_argument("bad fixture: " + text);
  return v;
}

// `v` with the value at pointer `path` removed.
inline json::Value without(json::Value v, const std::string& path) {
  // The pointer's parent must exist, or at throws. The last token is erased as a member name:
  // without(reply, "/Detail/AttachInfo") drops the whole list. Because v is taken by value, the
  // caller's value is left as it was.
  json::Value::json_pointer ptr(path);
  v.at(ptr.parent_pointer()).erase(ptr.back());
  return v;
}

// `v` with the value at pointer `path` set to `value`.
inline json::Value with(json::Value v, const std::string& path, const json::Value& value) {
  // operator[] with a pointer creates whatever is missing. So with can add members absent from a
  // fixture, such as /Detail/Instance/Arch, as well as replace one, such as /Detail/AttachInfo/0
  // with a string.
  v[json::Value::json_pointer(path)] = value;
  return v;
}

// A full domain-describe reply.
inline json::Value vm_reply() {
  // DnsList mixes an integer among its strings, and Os carries a Password. This lets loaders be
  // checked for dropping non-strings and for how they hold the password.
  return parse(R"({"Status":"Success","Message":"ok","Detail":{
    "Instance":{"RawId":17,"InstanceId":"i-1","DomainId":"d-1","DomainName":"web01",
      "DomainState":"running","InternalId":"int-1","HostId":"h-1","UserId":"u-1","ZoneId":"z-1",
      "WorkState":"available","RunningTime":3600,"Ipv4Address":"10.0.0.5","Ipv6Address":"",
      "CreatedAt":"2024-01-01","UpdatedAt":"2024-01-02","IsDeleted":false,"FloatingIp":"",
      "FlavorSpec":"2c4g","DnsList":["8.8.8.8",7,"1.1.1.1"]},
    "Os":{"OsType":"linux","ImageId":"img-1","Keypair":"kp","Username":"root","Password":"s3cret"},
    "GroupIds":["g-1","g-2"],
    "Disks":[
      {"DiskId":"disk-1","DiskTarget":"vda","DiskPath":"rbd/vol-1","DiskType":"system",
       "DiskState":"attached","InstanceId":"i-1","DiskName":"sys","DiskMedia":"disk",
       "DiskDriver":"virtio","DiskCode":"c1"},
      {"DiskId":"disk-2","DiskTarget":"vdb","DiskPath":"rbd/vol-2","DiskType":"data",
       "DiskState":"attached","InstanceId":"i-1","DiskName":"data","DiskMedia":"disk",
       "DiskDriver":"virtio","DiskCode":"c2"}],
    "Host":{"HostName":"node1","HostType":"kvm","HostNetworkType":"vlan","HostId":"h-1",
      "InterfaceMacs":["aa:bb"]},
    "HostIp":{"Id":3,"HostIpId":"hip-1","NetworkType":"manage","Ip":"192.168.1.10",
      "Gateway":"192.168.1.1","Netmask":"255.255.255.0","HostId":"h-1"}}})");
}

// Two AttachInfo entries share a DiskId but differ in HostId, so both can be checked to load in
// order. Size 40 with SizeUnit GiB gives a size that converts to bytes.
inline json::Value disk_reply() {
  return parse(R"({"Status":"Success","Message":"ok","Detail":{
    "DiskId":"disk-1","DiskName":"sys","Status":"in-use","Size":40,"SizeUnit":"GiB",
    "ServerId":"srv-1","ServerType":"ONEStor","UserId":"u-1","StoragePool":"pool-a",
    "AttachInfo":[{"DiskId":"disk-1","HostId":"h-1"},{"DiskId":"disk-1","HostId":"h-2"}]}})");
}

// Tags holds the number 1 between two strings, to check that only string tags are kept.
inline json::Value host_reply() {
  return parse(R"({"Status":"Success","Detail":{"Host":{
    "ClusterName":"c1","HostDesc":"rack 4","HostId":"h-1","HostName":"node1","HostType":"kvm",
    "Tag":"t","ZoneId":"z-1","ZoneName":"zone one","Tags":["a",1,"b"]}}})");
}

// The three Locals carry sizes 1, 2 and 3 so their order can be checked. Storage has a negative
// Lun and no Wwn or ExpireAt.
inline json::Value snapshot_reply() {
  return parse(R"({"Status":"Success","Detail":{
    "SnapshotId":"snap-1","SnapshotName":"nightly","Status":"available","SourceDiskId":"disk-1",
    "SourceDiskName":"sys","SourceDiskInstanceCode":"code","SourceDiskSize":40,"Size":2,
    "Description":"d","UserId":"u-1","ZoneId":"z-1","RegionId":"r-1","CreatedAt":"2024-01-03",
    "Locals":[{"Size":1,"FileName":"f1","HostId":"h-1","Path":"/p1"},
              {"Size":2,"FileName":"f2","HostId":"h-2","Path":"/p2"},
              {"Size":3,"FileName":"f3","HostId":"h-3","Path":"/p3"}],
    "Storage":{"ServerId":"srv-1","RealSnapshotId":"rs-1","Lun":-1}}})");
}

// ManagePort 8443 fits in a port. The first pool has SnapPoolName and the second lacks it, which
// shows that member is optional.
inline json::Value stor_reply() {
  return parse(R"({"Status":"Success","Detail":{
    "Server":{"ServerId":"srv-1","ServerName":"onestor-a","ServerType":"ONEStor",
      "ManageIp":"127.0.0.1","ManagePort":8443,"Username":"admin","PwdHash":"enc",
      "ServerState":"normal","ManageMac":"aa","ManageProtocol":"https","Protocol":"rbd",
      "RcTargetId":"","RcRole":"","HddTotal":10,"SsdTotal":2,"TotalNodes":3,"AccessZoneId":1,
      "RegionId":"r-1","ZoneId":"z-1","PodId":"p-1","CreatedAt":"c","UpdatedAt":"u",
      "Configs":{"k":"v"},"Version":"3.2"},
    "Gateways":[{"IscsiPort":3260,"AccessZoneId":1,"GatewayIp":"10.0.0.1","GatewayMask":"24",
      "GatewayGw":"10.0.0.254","GatewaySegment":"10.0.0.0","GatewayState":"up","ServerId":"srv-1",
      "CreatedAt":"c","UpdatedAt":"u"}],
    "Pools":[
      {"PoolCapacity":1.5,"PoolId":1,"PoolName":"rbd","PoolType":"replicated","PoolState":"ok",
       "ServerId":"srv-1","CreatedAt":"c","UpdatedAt":"u","SnapPoolName":"rbd-snap"},
      {"PoolCapacity":2,"PoolId":2,"PoolName":"data","PoolType":"ec","PoolState":"ok",
       "ServerId":"srv-1","CreatedAt":"c","UpdatedAt":"u"}]}})");
}

// Resources has a single element, whose InstanceId the loader takes. An empty list is used in the
// tests to show that this element is required.
inline json::Value deliver_reply() {
  return parse(R"({"Status":"Success","Detail":{
    "Workflow":{"MasterResourceId":"m-1","ZoneId":"z-1","DeviceId":"dev-1","Operator":"u-1",
      "WorkExecState":"completed","ErrMsg":"none","StartedAt":"2024-01-04"},
    "Resources":[{"InstanceId":"i-1"}]}})");
}

}  // namespace uca_test

#endif
