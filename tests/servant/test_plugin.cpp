// A test-only plug-in with the module's export names: its cloudos.execute
// handler acts out what each task's params ask for (succeed, fail, crash,
// die once, wait for the job's cancel, hold until released), writing the
// VM's shared progress record as a real worker does; its job runs one
// servant task per VM of the source's "vms" through the framework's servant
// scheduler, reporting progress with the module's Progress_Reporter.
//
// Task params: "action", "vm_id", "vm_name", "def_id" (progress and
// activity records), "disks", "bytes", "sleep_ms", "marker_dir" (files
// <vm_id>.started, .died, .go), "count_dir" (concurrency counters per
// owner: <owner>.count holds "running max"), "owner", "log_error",
// "exit_status", "backup_type" (copied into the result). <vm_id>.started
// holds the servant's pid. Action
// "other_id" answers with another request's id; "inheritable_pipes" answers
// which pipes and sockets the servant would hand on to a program it starts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <ace/Log_Msg.h>

#include "cloudos/job/executor.h"
#include "cloudos/job/json_job_parameters.h"
#include "cloudos/job/progress_reporter.h"
#include "cloudos/servant/utils_servant.h"
#include "cloudos/vm_progress_info.h"
#include "framework/jsonrpc/json_rpc_handler.h"
#include "framework/records/job_activity.h"
#include "framework/servant/servant_task_scheduler.h"
#include "job/default_job.h"
#include "job/job_json_parser.h"
#include "job/object_creator_impl.h"

namespace {

// Returns the member only when it is a string; a missing member or one of another type, such as a
// number, yields the fallback.
std::string text_of(const json::Value& params, const char* name, const std::string& fallback = "") {
  return params.contains(name) && params[name].is_string() ? params[name].get<std::string>()
                                                           : fallback;
}

// Same rule for integers: a member holding the string "5" yields the fallback, not 5.
long number_of(const json::Value& params, const char* name, long fallback = 0) {
  return params.contains(name) && params[name].is_number_integer() ? params[name].get<long>()
                                                                   : fallback;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the file if missing with owner-only access; a failure is ignored, since only the file's
// existence is used as a signal.
void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) ::close(fd);
}

