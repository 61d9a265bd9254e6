// Set-up of the servant processes a CloudOS job starts, and the choice of
// the job's one agent.
#ifndef CLOUDOS_SERVANT_UTILS_SERVANT_H
#define CLOUDOS_SERVANT_UTILS_SERVANT_H

#include <memory>
#include <string>

#include <ace/Log_Msg_Callback.h>

#include "framework/job/job_definition.h"
#include "framework/servant/servant.h"

namespace cloudos {

// Prepares `servant` to run the servant program under `name`, logging to
// `log`, with the storage library of version `lib_version` first in its
// LD_LIBRARY_PATH. False (logged) for an empty version, a version that is
// not a plain directory name, or when the path cannot be set.
bool init_servant(Servant& servant, const std::string& name,
                  const std::shared_ptr<ACE_Log_Msg_Callback>& log,
                  const std::string& lib_version);

// The job's only agent. False (logged) unless the definition names exactly
// one agent.
bool get_real_agent_id(const Job_Definition& definition, std::string& agent_id);

}  // namespace cloudos

#endif
