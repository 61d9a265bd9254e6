// The progress reporter over shared records written here as a servant
// would, and the memory-mapped record handle.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cloudos/job/progress_reporter.h"
#include "cloudos/vm_progress_info.h"
#include "framework/job/job.h"
#include "framework/job/job_event_handler.h"
#include "progress/progress_listener.h"
#include "servant/process_fixture.h"
#include "support/log_capture.h"

namespace {

using cloudos::Progress_Reporter;
using cloudos::VM_Progress_Handle;
using cloudos::VM_Progress_Info;

// Relative to the fixture's home directory; activate creates one directory per job id and one
// record file per VM inside it.
const std::string PROGRESS_DIR = "/root/var/opt/lumetra/quorvel3/cloudos/act/cloudos/";

// A job of its own (activity in process memory) with a listener.
struct Job_Under_Test {
  Job job;
  Progress_Listener listener;
  // Declared after job, so the handler is built from a job that is already constructed.
  Job_Event_Handler events{job};
  Job_Under_Test() { job.listener(&listener); }
};

// Opens the record of (job, vm) as the servant does: without creating it.
std::unique_ptr<VM_Progress_Handle> servant_side(const std::string& job_id, const std::string& vm_id) {
  // The third argument false means the record is not created, so open returns -1 unless activate
  // has already made it. A failure is reported, but the handle is still returned.
  auto handle = std::make_unique<VM_Progress_Handle>();
  EXPECT_EQ(0, handle->open(job_id.c_str(), vm_id.c_str(), false, true, 0750));
  return handle;
}

// Each row writes a state into the shared record and checks the report. A final report turns a
// pending or running VM into FAILED. The record's numbers are copied in every case except a
// pending VM in a final report, which reports zeros.
TEST(Progress_Reporter, ReportsWhatTheSharedRecordsSay) {
  Process_Fixture home;
  struct Row {
    VM_State shared;
    bool final;
    VM_State reported;
    bool copied;
  } rows[] = {
      {STATE_PENDING, false, STATE_PENDING, true},
      {STATE_PENDING, true, STATE_FAILED, false},
      {STATE_RUNNING, false, STATE_RUNNING, true},
      {STATE_RUNNING, true, STATE_FAILED, true},
      {STATE_COMPLETED, true, STATE_COMPLETED, true},
      {STATE_FAILED, false, STATE_FAILED, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A new job id for each row, so a row's record starts from activate's reset and never sees the
    // values of the previous row.
    std::string job_id = "job-" + std::to_string(n++);
    Job_Under_Test t;
    t.job.activity().state = JOB_STATE_RUNNING;
    Progress_Reporter reporter(t.events, t.job.activity());
    ASSERT_TRUE(reporter.add("vm-1", "web-1"));
    ASSERT_TRUE(reporter.activate(job_id));
    auto record = servant_side(job_id, "vm-1");
    VM_Progress_Info* info = record->get();
    info->state = row.shared;
    info->virtual_disk_count = 3;
    info->processed_virtual_disk_count = 2;
    info->start_time = 1000;
    info->end_time = 2000;
    info->total_bytes = 4096;
    info->processed_bytes = 1024;
    ASSERT_TRUE(reporter.report(row.final));
    // Exactly one report, because each row has its own Job_Under_Test and listener.
    ASSERT_EQ(1, t.listener.reports);
    EXPECT_EQ(row.final, t.listener.last_final);
    EXPECT_EQ(JOB_STATE_RUNNING, t.listener.last_state);
    const VM_Job_Progress* p = t.listener.vm("vm-1");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("web-1", p->name);
    EXPECT_EQ("", p->status);
    EXPECT_EQ(row.reported, p->state) << n;
    EXPECT_EQ(row.copied ? 1024u : 0u, p->processed_bytes) << n;
    EXPECT_EQ(row.copied ? 4096u : 0u, p->total_bytes) << n;
    EXPECT_EQ(row.copied ? 3 : 0, p->virtual_disk_count) << n;
    EXPECT_EQ(row.copied ? 2 : 0, p->processed_virtual_disk_count) << n;
    EXPECT_EQ(row.copied ? 1000 : 0, p->start_time) << n;
    EXPECT_EQ(row.copied ? 2000 : 0, p->end_time) << n;
  }
}

// activate resets a record from an earlier run to pending with zero bytes. It stops at the id with
// a slash, so vm-3, added after that id, gets no record.
TEST(Progress_Reporter, ActivateResetsOldRecordsAndStopsAtTheFirstFailure) {
  Process_Fixture home;
  {
    // A record left by an earlier run of the same job.
    VM_Progress_Handle old;
    ASSERT_EQ(0, old.open("job-r", "vm-1", true, false, 0750));
    // Written through operator-> into the mapped record; the file stays on disk when the handle
    // goes out of scope.
    old->state = STATE_COMPLETED;
    old->processed_bytes = 77;
  }
  Log_Capture log;
  Job_Under_Test t;
  Progress_Reporter reporter(t.events, t.job.activity());
  ASSERT_TRUE(reporter.add("vm-1", "web-1"));
  ASSERT_TRUE(reporter.add("bad/id", "web-2"));
  ASSERT_TRUE(reporter.add("vm-3", "web-3"));
  EXPECT_FALSE(reporter.activate("job-r"));
  auto record = servant_side("job-r", "vm-1");
  EXPECT_EQ(STATE_PENDING, record->get()->state);
  EXPECT_EQ(0u, record->get()->processed_bytes);
  EXPECT_FALSE(Process_Fixture::exists(home.dir() + PROGRESS_DIR + "job-r/vm-3"));

  // The final report fails every VM that has no record, and keeps the one
  // that completed.
  record->get()->state = STATE_COMPLETED;
  ASSERT_TRUE(reporter.report(true));
  ASSERT_EQ(3u, t.listener.last.size());
  EXPECT_EQ(STATE_COMPLETED, t.listener.vm("vm-1")->state);
  EXPECT_EQ(STATE_FAILED, t.listener.vm("bad/id")->state);
  EXPECT_EQ(STATE_FAILED, t.listener.vm("vm-3")->state);
}

// After activate, each of the 60 later adds fails with a check failure, and the report still has
// four entries whose mapped records match their VMs.
TEST(Progress_Reporter, RefusesAVMAddedAfterActivate) {
  Process_Fixture home;
  Log_Capture log;
  Job_Under_Test t;
  Progress_Reporter reporter(t.events, t.job.activity());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reporter.add("vm-" + std::to_string(i), "web"));
  ASSERT_TRUE(reporter.activate("job-late"));
  // Enough entries to move the list the mapped records point into.
  for (int i = 4; i < 64; ++i) EXPECT_FALSE(reporter.add("vm-" + std::to_string(i), "web"));
  EXPECT_EQ(60u, log.check_failures("activated_ is true")) << log.dump();
  // vm-3 was mapped at activation and is marked completed here; vm-0 is still pending, so the
  // final report fails it.
  servant_side("job-late", "vm-3")->get()->state = STATE_COMPLETED;
  ASSERT_TRUE(reporter.report(true));
  ASSERT_EQ(4u, t.listener.last.size());
  EXPECT_EQ(STATE_COMPLETED, t.listener.vm("vm-3")->state);
  EXPECT_EQ(STATE_FAILED, t.listener.vm("vm-0")->state);
}

// activate with no VMs succeeds without creating anything. add refuses an empty id or name, and
// activate refuses an empty job id and creates no progress directory. A VM with no record still
// reports pending in a non-final report.
TEST(Progress_Reporter, RefusesEmptyNamesAndJobIds) {
  Process_Fixture home;
  Log_Capture log;
  Job_Under_Test t;
  Progress_Reporter reporter(t.events, t.job.activity());
  EXPECT_TRUE(reporter.activate("job-e")) << "nothing registered, nothing to do";
  EXPECT_FALSE(reporter.add("", "web-1"));
  EXPECT_EQ(1u, log.check_failures("inst_id is empty")) << log.dump();
  EXPECT_FALSE(reporter.add("vm-1", ""));
  EXPECT_EQ(1u, log.check_failures("inst_name is empty")) << log.dump();
  ASSERT_TRUE(reporter.add("vm-1", "web-1"));
  EXPECT_FALSE(reporter.activate(""));
  EXPECT_EQ(1u, log.check_failures("id is NULL or \"\"")) << log.dump();
  EXPECT_FALSE(Process_Fixture::exists(home.dir() + PROGRESS_DIR));
  EXPECT_TRUE(reporter.report(false));
  EXPECT_EQ(STATE_PENDING, t.listener.vm("vm-1")->state);
}

// Counts this process's open descriptors by listing /proc/self/fd, which needs Linux.
int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

// A job maps the record of every VM for its whole run: no record may hold
// a descriptor, or a job of more VMs than the process may open files fails
// to start (here 200 VMs under a limit of 64 more descriptors).
TEST(Progress_Reporter, ManyVMsHoldNoDescriptor) {
  Process_Fixture home;
  Job_Under_Test t;
  t.job.activity().state = JOB_STATE_RUNNING;
  const int vms = 200;
  Progress_Reporter reporter(t.events, t.job.activity());
  for (int i = 1; i <= vms; ++i) {
    ASSERT_TRUE(reporter.add("vm-" + std::to_string(i), "node-" + std::to_string(i)));
  }
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  const int before = open_descriptors();
  rlimit low = saved;
  // Allows 64 descriptors beyond those open now, far fewer than 200, so an activate that kept one
  // descriptor per record could not succeed.
  low.rlim_cur = static_cast<rlim_t>(before + 64);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  const bool activated = reporter.activate("job-many");
  const int during = open_descriptors();
  // The limit is restored before any ASSERT, so a failure does not leave later tests with the low
  // limit.
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_TRUE(activated);
  // Equal counts show that activate closed every descriptor it opened.
  EXPECT_EQ(before, during);

  // vm-200 was added last, so finding its record shows that the records past the 64th were mapped
  // too.
  auto record = servant_side("job-many", "vm-" + std::to_string(vms));
  record->get()->state = STATE_COMPLETED;
  ASSERT_TRUE(reporter.report(false));
  ASSERT_NE(nullptr, t.listener.vm("vm-" + std::to_string(vms)));
  EXPECT_EQ(STATE_COMPLETED, t.listener.vm("vm-" + std::to_string(vms))->state);
  EXPECT_EQ(STATE_PENDING, t.listener.vm("vm-1")->state);
}

// A missing record fails with errno 2. A created record is 4096 bytes with mode 0640, inside a
// directory with the given mode 0750. Two handles on one file see the same memory. A file shorter
// than a record fails with errno 22. Empty or null names fail their checks.
TEST(Mem_Map_Handle, OpensSharedRecordsAndRefusesWhatIsNotOne) {
  Process_Fixture home;
  Log_Capture log;
  std::string dir = home.dir() + PROGRESS_DIR + "job-m";
  VM_Progress_Handle missing;
  EXPECT_EQ(-1, missing.open("job-m", "vm-1", false, true, 0750));
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(nullptr, missing.get());
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to memory map " + dir + "/vm-1, errno=2, No such file or directory\n"))
      << log.dump();

  VM_Progress_Handle writer, reader;
  ASSERT_EQ(0, writer.open("job-m", "vm-1", true, true, 0750));
  struct stat st;
  ASSERT_EQ(0, ::stat((dir + "/vm-1").c_str(), &st));
  EXPECT_EQ(4096, st.st_size);
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(dir.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 0777);
  ASSERT_EQ(0, reader.open("job-m", "vm-1", false, true, 0750));
  writer->processed_bytes = 12345;
  // Both handles map the same file, so a value stored through one is read through the other.
  EXPECT_EQ(12345u, reader->processed_bytes);

  // A ten-byte file moved into the job directory, shorter than the 4096-byte record size.
  home.write("short", "0123456789");
  std::string short_file = home.dir() + "/root/var/opt/lumetra/quorvel3/cloudos/act/cloudos/job-m/short";
  ASSERT_EQ(0, ::rename((home.dir() + "/short").c_str(), short_file.c_str()));
  VM_Progress_Handle too_small;
  EXPECT_EQ(-1, too_small.open("job-m", "short", false, true, 0750));
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to memory map " + short_file + ", errno=22, Invalid argument\n"))
      << log.dump();

  VM_Progress_Handle refused;
  EXPECT_EQ(-1, refused.open("job-m", "", true, true, 0750));
  EXPECT_EQ(1u, log.check_failures("basename is NULL or \"\"")) << log.dump();
  EXPECT_EQ(-1, refused.open(nullptr, "vm-1", true, true, 0750));
  EXPECT_EQ(1u, log.check_failures("id is NULL or \"\"")) << log.dump();
  // ".." is refused as a job id; the log text is not checked for this case.
  EXPECT_EQ(-1, refused.open("..", "vm-1", true, true, 0750)) << "ids are plain names";
}

}  // namespace
