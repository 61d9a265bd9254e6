// The JSON-RPC methods of the web console, served by the service itself
// (not by the module): what the console needs beside the module's
// handlers.
//
//   cloudos.console.info  the agent host's uuid, the console's resource,
//                         whether jobs can be started
//   cloudos.sets.list     a VM's backup sets, newest first (backupd's
//                         "catalogs" view)
//   cloudos.jobs.start    start a backup or restore job (Console_Jobs)
//   cloudos.jobs.list     the console's jobs, newest first
//   cloudos.jobs.status   one job
//   cloudos.jobs.cancel   cancel a running job
//   cloudos.jobs.log      a part of a job's whole log
//   cloudos.overview      what is protected and what is not (console_overview.h)
//   cloudos.pool.info     the console's pool, its size and free space
//   cloudos.schedules.list / set / remove / run   (Console_Schedules)
#ifndef AGENT_CLOUDOS_WEBSVC_CONSOLE_METHODS_H
#define AGENT_CLOUDOS_WEBSVC_CONSOLE_METHODS_H

#include <memory>
#include <vector>

#include "agent/cloudos-websvc/console_jobs.h"
#include "agent/cloudos-websvc/console_schedules.h"
#include "agent/cloudos-websvc/websvc_methods.h"

class Console_Methods {
 public:
  static const unsigned DEFAULT_SET_LIMIT = 100;
  static const unsigned MAX_SET_LIMIT = 1000;

  // `jobs` must outlive the methods.
  explicit Console_Methods(Console_Jobs& jobs);
  ~Console_Methods();
  // Serves the schedules methods from `schedules` (which must outlive the
  // methods); call before install().
  void set_schedules(Console_Schedules* schedules) { schedules_ = schedules; }
  // Adds every method to `methods`; they must not outlive this object.
  void install(Websvc_Methods& methods);

 private:
  Console_Jobs& jobs_;
  Console_Schedules* schedules_ = nullptr;
  std::vector<std::unique_ptr<JSON_RPC_Handler>> handlers_;
};

#endif
