/*
 * Prepares a servant process for a CloudOS job and picks the job's agent. init_servant first
 * checks the storage library version, since it becomes a directory name. It then resets the
 * servant with its configuration path and log callback. Last, it prepends that version's lib64
 * directory to the LD_LIBRARY_PATH of the process options. The version check must come before the
 * path is built, since the version text goes straight into it.
 */
#include "cloudos/servant/utils_servant.h"

#include <cerrno>
#include <cstdio>

#include <ace/Log_Msg.h>

#include "framework/agent/path_conf.h"
#include "framework/log/check.h"
#include "framework/util/plain_name.h"

namespace cloudos {

namespace {

// A library version names a directory: a plain name, so that no version
// leads out of the library tree, of at most 64 letters, digits, '.', '_'
// and '-', so that it is a search-path entry of its own (no ':').
bool is_plain_version(const std::string& version) {
  // Both checks must pass: is_plain_name keeps the version inside the library tree, and the loop
  // below refuses any other character, such as ':', '/' or a space.
  if (!is_plain_name(version) || version.size() > 64) return false;
  for (char c : version) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool init_servant(Servant& servant, const std::string& name,
                  const std::shared_ptr<ACE_Log_Msg_Callback>& log,
                  const std::string& lib_version) {
  CHECK_NOT_EMPTY_RETURN(lib_version, false);
  if (!is_plain_version(lib_version)) {
    ACE_ERROR((LM_ERROR, "Servant %s: refused library version '%s', not a plain name.\n",
               name.c_str(), lib_version.c_str()));
    return false;
  }
  Path_Conf conf("/etc/opt/lumetra/quorvel3/$COMPONENT/servant", "cloudos", false, "svc.conf",
                 0750);
  servant.reset("starter", conf.c_str(), nullptr, nullptr, name);
  servant.log_msg_callback(log);
  servant.set_flags(0);

  // The buffer always holds the whole path: the prefix is 30 bytes, the version at most 64 and
  // "/lib64" 6, so 100 bytes plus the terminator, and snprintf never cuts it.
  char dir[256];
  std::snprintf(dir, sizeof dir, "/opt/lumetra/quorvel3/cloudos/%s/lib64", lib_version.c_str());
  std::string lib_dir = Path_Conf::map(dir);
  ACE_DEBUG((LM_INFO, "Servant %s: LD_LIBRARY_PATH=%s\n", name.c_str(), lib_dir.c_str()));
  if (!prepend_process_options_env(servant.get_process_options(), "LD_LIBRARY_PATH", lib_dir)) {
    ACE_ERROR((LM_ERROR, "Failed to prepend '%s' to LD_LIBRARY_PATH, errno=%d.\n",
               lib_version.c_str(), errno));
    return false;
  }
  return true;
}

bool get_real_agent_id(const Job_Definition& definition, std::string& agent_id) {
  // Zero agents and several agents are both refused; the count is logged.
  if (definition.agents().size() != 1) {
    ACE_ERROR((LM_ERROR, "Job %s has %B agents, expected only one.\n", definition.id().c_str(),
               definition.agents().size()));
    return false;
  }
  agent_id = *definition.agents().begin();
  return true;
}

}  // namespace cloudos
