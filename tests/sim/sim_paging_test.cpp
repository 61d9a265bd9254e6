/*
 * Checks the pager that the simulator's list calls share. For host, zone and domain lists,
 * "current" and "size" select a page, and the max_page_size setting caps the size. The snapshot
 * listing instead pages by PageNumber and PageSize and filters by DiskId. platform() generates
 * numbered hosts, one VM per host and snapshots of the first VM's disk, so every expected count
 * follows from simple arithmetic on the row values.
 */
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

// A platform with `hosts` hosts (host-001 ...), each with one VM, and
// `snaps` snapshots of the first VM's disk.
json::Value platform(int hosts, int snaps, std::uint64_t max_page_size = 100) {
  json::Value uca = {{"settings", {{"max_page_size", max_page_size}}},
                     {"zones", {{{"ZoneId", "z1"}}}},
                     {"clusters", {{{"ClusterId", "c1"}}}},
                     {"storage_servers", {{{"ServerId", "s1"}}}},
                     {"hosts", json::Array()},
                     {"vms", json::Array()},
                     {"snapshots", json::Array()}};
  // The buffer is reused for every id. "%03d" pads the number, so up to 999 hosts the expected
  // listing order host-001, host-002 and so on matches the numeric order.
  char id[32];
  for (int i = 1; i <= hosts; ++i) {
    std::snprintf(id, sizeof id, "host-%03d", i);
    uca["hosts"].push_back({{"HostId", id}});
    uca["vms"].push_back({{"InstanceId", std::string("vm-") + id}, {"HostId", id},
                          {"Disks", {{{"DiskId", std::string("disk-") + id}}}}});
  }
  for (int i = 1; i <= snaps; ++i) {
    std::snprintf(id, sizeof id, "snap-%03d", i);
    uca["snapshots"].push_back({{"SnapshotId", id}, {"SourceDiskId", "disk-host-001"}});
  }
  return {{"uca", uca}};
}

class Paging : public Sim_Fixture {};

TEST_F(Paging, PagesCoverEveryRecordOnceInOrder) {
  // size_used is the size that takes effect: the sent size capped by max, or 20 when none is sent.
  // pages is the ceiling of hosts over size_used: 45 hosts at 20 give 3 pages, 40 give 2, a cap of
  // 7 turns 20 into 7 and gives 7 pages, and 0 hosts give 0 pages.
  struct Row {
    int hosts;
    std::uint64_t max;
    std::string size;  // "" = not sent
    std::uint64_t size_used, pages;
  } rows[] = {{45, 100, "20", 20, 3},  {45, 100, "", 20, 3},   {40, 100, "20", 20, 2},
              {45, 7, "20", 7, 7},     {1, 100, "50", 50, 1},  {0, 100, "20", 20, 0},
              {150, 1, "20", 1, 150}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.hosts) + " hosts, size " + r.size);
    start(platform(r.hosts, 0, r.max));
    std::vector<std::string> seen;
    // Asks for one page past the last. That page must still answer 200 with Current echoing the
    // page asked for, and it must hold no records.
    for (std::uint64_t page = 1; page <= r.pages + 1; ++page) {
      std::string target = "/uca/compute/v3.0/host/list?current=" + std::to_string(page);
      if (!r.size.empty()) target += "&size=" + r.size;
      int status = 0;
      json::Value reply = get(target, &status);
      ASSERT_EQ(200, status) << reply;
      EXPECT_EQ("Success", reply["Status"]);
      const json::Value& d = reply["Detail"];
      EXPECT_EQ(r.size_used, d["Size"].get<std::uint64_t>());
      EXPECT_EQ(r.pages, d["Pages"].get<std::uint64_t>());
      EXPECT_EQ(page, d["Current"].get<std::uint64_t>());
      EXPECT_EQ(static_cast<std::uint64_t>(r.hosts), d["Total"].get<std::uint64_t>());
      // Size and Total must be encoded as unsigned JSON numbers, which comparing their values
      // alone would not show.
      EXPECT_TRUE(d["Size"].is_number_unsigned() && d["Total"].is_number_unsigned());
      // Every page is full except the last. With 45 hosts, size 20 and page 3 this gives min(20,
      // 45 - 40) = 5. Pages past the end expect 0, and the subtraction is only reached when it
      // cannot underflow.
      const std::uint64_t expected =
          page > r.pages ? 0 : std::min<std::uint64_t>(r.size_used, r.hosts - (page - 1) * r.size_used);
      EXPECT_EQ(expected, d["Records"].size()) << "page " << page;
      for (const json::Value& rec : d["Records"]) seen.push_back(rec["HostId"]);
    }
    // Joining all the pages must give every host exactly once, in id order.
    ASSERT_EQ(static_cast<size_t>(r.hosts), seen.size());
    for (int i = 0; i < r.hosts; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "host-%03d", i + 1);
      EXPECT_EQ(id, seen[i]);
    }
  }
}

