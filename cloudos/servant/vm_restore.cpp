#include "cloudos/servant/vm_restore.h"

#include <ace/Log_Msg.h>

#include "models/task/details/task_base.h"

namespace cloudos {

bool VM_Restore::restore(json::Value& result) {
  ACE_ERROR((LM_ERROR, "CloudOS VM restore is not available yet: VM '%s' is not restored.\n",
             params_.target_vm_name_.c_str()));
  result = json::Object{{"alerts", alerter_.dump()}, {"code", Task_Base::CODE_FAILED}};
  return false;
}

}  // namespace cloudos
