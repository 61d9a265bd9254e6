// One VM restore in a servant. Not built yet: restore() answers a failed
// result with a log line, so a restore job ends cleanly with its reason.
#ifndef CLOUDOS_SERVANT_VM_RESTORE_H
#define CLOUDOS_SERVANT_VM_RESTORE_H

#include "cloudos/job/params.h"
#include "cloudos/servant/vm_base.h"

namespace cloudos {

class VM_Restore : public VM_Base<Restore_Params> {
 public:
  explicit VM_Restore(Restore_Params params) : VM_Base<Restore_Params>(std::move(params)) {}

  // Fills `result` with "code" 1 and the alerts; always false for now.
  bool restore(json::Value& result);

 protected:
  bool init_i() override { return true; }
};

}  // namespace cloudos

#endif
