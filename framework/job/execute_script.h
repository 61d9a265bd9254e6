// Runs a script of a job definition (precondition, pre- or post-action):
// the text is given to /bin/sh -c as it is, with stdin empty; every line it
// prints (stdout and stderr) goes to the job log at LM_INFO. The job's
// values reach the script through environment variables, never through
// its text. Runs in the calling thread until the script ends.
#ifndef FRAMEWORK_JOB_EXECUTE_SCRIPT_H
#define FRAMEWORK_JOB_EXECUTE_SCRIPT_H

#include <map>
#include <memory>
#include <string>

#include <ace/Log_Msg_Callback.h>

// True when the script is empty or exits with status 0. A failure to start
// or another end is logged at LM_ERROR ("Script failed: exit status 3.\n").
// `log` null: the lines go to the process log.
bool execute_script(const std::string& script,
                    const std::shared_ptr<ACE_Log_Msg_Callback>& log = nullptr,
                    const std::map<std::string, std::string>& env = {});

#endif
