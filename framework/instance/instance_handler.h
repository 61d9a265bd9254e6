// What the agent asks a plug-in about the instances of its type: which
// exist (probe), their states, and logging on to one. A plug-in derives
// from Instance_Handler; the agent owns the handler object.
#ifndef FRAMEWORK_INSTANCE_INSTANCE_HANDLER_H
#define FRAMEWORK_INSTANCE_INSTANCE_HANDLER_H

#include <map>
#include <memory>
#include <string>

#include "framework/json/json.h"

struct Instance {
  std::string type;
  std::string name;
  std::string uuid;
  json::Object options;
  json::Object logon_options;
};

using Instance_Map = std::map<std::string, std::shared_ptr<Instance>>;

class Instance_Handler {
 public:
  explicit Instance_Handler(const std::string& type) : type_(type) {}
  virtual ~Instance_Handler() = default;

  // Start and end of the handler's service; 0 on success.
  virtual int init(int argc, char** argv) { return 0; }
  virtual int fini() { return 0; }
  // Adds or replaces the instances that exist, by name; 0 on success.
  virtual int probe_instances(Instance_Map& instances) = 0;
  // The state of one instance ("enabled", ...); 0 on success.
  virtual int get_state(const char* name, std::string& state) = 0;
  // The states of every probed instance, by name: get_state() of each.
  virtual int get_states(std::map<std::string, std::string>& states);
  // Logs on to one instance; 0 on success.
  virtual int logon(const char* name, const char* user, const char* password,
                    const json::Object* options) = 0;
  virtual int logoff(const char* name) { return 0; }
  virtual int update_options(const char* name, const json::Object& options) { return 0; }

  const std::string& type() const { return type_; }

 private:
  std::string type_;
};

#endif
