/*
 * Reports one proxy instance of type "cloudos" without contacting any platform. Probing stores it
 * under PROXY_NAME with the option is_proxy set, its state is always "enabled", and logon succeeds
 * without checking anything.
 */
#include "cloudos/instance_handler/cloudos_instance_handler.h"

const char* const CloudOS_Instance_Handler::PROXY_NAME = "CloudOS_Proxy";

int CloudOS_Instance_Handler::probe_instances(Instance_Map& instances) {
  auto proxy = std::make_shared<Instance>();
  proxy->type = "cloudos";
  proxy->name = PROXY_NAME;
  proxy->options = json::Object{{"is_proxy", true}};
  instances[PROXY_NAME] = proxy;
  return 0;
}

int CloudOS_Instance_Handler::get_state(const char* /*name*/, std::string& state) {
  state = "enabled";
  return 0;
}

int CloudOS_Instance_Handler::logon(const char* /*name*/, const char* /*user*/,
                                    const char* /*password*/, const json::Object* /*options*/) {
  return 0;
}
