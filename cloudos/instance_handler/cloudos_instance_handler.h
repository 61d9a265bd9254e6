// The instances of type "cloudos": one always-enabled proxy instance,
// "CloudOS_Proxy". No platform is contacted to find it.
#ifndef CLOUDOS_INSTANCE_HANDLER_CLOUDOS_INSTANCE_HANDLER_H
#define CLOUDOS_INSTANCE_HANDLER_CLOUDOS_INSTANCE_HANDLER_H

#include "framework/instance/instance_handler.h"

class CloudOS_Instance_Handler : public Instance_Handler {
 public:
  static const char* const PROXY_NAME;  // "CloudOS_Proxy"

  CloudOS_Instance_Handler() : Instance_Handler("cloudos") {}
  ~CloudOS_Instance_Handler() override = default;

  // Stores the proxy instance under its name, replacing one of that name.
  int probe_instances(Instance_Map& instances) override;
  // "enabled", whatever the name.
  int get_state(const char* name, std::string& state) override;
  // Accepts anything and does nothing.
  int logon(const char* name, const char* user, const char* password,
            const json::Object* options) override;
};

#endif
