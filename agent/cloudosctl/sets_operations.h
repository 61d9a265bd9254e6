// The operations of `cloudosctl sets` that act on stored sets: verify,
// prune, protect and unprotect, the retention policy of a source, and
// serve-nbd (a disk of a set served read-only over NBD). cmd_sets.cpp
// dispatches to them; each takes the arguments after its name and returns
// the exit status as every group does (command.h).
#ifndef AGENT_CLOUDOSCTL_SETS_OPERATIONS_H
#define AGENT_CLOUDOSCTL_SETS_OPERATIONS_H

#include <string>
#include <vector>

namespace cloudosctl {

int sets_verify(const std::vector<std::string>& args);
int sets_prune(const std::vector<std::string>& args);
int sets_protect(const std::vector<std::string>& args, bool on);
int sets_policy(const std::vector<std::string>& args);
int sets_serve_nbd(const std::vector<std::string>& args);

}  // namespace cloudosctl

#endif
