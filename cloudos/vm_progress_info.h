// The progress record of one VM of a job, shared between the servant that
// works on the VM (writer) and the job process (reader, Progress_Reporter).
// It is the first 48 bytes of a 4096-byte memory-mapped file found by the
// job definition id and the VM id under VM_Progress_Info_Conf::prefix.
// Written and read without a lock: a reader may see a record mid-update.
#ifndef CLOUDOS_VM_PROGRESS_INFO_H
#define CLOUDOS_VM_PROGRESS_INFO_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "framework/job/vm_job_progress.h"
#include "framework/records/mem_map_handle.h"

namespace cloudos {

struct VM_Progress_Info {
  VM_State state;                         // 0
  std::int32_t virtual_disk_count;        // 4
  std::int32_t processed_virtual_disk_count;  // 8
  std::int32_t padding;                   // 12
  std::int64_t start_time;                // 16
  std::int64_t end_time;                  // 24
  std::uint64_t total_bytes;              // 32
  std::uint64_t processed_bytes;          // 40
};

static_assert(sizeof(VM_State) == 4, "VM_State is 32-bit");
static_assert(sizeof(VM_Progress_Info) == 48, "progress record is 48 bytes");
static_assert(offsetof(VM_Progress_Info, start_time) == 16 &&
                  offsetof(VM_Progress_Info, total_bytes) == 32 &&
                  offsetof(VM_Progress_Info, processed_bytes) == 40,
              "progress record layout");

struct VM_Progress_Info_Conf {
  static const char* const prefix;  // "/var/opt/lumetra/quorvel3/$COMPONENT/act/cloudos"
};

using VM_Progress_Handle = Mem_Map_Handle<VM_Progress_Info, VM_Progress_Info_Conf, 4096>;

}  // namespace cloudos

#endif