// Waits (up to a minute) until `ready` holds.
template <class F>
bool wait_until(F ready) {
  // 6000 polls of 10 ms make the one-minute bound; on timeout the caller gets false rather than an
  // error.
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Adds `delta` to the running count of `owner` in `dir`, keeping the
// highest count seen, under an exclusive file lock.
void count(const std::string& dir, const std::string& owner, int delta) {
  // The file is shared by every servant process running tasks, so the flock below serializes the
  // whole read-modify-write across them.
  std::string path = dir + "/" + owner + ".count";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  char buf[64] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int running = 0, max = 0;
  // A new empty file reads as "0 0". Worked case: "1 2" with delta +1 becomes "2 2", then -1 gives
  // "1 2", so the highest count survives the decrement.
  if (n > 0) std::sscanf(buf, "%d %d", &running, &max);
  running += delta;
  if (running > max) max = running;
  int len = std::snprintf(buf, sizeof buf, "%d %d\n", running, max);
  // Truncating before the write keeps a shorter text from leaving stale digits of the old one
  // behind.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, buf, static_cast<size_t>(len), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// The descriptors above stderr that are pipes or sockets and would stay
// open across an exec.
json::Array inheritable_pipes() {
  json::Array fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The directory stream's own descriptor is skipped, as it is open only for this listing.
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    struct stat st;
    // A descriptor counts only if close-on-exec is clear; a failing F_GETFD returns -1 and so
    // excludes it.
    int flags = ::fcntl(fd, F_GETFD);
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && flags >= 0 &&
        (flags & FD_CLOEXEC) == 0) {
      fds.push_back(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

class Test_Handler : public JSON_RPC_Handler {
 public:
  int handle_object(const std::weak_ptr<JSON_RPC_Channel>& weak,
                    const std::shared_ptr<JSON_RPC_Object>& object) override {
    // With the channel gone or a message that is not a request, the handler returns -1 and sends
    // nothing.
    std::shared_ptr<JSON_RPC_Channel> channel = weak.lock();
    std::shared_ptr<JSON_RPC_Request> request = JSON_RPC_Request::from(object);
    if (!channel || !request) return -1;
    const json::Value& p = request->params();
    if (!p.is_object()) {
      return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS,
                                 "Invalid params: params type must be object.");
    }
    // Defaults: action "succeed", vm_id "vm", owner "all"; an unknown action behaves like
    // "succeed".
    std::string action = text_of(p, "action", "succeed");
    std::string vm_id = text_of(p, "vm_id", "vm");
    std::string def_id = text_of(p, "def_id");
    std::string marker_dir = text_of(p, "marker_dir");
    std::string count_dir = text_of(p, "count_dir");
    std::string owner = text_of(p, "owner", "all");
    ACE_DEBUG((LM_INFO, "test handler: %s %s\n", action.c_str(), vm_id.c_str()));
    if (p.contains("log_error")) ACE_ERROR((LM_ERROR, "%s\n", text_of(p, "log_error").c_str()));
    if (!marker_dir.empty()) {
      // Written to a temporary name and renamed, so a reader sees the pid whole.
      std::string started = marker_dir + "/" + vm_id + ".started";
      FILE* f = std::fopen((started + ".tmp").c_str(), "w");
      if (f != nullptr) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
        std::rename((started + ".tmp").c_str(), started.c_str());
      }
    }

    // Progress and activity records are opened only when def_id is given; otherwise every record
    // write below is skipped through is_open().
    cloudos::VM_Progress_Handle progress;
    Job_Activity_Handle activity;
    if (!def_id.empty()) {
      progress.open(def_id.c_str(), vm_id.c_str(), false, true, 0750);
      activity.open(def_id.c_str(), false, true, 0750);
    }
    std::uint64_t bytes = static_cast<std::uint64_t>(number_of(p, "bytes", 0));
    int disks = static_cast<int>(number_of(p, "disks", 1));
    if (progress.is_open()) {
      progress->state = STATE_RUNNING;
      progress->start_time = std::time(nullptr);
      progress->virtual_disk_count = disks;
      progress->total_bytes = bytes;
    }
    // Counts rise for the task's owner and for "all" around the sleep, so the max kept in each
    // file shows how many tasks overlapped.
    if (!count_dir.empty()) {
      count(count_dir, owner, 1);
      count(count_dir, "all", 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(number_of(p, "sleep_ms", 0)));
    if (!count_dir.empty()) {
      count(count_dir, owner, -1);
      count(count_dir, "all", -1);
    }

    bool succeeded = true;
    json::Object result{{"vm_id", vm_id}, {"vm_name", text_of(p, "vm_name", vm_id)}};
    if (p.contains("backup_type")) result["backup_type"] = p["backup_type"];
    // crash, exit and die_once end the process without sending a reply, so the scheduler sees its
    // servant lost in the middle of a task.
    if (action == "crash") {
      std::abort();
    } else if (action == "exit") {
      ::_exit(static_cast<int>(number_of(p, "exit_status", 0)));
    } else if (action == "die_once") {
      // The .died marker outlives the killed process, so a retry of the same VM finds it and goes
      // on to succeed.
      std::string died = marker_dir + "/" + vm_id + ".died";
      if (!exists(died)) {
        touch(died);
        ::raise(SIGKILL);
      }
    } else if (action == "error") {
      // The error reply is sent before the progress record is finished, so its state stays
      // STATE_RUNNING.
      return channel->send_error(request->id(), JSON_RPC_INVALID_PARAMS, "The test refused.");
    } else if (action == "other_id") {
      JSON_RPC_Response response(*request);
      // Appending "-other" gives the reply an id other than the request's own.
      response.id(request->id().get<std::string>() + "-other");
      response.result() = result;
      return channel->send(response);
    } else if (action == "inheritable_pipes") {
      JSON_RPC_Response response(*request);
      response.result() = json::Object{{"inheritable", inheritable_pipes()}};
      return channel->send(response);
    } else if (action == "fail") {
      succeeded = false;
    } else if (action == "wait_cancel") {
      if (progress.is_open()) progress->processed_bytes = bytes / 2;
      // Half the bytes are marked processed first so readers see a task part way through; the
      // result records whether the job reached canceling within the minute, and the task always
      // fails.
      bool canceled = activity.is_open() && wait_until([&] {
        return activity->state.load() == JOB_STATE_CANCELING;
      });
      result["canceled"] = canceled;
      succeeded = false;
    } else if (action == "hold") {
      if (progress.is_open()) progress->processed_bytes = bytes / 2;
      // On timeout the wait simply ends and the task goes on to succeed.
      wait_until([&] { return exists(marker_dir + "/" + vm_id + ".go"); });
    }
    // A succeeded task marks all bytes and disks processed; a failed one keeps whatever partial
    // counts it had set.
    if (progress.is_open()) {
      if (succeeded) {
        progress->processed_bytes = bytes;
        progress->processed_virtual_disk_count = disks;
      }
      progress->end_time = std::time(nullptr);
      progress->state = succeeded ? STATE_COMPLETED : STATE_FAILED;
    }
    // The executor's reply callback reads "code" 0 as success; "size" echoes the requested byte
    // count.
    result["code"] = succeeded ? 0 : 1;
    result["size"] = bytes;
    JSON_RPC_Response response(*request);
    response.result() = result;
    return channel->send(response);
  }
};

// The job of the test plug-in: one servant task per VM of the source.
class Test_Executor : public cloudos::Executor_Base {
 public:
  explicit Test_Executor(Job& job) : cloudos::Executor_Base(job) {}

 protected:
  bool execute_i(const Job::Args*) override {
    const json::Value& src = src_->value();
    // Missing options become an empty object, so every number_of below falls back to its default.
    json::Value opts = opts_ != nullptr ? opts_->value() : json::Value(json::Object());
    json::Array vms = src.contains("vms") ? src["vms"].get<json::Array>() : json::Array();
    if (vms.empty()) {
      ACE_ERROR((LM_ERROR, "No VM in the test job.\n"));
      return false;
    }
    cloudos::Progress_Reporter reporter(evt_handler_, act_);
    Servant_Task_Scheduler scheduler("cloudos.execute", vms.size());
    // The stop callback, global mutex, owner limit (default 2) and retry settings from the job
    // definition are set before any task is queued; any failure ends the job.
    if (!scheduler.register_stop_callback([this] { return act_.state == JOB_STATE_CANCELING; }) ||
        !scheduler.enable_global_mutex() ||
        !scheduler.enable_owner_limit(static_cast<int>(number_of(opts, "owner_limit", 2))) ||
        !scheduler.enable_retry(def_.retry_count(), def_.retry_interval())) {
      return false;
    }
    // Each VM is taken by value so its copy can be filled in as the task's params without changing
    // the source array.
    for (json::Value vm : vms) {
      std::string id = text_of(vm, "id"), name = text_of(vm, "name", id);
      if (!reporter.add(id, name)) return false;
      vm["vm_id"] = id;
      vm["vm_name"] = name;
      vm["def_id"] = def_.id();
      if (opts.contains("marker_dir")) vm["marker_dir"] = opts["marker_dir"];
      // Tasks are queued under their "owner", default "host", which is what the owner limit counts
      // against.
      if (!scheduler.enqueue_task(vm, text_of(vm, "owner", "host"), 0, name, id)) return false;
    }
    if (!reporter.activate(def_.id())) return false;
    std::atomic<int> succeeded(0);
    json::Array history;
    // Default parallelism is 2; the setup callback names each servant after its VM and fixes
    // library version "test-1.0".
    bool activated = scheduler.activate(
        static_cast<int>(number_of(opts, "parallel", 2)),
        [this](Servant& servant, const json::Value& params) {
          return cloudos::init_servant(servant, text_of(params, "vm_name", "CloudOS"),
                                       job_.log_msg_callback(), "test-1.0");
        },
        [&](const std::shared_ptr<JSON_RPC_Object>& reply) {
          std::shared_ptr<JSON_RPC_Response> response = JSON_RPC_Response::from(reply);
          if (!response || !response->result().is_object()) return 1;
          // A failed VM is in the result too, as the module's executors record it.
          history.push_back(response->result());
          if (response->result().value("code", 1) != 0) return 1;
          ++succeeded;
          return 0;
        });
    if (!activated) return false;
    // The loop reports progress on each wake, sleeping at most 100 ms on the job's state event,
    // and leaves early once the job is canceling.
    while (scheduler.is_running() && act_.state != JOB_STATE_CANCELING) {
      reporter.report(false);
      ACE_Time_Value tick(0, 100 * 1000);
      job_.state_event().wait(&tick, 0);
    }
    // wait runs after a cancel as well, so no task is left unwaited when the job ends.
    bool waited = scheduler.wait();
    reporter.report(true);
    // With no results at all the "cloudos" result is null rather than an empty array.
    job_.set_result("cloudos", history.empty() ? json::Value() : json::Value(history));
    // The job succeeds only when the wait succeeded and every VM answered with code 0.
    return waited && succeeded == static_cast<int>(vms.size());
  }
};

using Test_Job = cloudos::Controllable_Job_T<Test_Executor>;
using Test_Job_Creator = cloudos::Default_Job_Creator_T<Test_Job, Test_Job>;
using Source_Parser_Creator = cloudos::Object_Creator_Impl_T<
    Object_Creator_T<YAJL_Handler>, cloudos::Job_Source_Parser<cloudos::JSON_Job_Parameters>>;
using Options_Parser_Creator = cloudos::Object_Creator_Impl_T<
    Object_Creator_T<YAJL_Handler>, cloudos::Job_JSON_Parser<cloudos::JSON_Job_Parameters>>;

template <class T>
void destroy(void* object) {
  delete static_cast<T*>(object);
}

// Returns a new T as its interface type Made and, when gobble is not null, stores destroy<Made>
// there for the caller to free the object with.
template <class T, class Made>
Made* make(void (**gobble)(void*)) {
  if (gobble != nullptr) *gobble = destroy<Made>;
  return new T;
}

}  // namespace

extern "C" {

Job_Creator* _make_CloudOS_Job_Creator(void (**gobble)(void*)) {
  return make<Test_Job_Creator, Job_Creator>(gobble);
}
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Backup_Source_Parser_Creator(void (**gobble)(void*)) {
  return make<Source_Parser_Creator, Object_Creator_T<YAJL_Handler>>(gobble);
}
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Backup_Options_Parser_Creator(void (**gobble)(void*)) {
  return make<Options_Parser_Creator, Object_Creator_T<YAJL_Handler>>(gobble);
}
// Backup and restore share the same two parser creators, so both kinds of job parse their source
// and options alike.
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Restore_Source_Parser_Creator(void (**gobble)(void*)) {
  return make<Source_Parser_Creator, Object_Creator_T<YAJL_Handler>>(gobble);
}
Object_Creator_T<YAJL_Handler>* _make_CloudOS_Restore_Options_Parser_Creator(void (**gobble)(void*)) {
  return make<Options_Parser_Creator, Object_Creator_T<YAJL_Handler>>(gobble);
}
JSON_RPC_Handler* _make_JSON_RPC_CloudOS_Execute_Handler(void (**gobble)(void*)) {
  return make<Test_Handler, JSON_RPC_Handler>(gobble);
}

}  // extern "C"
