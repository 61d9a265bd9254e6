/*
 * Runs a job script through Child_Process as /bin/sh -c. Each output line goes to the job log
 * callback when one is given, and to the process log otherwise.
 */
#include "framework/job/execute_script.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include "framework/servant/child_process.h"

bool execute_script(const std::string& script, const std::shared_ptr<ACE_Log_Msg_Callback>& log,
                    const std::map<std::string, std::string>& env) {
  // Nothing is spawned for an empty script, which counts as success.
  if (script.empty()) return true;
  Child_Process::Options options;
  options.program = "/bin/sh";
  options.argv0 = "sh";
  options.args = {"-c", script};
  options.env = env;
  // Stderr is merged into stdout, so both reach the log as one stream.
  options.merge_stderr = true;
  Child_Process child;
  if (!child.spawn(options)) return false;
  auto to_log = [&log](const std::string& line) {
    std::string text = line + "\n";
    if (log) {
      // A record stamped with the current time and this process's pid.
      ACE_Log_Record record(LM_INFO, ACE_OS::gettimeofday(), ACE_OS::getpid());
      record.msg_data(text.c_str());
      log->log(record);
    } else {
      ACE_DEBUG((LM_INFO, "%s", text.c_str()));
    }
  };
  // Feeds an empty stdin and hands each output line to to_log; a communication failure returns
  // false.
  if (!child.communicate(std::string(), to_log, nullptr)) return false;
  if (!Child_Process::succeeded(child.status())) {
    ACE_ERROR((LM_ERROR, "Script failed: %s.\n", Child_Process::describe(child.status()).c_str()));
    return false;
  }
  return true;
}
