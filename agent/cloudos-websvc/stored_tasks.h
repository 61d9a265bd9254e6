// The web service's verify and prune of stored backup sets: each request
// starts `cloudosctl sets verify` or `cloudosctl sets prune` as a child
// process (a task) that the console watches until it ends: progress (the
// verify's JSON progress lines), then the operation's JSON result.
//
//   cloudos.sets.verify  {resource_uuid?, host_id?, vm_id?, set_uuid?, disk?, sample?}
//   cloudos.sets.prune   {resource_uuid?, host_id?, vm_id?, dry_run? (default true)}
//                        both answer {"task_id"}
//   cloudos.sets.task    {task_id}: state ("running", "ended"), progress,
//                        exit_status, result (the JSON printed), error
//
// Values from the request only reach the child's argument list, each as
// one "--name=value" argument, and ids must be plain names; no shell is
// involved. At most MAX_RUNNING tasks run at once and the last MAX_KEPT
// are remembered; a task running past MAX_SECONDS is ended, and stop()
// ends every running task. Any thread may call.
#ifndef AGENT_CLOUDOS_WEBSVC_STORED_TASKS_H
#define AGENT_CLOUDOS_WEBSVC_STORED_TASKS_H

#include <sys/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cloudos-websvc/websvc_methods.h"
#include "framework/json/json.h"

class Stored_Tasks {
 public:
  static const unsigned MAX_RUNNING = 2;
  static const std::size_t MAX_KEPT = 20;
  static const int MAX_SECONDS = 24 * 3600;
  static const std::size_t MAX_RESULT_BYTES = 8u << 20;

  // `program`: cloudosctl; `config_path`: the agent configuration handed
  // to it; `resource`: the console's source ({"id": ...}) or null.
  Stored_Tasks(const std::string& program, const std::string& config_path, const json::Value& resource);
  ~Stored_Tasks();

  void install(Websvc_Methods& methods);
  void stop();

  // The JSON-RPC calls (Console_Error for a refused request).
  json::Value start(const std::string& operation, const json::Value& params);
  json::Value status(const std::string& task_id);

 private:
  struct Task;
  void reap_i(Task& task);

  std::string program_;
  std::string config_path_;
  json::Value resource_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Task>> tasks_;
  std::vector<std::unique_ptr<JSON_RPC_Handler>> handlers_;
};

#endif
