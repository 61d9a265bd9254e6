// The progress reporter of the job process reading the record that a real
// servant process writes: pending before it starts, running while it
// works, final when it has ended; a VM whose servant never ran ends FAILED.
#include <gtest/gtest.h>

#include <mutex>

#include "cloudos/job/progress_reporter.h"
#include "framework/job/job.h"
#include "framework/job/job_event_handler.h"
#include "framework/servant/servant_task_scheduler.h"
#include "progress/progress_listener.h"
#include "servant/process_fixture.h"

namespace {

// Two VMs are registered but only vm-1 gets a servant, so vm-2 shows how the final report treats a
// VM that never ran.
TEST(Progress_Reporter, FollowsARealServantFromPendingToFinal) {
  Process_Fixture home;
  std::string markers = home.make_dir("markers");
  auto definition = std::make_shared<Job_Definition>();
  definition->id_ = "prog-1";
  Job job(definition);
  Progress_Listener listener;
  job.listener(&listener);
  Job_Event_Handler events(job);
  job.state(JOB_STATE_RUNNING);

  cloudos::Progress_Reporter reporter(events, job.activity());
  ASSERT_TRUE(reporter.add("vm-1", "web-1"));
  ASSERT_TRUE(reporter.add("vm-2", "web-2"));
  // The job id given to activate is the def_id that the servant receives below, so both processes
  // use the same records.
  ASSERT_TRUE(reporter.activate("prog-1"));
  // Before any servant runs, a non-final report shows both VMs pending.
  ASSERT_TRUE(reporter.report(false));
  EXPECT_EQ(STATE_PENDING, listener.vm("vm-1")->state);
  EXPECT_EQ(STATE_PENDING, listener.vm("vm-2")->state);

  // Only vm-1 gets a servant; it holds half-way until released.
  Servant_Task_Scheduler scheduler("cloudos.execute", 1);
  // With these parameters, hold reports 1000 bytes over 2 disks, stops half-way at 500 bytes, and
  // waits until vm-1.go appears in marker_dir.
  json::Object params{{"action", "hold"}, {"vm_id", "vm-1"}, {"def_id", "prog-1"},
                      {"bytes", 1000},    {"disks", 2},      {"marker_dir", markers}};
  ASSERT_TRUE(scheduler.enqueue_task(params, "host-1", 0, "web-1", "vm-1"));
  ASSERT_TRUE(scheduler.activate(1, nullptr, [](const std::shared_ptr<JSON_RPC_Object>&) { return 0; }));

  // Polls with non-final reports until the servant reaches its hold point, because the servant
  // starts asynchronously.
  ASSERT_TRUE(Process_Fixture::eventually([&] {
    reporter.report(false);
    const VM_Job_Progress* p = listener.vm("vm-1");
    return p->state == STATE_RUNNING && p->processed_bytes == 500;
  }));
  const VM_Job_Progress* running = listener.vm("vm-1");
  EXPECT_EQ(1000u, running->total_bytes);
  EXPECT_EQ(2, running->virtual_disk_count);
  EXPECT_EQ(0, running->processed_virtual_disk_count);
  EXPECT_GT(running->start_time, 0);
  EXPECT_EQ(0, running->end_time);
  EXPECT_EQ(STATE_PENDING, listener.vm("vm-2")->state);
  EXPECT_FALSE(listener.last_final);

  // Creating the marker releases the servant. wait returns after it has ended, so the final report
  // reads a finished record.
  Process_Fixture::touch(markers + "/vm-1.go");
  EXPECT_TRUE(scheduler.wait());
  ASSERT_TRUE(reporter.report(true));
  EXPECT_TRUE(listener.last_final);
  const VM_Job_Progress* done = listener.vm("vm-1");
  EXPECT_EQ(STATE_COMPLETED, done->state);
  EXPECT_EQ(1000u, done->processed_bytes);
  EXPECT_EQ(2, done->processed_virtual_disk_count);
  EXPECT_GE(done->end_time, done->start_time);
  EXPECT_EQ(STATE_FAILED, listener.vm("vm-2")->state) << "a VM whose servant never ran failed";
  // The job's vm_progress holds the report sent through the event handler, one entry per
  // registered VM.
  EXPECT_EQ(job.vm_progress().size(), 2u) << "the job keeps the last report";
}

}  // namespace
