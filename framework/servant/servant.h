// One servant process to be started for a servant task: which program, with
// which module and configuration, under which name, with which environment
// (process options) and where its log goes. A start-up callback shapes it
// before the scheduler spawns it.
//
// The program "starter" (Servant::STARTER) is the framework's servant
// program, cloudos-servant: the process-wide default program, else
// CLOUDOS_SERVANT_PROGRAM, else "cloudos-servant" next to the running
// executable.
#ifndef FRAMEWORK_SERVANT_SERVANT_H
#define FRAMEWORK_SERVANT_SERVANT_H

#include <map>
#include <memory>
#include <string>

#include <ace/Log_Msg_Callback.h>

#include "framework/servant/child_process.h"

// The environment a servant process gets on top of its parent's.
class Process_Options {
 public:
  void setenv(const std::string& name, const std::string& value) { env_[name] = value; }
  // The value the process will see: the override, else the parent's; null
  // when neither.
  const char* getenv(const std::string& name) const;
  const std::map<std::string, std::string>& env() const { return env_; }
  void clear() { env_.clear(); }

 private:
  std::map<std::string, std::string> env_;
};

// Puts `dir` in front of the search-path variable `name` of `options`
// ("dir" alone when the variable is empty). False with errno EINVAL when
// the name is empty or the directory is empty, relative or holds ':'
// (which would add another directory to the path).
bool prepend_process_options_env(Process_Options& options, const char* name,
                                 const std::string& dir);

class Servant {
 public:
  static const char* const STARTER;  // "starter"

  // Flags: keep the servant in the parent's process group, so the
  // terminal's Ctrl-C reaches it too (by default it gets its own group and
  // only the job's cancel stops it).
  enum { FLAG_SAME_PROCESS_GROUP = 1 };

  Servant();

  // Starts over: `program` (STARTER or a path), the servant configuration
  // file (passed on when it exists; null: none), the module to load (null:
  // the process-wide default), the working directory (null: the parent's)
  // and the servant's name. Clears flags, environment and log callback.
  void reset(const char* program, const char* conf_file, const char* module,
             const char* work_dir, const std::string& name);

  void log_msg_callback(const std::shared_ptr<ACE_Log_Msg_Callback>& callback) { log_ = callback; }
  const std::shared_ptr<ACE_Log_Msg_Callback>& log_msg_callback() const { return log_; }
  void set_flags(unsigned long flags) { flags_ = flags; }
  unsigned long flags() const { return flags_; }
  Process_Options& get_process_options() { return options_; }
  const Process_Options& get_process_options() const { return options_; }

  const std::string& name() const { return name_; }
  const std::string& program() const { return program_; }
  const std::string& conf_file() const { return conf_file_; }
  const std::string& module() const { return module_; }

  // The command that starts this servant. False (logged) when the program
  // cannot be found.
  bool command(Child_Process::Options& out) const;

  // Process-wide defaults, set once by the host before servants start:
  // the servant program, the module servants load and the agent
  // configuration file they read (empty: theirs to find).
  static void default_program(const std::string& path);
  static std::string default_program();
  static void default_module(const std::string& path);
  static std::string default_module();
  static void default_config(const std::string& path);
  static std::string default_config();

 private:
  std::string program_;
  std::string conf_file_;
  std::string module_;
  std::string work_dir_;
  std::string name_;
  unsigned long flags_ = 0;
  Process_Options options_;
  std::shared_ptr<ACE_Log_Msg_Callback> log_;
};

#endif
