// A UCA client against an in-process simulator on an ephemeral loopback
// port, with helpers to inject faults and read what the client sent.
#ifndef TESTS_UCA_SIM_FIXTURE_H
#define TESTS_UCA_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudos/uca/uca_restful_client.h"
#include "sim/core/sim_server.h"
#include "support/log_capture.h"
#include "tests/uca/fixtures.h"

namespace uca_test {

// A small platform: one zone and cluster, three hosts, three VMs of user
// u-1 (two on h-1), one storage server with a pool, two snapshots of
// disk-1, one known password.
inline json::Value small_state() {
  return parse(R"({"uca":{
    "zones":[{"ZoneId":"z-1","ZoneName":"zone one"}],
    "clusters":[{"ClusterId":"c-1","ClusterName":"cluster one","ZoneId":"z-1"}],
    "hosts":[{"HostId":"h-1","HostName":"node-a","HostDesc":"rack 4 left","ClusterId":"c-1"},
             {"HostId":"h-2","HostName":"node-b","HostDesc":"spare","ClusterId":"c-1"},
             {"HostId":"h-3","HostName":"node-c","HostDesc":"","ClusterId":"c-1"}],
    "storage_servers":[{"ServerId":"srv-1","ServerName":"onestor-a","ManagePort":8443,
      "Version":"3.2","Pools":[{"PoolName":"rbd"}],"Gateways":[{}]},
      {"ServerId":"srv-2","ManagePort":9443}],
    "vms":[{"InstanceId":"i-1","DomainName":"web01","DomainDesc":"front end","HostId":"h-1",
            "UserId":"u-1","RunningTime":3600,
            "Disks":[{"DiskId":"disk-1","Size":40},{"DiskId":"disk-2","Size":8}]},
           {"InstanceId":"i-2","DomainName":"db01","DomainDesc":"database","HostId":"h-1",
            "UserId":"u-1","Disks":[{"DiskId":"disk-3"}]},
           {"InstanceId":"i-3","DomainName":"cache","HostId":"h-2","UserId":"u-1"}],
    "snapshots":[{"SnapshotId":"snap-1","SourceDiskId":"disk-1"},
                 {"SnapshotId":"snap-2","SourceDiskId":"disk-1"}],
    "passwords":{"ENC-1":"plain-1"}}})");
}

// The text that the client logs for a reply given as JSON text.
inline std::string reply_text(const std::string& body) { return JSON_Dump(parse(body)).str(); }

class Sim_Test : public ::testing::Test {
 protected:
  void SetUp() override { start(small_state()); }

  void start(json::Value state) {
    client_.reset();
    server_.reset(new sim::Sim_Server(std::move(state)));
    int port = server_->start();
    ASSERT_GT(port, 0) << server_->error();
    cloudos::UCA_Entry entry;
    entry.uca_host = "127.0.0.1";
    entry.uca_port = static_cast<std::uint16_t>(port);
    client_.reset(new cloudos::UCA_RESTful_Client(entry));
  }

  // Answers the next `times` requests to `path` with `status` and `body`.
  void fault(const std::string& path, int status, const std::string& body, int times = 1) {
    sim::Sim_Fault f;
    f.path = path;
    f.status = status;
    f.body = body;
    f.times = times;
    server_->inject_fault(f);
  }

  std::vector<sim::Sim_Request> sent() const { return server_->requests(); }

  cloudos::UCA_RESTful_Client& client() { return *client_; }
  sim::Sim_Server& server() { return *server_; }

  std::unique_ptr<sim::Sim_Server> server_;
  std::unique_ptr<cloudos::UCA_RESTful_Client> client_;
};

}  // namespace uca_test

#endif
