// The activity record of a job: a 4096-byte shared-memory file found by the
// job definition id, so that the job process and every servant it starts
// see the same state. The job process creates it; a servant opens it to
// learn that the job is being canceled (state CANCELING).
//
// Fields are atomics: several threads of the job process and the servant
// processes read and write them without a lock. Layout (native byte order):
// state 0, last_outcome 4, uid 8..23, last_run_time 24, start_time 32,
// end_time 40, size 48, set_size 56, set_storage_size 64, pid 72.
#ifndef FRAMEWORK_RECORDS_JOB_ACTIVITY_H
#define FRAMEWORK_RECORDS_JOB_ACTIVITY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/job/job_state.h"
#include "framework/records/mem_map_handle.h"

struct Job_Activity {
  std::atomic<std::int32_t> state;         // Job_State
  std::atomic<std::int32_t> last_outcome;  // Job_Outcome of the last run
  unsigned char uid[16];                   // the definition's uid, raw bytes
  std::atomic<std::int64_t> last_run_time;
  std::atomic<std::int64_t> start_time;
  std::atomic<std::int64_t> end_time;
  std::atomic<std::uint64_t> size;
  std::atomic<std::uint64_t> set_size;
  std::atomic<std::uint64_t> set_storage_size;
  std::atomic<std::int32_t> pid;  // of the job process

  // Zeroes every field.
  void reset();
  // The uid as UUID text (lower case).
  std::string uid_text() const;
};

static_assert(sizeof(std::atomic<std::int32_t>) == 4 && sizeof(std::atomic<std::uint64_t>) == 8,
              "shared record fields must be plain-sized");
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "shared record fields must be lock-free");

// Where the activity records live: <prefix>/<definition id>/<basename>.
struct Job_Activity_Path_Conf {
  static const char* const prefix;    // "/var/opt/lumetra/quorvel3/$COMPONENT/act/job"
  static const char* const basename;  // "activity"
};

using Job_Activity_Handle = Mem_Map_Handle<Job_Activity, Job_Activity_Path_Conf, 4096>;

// UUID text ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", any case) to 16 bytes.
// False when the text is not a UUID.
bool uuid_text_to_bytes(const std::string& text, unsigned char bytes[16]);

#endif