TEST_F(Paging, InvalidPagerParametersAreRefused) {
  start(platform(3, 0));
  // Zero, non-numeric, negative, empty and exponent-form values must each be refused with 400.
  for (const char* query : {"current=0", "size=0", "current=x", "size=-1", "size=", "current=1e3"}) {
    int status = 0;
    json::Value reply = get(std::string("/uca/compute/v3.0/zone/list?") + query, &status);
    EXPECT_EQ(400, status) << query;
    EXPECT_EQ("Failed", reply["Status"]) << query;
  }
}

TEST_F(Paging, SnapshotsPageByPageNumberAndFilterByDisk) {
  // With 25 snapshots of disk-host-001, the first listing ignores current and size, so it answers
  // page 1 holding the default 20 records.
  start(platform(2, 25));
  const std::string user = "user-1";
  int status = 0;
  // "current"/"size" mean nothing to the snapshot listing.
  json::Value reply =
      get("/uca/storage/v2.0/snapshot/list?DiskId=disk-host-001&current=2&size=5", &status, user, "r-1");
  ASSERT_EQ(200, status) << reply;
  EXPECT_EQ(1u, reply["Detail"]["Current"].get<std::uint64_t>());
  EXPECT_EQ(20u, reply["Detail"]["Records"].size());

  // At a page size of 10, page 3 holds the remaining five snapshots, from snap-021 to snap-025.
  reply = get("/uca/storage/v2.0/snapshot/list?DiskId=disk-host-001&PageNumber=3&PageSize=10",
              &status, user, "r-1");
  ASSERT_EQ(200, status);
  EXPECT_EQ(3u, reply["Detail"]["Pages"].get<std::uint64_t>());
  ASSERT_EQ(5u, reply["Detail"]["Records"].size());
  EXPECT_EQ("snap-021", reply["Detail"]["Records"][0]["SnapshotId"]);

  // A disk with no snapshots answers 0 records and 0 pages rather than an error.
  reply = get("/uca/storage/v2.0/snapshot/list?DiskId=disk-host-002&PageNumber=1&PageSize=10",
              &status, user, "r-1");
  EXPECT_EQ(0u, reply["Detail"]["Total"].get<std::uint64_t>());
  EXPECT_EQ(0u, reply["Detail"]["Pages"].get<std::uint64_t>());

  // The listing is one of the calls that carry the request and user ids.
  get("/uca/storage/v2.0/snapshot/list?DiskId=disk-host-001", &status, "", "r-1");
  EXPECT_EQ(400, status);
}

TEST_F(Paging, DomainListKeepsTheVMsOfTheHostAsked) {
  start(platform(3, 0));
  int status = 0;
  json::Value reply = get("/uca/compute/v3.0/domain/list?hostId=host-002&current=1&size=20", &status);
  ASSERT_EQ(200, status);
  ASSERT_EQ(1u, reply["Detail"]["Records"].size());
  EXPECT_EQ("vm-host-002", reply["Detail"]["Records"][0]["InstanceId"]);
  EXPECT_EQ(1u, reply["Detail"]["Total"].get<std::uint64_t>());
  // A host that does not exist gives an empty listing, not an error.
  reply = get("/uca/compute/v3.0/domain/list?hostId=nowhere", &status);
  EXPECT_EQ(0u, reply["Detail"]["Total"].get<std::uint64_t>());
}

}  // namespace
