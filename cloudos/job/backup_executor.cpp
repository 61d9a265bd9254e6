#include "cloudos/job/backup_executor.h"

#include <ace/Log_Msg.h>

namespace cloudos {

bool Backup_Executor::execute_i(const Job::Args*) {
  ACE_ERROR((LM_ERROR, "CloudOS backup is not available yet: job %s fails.\n",
             def_.name().c_str()));
  return false;
}

}  // namespace cloudos
