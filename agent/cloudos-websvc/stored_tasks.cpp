/*
 * Runs the verify and prune operations on stored backup sets as child processes of the given
 * program, answers for their state, and reads and stores retention policies in the set catalog.
 * start checks the params, turns them into command-line options, then forks and execs the child
 * with its stdout and stderr in a private temporary directory; status reaps the child and reads
 * those files back. The tasks list, guarded by mutex_, holds both running and ended tasks, and
 * stop ends every child and removes every directory. Policy calls go straight to the catalog and
 * start no child.
 */
#include "agent/cloudos-websvc/stored_tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <ace/Log_Msg.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "agent/cloudos-websvc/console_method.h"
#include "agent/stored/retention.h"
#include "agent/stored/set_catalog.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/util/plain_name.h"
#include "framework/util/strings.h"

namespace {

// Marked noreturn so callers such as resource_param may end on it without returning a value.
[[noreturn]] void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

// A plain id of at most 128 bytes, or refused.
std::string id_param(const json::Value& params, const char* name) {
  const json::Value& v = params[name];
  // The length is checked first, then is_plain_name, and apart from those a value may not begin
  // with '-'.
  if (!v.is_string() || v.get_ref<const std::string&>().size() > 128 || !is_plain_name(v.get<std::string>()) ||
      v.get_ref<const std::string&>()[0] == '-') {
    refuse(std::string("'") + name + "' is expected as an id.");
  }
  return v.get<std::string>();
}

// Returns at most limit bytes from the start of the file. A file that cannot be opened yields an
// empty string, because the failed read leaves gcount at 0.
std::string read_bounded(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out(limit, '\0');
  in.read(&out[0], static_cast<std::streamsize>(limit));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

// One child process: the id that status looks up, the pid to reap or signal, and ended with
// exit_status once waitpid has collected it. exit_status is -1 until then, and also for a child
// ended by a signal.
struct Stored_Tasks::Task {
  std::string id;
  std::string operation;
  std::string dir;  // private: stdout and stderr of the child
  pid_t pid = 0;
  std::time_t started = 0;
  bool ended = false;
  int exit_status = -1;
};

Stored_Tasks::Stored_Tasks(const std::string& program, const std::string& config_path, const json::Value& resource)
    : program_(program), config_path_(config_path), resource_(resource) {}

Stored_Tasks::~Stored_Tasks() { stop(); }

// handlers_ keeps each method object for the life of this object and methods is handed its raw
// pointer, so this object must outlive the dispatch of these names.
void Stored_Tasks::install(Websvc_Methods& methods) {
  auto add = [&](const char* name, console_method::Call call) {
    handlers_.emplace_back(new console_method::Console_Method(name, std::move(call)));
    methods.add(name, handlers_.back().get());
  };
  add("cloudos.sets.verify", [this](const json::Value& p) { return start("verify", p); });
  add("cloudos.sets.prune", [this](const json::Value& p) { return start("prune", p); });
  // Only task_id is read here; any other members pass unchecked.
  add("cloudos.sets.task", [this](const json::Value& p) {
    if (!p.is_object()) refuse("params type must be object.");
    return status(id_param(p, "task_id"));
  });
  add("cloudos.sets.policy", [this](const json::Value& p) { return policy(p, false); });
  add("cloudos.sets.set_policy", [this](const json::Value& p) { return policy(p, true); });
}

// An explicit resource_uuid wins and is checked as an id; otherwise the resource's own string id
// from the constructor is used; with neither, the call is refused.
std::string Stored_Tasks::resource_param(const json::Value& params) const {
  if (params.contains("resource_uuid")) return id_param(params, "resource_uuid");
  if (resource_.is_object() && resource_.contains("id") && resource_["id"].is_string()) {
    return resource_["id"].get<std::string>();
  }
  refuse("'resource_uuid' is expected as an id.");
}

// store is true only for set_policy; only then is a policy member allowed, and then it is
// required.
json::Value Stored_Tasks::policy(const json::Value& raw, bool store) {
  static const json::Value empty = json::Object();
  // A call with no params counts as an empty object.
  const json::Value& params = raw.is_null() ? empty : raw;
  if (!params.is_object()) refuse("params type must be object.");
  for (const auto& kv : params.items()) {
    if (kv.key() != "resource_uuid" && !(store && kv.key() == "policy")) {
      // The key is cut to 64 bytes so a long key cannot swell the error message.
      refuse("unknown member '" + kv.key().substr(0, 64) + "'.");
    }
  }
  const std::string resource = resource_param(params);
  stored::Retention_Policy wanted;
  if (store) {
    std::string why;
    if (!params.contains("policy") || !params["policy"].is_object()) refuse("'policy' is expected as object.");
    // The stored and returned form is wanted.dump(), the policy as load read it, not the text that
    // was sent.
    if (!stored::Retention_Policy::load(params["policy"], wanted, why)) refuse("'policy': " + why);
  }
  std::unique_ptr<stored::Set_Catalog> catalog = stored::Set_Catalog::from_agent_config();
  if (!catalog || !catalog->ready()) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Cannot reach the catalog.");
  if (store) {
    if (!catalog->put_policy(resource, wanted.dump())) {
      throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to store the retention policy: " + catalog->error());
    }
    return json::Object{{"resource_uuid", resource}, {"policy", wanted.dump()}};
  }
  json::Object current;
  bool found = false;
  // When no policy is stored, found stays false and the reply carries a null policy.
  if (!catalog->policy(resource, current, found)) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to read the retention policy: " + catalog->error());
  }
  return json::Object{{"resource_uuid", resource}, {"policy", found ? json::Value(current) : json::Value()}};
}

// Every check and the whole argv come before the lock, so a refused request never forks. For
// example, verify with {"vm_id":"a1","sample":5} and the default resource gives: program sets
// verify --config=... --resource-uuid=<id> --vm-id=a1 --sample=5 --progress.
json::Value Stored_Tasks::start(const std::string& operation, const json::Value& raw) {
  static const json::Value empty = json::Object();
  const json::Value& params = raw.is_null() ? empty : raw;
  if (!params.is_object()) refuse("params type must be object.");
  // set_uuid, disk and sample are known only to verify, and dry_run only to prune; any other
  // member is refused before anything runs.
  const std::vector<std::string> known = operation == "verify"
                                             ? std::vector<std::string>{"resource_uuid", "host_id", "vm_id", "set_uuid",
                                                                        "disk", "sample"}
                                             : std::vector<std::string>{"resource_uuid", "host_id", "vm_id", "dry_run"};
  for (const auto& kv : params.items()) {
    if (std::find(known.begin(), known.end(), kv.key()) == known.end()) refuse("unknown member '" + kv.key() + "'.");
  }
  std::vector<std::string> args{program_, "sets", operation, "--config=" + config_path_};
  args.push_back("--resource-uuid=" + resource_param(params));
  for (const char* name : {"host_id", "vm_id", "set_uuid", "disk"}) {
    if (!params.contains(name)) continue;
    std::string option = name;
    // host_id becomes --host-id, vm_id becomes --vm-id, and so on.
    std::replace(option.begin(), option.end(), '_', '-');
    args.push_back("--" + option + "=" + id_param(params, name));
  }
  if (params.contains("sample")) {
    const json::Value& s = params["sample"];
    if (!s.is_number_integer() || s.get<long long>() < 1 || s.get<long long>() > 100) {
      refuse("'sample' must be a whole number within 1..100.");
    }
    args.push_back("--sample=" + std::to_string(s.get<long long>()));
  }
  if (operation == "verify") args.push_back("--progress");
  if (operation == "prune") {
    // prune runs as a dry run unless dry_run is explicitly false.
    bool dry_run = true;
    if (params.contains("dry_run")) {
      if (!params["dry_run"].is_boolean()) refuse("'dry_run' must be true or false.");
      dry_run = params["dry_run"].get<bool>();
    }
    if (dry_run) args.push_back("--dry-run");
  }

  // Reaping every task first keeps the running count current before it is compared with
  // MAX_RUNNING.
  std::lock_guard<std::mutex> guard(mutex_);
  unsigned running = 0;
  for (const auto& t : tasks_) {
    reap_i(*t);
    running += !t->ended;
  }
  if (running >= MAX_RUNNING) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Too many verify and prune tasks are running; try again later.");
  }
  auto task = std::make_shared<Task>();
  task->id = uuid_string();
  task->operation = operation;
  // mkdtemp picks a unique name and makes the directory accessible only to this user.
  char dir[] = "/tmp/cloudos-websvc-task-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Cannot start the task.");
  task->dir = dir;
  pid_t pid = ::fork();
  if (pid < 0) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Cannot start the task.");
  // In the child, stdin comes from /dev/null, and stdout and stderr go into the task's files,
  // which status reads back.
  if (pid == 0) {
    int o = ::open((task->dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open((task->dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The child inherits the calling thread's signal mask; it is cleared so that the SIGTERM from
    // reap_i or stop can end the child.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // argv points into the buffers of args, which stay alive in the child until execv.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    // If execv fails, _exit(127) ends the child without running the parent's destructors, and
    // status then reports exit_status 127.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  task->pid = pid;
  task->started = std::time(nullptr);
  tasks_.push_back(task);
  // Only ended tasks are dropped, oldest first, and trimming stops at the first running one. The
  // list can therefore stay above MAX_KEPT while an old task still runs. The id of a dropped task
  // is unknown to status afterwards.
  while (tasks_.size() > MAX_KEPT && tasks_.front()->ended) {
    std::filesystem::remove_all(tasks_.front()->dir);
    tasks_.pop_front();
  }
  return json::Object{{"task_id", task->id}, {"operation", operation}};
}

// Past MAX_SECONDS, the child is sent SIGTERM on every reap until waitpid collects it. With
// WNOHANG, a child that is still running leaves the task unchanged.
void Stored_Tasks::reap_i(Task& t) {
  if (t.ended) return;
  int status = 0;
  if (std::time(nullptr) - t.started > MAX_SECONDS) ::kill(t.pid, SIGTERM);
  if (::waitpid(t.pid, &status, WNOHANG) != t.pid) return;
  t.ended = true;
  // A child ended by a signal, such as that SIGTERM, reports -1.
  t.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tasks are found by linear search; an id not in the list, including one trimmed by start, is
// refused as invalid params.
json::Value Stored_Tasks::status(const std::string& task_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& t : tasks_) {
    if (t->id != task_id) continue;
    reap_i(*t);
    json::Object out{{"task_id", t->id}, {"operation", t->operation}, {"state", t->ended ? "ended" : "running"},
                     {"started", static_cast<std::int64_t>(t->started)}};
    // The last progress line, and the last other line (an error).
    std::istringstream err(read_bounded(t->dir + "/stderr", MAX_RESULT_BYTES));
    std::string line, error;
    json::Value progress;
    // For example, the stderr lines {"progress":10}, "bad disk" and {"progress":20} give progress
    // {"progress":20} and error "bad disk".
    while (std::getline(err, line)) {
      json::Value v;
      if (json::load(line, v) && v.is_object() && v.contains("progress")) {
        progress = v;
      } else if (!line.empty()) {
        error = line;
      }
    }
    out["progress"] = progress;
    // exit_status, result and error appear only once the task has ended. result is null when
    // stdout is not valid JSON, including when it was cut at MAX_RESULT_BYTES.
    if (t->ended) {
      out["exit_status"] = t->exit_status;
      json::Value result;
      out["result"] = json::load(read_bounded(t->dir + "/stdout", MAX_RESULT_BYTES), result) ? result : json::Value();
      if (!error.empty()) out["error"] = error;
    }
    return out;
  }
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: no task " + task_id + ".");
}

// The destructor calls this too; a second call finds the list empty.
void Stored_Tasks::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& t : tasks_) {
    if (!t->ended) {
      ::kill(t->pid, SIGTERM);
      int status = 0;
      // Polls up to 100 times, 50 ms apart, about five seconds in all; on the last try it sends
      // SIGKILL and blocks in waitpid.
      for (int i = 0; i < 100 && ::waitpid(t->pid, &status, WNOHANG) != t->pid; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 99) {
          ::kill(t->pid, SIGKILL);
          ::waitpid(t->pid, &status, 0);
        }
      }
      t->ended = true;
    }
    // The directories of ended tasks are removed as well, and the list is then emptied.
    std::filesystem::remove_all(t->dir);
  }
  tasks_.clear();
}
