#include "cloudos/job/restore_executor.h"

#include <ace/Log_Msg.h>

namespace cloudos {

bool Restore_Executor::execute_i(const Job::Args*) {
  ACE_ERROR((LM_ERROR, "CloudOS restore is not available yet: job %s fails.\n",
             def_.name().c_str()));
  return false;
}

}  // namespace cloudos
