/*
 * Tests Storage_Cache::get against the fixture's simulator. A successful describe is kept and
 * returned again without a new request. A failed one is not kept, so the next call asks UCA again.
 * A cache without a client, or asked for an empty id, reports a check failure and returns null.
 */
#include <gtest/gtest.h>

#include "stor_config/platform_fixture.h"
#include "support/log_capture.h"

namespace {

const char* const DESCRIBE = "/uca/storage/v2.0/storage/server/stor-1/describe";

TEST_F(Platform_Test, StorageCacheDescribesEachServerOnce) {
  cloudos::Stor_Server* first = cache_->get("stor-1");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("stor-1", first->server.server_id);
  EXPECT_EQ(port_, first->server.manage_port);
  cloudos::Stor_Server* again = cache_->get("stor-1");
  // Same object both times, from a single describe request.
  EXPECT_EQ(first, again);
  EXPECT_EQ(1u, sent(DESCRIBE));
}

TEST_F(Platform_Test, StorageCacheAsksAgainAfterAFailure) {
  sim::Sim_Fault fault;
  fault.path = DESCRIBE;
  fault.status = 503;
  fault.body = "busy";
  sim_->inject_fault(fault);
  EXPECT_EQ(nullptr, cache_->get("stor-1"));
  EXPECT_NE(nullptr, cache_->get("stor-1"));
  EXPECT_EQ(2u, sent(DESCRIBE));
  EXPECT_EQ(nullptr, cache_->get("stor-9"));
  EXPECT_EQ(nullptr, cache_->get("stor-9"));
  EXPECT_EQ(2u, sent("/uca/storage/v2.0/storage/server/stor-9/describe"));
}

TEST(Storage_Cache, RefusesAnEmptyIdAndAMissingClient) {
  cloudos::Storage_Cache cache;
  Log_Capture log;
  EXPECT_EQ(nullptr, cache.get("stor-1"));
  EXPECT_EQ(1u, log.check_failures("client_ is NULL"));
  EXPECT_EQ(nullptr, cache.get(""));
  EXPECT_EQ(1u, log.check_failures("uuid is empty"));
}

}  // namespace
